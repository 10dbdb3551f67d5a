// Placeholder until the area has sources.
