#pragma once
// Threshold rules over named metric values, at most one active alert per rule while its
// condition holds, a bounded history of raised alerts and hooks that receive raised alerts.
// In memory only. Thread-safe: one mutex for the state; hooks and logging run outside it.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"
#include "monitoring/monitoring_model.hpp"

namespace qv::monitoring {

class AlertManager {
 public:
  static constexpr std::size_t kDefaultMaxHistory = 1000;
  using Callback = std::function<void(const model::Alert&)>;

  // config: the `alerts` section (max_history 1000; a value below 1 or not a whole number
  // takes the default).
  explicit AlertManager(const Json& config = Json::object(), std::shared_ptr<Clock> clock = nullptr);

  // Stores the rule under its name; a rule of that name is replaced in place (its active alert
  // stays). Always true.
  bool add_rule(model::AlertRule rule);
  // True when the rule existed: it is removed and its active alert resolved.
  bool remove_rule(const std::string& rule_name);
  // Evaluates every rule in rule order: raises, keeps or resolves each rule's alert.
  void check_metric(const std::string& metric_name, double value, const model::Labels& labels = {});
  void register_notification_callback(Callback callback);

  // [{rule_name, metric_name, current_value, threshold, severity, timestamp, description}] in
  // the order raised.
  Json get_active_alerts() const;
  // The newest `limit` entries (all when limit <= 0), then those of `severity`, newest first.
  Json get_alert_history(long long limit = 100, std::optional<model::AlertSeverity> severity = std::nullopt) const;
  // [{name, metric_name, condition, threshold, severity, enabled, description, labels}]
  Json get_rules() const;

  std::size_t max_history() const { return max_history_; }

 private:
  using AlertPtr = std::shared_ptr<model::Alert>;
  void resolve_locked(std::size_t active_index, double now, std::vector<std::string>& resolved);

  std::shared_ptr<Clock> clock_;
  std::size_t max_history_ = kDefaultMaxHistory;
  Logger log_{"monitoring.alerts"};

  mutable std::mutex mu_;
  std::vector<model::AlertRule> rules_;                   // first-added order
  std::vector<std::pair<std::string, AlertPtr>> active_;  // raise order
  std::deque<AlertPtr> history_;                          // oldest first; shares the active records
  std::vector<Callback> callbacks_;
};

}  // namespace qv::monitoring
