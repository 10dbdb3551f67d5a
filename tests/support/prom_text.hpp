#pragma once
// Reading a Prometheus text exposition in tests.
#include <sstream>
#include <string>
#include <vector>

namespace qv::test {

// The value of the sample line that starts with `prefix` (name and labels), or -1.
inline double sample_value(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix + " ", 0) == 0) return std::stod(line.substr(prefix.size() + 1));
  return -1;
}

// The family names of the TYPE lines, in order.
inline std::vector<std::string> prom_families(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("# TYPE ", 0) == 0) out.push_back(line.substr(7, line.find(' ', 7) - 7));
  return out;
}

}  // namespace qv::test
