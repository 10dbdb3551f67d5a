// The bell's list: alerts of a real alert manager, readiness reports, the mail state, who sees
// what, and the severity order; then the route for real logins of an administrator, an auditor
// and a user whose role type the role map does not know.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "admin/list_admin_notifications_use_case.hpp"
#include "host/composition.hpp"
#include "identity/web_host_fixture.hpp"
#include "monitoring/alert_manager.hpp"

namespace qv::identitytest {
namespace {

using admin::ListAdminNotificationsUseCase;
using admin::NotificationSources;
using monitoring::AlertManager;
using monitoring::model::AlertRule;
using monitoring::model::AlertSeverity;

// One readiness gate as a report carries it. An empty message, the default, is what makes the
// expected item fall back to «Проверка не пройдена», as db_tables does below.
Json gate(const std::string& id, bool ok, const std::string& message = "") {
  return Json{{"id", id}, {"ok", ok}, {"message", message}, {"details", Json::object()}};
}
// Readiness is derived from the gates, so one failed gate makes the report not ready and an empty
// array counts as ready. The flag is worked out before the gates are moved away.
Json report(Json gates) {
  bool ready = true;
  for (const auto& g : gates) ready = ready && g["ok"] == true;
  return Json{{"production_ready", ready}, {"gates", std::move(gates)}};
}

// "id|severity|message" per item, in order.
std::vector<std::string> lines(const Json& reply) {
  std::vector<std::string> out;
  for (const auto& n : reply["notifications"])
    out.push_back(n["id"].get<std::string>() + "|" + n["severity"].get<std::string>() + "|" +
                  n["message"].get<std::string>());
  // Checked in this helper so that every case also proves that the count agrees with the list. The
  // check is not fatal, so the lines are still returned and compared.
  EXPECT_EQ(reply["count"], out.size());
  return out;
}

// The defaults describe a quiet system seen by an administrator: no alerts, a ready explorer
// report without gates, no updates source, mail ready. A case therefore names only what differs,
// and with nothing changed no item is expected.
struct Case {
  std::string name;
  std::function<void(AlertManager&)> alerts;  // rules and metrics
  Json explorer = report(Json::array());
  Json updates;  // null: no updates readiness set
  std::string mail = "ready";
  bool is_admin = true;
  std::vector<std::string> permissions;
  std::vector<std::string> expected;
};

TEST(AdminNotifications, EdgeCases) {
  // Returns a setup step for one rule and one value. The inner lambda captures by copy because it
  // runs in the loop below, long after these parameters are gone. The rule is added before the
  // metric so that there is something to check the value against.
  auto cpu = [](double threshold, AlertSeverity severity, double value) {
    return [=](AlertManager& m) {
      m.add_rule(AlertRule("cpu_high", "cpu_usage", "gt", threshold, severity));
      m.check_metric("cpu_usage", value);
    };
  };
  // The two permissions that let someone who is not an administrator see alert items; system items
  // stay hidden even with both.
  const std::vector<std::string> auditor{"logs_view", "metrics_view"};
  // The expected lines fix both text and order. The current value is rounded to two decimals, so
  // 93.456 gives 93.46 and 3 gives 3.00, while the threshold keeps its short form, 90.0 or 2.5.
  // Severity decides the order first; equal severities stay in source order.
  const std::vector<Case> cases = {
      {.name = "an alert: metric, two decimals, threshold with .0",
       .alerts = cpu(90.0, AlertSeverity::warning, 93.456),
       .expected = {"alert:cpu_high|warning|cpu_usage — 93.46 / 90.0"}},
      {.name = "a fractional threshold in its shortest form",
       .alerts = cpu(2.5, AlertSeverity::error, 3),
       .expected = {"alert:cpu_high|error|cpu_usage — 3.00 / 2.5"}},
      {.name = "an auditor gets alert items and no system items",
       .alerts = cpu(90.0, AlertSeverity::warning, 95),
       .explorer = report(Json::array({gate("openapi_overlays", false, "нет файлов")})),
       .updates = report(Json::array({gate("db_tables", false)})),
       .mail = "unavailable",
       .is_admin = false,
       .permissions = auditor,
       .expected = {"alert:cpu_high|warning|cpu_usage — 95.00 / 90.0"}},
      {.name = "a role without the two permissions gets nothing",
       .alerts = cpu(90.0, AlertSeverity::critical, 95),
       .is_admin = false,
       .permissions = {"service_view"},
       .expected = {}},
      {.name = "updates db_tables (error) before config (warning), whatever their order",
       .updates = report(Json::array({gate("config", false, "нет раздела updates"), gate("x", true), gate("db_tables", false)})),
       .expected = {"readiness:updates:db_tables|error|Проверка не пройдена",
                    "readiness:updates:config|warning|нет раздела updates"}},
      {.name = "a critical alert first; warnings keep alerts, explorer, updates, mail",
       .alerts =
           [](AlertManager& m) {
             // The warning is added and checked before the critical alert, so finding the disk
             // alert on top shows sorting by severity and not by arrival.
             m.add_rule(AlertRule("lat", "latency", "gte", 1.0, AlertSeverity::warning));
             m.add_rule(AlertRule("disk", "disk_full", "gt", 90.0, AlertSeverity::critical));
             m.check_metric("latency", 2);
             m.check_metric("disk_full", 99);
           },
       .explorer = report(Json::array({gate("", false, "")})),
       .updates = report(Json::array({gate("agent_health", false, "агент молчит"), gate("policy", false, "p")})),
       .mail = "degraded",
       .expected = {"alert:disk|critical|disk_full — 99.00 / 90.0", "readiness:updates:agent_health|error|агент молчит",
                    "alert:lat|warning|latency — 2.00 / 1.0", "readiness:api_explorer:gate|warning|Проверка не пройдена",
                    "readiness:updates:policy|warning|p", "readiness:mail:degraded|warning|Настройте транспорт в разделе «Почта»."}},
      {.name = "an explorer report that is ready contributes nothing",
       .explorer = Json{{"production_ready", true}, {"gates", Json::array({gate("enabled", true)})}},
       .expected = {}},
      {.name = "mail unavailable",
       .mail = "unavailable",
       .expected = {"readiness:mail:unavailable|warning|Плагин почты недоступен. Email-алерты не доставляются."}},
  };
  for (const auto& c : cases) {
    // A fresh manager per case keeps alerts from leaking into the next one. The source below holds
    // a shared pointer to it, so it lives as long as the source can be called.
    auto alerts = std::make_shared<AlertManager>();
    // A case without setup holds an empty function, and calling that would throw.
    if (c.alerts) c.alerts(*alerts);
    NotificationSources sources;
    sources.active_alerts = [alerts] { return alerts->get_active_alerts(); };
    sources.api_explorer_readiness = [r = c.explorer] { return r; };
    // Leaves the source unset for a null report, which is a different situation from a source that
    // returns a ready one.
    if (!c.updates.is_null()) sources.updates_readiness = [r = c.updates] { return r; };
    sources.mail_readiness = [m = c.mail] { return m; };
    EXPECT_EQ(lines(ListAdminNotificationsUseCase(sources).execute(c.is_admin, c.permissions)), c.expected) << c.name;
  }
}

TEST(AdminNotifications, ItemFieldsAndFailingSources) {
  NotificationSources sources;
  // Two alerts with gaps. The first has an empty name, metric and severity, so it becomes
  // "alert:alert" with severity warning and a message without the metric prefix, "93.46 / 90.0".
  // The second has no numbers, so its description is the message.
  sources.active_alerts = [] {
    return Json::array({Json{{"rule_name", ""}, {"metric_name", ""}, {"current_value", 93.456}, {"threshold", 90.0},
                             {"severity", ""}, {"timestamp", 1700000000.5}},
                        Json{{"rule_name", "quiet"}, {"metric_name", ""}, {"current_value", nullptr},
                             {"threshold", nullptr}, {"severity", "info"}, {"description", "Тишина"}}});
  };
  // This source and the mail source throw, yet the reply must still succeed and hold the items of
  // the other sources.
  sources.api_explorer_readiness = []() -> Json { throw std::runtime_error("no report"); };
  sources.updates_readiness = [] { return report(Json::array({gate("db_tables", false, "нет таблиц")})); };
  sources.mail_readiness = []() -> std::string { throw std::runtime_error("no gateway"); };
  Json reply = ListAdminNotificationsUseCase(sources).execute(true);
  EXPECT_EQ(reply["success"], true);
  // Whole items are compared, so an extra or missing field fails too. The order is error, warning,
  // info, although the alerts come from the first source. A missing timestamp is expected as null.
  EXPECT_EQ(reply["notifications"],
            (Json::array({Json{{"id", "readiness:updates:db_tables"}, {"type", "system"}, {"severity", "error"},
                               {"title", "Центр обновлений"}, {"message", "нет таблиц"}, {"timestamp", nullptr},
                               {"url", "/admin/updates"}},
                          Json{{"id", "alert:alert"}, {"type", "alert"}, {"severity", "warning"}, {"title", "alert"},
                               {"message", "93.46 / 90.0"}, {"timestamp", 1700000000.5}, {"url", "/admin/alerts"}},
                          Json{{"id", "alert:quiet"}, {"type", "alert"}, {"severity", "info"}, {"title", "quiet"},
                               {"message", "Тишина"}, {"timestamp", nullptr}, {"url", "/admin/alerts"}}})));

  // An error while reading the alerts is the route's to answer.
  sources.active_alerts = []() -> Json { throw std::runtime_error("alerts down"); };
  // Unlike the explorer and mail errors above, which only drop their own items, this one must
  // leave the use case.
  EXPECT_THROW(ListAdminNotificationsUseCase(sources).execute(true), std::runtime_error);
}

class AdminNotificationsRoute : public WebHostTest {};

TEST_F(AdminNotificationsRoute, WhoSeesWhat) {
  // Both roles store an empty permission list, so whatever the auditor sees follows from the role
  // type. The type "custom" gives no such rights.
  for (const auto& [name, type] : std::vector<std::pair<std::string, std::string>>{{"audit", "auditor"}, {"odd", "custom"}}) {
    db_->sql("INSERT INTO roles (name, role_type, permissions) VALUES (%s, %s, '[]')", {name, type});
    // The last two arguments extend the insert with a column and its value; for a role with id 7
    // the value part is ", 7".
    add_user(name, false, ", role_id", ", " + std::to_string(db_->role_id(name)));
  }
  // The host sets the real updates readiness (its own test); here it starts unset.
  web_->services().updates_readiness = nullptr;
  auto& alerts = *web_->services().alert_manager;
  alerts.add_rule(AlertRule("cpu_high", "cpu_usage", "gt", 90.0, AlertSeverity::critical));
  alerts.check_metric("cpu_usage", 93.456);

  // Each call signs in with a new browser, so no session carries over between users. The checks
  // are EXPECT because ASSERT cannot be used in a lambda that returns a value.
  auto list = [&](const std::string& who) {
    Browser b(*served_);
    EXPECT_EQ(b.login(who, kPassword).status, 302) << who;
    auto r = b.call("GET", "/api/v1/admin/notifications");
    EXPECT_EQ(r.status, 200) << who << " " << r.body;
    return Json::parse(r.body)["data"];
  };
  Json admin = list("admin");
  // A lower bound: the alert and the mail item must be there, and further items are allowed. It is
  // fatal because the next line reads the first item.
  ASSERT_GE(admin["count"].get<int>(), 2) << admin.dump();
  EXPECT_EQ(admin["notifications"][0]["id"], "alert:cpu_high");
  bool mail = false;
  for (const auto& n : admin["notifications"]) {
    // Searching backwards from position 0 can match only at the start, so npos means the id does
    // not have this prefix.
    EXPECT_EQ(n["id"].get<std::string>().rfind("readiness:updates:", 0), std::string::npos) << "no updates readiness set";
    mail = mail || n["id"] == "readiness:mail:unavailable";
  }
  EXPECT_TRUE(mail) << admin.dump();

  Json audit = list("audit");
  // Exactly one item: the mail warning the administrator got is a system item and must not appear
  // here.
  EXPECT_EQ(audit["count"], 1);
  EXPECT_EQ(audit["notifications"][0]["message"], "cpu_usage — 93.46 / 90.0");
  // An unknown role type yields an empty list with status 200, not a refusal.
  EXPECT_EQ(list("odd"), (Json{{"count", 0}, {"notifications", Json::array()}}));

  // With the updates readiness set, its failed gates are listed.
  web_->services().updates_readiness = [] { return report(Json::array({gate("config", false, "нет раздела")})); };
  bool updates = false;
  // The reply is kept in a variable because the loop walks a part of it; looping straight over a
  // member of the temporary would leave a dangling reference.
  const Json again = list("admin");
  for (const auto& n : again["notifications"]) updates = updates || n["id"] == "readiness:updates:config";
  EXPECT_TRUE(updates);

  // A new browser that never signs in gets 401.
  EXPECT_EQ(Browser(*served_).call("GET", "/api/v1/admin/notifications").status, 401);
}

}  // namespace
}  // namespace qv::identitytest
