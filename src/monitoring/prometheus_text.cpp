/*
 * Builds Prometheus text by appending to a string the caller owns, a family header first and then
 * its samples. Label values and help text share one escaping routine and sample values one
 * formatter, while metric names, label names and types are written exactly as given.
 */
#include "monitoring/prometheus_text.hpp"

#include <cmath>

#include "kernel/py_json.hpp"
#include "kernel/utf8.hpp"

namespace qv::monitoring {

namespace {

void escape(std::string& out, std::string_view v, bool quotes) {
  // A scraper refuses a label value or help text that is not UTF-8.
  std::string replaced;
  // `replaced` lives outside this branch because v becomes a view into it and is read by the loop
  // below.
  if (!valid_utf8(v)) v = replaced = utf8_replace_invalid(v);
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (quotes && c == '"') out += "\\\"";
    else out.push_back(c);
  }
}

void append_label(std::string& out, const PromLabel& l, bool first) {
  if (!first) out += ',';
  out += l.name;
  out += "=\"";
  escape(out, l.value, true);
  out += '"';
}

}  // namespace

std::string prom_value(double d) {
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (std::isnan(d)) return "NaN";
  std::string s = py_float_repr(d);
  const auto dot = s.find('.');
  // Large values switch to exponent form sooner than the shortest repr does.
  if (d > 0 && dot != std::string::npos && dot > 6) {
    // For 1500000.0 the dot is at 7: the digits become "1.5000000", trimming leaves "1.5", and dot
    // - 1 gives the exponent 6, so "1.5e+06". Trimming also removes a bare dot, so 1000000.0
    // becomes "1e+06".
    std::string mantissa = s.substr(0, 1) + "." + s.substr(1, dot - 1) + s.substr(dot + 1);
    while (!mantissa.empty() && (mantissa.back() == '0' || mantissa.back() == '.')) mantissa.pop_back();
    return mantissa + "e+0" + std::to_string(dot - 1);
  }
  return s;
}

void write_prom_family(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  escape(out, help, false);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void write_prom_sample(std::string& out, std::string_view name, const PromLabel* labels, std::size_t count,
                       double value, PromLabel extra) {
  out += name;
  if (count > 0 || !extra.name.empty()) {
    out += '{';
    for (std::size_t i = 0; i < count; ++i) append_label(out, labels[i], i == 0);
    // `extra` takes a leading comma only when ordinary labels came before it.
    if (!extra.name.empty()) append_label(out, extra, count == 0);
    out += '}';
  }
  out += ' ';
  out += prom_value(value);
  out += '\n';
}

}  // namespace qv::monitoring
