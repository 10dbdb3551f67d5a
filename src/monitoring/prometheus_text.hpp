#pragma once
// Writing the Prometheus text exposition format 0.0.4: family headers and sample lines.
#include <initializer_list>
#include <string>
#include <string_view>

namespace qv::monitoring {

struct PromLabel {
  std::string_view name, value;
};

// A sample value as Prometheus clients write it: "+Inf", "1.0", "0.25", "1.5e+06".
std::string prom_value(double value);

// "# HELP name help" (help with backslash and newline escaped) and "# TYPE name type".
void write_prom_family(std::string& out, std::string_view name, std::string_view help, std::string_view type);

// "name{a="x",b="y"} value"; label values escaped. `extra` (when it has a name) comes last,
// as a histogram's `le`.
void write_prom_sample(std::string& out, std::string_view name, const PromLabel* labels, std::size_t count,
                       double value, PromLabel extra = {});
inline void write_prom_sample(std::string& out, std::string_view name, std::initializer_list<PromLabel> labels,
                              double value, PromLabel extra = {}) {
  write_prom_sample(out, name, labels.begin(), labels.size(), value, extra);
}

}  // namespace qv::monitoring
