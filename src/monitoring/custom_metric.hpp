#pragma once
// A metric registered at run time (the market's counters, what plugins register, the plugin
// listeners' families): one counter, gauge, histogram or summary with its children per label
// values, in the order they were first used. Thread-safe; not on the proxy's path. Children are
// bounded as the request label sets are (count and text), later sets sharing "__other__".
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quillvane/metrics.hpp"

namespace qv::monitoring {

class CustomMetric final : public sdk::Metric, public std::enable_shared_from_this<CustomMetric> {
 public:
  enum class Kind { counter, gauge, histogram, summary };
  static constexpr std::array<double, 14> kHistogramBuckets = {0.005, 0.01, 0.025, 0.05, 0.075, 0.1, 0.25,
                                                               0.5,   0.75, 1.0,   2.5,  5.0,   7.5, 10.0};

  // Checks the type word, the name and the label names (std::invalid_argument with
  // "Unknown metric type: …", "Invalid metric name: …", "Invalid label name: …").
  static std::shared_ptr<CustomMetric> create(const std::string& name, const std::string& type,
                                              const std::string& help, const std::vector<std::string>& label_names);

  // The names its samples are written under (a counter's with and without "_total"), which
  // no other metric of the same exposition may use.
  std::vector<std::string> sample_names() const;
  // Its HELP and TYPE lines and its samples; a metric without labels always has its samples.
  void write(std::string& out) const;

  // The child for labels given by name; the names must be exactly the label names.
  sdk::Metric& labels(const std::map<std::string, std::string>& by_name);
  // The child for these label values as a handle, for code that resolves it once and then bumps
  // it from many threads without a lookup or a lock. It keeps working after remove().
  std::shared_ptr<sdk::Metric> child(const std::vector<std::string>& values);
  // Takes the child of these label values out of the exposition (no-op when there is none).
  void remove(const std::vector<std::string>& values);

  std::string type() const override;
  std::string name() const override { return name_; }
  std::vector<std::string> label_names() const override { return label_names_; }
  sdk::Metric& labels(const std::vector<std::string>& values) override;
  void inc(double amount = 1.0) override;
  void dec(double amount = 1.0) override;
  void set(double value) override;
  void observe(double value) override;

  class Child;
  CustomMetric(Kind kind, std::string name, std::string help, std::vector<std::string> label_names);
  ~CustomMetric() override;

 private:
  Child& unlabelled() const;
  std::shared_ptr<Child> find_or_add(const std::vector<std::string>& values);
  std::shared_ptr<Child> add_child(const std::vector<std::string>& values, std::size_t bytes);  // under mu_

  Kind kind_;
  std::string name_, help_;
  std::vector<std::string> label_names_;
  std::shared_ptr<Child> root_;  // the one series of a metric without labels
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::shared_ptr<Child>> by_values_;
  std::vector<std::shared_ptr<Child>> children_;  // in first-use order
  std::size_t label_bytes_ = 0;
};

}  // namespace qv::monitoring
