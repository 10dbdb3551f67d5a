#pragma once
// What `promtool check metrics` reports about a Prometheus text exposition: its non-empty
// output lines (parse errors and lint findings), none when the text is clean.
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/process_runner.hpp"

namespace qv::test {

inline std::vector<std::string> promtool_findings(const std::string& exposition) {
  ProcessSpec spec;
  spec.argv = {"promtool", "check", "metrics"};
  spec.stdin_data = exposition;
  spec.timeout = std::chrono::seconds(60);
  const ProcessResult r = ProcessRunner::run(spec);
  std::vector<std::string> findings;
  std::istringstream in(r.out + r.err);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) findings.push_back(line);
  return findings;
}

}  // namespace qv::test
