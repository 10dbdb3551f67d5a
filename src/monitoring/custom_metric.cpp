/*
 * Holds one run-time metric and the series under it, and renders them as Prometheus text. A metric
 * without label names owns a single root child, and its own inc, dec, set and observe go there; a
 * metric with label names creates children on demand through find_or_add, which the labels()
 * overloads and child() share. Updates touch atomics in the child and take no lock, while mu_
 * guards the map, the ordered list and the label byte count. write() copies the child pointers and
 * then reads the atomics, so formatting does not hold up callers that look up or remove children.
 */
#include "monitoring/custom_metric.hpp"

#include <stdexcept>

#include "monitoring/metrics_collector.hpp"
#include "monitoring/prometheus_text.hpp"

namespace qv::monitoring {

namespace {

// Same order as the enumerators of Kind: create() casts an index into this table to a Kind, and
// type() uses the Kind as an index back into it.
constexpr std::string_view kTypeWords[] = {"counter", "gauge", "histogram", "summary"};

// Metric names pass colon as true and label names pass it as false. A digit is accepted anywhere
// but in first place, so "a1" passes and "1a" does not.
bool name_char(char c, bool first, bool colon) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
  if (colon && c == ':') return true;
  return !first && c >= '0' && c <= '9';
}

bool valid_name(std::string_view s, bool colon) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (!name_char(s[i], i == 0, colon)) return false;
  return true;
}

// Turns "jobs_total" into "jobs" and leaves "jobs" alone. The strict size comparison keeps a name
// that is just "_total" whole, so the base is never empty.
std::string counter_base(const std::string& name) {
  constexpr std::string_view total = "_total";
  if (name.size() > total.size() && name.compare(name.size() - total.size(), total.size(), total) == 0)
    return name.substr(0, name.size() - total.size());
  return name;
}

// Being noreturn, it ends the calling operation before any atomic is touched, so a refused call
// leaves the series unchanged.
[[noreturn]] void no_operation(std::string_view type, std::string_view op) {
  throw std::logic_error("A " + std::string(type) + " metric has no " + std::string(op) + " operation");
}

}  // namespace

// One series: a counter or gauge uses value, a histogram uses buckets, count and sum, a summary
// only count and sum. Kind and names are read through parent_, so a child may be used only while
// its metric exists; handles from CustomMetric::child() take care of that by holding both.
class CustomMetric::Child final : public sdk::Metric {
 public:
  Child(const CustomMetric& parent, std::vector<std::string> values, std::size_t bytes)
      : parent_(parent), values(std::move(values)), bytes(bytes) {}

  std::string type() const override { return parent_.type(); }
  std::string name() const override { return parent_.name_; }
  std::vector<std::string> label_names() const override { return parent_.label_names_; }
  sdk::Metric& labels(const std::vector<std::string>&) override {
    throw std::logic_error("Label values are already selected for this metric");
  }
  void inc(double amount) override {
    if (parent_.kind_ == Kind::counter) {
      if (amount < 0) throw std::invalid_argument("Counters can only be incremented by non-negative amounts.");
    } else if (parent_.kind_ != Kind::gauge) {
      no_operation(type(), "inc");
    }
    // Relaxed order is enough because nothing else is published through this number; the atomic
    // addition alone keeps concurrent increments from being lost.
    value.fetch_add(amount, std::memory_order_relaxed);
  }
  void dec(double amount) override {
    if (parent_.kind_ != Kind::gauge) no_operation(type(), "dec");
    value.fetch_sub(amount, std::memory_order_relaxed);
  }
  void set(double v) override {
    if (parent_.kind_ != Kind::gauge) no_operation(type(), "set");
    value.store(v, std::memory_order_relaxed);
  }
  void observe(double v) override {
    if (parent_.kind_ == Kind::histogram) {
      // Finds the first bound that is not below v: 0.03 passes 0.005, 0.01 and 0.025 and lands at
      // index 3 (0.05), and a value equal to a bound belongs to that bound. The negated comparison
      // also moves NaN past every bound, into the last slot along with values above 10.
      std::size_t b = 0;
      while (b < kHistogramBuckets.size() && !(v <= kHistogramBuckets[b])) ++b;
      // Only the one matching bucket is raised; write() adds the buckets up into the cumulative
      // form.
      buckets[b].fetch_add(1, std::memory_order_relaxed);
    } else if (parent_.kind_ != Kind::summary) {
      no_operation(type(), "observe");
    }
    // Reached by histograms and summaries alike. Sum and count are separate atomics, so a
    // concurrent write() may see one of them already updated and the other not yet.
    sum.fetch_add(v, std::memory_order_relaxed);
    count.fetch_add(1, std::memory_order_relaxed);
  }

  const CustomMetric& parent_;
  const std::vector<std::string> values;
  // Kept so that remove() gives back exactly what add_child() charged; the overflow child carries
  // 0.
  const std::size_t bytes;  // of label text counted against the cap
  std::atomic<double> value{0.0};
  std::array<std::atomic<uint64_t>, kHistogramBuckets.size() + 1> buckets{};  // last: +Inf
  std::atomic<uint64_t> count{0};
  std::atomic<double> sum{0.0};
};

std::shared_ptr<CustomMetric> CustomMetric::create(const std::string& name, const std::string& type,
                                                   const std::string& help,
                                                   const std::vector<std::string>& label_names) {
  std::size_t k = 0;
  while (k < std::size(kTypeWords) && kTypeWords[k] != type) ++k;
  if (k == std::size(kTypeWords)) throw std::invalid_argument("Unknown metric type: " + type);
  const auto kind = static_cast<Kind>(k);
  // Colons are allowed in metric names but not in label names, hence the differing second argument
  // here and in the loop below.
  if (!valid_name(name, true)) throw std::invalid_argument("Invalid metric name: " + name);
  for (std::size_t i = 0; i < label_names.size(); ++i) {
    const std::string& l = label_names[i];
    if (!valid_name(l, false)) throw std::invalid_argument("Invalid label name: " + l);
    // Names the format keeps for itself, and a name given twice, would make samples no scraper reads.
    if (l.rfind("__", 0) == 0 || (kind == Kind::histogram && l == "le") || (kind == Kind::summary && l == "quantile"))
      throw std::invalid_argument("Reserved label name: " + l);
    // Compares with the earlier names only, so each pair is checked once.
    for (std::size_t j = 0; j < i; ++j)
      if (label_names[j] == l) throw std::invalid_argument("Duplicate label name: " + l);
  }
  // The metric has to be owned by a shared_ptr, because child() calls shared_from_this().
  return std::make_shared<CustomMetric>(kind, name, help, label_names);
}

CustomMetric::CustomMetric(Kind kind, std::string name, std::string help, std::vector<std::string> label_names)
    : kind_(kind), name_(std::move(name)), help_(std::move(help)), label_names_(std::move(label_names)) {
  // root_ is set exactly when there are no label names and does not change afterwards, so the
  // other methods use it both as the test for "no labels" and without taking mu_.
  if (label_names_.empty()) root_ = std::make_shared<Child>(*this, std::vector<std::string>{}, 0);
}

CustomMetric::~CustomMetric() = default;

std::string CustomMetric::type() const { return std::string(kTypeWords[static_cast<int>(kind_)]); }

// "jobs" and "jobs_total" both yield {"jobs", "jobs_total"}, so two counters that differ only in
// the suffix are seen to clash.
std::vector<std::string> CustomMetric::sample_names() const {
  switch (kind_) {
    case Kind::counter: {
      const std::string base = counter_base(name_);
      return {base, base + "_total"};
    }
    case Kind::gauge: return {name_};
    case Kind::histogram: return {name_, name_ + "_bucket", name_ + "_count", name_ + "_sum"};
    case Kind::summary: return {name_, name_ + "_count", name_ + "_sum"};
  }
  return {name_};
}

CustomMetric::Child& CustomMetric::unlabelled() const {
  if (!root_) throw std::logic_error("Metric " + name_ + " has label names: select its child with labels() first");
  return *root_;
}

// The reference does not keep the child alive: it is good while the child is still registered,
// that is, until remove() is called for these values. Code that needs it for longer takes a handle
// from child().
sdk::Metric& CustomMetric::labels(const std::vector<std::string>& values) { return *find_or_add(values); }

// Lookup and insertion happen under one lock, so two threads that use a new label set at the same
// moment get the same child.
std::shared_ptr<CustomMetric::Child> CustomMetric::find_or_add(const std::vector<std::string>& values) {
  if (label_names_.empty()) throw std::logic_error("Metric " + name_ + " has no label names");
  if (values.size() != label_names_.size()) throw std::invalid_argument("Incorrect label count");
  std::lock_guard lock(mu_);
  // Comes before the caps are checked, so a set that is already registered keeps its own child
  // even when the metric is full.
  if (auto it = by_values_.find(values); it != by_values_.end()) return it->second;
  // Label values may come from clients through a plugin: past the caps on sets and on their
  // text, new sets share one child whose values are all "__other__".
  std::size_t bytes = 0;
  for (const auto& v : values) bytes += v.size();
  if (children_.size() >= MetricsCollector::kDefaultMaxLabelSets || label_bytes_ + bytes > MetricsCollector::kMaxLabelBytes) {
    // One "__other__" per label name, since write() reads a value for each label position.
    const std::vector<std::string> other(label_names_.size(), kOverflowLabel);
    if (auto it = by_values_.find(other); it != by_values_.end()) return it->second;
    // Charged 0 bytes and added even though the cap is reached, so the list may hold one child
    // more than the cap on sets.
    return add_child(other, 0);
  }
  return add_child(values, bytes);
}

// The list and the map must hold the same children: the list gives write() its order, the map
// serves lookups. The caller holds mu_.
std::shared_ptr<CustomMetric::Child> CustomMetric::add_child(const std::vector<std::string>& values, std::size_t bytes) {
  auto child = std::make_shared<Child>(*this, values, bytes);
  children_.push_back(child);
  by_values_.emplace(values, child);
  label_bytes_ += bytes;
  return child;
}

std::shared_ptr<sdk::Metric> CustomMetric::child(const std::vector<std::string>& values) {
  // The handle also holds this metric, which the child reads its kind from.
  auto c = find_or_add(values);
  // The raw pointer is taken before c is moved into the deleter. That deleter frees nothing
  // itself; destroying it releases the captured child and metric, so both live as long as the last
  // copy of the handle.
  sdk::Metric* raw = c.get();
  return std::shared_ptr<sdk::Metric>(raw, [c = std::move(c), self = shared_from_this()](sdk::Metric*) {});
}

void CustomMetric::remove(const std::vector<std::string>& values) {
  std::lock_guard lock(mu_);
  auto it = by_values_.find(values);
  if (it == by_values_.end()) return;
  // The bytes are read through the map entry, so this and the list erase come before the entry
  // itself goes. Giving them back makes room for new label sets under the text cap.
  label_bytes_ -= it->second->bytes;
  std::erase(children_, it->second);
  by_values_.erase(it);
}

// Puts the named values into the order of label_names_ and passes them to the positional overload.
sdk::Metric& CustomMetric::labels(const std::map<std::string, std::string>& by_name) {
  std::vector<std::string> values;
  values.reserve(label_names_.size());
  for (const auto& n : label_names_) {
    auto it = by_name.find(n);
    // Stopping here leaves values too short, which the size check below reports. With names {a,
    // b}, the map {a, c} stops at b with one value; {a, b, c} fills both but fails on the size of
    // by_name.
    if (it == by_name.end()) break;
    values.push_back(it->second);
  }
  if (label_names_.empty() || by_name.size() != label_names_.size() || values.size() != label_names_.size())
    throw std::invalid_argument("Incorrect label names");
  return labels(values);
}

void CustomMetric::inc(double amount) { unlabelled().inc(amount); }
void CustomMetric::dec(double amount) { unlabelled().dec(amount); }
void CustomMetric::set(double value) { unlabelled().set(value); }
void CustomMetric::observe(double value) { unlabelled().observe(value); }

void CustomMetric::write(std::string& out) const {
  // A counter's family carries the "_total" suffix, as scrapers expect of counters.
  const std::string family = kind_ == Kind::counter ? counter_base(name_) + "_total" : name_;
  write_prom_family(out, family, help_, type());

  // Shared, so that a child removed meanwhile stays readable.
  std::vector<std::shared_ptr<const Child>> children;
  if (root_) {
    children.push_back(root_);
  } else {
    std::lock_guard lock(mu_);
    // Only the pointers are copied under the lock; the text is built after it is released.
    children.assign(children_.begin(), children_.end());
  }
  std::vector<PromLabel> labels(label_names_.size());
  const std::string bucket = name_ + "_bucket", count = name_ + "_count", sum = name_ + "_sum";
  for (const auto& c : children) {
    for (std::size_t i = 0; i < labels.size(); ++i) labels[i] = {label_names_[i], c->values[i]};
    switch (kind_) {
      case Kind::counter:
      case Kind::gauge:
        write_prom_sample(out, family, labels.data(), labels.size(), c->value.load(std::memory_order_relaxed));
        break;
      case Kind::histogram: {
        // Buckets are stored singly and summed here. After observations of 0.007 and 0.03 the
        // lines read 0 for 0.005, 1 for 0.01 and 0.025, and 2 from 0.05 up to +Inf.
        uint64_t cumulative = 0;
        for (std::size_t b = 0; b < c->buckets.size(); ++b) {
          cumulative += c->buckets[b].load(std::memory_order_relaxed);
          const std::string le = b < kHistogramBuckets.size() ? prom_value(kHistogramBuckets[b]) : "+Inf";
          write_prom_sample(out, bucket, labels.data(), labels.size(), static_cast<double>(cumulative), {"le", le});
        }
        // The count is the +Inf bucket, so the two agree even while observations go on.
        write_prom_sample(out, count, labels.data(), labels.size(), static_cast<double>(cumulative));
        write_prom_sample(out, sum, labels.data(), labels.size(), c->sum.load(std::memory_order_relaxed));
        break;
      }
      case Kind::summary:
        // A summary here has no quantile samples, just its count and sum.
        write_prom_sample(out, count, labels.data(), labels.size(),
                          static_cast<double>(c->count.load(std::memory_order_relaxed)));
        write_prom_sample(out, sum, labels.data(), labels.size(), c->sum.load(std::memory_order_relaxed));
        break;
    }
  }
}

}  // namespace qv::monitoring
