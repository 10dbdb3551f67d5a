// The scalability manager: instance table, samples, report and tag index; the web host's 30 s
// pass over the real managers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "gateway/bookkeeping/scalability_manager.hpp"
#include "host/scalability_metrics.hpp"
#include "host/web_server.hpp"
#include "host/gateway_managers.hpp"
#include "kernel/config_loader.hpp"
#include "monitoring/metrics_collector.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace qv::gateway {
namespace {

using namespace std::chrono_literals;

// Fixes the host name to "gw-host" and takes time from the caller's clock, so instance ids and
// timestamps are the same on each run. The caller keeps its share of the clock and can advance it
// under a living manager.
std::shared_ptr<ScalabilityManager> make(std::shared_ptr<ManualClock> clock, Json section = Json::object()) {
  return std::make_shared<ScalabilityManager>(section, clock, "gw-host");
}

TEST(ScalabilityManager, OwnInstanceFromTheSection) {
  // The id follows from the host name and the start time, fraction included: a quarter of a second
  // apart, the same host gets two different ids.
  EXPECT_EQ(make_instance_id("gw-host", 1700000000.25), "539c09a622679151");
  EXPECT_EQ(make_instance_id("gw-host", 1700000000.0), "047278ffc2c371ca");

  auto clock = std::make_shared<ManualClock>();
  auto m = make(clock, {{"host", "10.1.2.3"}, {"port", 8080}});
  // The id is built from the "gw-host" name given in make, not from the section's host 10.1.2.3.
  // It equals the second id above because the clock starts at 1700000000.0.
  EXPECT_EQ(m->get_instance_id(), "047278ffc2c371ca");
  EXPECT_EQ(m->instances(), Json::parse(R"([{"instance_id": "047278ffc2c371ca", "host": "10.1.2.3", "port": 8080,
      "started_at": 1700000000.0, "last_heartbeat": 1700000000.0, "active_requests": 0, "total_requests": 0,
      "metadata": {}}])"));
  // No sample has been collected yet, so the report has a status and a message but no metrics.
  EXPECT_EQ(m->get_scaling_report(), (Json{{"status", "no_data"}, {"message", "Нет данных о масштабируемости"}}));
  auto defaults = make(clock);
  EXPECT_EQ(defaults->instances()[0]["host"], "localhost");
  EXPECT_EQ(defaults->instances()[0]["port"], 5000);
}

TEST(ScalabilityManager, ReportEdgeCases) {
  struct Case {
    const char* what;
    std::vector<long long> other_rows;  // total_requests of registered active rows besides the own row
    long long own_requests;
    long long services;
    double efficiency;
    std::vector<std::string> recommendations;
    Json compliance;
  };
  const std::string more = "Рекомендуется добавить больше экземпляров для горизонтального масштабирования";
  // Efficiency compares the rows' request totals: 50 against 100 gives 0.5, while equal or idle
  // rows give 1.0. With one instance, 1500 services bring the load warning and 9001 the capacity
  // warning as well. The limit is 10000, so 9001 still complies and 10001 does not.
  const std::vector<Case> cases = {
      {"one instance", {}, 0, 3, 1.0, {more}, {{"horizontal_scaling", false}, {"linear_scaling", true}, {"service_capacity", true}}},
      {"1500 services on one instance", {}, 0, 1500, 1.0,
       {more, "Высокая нагрузка на экземпляр (1500 сервисов). Рассмотрите добавление экземпляров"},
       {{"horizontal_scaling", false}, {"linear_scaling", true}, {"service_capacity", true}}},
      {"close to the capacity", {}, 0, 9001, 1.0,
       {more, "Высокая нагрузка на экземпляр (9001 сервисов). Рассмотрите добавление экземпляров",
        "Приближение к лимиту сервисов (9001/10000). Рассмотрите оптимизацию"},
       {{"horizontal_scaling", false}, {"linear_scaling", true}, {"service_capacity", true}}},
      {"two rows of 100 and 50 requests", {50}, 100, 10, 0.5,
       {"Низкая эффективность масштабирования. Проверьте балансировку нагрузки"},
       {{"horizontal_scaling", true}, {"linear_scaling", false}, {"service_capacity", true}}},
      {"two idle rows", {0}, 0, 10, 1.0, {}, {{"horizontal_scaling", true}, {"linear_scaling", true}, {"service_capacity", true}}},
      {"over the capacity", {}, 0, 10001, 1.0,
       {more, "Высокая нагрузка на экземпляр (10001 сервисов). Рассмотрите добавление экземпляров",
        "Приближение к лимиту сервисов (10001/10000). Рассмотрите оптимизацию"},
       {{"horizontal_scaling", false}, {"linear_scaling", true}, {"service_capacity", false}}},
  };
  for (const auto& c : cases) {
    // A new manager for each case, so that rows and samples of one case cannot change the next
    // one's report.
    auto clock = std::make_shared<ManualClock>();
    auto m = make(clock);
    for (std::size_t i = 0; i < c.other_rows.size(); ++i) {
      const std::string id = "other-" + std::to_string(i);
      m->register_instance(id, "10.0.0.9", 5000);
      m->update_instance_metrics(id, 0, c.other_rows[i]);
    }
    // The own row exists from construction and needs no registration, unlike the others above.
    m->update_instance_metrics(m->get_instance_id(), 1, c.own_requests);
    // The report reads collected samples, so this call has to come before it.
    const ScalingMetrics s = m->collect_scaling_metrics(c.services);
    // Exact comparison of doubles works here because 1.0 and 0.5 have exact binary forms.
    EXPECT_EQ(s.scaling_efficiency, c.efficiency) << c.what;
    const Json report = m->get_scaling_report();
    EXPECT_EQ(report["status"], "ok") << c.what;
    EXPECT_EQ(report["recommendations"], Json(c.recommendations)) << c.what;
    EXPECT_EQ(report["nfr002_compliance"], c.compliance) << c.what;
    EXPECT_EQ(report["trends"]["efficiency_trend"], "degrading") << c.what << ": the average equals the latest";
    EXPECT_EQ(report["current_metrics"]["active_instances"], 1 + static_cast<long long>(c.other_rows.size()));
    EXPECT_FALSE(report["current_metrics"].contains("timestamp"));
  }
}

TEST(ScalabilityManager, HeartbeatsCleanUpAndHistory) {
  auto clock = std::make_shared<ManualClock>();
  auto m = make(clock);
  // The peer's last heartbeat stays at its registration time, since nothing in this test beats for
  // it again.
  m->register_instance("peer", "10.0.0.2", 5000, {{"zone", "b"}});
  clock->advance(15s);
  // Renews the own row alone. At this moment the peer is exactly 15 s old, which is the default
  // timeout.
  m->heartbeat_pass();
  // Exactly instance_timeout without a beat: inactive, but not yet removed.
  EXPECT_EQ(m->get_active_instances_count(), 1);
  m->cleanup_pass();
  EXPECT_EQ(m->instances().size(), 2u);
  // One more millisecond makes the peer 15.001 s old, past the timeout, and the next clean-up
  // drops it.
  clock->advance(1ms);
  m->cleanup_pass();
  ASSERT_EQ(m->instances().size(), 1u);
  EXPECT_EQ(m->instances()[0]["instance_id"], m->get_instance_id());
  EXPECT_EQ(m->instances()[0]["last_heartbeat"], 1700000015.0);
  // The own row is never removed.
  clock->advance(60s);
  // The own row is now 60.001 s without a beat. It stays in the table but no longer counts as
  // active.
  m->cleanup_pass();
  EXPECT_EQ(m->instances().size(), 1u);
  EXPECT_EQ(m->get_active_instances_count(), 0);
  // With no active instance the ratio is reported as 0.0 instead of dividing 4 by zero.
  EXPECT_EQ(m->collect_scaling_metrics(4).services_per_instance, 0.0);

  auto h = make(clock, {{"max_metrics_history", 1000}});
  // Each sample carries its loop number as the service count, so the checks below can tell which
  // samples were kept.
  for (int i = 0; i < 1001; ++i) h->collect_scaling_metrics(i);
  const Json all = h->metrics_history(5000);
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all[0]["total_services"], 1) << "the 1001st sample pushed the first out";
  EXPECT_EQ(h->metrics_history(5).size(), 5u);
  // The newest five of the samples up to 1000 are 996 to 1000, returned oldest first.
  EXPECT_EQ(h->metrics_history(5)[0]["total_services"], 996);
  // Zero and negative limits give an empty list, not the whole history.
  EXPECT_EQ(h->metrics_history(0), Json::array());
  EXPECT_EQ(h->metrics_history(-3), Json::array());
  auto few = make(clock);
  for (int i = 0; i < 3; ++i) few->collect_scaling_metrics(i);
  EXPECT_EQ(few->metrics_history(5).size(), 3u);

  // With ten or more samples the trend compares their mean with the latest.
  auto t = make(clock);
  t->register_instance("peer", "h", 1);
  // Totals of 50 and 100 make the efficiency 0.5 for the first nine samples; raising the peer to
  // 100 makes the tenth 1.0.
  t->update_instance_metrics("peer", 0, 50);
  t->update_instance_metrics(t->get_instance_id(), 0, 100);
  for (int i = 0; i < 9; ++i) t->collect_scaling_metrics(1);  // 0.5 each
  t->update_instance_metrics("peer", 0, 100);
  t->collect_scaling_metrics(1);  // 1.0
  // The mean is (9 × 0.5 + 1.0) / 10 = 0.55.
  EXPECT_EQ(t->get_scaling_report()["trends"], (Json{{"avg_efficiency", 0.55}, {"efficiency_trend", "degrading"}}));
}

TEST(ScalabilityManager, TagIndex) {
  auto clock = std::make_shared<ManualClock>();
  auto m = make(clock);
  m->index_service("api", {{"tags", {"public", "v2"}}});
  m->index_service("web", {{"tags", {"public"}}});
  // A service without tags is accepted and simply turns up in no search.
  m->index_service("db", Json::object());
  EXPECT_EQ(m->search_services_by_tag("public"), (std::vector<std::string>{"api", "web"}));
  m->remove_service_index("api");
  EXPECT_EQ(m->search_services_by_tag("public"), (std::vector<std::string>{"web"}));
  // Only "api" carried this tag, so removing that service leaves nothing under it.
  EXPECT_TRUE(m->search_services_by_tag("v2").empty());
  // Indexed again with other tags: found by those alone.
  m->index_service("web", {{"tags", {"internal"}}});
  EXPECT_TRUE(m->search_services_by_tag("public").empty());
  EXPECT_EQ(m->search_services_by_tag("internal"), (std::vector<std::string>{"web"}));

  // With the index switched off, index_service may still be called but the search finds nothing.
  auto off = make(clock, {{"service_index_enabled", false}});
  off->index_service("api", {{"tags", {"public"}}});
  EXPECT_TRUE(off->search_services_by_tag("public").empty());
}

TEST(ScalabilityManager, UnusableSettingsTakeTheirDefault) {
  qv::test::LogCapture logs;
  auto clock = std::make_shared<ManualClock>();
  // The values fail in different ways: zero, text in place of a number, a negative number, and
  // text in place of a boolean. Each falls back by itself, without making the constructor fail.
  auto m = make(clock, {{"heartbeat_interval", 0}, {"instance_timeout", "soon"}, {"max_metrics_history", 0},
                        {"max_services", -1}, {"service_index_enabled", "yes"}});
  EXPECT_EQ(m->heartbeat_interval(), 5);
  EXPECT_EQ(m->instance_timeout(), 15);
  for (int i = 0; i < 3; ++i) m->collect_scaling_metrics(1);
  // A history length of 0 taken literally would keep nothing; three kept samples show that the
  // default is in use.
  EXPECT_EQ(m->metrics_history(10).size(), 3u);
  // 9001 is just high enough for the capacity warning, whose text then shows that the limit fell
  // back to 10000 from -1.
  m->collect_scaling_metrics(9001);
  EXPECT_EQ(m->get_scaling_report()["recommendations"].back(),
            "Приближение к лимиту сервисов (9001/10000). Рассмотрите оптимизацию");
  EXPECT_TRUE(logs.contains("Неверное значение scalability.heartbeat_interval: 0, используется 5.0")) << logs.text();
}

// The web host's pass over the real registry, metrics collector and scalability manager.
TEST(ScalabilityMetricsLoop, TickOverTheRealManagers) {
  qv::test::TempDir dir;
  // The empty provider list keeps discovery from adding services, hence the total of 0 expected
  // below.
  qv::test::write_file(dir.file("config.yml"),
                   to_yaml_text(Json{{"web", {{"host", "127.0.0.1"}, {"port", 8123}}},
                                     {"service_discovery", {{"providers", Json::array()}}}}));
  ConfigLoader config(dir.file("config.yml"));
  ASSERT_TRUE(config.load());
  host::WebServer ws(config);
  auto& m = *ws.services().gateway;
  // Two recorded requests, which the tick must carry from the metrics collector into the own row's
  // total_requests.
  m.metrics_collector->record_request("orders", "/x", "h:1", 200, 0.01);
  m.metrics_collector->record_request("orders", "/x", "h:1", 200, 0.01);
  // Calls one pass directly, so the test does not wait for the loop's period.
  ASSERT_TRUE(host::make_scalability_loop(ws.services())->tick());
  const Json report = m.scalability_manager->get_scaling_report();
  EXPECT_EQ(report["status"], "ok");
  EXPECT_EQ(report["current_metrics"]["scaling_efficiency"], 1.0);
  EXPECT_EQ(report["current_metrics"]["total_services"], 0);
  EXPECT_EQ(report["recommendations"],
            Json::array({"Рекомендуется добавить больше экземпляров для горизонтального масштабирования"}));
  const Json own = m.scalability_manager->instances()[0];
  // Host and port come from the web section here, not from the localhost and 5000 that a bare
  // manager would use.
  EXPECT_EQ(own["host"], "127.0.0.1");
  EXPECT_EQ(own["port"], 8123);
  EXPECT_EQ(own["total_requests"], 2);
  EXPECT_FALSE(config.get_all().contains("scalability")) << "a missing section is not written into the configuration";
}

}  // namespace
}  // namespace qv::gateway
