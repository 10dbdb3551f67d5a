#pragma once
#include <string>

namespace qv::host {

struct Switches {
  bool dev = false;
  bool setup = false;
  bool check_deps = false;
  bool install = false;
  bool help = false;
};

// Unknown arguments are reported through error (non-empty when any).
Switches parse_switches(int argc, char** argv, std::string& error);

// Process entry: runs the action the switches choose; returns the exit status.
int main_entry(int argc, char** argv);

}  // namespace qv::host
