/*
 * Keeps named series of timestamped, labelled values in memory and answers range and latest-value
 * queries on them. Writes go through add_point, which creates a series on first use, caps its
 * length and now and then triggers the expiry pass. Reads filter by time and labels and return
 * copies, so callers hold nothing that a later write could change. One mutex guards the series
 * list and the time of the last cleanup.
 */
#include "monitoring/metrics_history.hpp"

#include <algorithm>

namespace qv::monitoring {

namespace {

// An empty filter matches every point, and labels the filter doesn't name are ignored.
bool matches(const MetricPoint& p, const MetricLabels& filter) {
  for (const auto& [k, v] : filter) {
    auto it = p.labels.find(k);
    if (it == p.labels.end() || it->second != v) return false;
  }
  return true;
}

}  // namespace

Json MetricPoint::to_json() const {
  Json l = Json::object();
  for (const auto& [k, v] : labels) l[k] = v;
  return Json{{"timestamp", timestamp}, {"value", value}, {"labels", std::move(l)}};
}

// last_cleanup_ reads clock_, so clock_ must stay declared before it in the class.
MetricsHistory::MetricsHistory(std::size_t max_points, double retention_hours, std::shared_ptr<Clock> clock)
    : max_points_(max_points),
      retention_hours_(retention_hours),
      clock_(clock ? std::move(clock) : Clock::system()),
      last_cleanup_(clock_->unix_seconds()) {}

// The pointer is valid only under mu_ and until series_ grows or is cleaned up.
MetricsHistory::Series* MetricsHistory::find(const std::string& name) {
  for (auto& s : series_)
    if (s.name == name) return &s;
  return nullptr;
}

const MetricsHistory::Series* MetricsHistory::find(const std::string& name) const {
  for (const auto& s : series_)
    if (s.name == name) return &s;
  return nullptr;
}

void MetricsHistory::add_point(const std::string& metric_name, double value, MetricLabels labels,
                               std::optional<double> timestamp) {
  const double t = timestamp ? *timestamp : clock_->unix_seconds();
  std::lock_guard lock(mu_);
  Series* s = find(metric_name);
  if (!s) {
    series_.push_back(Series{metric_name, {}});
    s = &series_.back();
  }
  // With a cap of 0 the series exists but stays empty until a cleanup erases it.
  if (max_points_ > 0) {
    if (s->points.size() >= max_points_) s->points.pop_front();
    s->points.push_back(MetricPoint{t, value, std::move(labels)});
  }
  const double now = clock_->unix_seconds();
  if (now - last_cleanup_ > kCleanupInterval) {
    // May erase or move series, so s must not be used after this.
    cleanup_locked(now);
    last_cleanup_ = now;
  }
}

// Only the oldest end is looked at: points are written with the current time, in time order.
void MetricsHistory::cleanup_locked(double now) {
  // With 24 hours kept and now = 100000, the cutoff is 13600; a point at exactly 13600 stays.
  const double cutoff = now - retention_hours_ * 3600;
  for (auto& s : series_)
    while (!s.points.empty() && s.points.front().timestamp < cutoff) s.points.pop_front();
  // A name erased here and written again later goes to the end of the creation order.
  std::erase_if(series_, [](const Series& s) { return s.points.empty(); });
}

std::vector<MetricPoint> MetricsHistory::get_series(const std::string& metric_name, std::optional<double> start_time,
                                                    std::optional<double> end_time, const MetricLabels& labels) const {
  const double end = end_time ? *end_time : clock_->unix_seconds();
  const double start = start_time ? *start_time : end - retention_hours_ * 3600;
  std::vector<MetricPoint> out;
  {
    std::lock_guard lock(mu_);
    const Series* s = find(metric_name);
    if (!s) return out;
    for (const auto& p : s->points)
      if (p.timestamp >= start && p.timestamp <= end && matches(p, labels)) out.push_back(p);
  }
  // Insertion order can differ from time order, since callers may pass timestamps and add_point
  // reads the clock before locking.
  std::stable_sort(out.begin(), out.end(), [](const MetricPoint& a, const MetricPoint& b) { return a.timestamp < b.timestamp; });
  return out;
}

Json MetricsHistory::get_multiple_series(const std::vector<std::string>& metric_names, std::optional<double> start_time,
                                         std::optional<double> end_time, const MetricLabels& labels) const {
  Json out = Json::object();
  for (const auto& name : metric_names) {
    if (out.contains(name)) continue;
    Json list = Json::array();
    // get_series locks mu_ for each name, so this method must not hold it; an unknown name yields
    // an empty list.
    for (const auto& p : get_series(name, start_time, end_time, labels)) list.push_back(p.to_json());
    out[name] = std::move(list);
  }
  return out;
}

std::vector<std::string> MetricsHistory::get_available_metrics() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(series_.size());
  for (const auto& s : series_) out.push_back(s.name);
  return out;
}

std::optional<double> MetricsHistory::get_latest_value(const std::string& metric_name, const MetricLabels& labels) const {
  std::lock_guard lock(mu_);
  const Series* s = find(metric_name);
  if (!s) return std::nullopt;
  // Walks back from the last point inserted, without checking its age.
  for (auto it = s->points.rbegin(); it != s->points.rend(); ++it)
    if (matches(*it, labels)) return it->value;
  return std::nullopt;
}

}  // namespace qv::monitoring
