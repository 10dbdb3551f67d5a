#pragma once

namespace qv::host {
// Process entry: parses the switches and runs the chosen action; returns the exit status.
int main_entry(int argc, char** argv);
}  // namespace qv::host
