/*
 * Collects notification items from the configured sources, gives them all the same set of keys,
 * sorts them by severity and returns them with their count. Alerts are listed for administrators
 * and for users with one of two view permissions; the readiness sources are asked for
 * administrators only. An exception from the alert source leaves execute, while one from a
 * readiness source is caught and that source adds nothing. No call changes the object, so each
 * result depends on its arguments and on what the sources answer.
 */
#include "admin/list_admin_notifications_use_case.hpp"

#include <algorithm>
#include <cstdio>

#include "kernel/logger.hpp"
#include "kernel/py_json.hpp"

namespace qv::admin {

namespace {

// A missing key, a value that is not a string and a map that is not an object all read as empty
// text, so callers have a single case to test.
std::string text_of(const Json& m, const char* key) {
  if (!m.is_object()) return {};
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Null counts as absent. The pointer leads into the given map and is valid only as long as that
// map lives unchanged.
const Json* member(const Json& m, const char* key) {
  if (!m.is_object()) return nullptr;
  auto it = m.find(key);
  return it == m.end() || it->is_null() ? nullptr : &*it;
}

// System items describe a present state rather than an event, so their timestamp is null.
Json system_item(std::string id, std::string severity, std::string title, std::string message, std::string url) {
  return Json{{"id", std::move(id)},         {"type", "system"},          {"severity", std::move(severity)},
              {"title", std::move(title)},   {"message", std::move(message)}, {"timestamp", nullptr},
              {"url", std::move(url)}};
}

// One item per failed gate of a report that is not production ready.
void add_failed_gates(Json& items, const Json& report, const std::string& source, const std::string& title,
                      const std::string& url, const std::function<std::string(const std::string&)>& severity_of) {
  // A null report, which is what a failed source yields, ends here. A report without the flag
  // counts as not ready.
  if (!report.is_object() || report.value("production_ready", false) == true) return;
  const Json* gates = member(report, "gates");
  if (!gates || !gates->is_array()) return;
  for (const auto& gate : *gates) {
    // A gate without "ok" is treated as failed.
    if (!gate.is_object() || gate.value("ok", false) == true) continue;
    std::string id = text_of(gate, "id");
    std::string message = text_of(gate, "message");
    items.push_back(system_item("readiness:" + source + ":" + (id.empty() ? "gate" : id), severity_of(id), title,
                                message.empty() ? "Проверка не пройдена" : message, url));
  }
}

// Lower ranks come first. An item without a severity ranks as info, 3, while an unknown word gets
// 4 and goes after info.
int severity_rank(const Json& item) {
  const Json* s = member(item, "severity");
  std::string severity = s && s->is_string() ? s->get<std::string>() : "info";
  if (severity == "critical") return 0;
  if (severity == "error") return 1;
  if (severity == "warning") return 2;
  if (severity == "info") return 3;
  return 4;
}

}  // namespace

std::string ListAdminNotificationsUseCase::alert_message(const Json& alert) {
  std::vector<std::string> parts;
  std::string metric = text_of(alert, "metric_name");
  if (!metric.empty()) parts.push_back(metric);
  const Json* current = member(alert, "current_value");
  const Json* threshold = member(alert, "threshold");
  // Both values must be numbers; one of them alone adds nothing to the text.
  if (current && threshold && current->is_number() && threshold->is_number()) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", current->get<double>());
    // An integer threshold is printed as it stands: current 91.456 against 90 gives "91.46 / 90".
    // Float thresholds go through py_float_repr instead of the two decimals used for the current
    // value.
    std::string limit = threshold->is_number_float() ? py_float_repr(threshold->get<double>()) : threshold->dump();
    parts.push_back(std::string(buf) + " / " + limit);
  }
  // The description is only a fallback for alerts with neither a metric name nor a pair of
  // numbers.
  if (parts.empty()) return text_of(alert, "description");
  std::string out = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) out += " — " + parts[i];
  return out;
}

Json ListAdminNotificationsUseCase::execute(bool is_admin, const std::vector<std::string>& user_permissions) const {
  Json items = Json::array();
  const bool sees_alerts = is_admin || std::any_of(user_permissions.begin(), user_permissions.end(), [](const auto& p) {
                             return p == "metrics_view" || p == "logs_view";
                           });
  // An unset function is skipped, because calling an empty std::function throws.
  if (sees_alerts && sources_.active_alerts) {
    Json alerts = sources_.active_alerts();
    if (alerts.is_array())
      for (const auto& a : alerts) {
        std::string rule = text_of(a, "rule_name");
        if (rule.empty()) rule = "alert";
        std::string severity = text_of(a, "severity");
        const Json* ts = member(a, "timestamp");
        items.push_back(Json{{"id", "alert:" + rule},
                             {"type", "alert"},
                             {"severity", severity.empty() ? "warning" : severity},
                             {"title", rule},
                             {"message", alert_message(a)},
                             {"timestamp", ts && ts->is_number() ? Json(ts->get<double>()) : Json(nullptr)},
                             {"url", "/admin/alerts"}});
      }
  }
  if (is_admin) {
    // A source that fails contributes nothing.
    auto report_of = [](const std::function<Json()>& source, const char* name) -> Json {
      // Null stands for both an unset and a failing source, and add_failed_gates ignores it, so
      // the remaining sources are still asked.
      if (!source) return nullptr;
      try {
        return source();
      } catch (const std::exception& e) {
        Logger("admin.notifications").debug(std::string("readiness ") + name + ": " + e.what());
        return nullptr;
      }
    };
    add_failed_gates(items, report_of(sources_.api_explorer_readiness, "api_explorer"), "api_explorer",
                     "API Explorer", "/admin/api-explorer", [](const std::string&) { return "warning"; });
    add_failed_gates(items, report_of(sources_.updates_readiness, "updates"), "updates", "Центр обновлений",
                     "/admin/updates", [](const std::string& id) {
                       // These two gates rank as errors and so sort ahead of the warnings from the
                       // other gates.
                       return id == "db_tables" || id == "agent_health" ? "error" : "warning";
                     });
    std::string mail;
    try {
      if (sources_.mail_readiness) mail = sources_.mail_readiness();
    } catch (const std::exception&) {
      // Empty text means that the source is unset or failed; like "ready" it adds no item. Words
      // other than "ready" and "unavailable" lead to the degraded item.
      mail.clear();
    }
    if (mail == "unavailable")
      items.push_back(system_item("readiness:mail:unavailable", "warning", "Почта недоступна",
                                  "Плагин почты недоступен. Email-алерты не доставляются.",
                                  "/admin/settings-integrations"));
    else if (!mail.empty() && mail != "ready")
      items.push_back(system_item("readiness:mail:degraded", "warning", "Почта не настроена",
                                  "Настройте транспорт в разделе «Почта».", "/admin/settings#mail"));
  }
  std::vector<Json> ordered(items.begin(), items.end());
  // The sort must be stable: within one severity the items keep the order of collection, which is
  // alerts, API Explorer, updates, mail.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Json& a, const Json& b) { return severity_rank(a) < severity_rank(b); });
  Json list = Json::array();
  for (auto& item : ordered) list.push_back(std::move(item));
  // A braced list is evaluated left to right, so the size is read before the list is moved away.
  return Json{{"success", true}, {"count", list.size()}, {"notifications", std::move(list)}};
}

}  // namespace qv::admin
