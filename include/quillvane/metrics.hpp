#pragma once
// A custom metric of the core's metrics collector, as plugins see it. One interface for the
// four types ("counter", "gauge", "histogram", "summary"); an operation the type does not have
// throws std::logic_error, a bad amount or label count std::invalid_argument.
#include <string>
#include <vector>

namespace qv::sdk {

class Metric {
 public:
  virtual ~Metric() = default;
  // The type word it was registered with.
  virtual std::string type() const = 0;
  // Its name as exposed ("quillvane_custom_" and the short name) and its label names.
  virtual std::string name() const = 0;
  virtual std::vector<std::string> label_names() const = 0;

  // The child for one set of label values, in the order of label_names(); made on first use
  // and kept as long as the metric. A metric with label names is used only through its children.
  virtual Metric& labels(const std::vector<std::string>& values) = 0;

  // Counter and gauge; a counter takes no negative amount.
  virtual void inc(double amount = 1.0) = 0;
  // Gauge only.
  virtual void dec(double amount = 1.0) = 0;
  virtual void set(double value) = 0;
  // Histogram and summary.
  virtual void observe(double value) = 0;
};

}  // namespace qv::sdk
