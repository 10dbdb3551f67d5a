/*
 * Turns metric values into alerts on a change of a rule's state, not on every value. check_metric
 * raises an alert when a rule starts to fire and resolves it when the rule stops; remove_rule
 * resolves the alert too. An alert is one shared record in both active_ and history_, so resolving
 * it also marks the history entry. State changes happen under mu_, while names and copies gathered
 * there feed the hooks and the log after it is released.
 */
#include "monitoring/alert_manager.hpp"

#include <algorithm>

namespace qv::monitoring {

namespace {

Json active_entry(const model::Alert& a) {
  return Json{{"rule_name", a.rule_name},
              {"metric_name", a.metric_name},
              {"current_value", a.current_value},
              {"threshold", a.threshold},
              {"severity", model::to_text(a.severity)},
              {"timestamp", a.timestamp},
              {"description", a.description ? Json(*a.description) : Json(nullptr)}};
}

}  // namespace

AlertManager::AlertManager(const Json& config, std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : Clock::system()) {
  const Json& max = json_member(config, "max_history");
  if (max.is_number_integer() && max.get<long long>() >= 1) max_history_ = max.get<std::size_t>();
}

bool AlertManager::add_rule(model::AlertRule rule) {
  const std::string name = rule.name();
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(rules_.begin(), rules_.end(), [&](const auto& r) { return r.name() == name; });
    if (it != rules_.end()) {
      *it = std::move(rule);
    } else {
      rules_.push_back(std::move(rule));
    }
  }
  log_.info("Alert rule added: %s", name);
  return true;
}

// The caller must hold mu_ and pass a valid index. The name is saved before the erase destroys it,
// and erasing shifts later alerts down without changing their order.
void AlertManager::resolve_locked(std::size_t i, double now, std::vector<std::string>& resolved) {
  active_[i].second->resolve(now);
  resolved.push_back(active_[i].first);
  active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(i));
}

bool AlertManager::remove_rule(const std::string& rule_name) {
  std::vector<std::string> resolved;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(rules_.begin(), rules_.end(), [&](const auto& r) { return r.name() == rule_name; });
    if (it == rules_.end()) return false;
    rules_.erase(it);
    for (std::size_t i = 0; i < active_.size(); ++i)
      if (active_[i].first == rule_name) {
        resolve_locked(i, clock_->unix_seconds(), resolved);
        // A rule has at most one active alert, so the search ends here; the erase has also moved
        // the next alert into slot i.
        break;
      }
  }
  for (const auto& name : resolved) log_.info("Alert resolved: %s", name);
  log_.info("Alert rule removed: %s", rule_name);
  return true;
}

// For a rule that fires above 80, the values 85, 90, 70, 85 raise, leave, resolve and raise again;
// at 90 the active alert stays the record made at 85.
void AlertManager::check_metric(const std::string& metric_name, double value, const model::Labels& labels) {
  std::vector<model::Alert> raised;  // copies, handed to the hooks after the lock is released
  std::vector<std::string> resolved;
  std::vector<Callback> callbacks;
  {
    std::lock_guard lock(mu_);
    const double now = clock_->unix_seconds();
    for (const auto& rule : rules_) {
      if (!rule.applies_to(metric_name, labels)) continue;
      const bool fires = rule.evaluate(value);
      auto active = std::find_if(active_.begin(), active_.end(), [&](const auto& a) { return a.first == rule.name(); });
      if (fires && active == active_.end()) {
        auto alert = std::make_shared<model::Alert>(model::Alert::of_rule(rule, value, now));
        active_.emplace_back(rule.name(), alert);
        // Dropping the oldest entry from the history does not end its alert: active_ still holds
        // the record.
        history_.push_back(alert);
        while (history_.size() > max_history_) history_.pop_front();
        raised.push_back(*alert);
      } else if (!fires && active != active_.end()) {
        resolve_locked(static_cast<std::size_t>(active - active_.begin()), now, resolved);
      }
    }
    // Hooks run from a copy of the list, so one may register another or query the manager; under
    // the non-recursive mutex that would deadlock.
    if (!raised.empty()) callbacks = callbacks_;
  }
  for (const auto& alert : raised) {
    for (const auto& cb : callbacks) {
      // Each call is caught by itself, so a hook that throws does not keep the later ones from the
      // alert.
      try {
        cb(alert);
      } catch (const std::exception& e) {
        log_.error("Error in notification callback: %s", e.what());
      } catch (...) {
        log_.error("Error in notification callback: %s", "unknown error");
      }
    }
    log_.warning("Alert triggered: %s", alert.rule_name, field("metric", alert.metric_name),
                 field("value", alert.current_value), field("threshold", alert.threshold),
                 field("severity", model::to_text(alert.severity)));
  }
  for (const auto& name : resolved) log_.info("Alert resolved: %s", name);
}

void AlertManager::register_notification_callback(Callback callback) {
  std::lock_guard lock(mu_);
  callbacks_.push_back(std::move(callback));
}

Json AlertManager::get_active_alerts() const {
  Json out = Json::array();
  std::lock_guard lock(mu_);
  for (const auto& [name, alert] : active_) out.push_back(active_entry(*alert));
  return out;
}

Json AlertManager::get_alert_history(long long limit, std::optional<model::AlertSeverity> severity) const {
  Json out = Json::array();
  std::lock_guard lock(mu_);
  const std::size_t n = history_.size();
  // The limit counts before the severity filter: with limit 10 and three critical alerts among the
  // newest ten, asking for critical gives three even if older ones exist.
  const std::size_t take = limit <= 0 ? n : std::min<std::size_t>(n, static_cast<std::size_t>(limit));
  for (std::size_t i = 0; i < take; ++i) {
    const auto& alert = *history_[n - 1 - i];
    if (severity && alert.severity != *severity) continue;
    out.push_back(alert.to_dict());
  }
  return out;
}

Json AlertManager::get_rules() const {
  Json out = Json::array();
  std::lock_guard lock(mu_);
  for (const auto& r : rules_) out.push_back(r.to_dict());
  return out;
}

}  // namespace qv::monitoring
