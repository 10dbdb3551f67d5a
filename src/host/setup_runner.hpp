#pragma once
#include <functional>
#include <memory>

namespace qv::host {

class SetupSystem;

// Runs the standalone first-run setup server on web.setup_port (default 5050) until it is
// interrupted or stops itself 3 s after a successful completion; returns the exit status
// (non-zero when the port cannot be bound). `system` replaces the host commands in tests.
int run_standalone_setup(std::shared_ptr<SetupSystem> system = nullptr);

}  // namespace qv::host
