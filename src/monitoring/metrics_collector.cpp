#include "monitoring/metrics_collector.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <numeric>
#include <optional>
#include <sstream>
#include <string_view>
#include <stdexcept>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "kernel/memory_optimizer.hpp"
#include "kernel/per_thread.hpp"
#include "kernel/py_json.hpp"
#include "kernel/utf8.hpp"
#include "monitoring/custom_metric.hpp"
#include "monitoring/metrics_history.hpp"
#include "monitoring/prometheus_text.hpp"

namespace qv::monitoring {

namespace {

constexpr std::array<double, 12> kLatencyBuckets = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                    0.25,  0.5,   1.0,  2.5,   5.0,  10.0};

// The written-out form of a one-element tuple of text: ('svc',)
std::string py_tuple1(std::string_view s) { return "(" + py_text_repr(s) + ",)"; }

// Transparent hashing so the request path looks children up without building a key.
struct RequestKeyView {
  std::string_view service, method, endpoint;
  int status;
};
struct RequestKey {
  std::string service, method, endpoint;
  int status;
  RequestKeyView view() const { return {service, method, endpoint, status}; }
};
std::size_t hash_view(const RequestKeyView& k) {
  std::hash<std::string_view> h;
  std::size_t x = h(k.service);
  x = x * 1000003u ^ h(k.method);
  x = x * 1000003u ^ h(k.endpoint);
  x = x * 1000003u ^ std::hash<int>{}(k.status);
  return x;
}
struct RequestKeyHash {
  using is_transparent = void;
  std::size_t operator()(const RequestKeyView& k) const { return hash_view(k); }
  std::size_t operator()(const RequestKey& k) const { return hash_view(k.view()); }
};
// Every request compares its labels with the last one's: words compared inline, no call.
inline bool same_label(std::string_view a, std::string_view b) {
  return a.size() == b.size() && same_bytes(a.data(), b.data(), a.size());
}

struct RequestKeyEq {
  using is_transparent = void;
  static bool eq(const RequestKeyView& a, const RequestKeyView& b) {
    return a.status == b.status && same_label(a.service, b.service) && same_label(a.method, b.method) &&
           same_label(a.endpoint, b.endpoint);
  }
  bool operator()(const RequestKey& a, const RequestKey& b) const { return eq(a.view(), b.view()); }
  bool operator()(const RequestKeyView& a, const RequestKey& b) const { return eq(a, b.view()); }
  bool operator()(const RequestKey& a, const RequestKeyView& b) const { return eq(a.view(), b); }
};

// The shared children below are the label sets, made under the index lock and never changed
// after; the counts are in the threads' cells (further down). `index` is the place in its order.

// One (service, method, endpoint) set of the latency histogram and summary; both share count and sum.
struct LatencyChild {
  std::string service, method, endpoint;
  std::size_t index = 0;
};

// The per-service gauges; each exists in the exposition once it was first set.
struct ServiceChild {
  std::string name;
  std::size_t index = 0;
};

// One (service, method, status, endpoint) set of the request and error counters.
struct RequestChild {
  RequestKey key;
  std::string status_text;
  LatencyChild* latency = nullptr;
  ServiceChild* service = nullptr;
  std::size_t index = 0;
};

// One thread's counts of a set are written only by that thread (owner_add), on lines no other
// thread writes; readers add up the threads' cells. A request may end on another thread than it
// began on: the sum over the threads stays exact.

struct alignas(64) LatencyCell {
  const LatencyChild* child = nullptr;
  std::array<std::atomic<uint64_t>, kLatencyBuckets.size() + 1> buckets{};  // per bucket, last = +Inf
  std::atomic<double> sum{0.0};
};

struct alignas(64) ServiceCell {
  const ServiceChild* child = nullptr;
  std::atomic<int64_t> active{0};
  std::atomic<double> last_time{0.0};  // of the thread's latest request of the service
  std::atomic<bool> has_active{false};
  std::atomic<bool> has_rps{false};
};

struct alignas(64) RequestCell {
  const RequestChild* child = nullptr;
  LatencyCell* latency = nullptr;  // the same thread's
  ServiceCell* service = nullptr;
  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> errors{0};  // the error child exists once the threads' sum is above 0
};

// The cells one thread made, in segments that never move (segment s holds kFirst << s cells),
// so that readers walk them while the owner adds more; `size_` publishes each new cell.
template <class Cell>
class CellList {
 public:
  // Owner only: a new cell, filled by fill(cell) before readers can see it.
  template <class Fill>
  Cell* add(Fill&& fill) {
    const std::size_t n = size_.load(std::memory_order_relaxed);
    const auto [seg, at] = place(n);
    if (!segments_[seg]) segments_[seg] = std::make_unique<Cell[]>(kFirst << seg);
    Cell* cell = &segments_[seg][at];
    fill(*cell);
    size_.store(n + 1, std::memory_order_release);
    return cell;
  }
  template <class F>
  void for_each(F&& f) const {
    const std::size_t n = size_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) {
      const auto [seg, at] = place(i);
      f(static_cast<const Cell&>(segments_[seg][at]));
    }
  }

 private:
  static constexpr std::size_t kFirst = 8;
  static std::pair<std::size_t, std::size_t> place(std::size_t i) {
    const auto seg = static_cast<std::size_t>(std::bit_width(i / kFirst + 1)) - 1;
    return {seg, i - kFirst * ((std::size_t{1} << seg) - 1)};
  }
  std::array<std::unique_ptr<Cell[]>, 48> segments_;
  std::atomic<std::size_t> size_{0};
};

// A thread's cell of a child, found by the child's index (owner only; made on first use).
template <class Cell, class Child, class Fill>
Cell* cell_of(std::vector<Cell*>& by_index, CellList<Cell>& cells, const Child* child, Fill&& fill) {
  if (child->index >= by_index.size()) by_index.resize(child->index + 1, nullptr);
  Cell*& slot = by_index[child->index];
  if (!slot)
    slot = cells.add([&](Cell& c) {
      c.child = child;
      fill(c);
    });
  return slot;
}

struct NetReading {
  uint64_t sent = 0, recv = 0;
};
struct DiskReading {
  uint64_t read = 0, write = 0;
};

std::optional<double> read_process_cpu_seconds() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  // Fields after the command: state(3) ... utime(14) stime(15).
  std::string field;
  uint64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15; ++i) {
    if (!(rest >> field)) return std::nullopt;
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return std::nullopt;
  return static_cast<double>(utime + stime) / static_cast<double>(ticks);
}

std::optional<NetReading> read_net() {
  std::ifstream in("/proc/net/dev");
  if (!in) return std::nullopt;
  std::string line;
  NetReading r;
  int n = 0;
  while (std::getline(in, line)) {
    if (++n <= 2) continue;  // two header lines
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream f(line.substr(colon + 1));
    uint64_t v[9] = {};
    for (auto& x : v)
      if (!(f >> x)) break;
    r.recv += v[0];
    r.sent += v[8];
  }
  return r;
}

std::optional<DiskReading> read_disk() {
  std::ifstream in("/proc/diskstats");
  if (!in) return std::nullopt;
  std::string line;
  DiskReading r;
  bool any = false;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    unsigned major = 0, minor = 0;
    std::string name;
    uint64_t reads = 0, rmerged = 0, rsectors = 0, rtime = 0, writes = 0, wmerged = 0, wsectors = 0;
    if (!(f >> major >> minor >> name >> reads >> rmerged >> rsectors >> rtime >> writes >> wmerged >> wsectors)) continue;
    // Whole devices only (those under /sys/block), so partitions are not counted twice.
    std::replace(name.begin(), name.end(), '/', '!');
    struct stat st {};
    if (::stat(("/sys/block/" + name).c_str(), &st) != 0) continue;
    r.read += rsectors * 512;
    r.write += wsectors * 512;
    any = true;
  }
  if (!any) return std::nullopt;
  return r;
}

}  // namespace

struct MetricsCollector::Impl {
  std::shared_ptr<Clock> clock;
  std::size_t max_label_sets;
  Logger log{"monitoring.metrics"};

  // Label index, written under index_mu; the request path reads it through its thread's part.
  mutable std::shared_mutex index_mu;
  std::unordered_map<RequestKey, std::unique_ptr<RequestChild>, RequestKeyHash, RequestKeyEq> requests;
  std::vector<RequestChild*> request_order;
  std::unordered_map<RequestKey, std::unique_ptr<LatencyChild>, RequestKeyHash, RequestKeyEq> latencies;  // status 0
  std::vector<LatencyChild*> latency_order;
  std::unordered_map<std::string, std::unique_ptr<ServiceChild>, StringHash, std::equal_to<>> services;
  std::vector<ServiceChild*> service_order;
  std::size_t label_bytes = 0;  // label text of the request sets

  // What one thread records with: its own cells, its copy of the lookups it made (children
  // and cells never go away) and its ring of request times, in time order. Only the owner
  // writes; readers load the cells' and the rings' atomics.
  struct alignas(64) ThreadPart {
    std::unordered_map<RequestKey, RequestCell*, RequestKeyHash, RequestKeyEq> children;
    std::size_t children_bytes = 0;  // label text of the keys in `children`
    StringMap<ServiceCell*> services;
    // The last set and service this thread met: a proxy's requests mostly repeat them, and a
    // comparison costs less than hashing the labels.
    RequestCell* last_request = nullptr;
    ServiceCell* last_service = nullptr;
    // The cells by their child's index (the owner's lookups) and in the order made (the readers').
    std::vector<RequestCell*> request_at;
    std::vector<LatencyCell*> latency_at;
    std::vector<ServiceCell*> service_at;
    CellList<RequestCell> request_cells;
    CellList<LatencyCell> latency_cells;
    CellList<ServiceCell> service_cells;
    std::unique_ptr<std::atomic<double>[]> times;
    std::atomic<std::size_t> pushed{0};  // times written so far; the ring holds the newest ring_cap
    // The requests not yet written to the history (its newest max_points): time and service.
    std::unique_ptr<std::atomic<double>[]> point_times;
    std::unique_ptr<std::atomic<const ServiceChild*>[]> point_services;
    std::atomic<std::size_t> points_pushed{0};
    std::size_t points_taken = 0;  // by history readers, under history_mu

    ServiceCell* service_cell(const ServiceChild* child) {
      return cell_of(service_at, service_cells, child, [](ServiceCell&) {});
    }
    RequestCell* request_cell(const RequestChild* child) {
      return cell_of(request_at, request_cells, child, [&](RequestCell& c) {
        c.latency = cell_of(latency_at, latency_cells, child->latency, [](LatencyCell&) {});
        c.service = service_cell(child->service);
      });
    }
  };
  PerThread<ThreadPart> parts;
  std::unique_ptr<MetricsHistory> history;
  std::mutex history_mu;  // one reader moves the threads' points into the history at a time
  std::size_t ring_cap = 10000;  // of the newest request times, all services together
  double window = 60.0;

  // The plugin listeners' families, and the custom metrics by short name in registration order
  // with the sample names they took.
  std::shared_ptr<CustomMetric> listener_active, port_requests, listener_errors;
  mutable std::mutex custom_mu;
  std::vector<std::pair<std::string, std::shared_ptr<CustomMetric>>> custom;
  std::unordered_set<std::string> custom_samples;

  // Resource gauges and counters, with the previous readings they are measured from.
  mutable std::mutex res_mu;
  double cpu_percent = 0, mem_bytes = 0, mem_percent = 0;
  double net_sent_total = 0, net_recv_total = 0, disk_read_total = 0, disk_write_total = 0;
  std::optional<std::pair<double, std::chrono::steady_clock::time_point>> prev_cpu;
  std::optional<NetReading> prev_net;
  std::optional<DiskReading> prev_disk;

  // This thread's cell of a label set, through its lookups; the shared index is visited the
  // first time the thread meets the labels (a thread's lookups are dropped when they outgrow
  // the index, which client paths past the cap would make them do; its cells stay).
  RequestCell* request_cell(ThreadPart& part, const RequestKeyView& k) {
    // A set under its own labels is the one the index gives for them (an overflow set only
    // stands for labels other than its own).
    if (RequestCell* last = part.last_request; last && RequestKeyEq::eq(last->child->key.view(), k)) return last;
    RequestCell* cell;
    if (auto it = part.children.find(k); it != part.children.end()) {
      cell = it->second;
    } else {
      cell = part.request_cell(add_request(k));
      // Counted in sets and in text, as the index is: long paths past the cap would otherwise
      // pin up to that many sets' worth of text in every thread.
      const std::size_t bytes = k.service.size() + k.method.size() + k.endpoint.size();
      if (part.children.size() > max_label_sets + 1024 || part.children_bytes + bytes > kMaxLabelBytes) {
        part.children.clear();
        part.children_bytes = 0;
      }
      part.children_bytes += bytes;
      part.children.emplace(RequestKey{std::string(k.service), std::string(k.method), std::string(k.endpoint), k.status},
                            cell);
    }
    part.last_request = cell;
    return cell;
  }

  RequestChild* add_request(RequestKeyView k) {
    // Paths that differ only in bytes that are not UTF-8 are written the same, so they share a set.
    std::string method;
    if (!valid_utf8(k.method)) k.method = method = utf8_replace_invalid(k.method);
    std::unique_lock lock(index_mu);
    if (auto it = requests.find(k); it != requests.end()) return it->second.get();
    // Client paths are unbounded: past the cap on sets or on their text, new sets share the
    // overflow method.
    if (requests.size() >= max_label_sets || label_bytes > kMaxLabelBytes) {
      k.method = kOverflowLabel;
      if (auto it = requests.find(k); it != requests.end()) return it->second.get();
    }
    label_bytes += k.service.size() + k.method.size() + k.endpoint.size();
    const RequestKeyView lk{k.service, k.method, k.endpoint, 0};
    LatencyChild* lat;
    if (auto it = latencies.find(lk); it != latencies.end()) {
      lat = it->second.get();
    } else {
      auto child = std::make_unique<LatencyChild>();
      child->service = k.service;
      child->method = k.method;
      child->endpoint = k.endpoint;
      child->index = latency_order.size();
      lat = child.get();
      latencies.emplace(RequestKey{child->service, child->method, child->endpoint, 0}, std::move(child));
      latency_order.push_back(lat);
    }
    auto child = std::make_unique<RequestChild>();
    child->key = RequestKey{std::string(k.service), std::string(k.method), std::string(k.endpoint), k.status};
    child->status_text = std::to_string(k.status);
    child->latency = lat;
    child->service = service_locked(k.service);
    child->index = request_order.size();
    RequestChild* raw = child.get();
    requests.emplace(child->key, std::move(child));
    request_order.push_back(raw);
    return raw;
  }

  ServiceCell* service_cell(std::string_view name) {
    ThreadPart& part = parts.local();
    if (ServiceCell* last = part.last_service; last && last->child->name == name) return last;
    ServiceCell* cell;
    if (auto it = part.services.find(name); it != part.services.end()) {
      cell = it->second;
    } else {
      const ServiceChild* child;
      {
        std::unique_lock lock(index_mu);
        child = service_locked(name);
      }
      cell = part.service_cell(child);
      part.services.emplace(std::string(name), cell);
    }
    part.last_service = cell;
    return cell;
  }

  // Caller holds index_mu exclusively.
  ServiceChild* service_locked(std::string_view name) {
    if (auto it = services.find(name); it != services.end()) return it->second.get();
    auto child = std::make_unique<ServiceChild>();
    child->name = std::string(name);
    child->index = service_order.size();
    ServiceChild* raw = child.get();
    services.emplace(raw->name, std::move(child));
    service_order.push_back(raw);
    return raw;
  }

  void add_active(std::string_view name, int64_t delta) {
    ServiceCell* s = service_cell(name);
    owner_add(s->active, delta);
    s->has_active.store(true, std::memory_order_release);
  }

  // The threads' cells added up per child (by index); caller holds index_mu (shared), so no
  // child is added meanwhile.
  struct Figures {
    struct Requests {
      uint64_t requests = 0, errors = 0;
    };
    struct Latency {
      std::array<uint64_t, kLatencyBuckets.size() + 1> buckets{};
      double sum = 0;
      uint64_t count() const { return std::accumulate(buckets.begin(), buckets.end(), uint64_t{0}); }
    };
    struct Service {
      int64_t active = 0;
      double last_time = 0;
      bool has_active = false, has_rps = false;
    };
    std::vector<Requests> requests;
    std::vector<Latency> latencies;
    std::vector<Service> services;
  };
  Figures figures() const {
    Figures f;
    f.requests.resize(request_order.size());
    f.latencies.resize(latency_order.size());
    f.services.resize(service_order.size());
    constexpr auto relaxed = std::memory_order_relaxed;
    parts.for_each([&](const ThreadPart& part) {
      part.request_cells.for_each([&](const RequestCell& c) {
        auto& r = f.requests[c.child->index];
        r.requests += c.requests.load(relaxed);
        r.errors += c.errors.load(relaxed);
      });
      part.latency_cells.for_each([&](const LatencyCell& c) {
        auto& l = f.latencies[c.child->index];
        for (std::size_t b = 0; b < l.buckets.size(); ++b) l.buckets[b] += c.buckets[b].load(relaxed);
        l.sum += c.sum.load(relaxed);
      });
      part.service_cells.for_each([&](const ServiceCell& c) {
        auto& s = f.services[c.child->index];
        // A flag is set after its figure: read first, it sees the figure written.
        s.has_active = c.has_active.load(std::memory_order_acquire) || s.has_active;
        s.has_rps = c.has_rps.load(std::memory_order_acquire) || s.has_rps;
        s.active += c.active.load(relaxed);
        s.last_time = std::max(s.last_time, c.last_time.load(relaxed));
      });
    });
    return f;
  }

  // Requests and errors over the request sets, of one service or (nullptr) of all; caller
  // holds index_mu. Each total stays the integer 0 until a set (for errors: an error) exists.
  std::pair<Json, Json> totals(const Figures& f, const std::string* only) const {
    double req = 0, err = 0;
    bool any = false, any_errors = false;
    for (const auto* r : request_order) {
      if (only && r->key.service != *only) continue;
      any = true;
      const auto& counts = f.requests[r->index];
      req += static_cast<double>(counts.requests);
      if (counts.errors > 0) any_errors = true;
      err += static_cast<double>(counts.errors);
    }
    return {any ? Json(req) : Json(0), any_errors ? Json(err) : Json(0)};
  }

  // The service's gauges; caller holds index_mu.
  const Figures::Service* service_figures(const Figures& f, std::string_view name) const {
    auto it = services.find(name);
    return it == services.end() ? nullptr : &f.services[it->second->index];
  }

  // Appends a request time to this thread's ring (a clock step back repeats the newest time)
  // and returns it.
  double note_request_time(ThreadPart& part) {
    double now = clock->unix_seconds();
    if (ring_cap == 0) return now;
    if (!part.times) part.times = std::make_unique<std::atomic<double>[]>(ring_cap);
    const std::size_t n = part.pushed.load(std::memory_order_relaxed);
    if (n > 0) {
      const double newest = part.times[(n - 1) % ring_cap].load(std::memory_order_relaxed);
      if (now < newest) now = newest;
    }
    part.times[n % ring_cap].store(now, std::memory_order_relaxed);
    part.pushed.store(n + 1, std::memory_order_release);
    return now;
  }

  // Requests per second as of time t: of the newest ring_cap request times up to t, those no
  // more than one window old, over the window. Each thread's ring keeps its newest ring_cap
  // times, so the threads' counts added up and capped give the count over all of them.
  double rate_at(double t) const {
    if (ring_cap == 0) return 0.0;
    const double cutoff = t - window;
    std::size_t count = 0;
    parts.for_each([&](const ThreadPart& part) {
      const std::size_t pushed = part.pushed.load(std::memory_order_acquire);
      // The owner allocates its ring before its first release of `pushed`: read the pointer
      // only after seeing a time.
      if (pushed == 0 || !part.times) return;
      const std::size_t size = std::min(pushed, ring_cap);
      const std::size_t head = pushed > ring_cap ? pushed % ring_cap : 0;  // the oldest
      auto at = [&](std::size_t i) { return part.times[(head + i) % ring_cap].load(std::memory_order_relaxed); };
      auto first_not_below = [&](auto pred) {  // first logical index where pred fails
        std::size_t lo = 0, hi = size;
        while (lo < hi) {
          const std::size_t mid = lo + (hi - lo) / 2;
          if (pred(at(mid))) lo = mid + 1;
          else hi = mid;
        }
        return lo;
      };
      const std::size_t from = first_not_below([&](double v) { return v < cutoff; });
      const std::size_t to = first_not_below([&](double v) { return v <= t; });
      if (to > from) count += to - from;
    });
    return static_cast<double>(std::min(count, ring_cap)) / window;
  }

  // Keeps the request for its `request_throughput` history point (written when history is read).
  void note_history_point(ThreadPart& part, double t, const ServiceChild* s) {
    const std::size_t cap = history->max_points();
    if (cap == 0) return;
    if (!part.point_times) {
      part.point_times = std::make_unique<std::atomic<double>[]>(cap);
      part.point_services = std::make_unique<std::atomic<const ServiceChild*>[]>(cap);
    }
    const std::size_t n = part.points_pushed.load(std::memory_order_relaxed);
    part.point_times[n % cap].store(t, std::memory_order_relaxed);
    part.point_services[n % cap].store(s, std::memory_order_relaxed);
    part.points_pushed.store(n + 1, std::memory_order_release);
  }

  // Writes the requests recorded since the last read as `request_throughput` points, in time
  // order, each with the gateway-wide rate as of its time.
  void flush_history() {
    std::lock_guard lock(history_mu);
    const std::size_t cap = history->max_points();
    std::vector<std::pair<double, const ServiceChild*>> pending;
    parts.for_each_mut([&](ThreadPart& part) {
      const std::size_t pushed = part.points_pushed.load(std::memory_order_acquire);
      if (pushed == 0 || !part.point_times) return;  // allocated before the first push
      std::size_t from = std::max(part.points_taken, pushed > cap ? pushed - cap : 0);
      for (std::size_t i = from; i < pushed; ++i)
        pending.emplace_back(part.point_times[i % cap].load(std::memory_order_relaxed),
                             part.point_services[i % cap].load(std::memory_order_relaxed));
      part.points_taken = pushed;
    });
    std::stable_sort(pending.begin(), pending.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (pending.size() > cap) pending.erase(pending.begin(), pending.end() - static_cast<std::ptrdiff_t>(cap));
    for (const auto& [t, svc] : pending)
      if (svc) history->add_point("request_throughput", rate_at(t), {{"service", svc->name}}, t);
  }
};

MetricsCollector::MetricsCollector(const Json& config, std::shared_ptr<Clock> clock, std::size_t max_label_sets)
    : impl_(std::make_unique<Impl>()) {
  impl_->clock = clock ? std::move(clock) : Clock::system();
  impl_->max_label_sets = max_label_sets;
  const std::vector<std::string> listener_labels = {"plugin_name", "listener_id"};
  impl_->listener_active = CustomMetric::create("plugin_listener_active", "gauge", "Active plugin HTTP listeners", listener_labels);
  impl_->port_requests = CustomMetric::create("plugin_port_requests_total", "counter",
                                              "Total HTTP requests on plugin listener ports", listener_labels);
  impl_->listener_errors =
      CustomMetric::create("plugin_listener_errors", "counter", "Plugin listener handler errors", listener_labels);
  const Json& h = json_member(config, "history");
  const double points = json_number_or(h, "max_points", 1000);
  impl_->history = std::make_unique<MetricsHistory>(points > 0 ? static_cast<std::size_t>(points) : 0,
                                                    json_number_or(h, "retention_hours", 24), impl_->clock);
  const double cap = json_number_or(config, "request_timestamps_buffer_size", 10000);
  impl_->ring_cap = cap > 0 ? static_cast<std::size_t>(cap) : 0;
  const double window = json_number_or(config, "request_window", 60);
  if (window > 0) {
    impl_->window = window;
  } else {
    // A window of zero or below would divide by zero; the documented default applies.
    impl_->log.warning("metrics.request_window должен быть больше 0, используется 60");
    impl_->window = 60;
  }
}

MetricsCollector::~MetricsCollector() = default;

void MetricsCollector::increment_active_requests(const std::string& service) { impl_->add_active(service, 1); }

void MetricsCollector::decrement_active_requests(const std::string& service) { impl_->add_active(service, -1); }

void MetricsCollector::record_request(const std::string& service, const std::string& method,
                                      const std::string& endpoint, int status_code, double latency) {
  Impl::ThreadPart& part = impl_->parts.local();
  RequestCell* cell = impl_->request_cell(part, RequestKeyView{service, method, endpoint, status_code});
  owner_add<uint64_t>(cell->requests, 1);
  if (status_code >= 400) owner_add<uint64_t>(cell->errors, 1);

  LatencyCell* lat = cell->latency;
  std::size_t b = 0;
  while (b < kLatencyBuckets.size() && !(latency <= kLatencyBuckets[b])) ++b;
  owner_add<uint64_t>(lat->buckets[b], 1);
  owner_add(lat->sum, latency);

  // The service's rate is read as of its newest request over the threads.
  const double now = impl_->note_request_time(part);
  ServiceCell* s = cell->service;
  if (now > s->last_time.load(std::memory_order_relaxed)) s->last_time.store(now, std::memory_order_relaxed);
  s->has_rps.store(true, std::memory_order_release);
  impl_->note_history_point(part, now, s->child);
}

void MetricsCollector::update_resource_metrics() {
  Impl& d = *impl_;
  std::lock_guard lock(d.res_mu);
  try {
    // CPU of this process since the previous sample (the first sample gives 0).
    if (auto cpu = read_process_cpu_seconds()) {
      const auto wall = std::chrono::steady_clock::now();
      double percent = 0.0;
      if (d.prev_cpu) {
        const double dt = std::chrono::duration<double>(wall - d.prev_cpu->second).count();
        if (dt > 0) percent = std::round((*cpu - d.prev_cpu->first) / dt * 1000.0) / 10.0;
      }
      d.prev_cpu = std::make_pair(*cpu, wall);
      d.cpu_percent = std::max(0.0, percent);
      d.history->add_point("cpu_usage_percent", d.cpu_percent);
    }

    const ProcessMemory mem = read_process_memory();
    d.mem_bytes = static_cast<double>(mem.rss);
    d.mem_percent = mem.percent;
    d.history->add_point("memory_usage_percent", d.mem_percent);
    d.history->add_point("memory_usage_bytes", d.mem_bytes);

    // A positive difference since the previous reading is added and kept as a history point.
    auto grow = [&d](double& total, std::uint64_t now, std::uint64_t before, const char* series) {
      if (now <= before) return;
      const double diff = static_cast<double>(now - before);
      total += diff;
      d.history->add_point(series, diff);
    };
    const auto net = read_net();
    if (net && d.prev_net) {
      grow(d.net_sent_total, net->sent, d.prev_net->sent, "network_bytes_sent");
      grow(d.net_recv_total, net->recv, d.prev_net->recv, "network_bytes_recv");
    }
    if (net) d.prev_net = net;

    const auto disk = read_disk();
    if (disk && d.prev_disk) {
      grow(d.disk_read_total, disk->read, d.prev_disk->read, "disk_read_bytes");
      grow(d.disk_write_total, disk->write, d.prev_disk->write, "disk_write_bytes");
    }
    d.prev_disk = disk;
  } catch (const std::exception& e) {
    d.log.warning("Ошибка при обновлении метрик ресурсов", field("error", e.what()));
  }
}

void MetricsCollector::increment_counter(const std::string& name, const std::map<std::string, std::string>& labels,
                                         double value) {
  CustomMetric* metric = name == "plugin_port_requests_total" ? impl_->port_requests.get()
                         : name == "plugin_listener_errors"   ? impl_->listener_errors.get()
                                                              : nullptr;
  if (metric) metric->labels(labels).inc(value);
}

void MetricsCollector::set_gauge(const std::string& name, double value, const std::map<std::string, std::string>& labels) {
  if (name == "plugin_listener_active") impl_->listener_active->labels(labels).set(value);
}

std::shared_ptr<sdk::Metric> MetricsCollector::register_custom_metric(const std::string& name,
                                                                      const std::string& metric_type,
                                                                      const std::string& description,
                                                                      const std::vector<std::string>& labels) {
  auto metric = CustomMetric::create("quillvane_custom_" + name, metric_type, description, labels);
  const auto names = metric->sample_names();
  std::lock_guard lock(impl_->custom_mu);
  for (const auto& n : names)
    if (impl_->custom_samples.count(n)) throw std::invalid_argument("Duplicated timeseries in the registry: " + n);
  impl_->custom_samples.insert(names.begin(), names.end());
  impl_->custom.emplace_back(name, metric);
  return metric;
}

std::shared_ptr<sdk::Metric> MetricsCollector::get_custom_metric(const std::string& name) const {
  std::lock_guard lock(impl_->custom_mu);
  for (const auto& [n, metric] : impl_->custom)
    if (n == name) return metric;
  return nullptr;
}

void MetricsCollector::ensure_market_metrics() {
  static constexpr std::array<std::array<const char*, 3>, 4> kMarket = {{
      {"market_install_success_total", "counter", "Successful market install/update/rollback jobs"},
      {"market_install_failed_total", "counter", "Failed market install/update jobs"},
      {"market_security_block_total", "counter", "Market operations blocked by security/policy gates"},
      {"market_catalog_latency_ms", "histogram", "Market catalog request latency in milliseconds"},
  }};
  for (const auto& [name, type, help] : kMarket)
    if (!get_custom_metric(name)) register_custom_metric(name, type, help);
}

std::string MetricsCollector::get_metrics_prometheus() {
  update_resource_metrics();
  const Impl& d = *impl_;

  std::vector<const RequestChild*> reqs;
  std::vector<const LatencyChild*> lats;
  std::vector<const ServiceChild*> svcs;
  Impl::Figures f;
  {
    std::shared_lock lock(d.index_mu);
    reqs.assign(d.request_order.begin(), d.request_order.end());
    lats.assign(d.latency_order.begin(), d.latency_order.end());
    svcs.assign(d.service_order.begin(), d.service_order.end());
    f = d.figures();
  }

  std::string out;
  out.reserve(4096 + reqs.size() * 256 + lats.size() * 2048);
  auto request_labels = [](const RequestChild* r) {
    return std::array<PromLabel, 4>{{{"service", r->key.service},
                                     {"method", r->key.method},
                                     {"status_code", r->status_text},
                                     {"endpoint", r->key.endpoint}}};
  };

  write_prom_family(out, "quillvane_requests_total", "Total number of requests", "counter");
  for (const auto* r : reqs) {
    const auto l = request_labels(r);
    write_prom_sample(out, "quillvane_requests_total", l.data(), l.size(), static_cast<double>(f.requests[r->index].requests));
  }

  write_prom_family(out, "quillvane_requests_errors_total", "Total number of request errors", "counter");
  for (const auto* r : reqs) {
    const uint64_t errors = f.requests[r->index].errors;
    if (errors == 0) continue;
    const auto l = request_labels(r);
    write_prom_sample(out, "quillvane_requests_errors_total", l.data(), l.size(), static_cast<double>(errors));
  }

  write_prom_family(out, "quillvane_request_latency_seconds", "Request latency in seconds", "histogram");
  for (const auto* l : lats) {
    const std::initializer_list<PromLabel> labels = {{"service", l->service}, {"method", l->method}, {"endpoint", l->endpoint}};
    const auto& figures = f.latencies[l->index];
    uint64_t cumulative = 0;
    for (std::size_t b = 0; b < figures.buckets.size(); ++b) {
      cumulative += figures.buckets[b];
      const std::string le = b < kLatencyBuckets.size() ? prom_value(kLatencyBuckets[b]) : "+Inf";
      write_prom_sample(out, "quillvane_request_latency_seconds_bucket", labels, static_cast<double>(cumulative), {"le", le});
    }
    write_prom_sample(out, "quillvane_request_latency_seconds_count", labels, static_cast<double>(cumulative));
    write_prom_sample(out, "quillvane_request_latency_seconds_sum", labels, figures.sum);
  }

  write_prom_family(out, "quillvane_request_latency_summary_seconds", "Request latency summary in seconds", "summary");
  for (const auto* l : lats) {
    const std::initializer_list<PromLabel> labels = {{"service", l->service}, {"method", l->method}, {"endpoint", l->endpoint}};
    const auto& figures = f.latencies[l->index];
    write_prom_sample(out, "quillvane_request_latency_summary_seconds_count", labels, static_cast<double>(figures.count()));
    write_prom_sample(out, "quillvane_request_latency_summary_seconds_sum", labels, figures.sum);
  }

  write_prom_family(out, "quillvane_requests_per_second", "Requests per second", "gauge");
  for (const auto* s : svcs)
    if (const auto& g = f.services[s->index]; g.has_rps)
      write_prom_sample(out, "quillvane_requests_per_second", {{"service", s->name}}, d.rate_at(g.last_time));

  write_prom_family(out, "quillvane_active_requests", "Number of active requests", "gauge");
  for (const auto* s : svcs)
    if (const auto& g = f.services[s->index]; g.has_active)
      write_prom_sample(out, "quillvane_active_requests", {{"service", s->name}}, static_cast<double>(g.active));

  d.listener_active->write(out);
  d.port_requests->write(out);
  d.listener_errors->write(out);

  // A metric without labels: its header and its one sample.
  auto single = [&](const char* name, const char* help, const char* type, double value) {
    write_prom_family(out, name, help, type);
    write_prom_sample(out, name, {}, value);
  };
  {
    std::lock_guard lock(d.res_mu);
    single("quillvane_cpu_usage_percent", "CPU usage percentage", "gauge", d.cpu_percent);
    single("quillvane_memory_usage_bytes", "Memory usage in bytes", "gauge", d.mem_bytes);
    single("quillvane_memory_usage_percent", "Memory usage percentage", "gauge", d.mem_percent);
    single("quillvane_network_bytes_sent_total", "Total network bytes sent", "counter", d.net_sent_total);
    single("quillvane_network_bytes_recv_total", "Total network bytes received", "counter", d.net_recv_total);
    single("quillvane_disk_read_bytes_total", "Total disk read bytes", "counter", d.disk_read_total);
    single("quillvane_disk_write_bytes_total", "Total disk write bytes", "counter", d.disk_write_total);
  }

  std::lock_guard lock(d.custom_mu);
  for (const auto& entry : d.custom) entry.second->write(out);
  return out;
}

MetricsCollector::ListenerSeries MetricsCollector::listener_series(const std::string& plugin_name,
                                                                   const std::string& listener_id) {
  const std::vector<std::string> values = {plugin_name, listener_id};
  return {impl_->listener_active->child(values), impl_->port_requests->child(values),
          impl_->listener_errors->child(values)};
}

void MetricsCollector::forget_listener_series(const std::string& plugin_name, const std::string& listener_id) {
  const std::vector<std::string> values = {plugin_name, listener_id};
  for (const auto* family : {&impl_->listener_active, &impl_->port_requests, &impl_->listener_errors})
    (*family)->remove(values);
}

Json MetricsCollector::get_metrics_summary() {
  update_resource_metrics();
  const Impl& d = *impl_;
  Json total_requests = 0, total_errors = 0;
  Json throughput = Json::object(), active = Json::object();
  {
    std::shared_lock lock(d.index_mu);
    const Impl::Figures f = d.figures();
    std::tie(total_requests, total_errors) = d.totals(f, nullptr);
    for (const auto* s : d.service_order) {
      const auto& g = f.services[s->index];
      if (g.has_rps) throughput[py_tuple1(s->name)] = d.rate_at(g.last_time);
      if (g.has_active) active[py_tuple1(s->name)] = static_cast<double>(g.active);
    }
  }
  Json summary = Json::object();
  summary["performance"] = {{"total_requests", total_requests},
                            {"total_errors", total_errors},
                            {"throughput", std::move(throughput)},
                            {"active_requests", std::move(active)}};
  {
    std::lock_guard lock(d.res_mu);
    summary["resources"] = {{"cpu_usage_percent", d.cpu_percent},
                            {"memory_usage_bytes", d.mem_bytes},
                            {"memory_usage_percent", d.mem_percent},
                            {"network_bytes_sent", d.net_sent_total},
                            {"network_bytes_recv", d.net_recv_total},
                            {"disk_read_bytes", d.disk_read_total},
                            {"disk_write_bytes", d.disk_write_total}};
  }
  Json custom = Json::object();
  {
    std::lock_guard lock(d.custom_mu);
    for (const auto& entry : d.custom) custom[entry.first] = "registered";
  }
  summary["custom_metrics"] = std::move(custom);
  return summary;
}

Json MetricsCollector::get_service_metrics(const std::string& service) {
  update_resource_metrics();
  const Impl& d = *impl_;
  Json total_requests = 0, total_errors = 0, throughput = 0.0, active = 0;
  {
    std::shared_lock lock(d.index_mu);
    const Impl::Figures f = d.figures();
    std::tie(total_requests, total_errors) = d.totals(f, &service);
    if (const auto* g = d.service_figures(f, service)) {
      if (g->has_rps) throughput = d.rate_at(g->last_time);
      if (g->has_active) active = static_cast<double>(g->active);
    }
  }
  Json latency = {{"avg", 0.0}, {"min", 0.0}, {"max", 0.0}, {"p50", 0.0}, {"p95", 0.0}, {"p99", 0.0}};
  Json out = Json::object();
  out["service_name"] = service;
  out["performance"] = {{"total_requests", total_requests},
                        {"total_errors", total_errors},
                        {"throughput_rps", throughput},
                        {"active_requests", active},
                        {"latency", std::move(latency)}};
  return out;
}

Json MetricsCollector::get_metrics_history(const std::vector<std::string>& metric_names,
                                           std::optional<double> start_time, std::optional<double> end_time,
                                           const std::map<std::string, std::string>& labels) {
  impl_->flush_history();
  return impl_->history->get_multiple_series(metric_names, start_time, end_time, labels);
}

std::vector<std::string> MetricsCollector::get_available_history_metrics() {
  impl_->flush_history();
  return impl_->history->get_available_metrics();
}

double MetricsCollector::requests_total(const std::string& service) const {
  std::shared_lock lock(impl_->index_mu);
  const Impl::Figures f = impl_->figures();
  double total = 0;
  for (const auto* r : impl_->request_order)
    if (r->key.service == service) total += static_cast<double>(f.requests[r->index].requests);
  return total;
}

double MetricsCollector::active_requests(const std::string& service) const {
  std::shared_lock lock(impl_->index_mu);
  const Impl::Figures f = impl_->figures();
  const auto* g = impl_->service_figures(f, service);
  return g ? static_cast<double>(g->active) : 0.0;
}

std::size_t MetricsCollector::label_set_count() const {
  std::shared_lock lock(impl_->index_mu);
  return impl_->requests.size();
}

}  // namespace qv::monitoring
