#pragma once

namespace qv::host {
// Runs the standalone first-run setup server until setup completes; returns the exit status.
int run_standalone_setup();
}  // namespace qv::host
