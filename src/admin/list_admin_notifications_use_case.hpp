#pragma once
// What the bell of the admin panel lists: active alerts, failed readiness gates of the API
// Explorer and of the updates, and the mail provider's state, ordered by severity. Nothing is
// kept; every call asks the sources again.
#include <functional>
#include <string>
#include <vector>

#include "kernel/json.hpp"

namespace qv::admin {

struct NotificationSources {
  // The active alerts as the alert manager lists them; none without it. Errors reach the caller.
  std::function<Json()> active_alerts;
  // The API Explorer's readiness report (kept from start-up, else built now).
  std::function<Json()> api_explorer_readiness;
  // The updates' readiness report, built per call; absent counts as a failed source.
  std::function<Json()> updates_readiness;
  // The mail provider's readiness: "ready", "degraded", "unavailable", ...
  std::function<std::string()> mail_readiness;
};

class ListAdminNotificationsUseCase {
 public:
  explicit ListAdminNotificationsUseCase(NotificationSources sources) : sources_(std::move(sources)) {}

  // {success: true, count, notifications}.
  Json execute(bool is_admin, const std::vector<std::string>& user_permissions = {}) const;

  // The text of an alert item: metric name, then "current / threshold", joined by " — ".
  static std::string alert_message(const Json& alert);

 private:
  NotificationSources sources_;
};

}  // namespace qv::admin
