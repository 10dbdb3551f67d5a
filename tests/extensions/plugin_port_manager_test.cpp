// The port manager over a store in memory: its rules and texts, the audit events and metrics of
// each operation, and real servers on loopback ports.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "plugin_port_support.hpp"
#include "quillvane/errors.hpp"
#include "support/log_capture.hpp"

namespace qv::extensions {
namespace {

using db::ListenerStatus;
using porttest::PortWorld;

// Exercises the port settings, the validator and the port manager, from registration through
// start, stop and deletion to auto-start and shutdown. PortWorld ties a manager to a store in
// memory, a hook registry, audit rows, metric samples and a manual clock. A typical test registers
// a listener, installs a handler for its plugin, starts it and sends real HTTP requests to a
// loopback port. It then compares what the manager serves with the stored status, since the two
// are separate and may differ. Refusals are checked by exception type and exact text through
// error_of.
template <class E, class F>
std::string error_of(F&& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    // The prefix makes a comparison fail when the text is right but the exception type is not.
    return std::string("other error: ") + e.what();
  }
  // Lets a table hold accepted and refused inputs side by side.
  return "no error";
}

TEST(PluginPortSettings, ReservedPortsRangeHostsAndLimit) {
  auto s = PluginPortSettings::from_config(Json::object());
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.reserved_ports, (std::vector<int64_t>{5000, 5001, 5050}));
  EXPECT_EQ(s.max_listeners, 10);
  EXPECT_EQ(s.hook_timeout_seconds, 30);

  // The web ports are reserved in addition to the configured list, and that list replaces the
  // default one: 5000, 5001 and 5050 are gone here.
  s = PluginPortSettings::from_config(
      Json{{"plugin_ports", {{"reserved_ports", {7000}}, {"enabled", true}}},
           {"web", {{"port", 6100}, {"public_port", 6101}, {"setup_port", 6102}}}});
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.reserved_ports, (std::vector<int64_t>{6100, 6101, 6102, 7000}));
  s = PluginPortSettings::from_config(Json{{"plugin_ports", {{"reserved_ports", Json::array()}}},
                                           {"web", {{"public_port", 0}}}});
  // A web port of 0 reserves nothing, so 5001 disappears. The main and setup ports aren't
  // configured and keep their defaults, 5000 and 5050, even with an empty reserved list.
  EXPECT_EQ(s.reserved_ports, (std::vector<int64_t>{5000, 5050}));

  PluginPortValidator v(PluginPortSettings::from_config(Json::object()));
  struct Case {
    int64_t port;
    std::string error;
  };
  // Both ends of the range are allowed.
  for (const Case& c : std::vector<Case>{{7999, "Port 7999 outside allowed range 8000-8999"},
                                         {8000, "no error"},
                                         {8999, "no error"},
                                         {9000, "Port 9000 outside allowed range 8000-8999"},
                                         {80, "Port 80 outside allowed range 8000-8999"}})
    EXPECT_EQ(error_of<PortValidationError>([&] { v.validate_port(c.port); }), c.error) << c.port;

  // The lowered minimum brings the reserved ports into the range, so the refusal comes from the
  // reservation and not from the range. 5000 stays refused although the web port moved to 5100,
  // because the default reserved list names it too.
  PluginPortValidator low(PluginPortSettings::from_config(
      Json{{"plugin_ports", {{"port_range_min", 5000}}}, {"web", {{"port", 5100}}}}));
  for (int64_t port : {5050, 5100, 5000})
    EXPECT_EQ(error_of<PortValidationError>([&] { low.validate_port(port); }),
              "Port " + std::to_string(port) + " is reserved for platform services");
  EXPECT_EQ(error_of<PortValidationError>([&] { low.validate_port(5200); }), "no error");

  EXPECT_EQ(v.validate_host(std::nullopt), "0.0.0.0");
  EXPECT_EQ(v.validate_host(" 127.0.0.1 "), "127.0.0.1");
  // A host of blanks only is an error; the default applies just when no host is given.
  EXPECT_EQ(error_of<PortValidationError>([&] { v.validate_host("   "); }), "Host cannot be empty");
  PluginPortValidator local(PluginPortSettings::from_config(Json{{"plugin_ports", {{"default_host", "127.0.0.1"}}}}));
  EXPECT_EQ(local.validate_host(std::nullopt), "127.0.0.1");
  // The argument is the number of listeners that exist already: 9 leaves room for a tenth, 10
  // doesn't.
  EXPECT_EQ(error_of<PluginPortConflictError>([&] { v.can_register_more(10); }), "Maximum listeners (10) reached");
  EXPECT_EQ(error_of<PluginPortConflictError>([&] { v.can_register_more(9); }), "no error");
}

TEST(PluginPortManager, RegistrationRulesAndTexts) {
  PortWorld w;
  int64_t first = w.registered("main", 18100);
  auto stored = *w.store->get_by_id(first);
  EXPECT_EQ(stored.status, ListenerStatus::registered);
  EXPECT_EQ(stored.created_by, 7);
  EXPECT_EQ(stored.host, "127.0.0.1");
  EXPECT_EQ(stored.metadata_json, Json::object());

  // The plugin name and the reference together must be unique. Port 18101 is free, so only the
  // reference can cause this refusal; the next check turns it round with a new reference on a
  // taken port.
  EXPECT_EQ(error_of<PluginPortConflictError>([&] { w.registered("main", 18101); }),
            "Listener already exists for shop:main");
  EXPECT_EQ(error_of<PluginPortConflictError>([&] { w.registered("other", 18100); }), "Port 18100 already in use");

  // A refusing metadata hook ends the registration; nothing is stored.
  w.hooks->register_hook("shop", "validate_listener_metadata", [](const Json& a) {
    // The hook stays registered for the rest of the test. The default of false lets the later
    // registrations, which carry no such key, pass.
    if (a["metadata_json"].value("bad", false)) throw sdk::ValueError("metadata refused");
  });
  auto r = w.registration("meta", 18102);
  r.metadata = Json{{"bad", true}};
  // The hook's ValueError reaches the caller as a PluginListenerMetadataError with its text
  // unchanged.
  EXPECT_EQ(error_of<PluginListenerMetadataError>([&] { w.manager->register_listener(r); }), "metadata refused");
  EXPECT_EQ(w.store->count_all(), 1);

  // Ten records of mixed states: the eleventh is refused before the reference test.
  for (int i = 1; i < 10; ++i) w.registered("r" + std::to_string(i), 18110 + i);
  // The limit counts stored records whatever their status, not just running listeners.
  w.store->set_status(2, ListenerStatus::stopped);
  w.store->set_status(3, ListenerStatus::error);
  w.store->set_status(4, ListenerStatus::running);
  EXPECT_EQ(error_of<PluginPortConflictError>([&] { w.registered("main", 18200); }),
            "Maximum listeners (10) reached");

  auto rows = w.audit_rows();
  // One row for "main" and nine for r1 to r9: refused registrations leave no audit row.
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[0]["action"], "register");
  EXPECT_EQ(rows[0]["result"], "success");
  EXPECT_EQ(rows[0]["user_id"], 7);
  EXPECT_EQ(rows[0]["resource_id"], std::to_string(first));
  EXPECT_EQ(rows[0]["metadata"], (Json{{"plugin_name", "shop"}, {"port", 18100}}));

  PortWorld off(Json{{"enabled", false}});
  EXPECT_EQ(error_of<PluginPortFeatureDisabledError>([&] { off.registered("main", 18100); }),
            "Plugin ports feature is disabled");
}

TEST(PluginPortManager, ServesStopsAndCountsARun) {
  PortWorld w;
  int port = test::free_tcp_port();
  int64_t id = w.registered("main", port);

  // Without a handler for the plugin a start is refused, and the listener stays startable once one
  // is registered.
  EXPECT_EQ(error_of<PluginPortStartError>([&] { w.manager->start_listener(id); }),
            "Handler not registered for plugin");
  w.answer("shop", Json(5));
  auto started = w.manager->start_listener(id, 7);
  EXPECT_EQ(started.status, ListenerStatus::running);
  EXPECT_TRUE(w.manager->is_served(id));
  EXPECT_EQ(w.sample("plugin_listener_active", id), 1);

  auto r = PortWorld::get(port, "/hello");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "5");
  EXPECT_EQ(PortWorld::get(port, "/admin").status, 404);  // not counted
  // 60126 ms are 60.126 s, which the runtime view rounds to 60.13. The clock is moved by hand, so
  // the time spent on the real requests doesn't count.
  w.clock->advance(std::chrono::milliseconds(60126));
  auto view = w.manager->get_status(id);
  EXPECT_EQ(view.runtime, (Json{{"uptime_seconds", 60.13}, {"requests_count", 1}, {"last_error", nullptr}}));
  EXPECT_EQ(w.sample("plugin_port_requests_total", id), 1);

  // A second start of a served listener changes nothing and writes no event.
  w.manager->start_listener(id, 7);
  EXPECT_EQ(w.audit_actions(), (std::vector<std::string>{"register", "start"}));

  auto stopped = w.manager->stop_listener(id, 7);
  EXPECT_EQ(stopped.status, ListenerStatus::stopped);
  EXPECT_FALSE(w.manager->is_served(id));
  // A stopped listener keeps its sample at 0; only deletion removes it.
  EXPECT_EQ(w.sample("plugin_listener_active", id), 0);
  EXPECT_EQ(w.manager->get_status(id).runtime, idle_runtime_view());
  // Starting again on the same port works only if the stop has really released it.
  w.manager->start_listener(id);
  EXPECT_EQ(PortWorld::get(port, "/").body, "5");
  EXPECT_EQ(w.audit_actions(), (std::vector<std::string>{"register", "start", "stop", "start"}));
}

TEST(PluginPortManager, BindFailureIsReportedAndRecorded) {
  PortWorld w;
  // Keeps the port occupied until reset() below, so the first start can't bind.
  auto held = std::make_unique<test::HeldPort>();
  int64_t id = w.registered("main", held->port());
  w.answer("shop", std::monostate{});
  std::string error = error_of<PluginPortBindError>([&] { w.manager->start_listener(id, 7); });
  // Only the port number is looked for, as the rest of the text isn't fixed here.
  EXPECT_NE(error.find(std::to_string(held->port())), std::string::npos) << error;
  EXPECT_EQ(w.store->get_by_id(id)->status, ListenerStatus::error);
  EXPECT_FALSE(w.manager->is_served(id));
  EXPECT_EQ(w.sample("plugin_listener_active", id), 0);
  EXPECT_EQ(w.manager->get_status(id).runtime, idle_runtime_view());
  auto rows = w.audit_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["action"], "error");
  EXPECT_EQ(rows[1]["result"], "failure");
  EXPECT_EQ(rows[1]["severity"], "high");
  // The failure row names no user, although user 7 asked for the start.
  EXPECT_EQ(rows[1]["user_id"], nullptr);
  EXPECT_EQ(rows[1]["metadata"]["error"], error);

  // Once the port is free, the listener starts straight from the error status, with no new
  // registration. The empty handler result is answered with 204.
  held.reset();
  EXPECT_EQ(w.manager->start_listener(id).status, ListenerStatus::running);
  EXPECT_EQ(PortWorld::get(w.store->get_by_id(id)->port, "/x").status, 204);
}

TEST(PluginPortManager, AFailedRunningWriteStopsTheBoundServer) {
  PortWorld w;
  int port = test::free_tcp_port();
  int64_t id = w.registered("main", port);
  w.answer("shop", Json("up"));
  // Makes the store's next update throw, which hits the write of the running status.
  w.store->fail_next_update();
  EXPECT_EQ(error_of<std::runtime_error>([&] { w.manager->start_listener(id); }),
            "Lost connection to server during query");
  EXPECT_FALSE(w.manager->is_served(id));
  // Unlike a failed bind, a failed write leaves the old status in place and adds no audit row. The
  // exception itself reaches the caller unchanged.
  EXPECT_EQ(w.store->get_by_id(id)->status, ListenerStatus::registered);
  EXPECT_EQ(w.audit_actions(), (std::vector<std::string>{"register"}));
  // Nothing holds the port.
  EXPECT_EQ(w.manager->start_listener(id).status, ListenerStatus::running);
  EXPECT_EQ(PortWorld::get(port, "/").body, "up");
}

TEST(PluginPortManager, UpdateDeleteAndStopRules) {
  PortWorld w;
  int port = test::free_tcp_port();
  int64_t id = w.registered("main", port);
  int64_t other = w.registered("other", 18301);
  w.answer("shop", Json("x"));
  w.manager->start_listener(id);

  EXPECT_EQ(error_of<PluginPortStateError>([&] { w.manager->update_listener(id, {.port = 18302}); }),
            "Cannot change port while listener is running");
  // Naming the port it already has is no change, so a running listener accepts this update along
  // with the new label and auto-start mark.
  auto same = w.manager->update_listener(id, {.port = port, .label = "L", .auto_start = true});
  EXPECT_EQ(same.label, "L");
  EXPECT_TRUE(same.auto_start);
  EXPECT_EQ(error_of<PluginPortConflictError>([&] { w.manager->update_listener(other, {.port = port}); }),
            "Port " + std::to_string(port) + " already in use");
  EXPECT_EQ(error_of<PortValidationError>([&] { w.manager->update_listener(other, {.port = 80}); }),
            "Port 80 outside allowed range 1024-65535");
  EXPECT_EQ(error_of<PluginListenerNotFoundError>([&] { w.manager->update_listener(999, {.label = "x"}); }),
            "Listener 999 not found");
  // This listener isn't running, so its port may change. It is the one update in this test that
  // writes an audit event.
  w.manager->update_listener(other, {.port = 18305, .user_id = 3});

  EXPECT_EQ(error_of<PluginPortStateError>([&] { w.manager->delete_listener(id); }),
            "Cannot delete running listener");
  w.manager->stop_listener(id);
  EXPECT_EQ(w.sample("plugin_listener_active", id), 0);
  w.manager->delete_listener(id, 7);
  EXPECT_FALSE(w.store->get_by_id(id));
  EXPECT_EQ(w.sample("plugin_listener_active", id), -1);  // a deleted listener's samples go

  // Stopping a listener that never ran writes "stopped" and a stop event.
  EXPECT_EQ(w.manager->stop_listener(other).status, ListenerStatus::stopped);

  auto rows = w.audit_rows();
  std::vector<std::string> actions;
  for (const auto& r : rows) actions.push_back(r["action"]);
  // Refused calls leave no trace here, nor does the update of label and auto-start: of the updates
  // only the changed port is recorded.
  EXPECT_EQ(actions, (std::vector<std::string>{"register", "register", "start", "port_change", "stop",
                                               "unregister", "stop"}));
  EXPECT_EQ(rows[3]["user_id"], 3);
  EXPECT_EQ(rows[3]["metadata"], (Json{{"plugin_name", "shop"}, {"port", 18305}, {"old_port", 18301},
                                       {"new_port", 18305}}));
  // by_status lists only the statuses that occur. The deleted listener no longer counts, which
  // leaves one.
  EXPECT_EQ(w.manager->health_summary(),
            (Json{{"enabled", true}, {"total", 1}, {"running", 0}, {"by_status", {{"stopped", 1}}}}));
  // An unknown status name is refused rather than matched against nothing.
  EXPECT_THROW(w.manager->list_listeners(std::nullopt, "bogus"), std::invalid_argument);
}

TEST(PluginPortManager, FeatureOffStillUpdatesStopsAndLists) {
  auto store = std::make_shared<porttest::MemoryListenerStore>();
  db::PluginListener stored;
  stored.plugin_name = "shop";
  stored.external_ref = "main";
  stored.port = 18400;
  // Put straight into the store, because registering is refused while the feature is off.
  store->create(stored);
  // Only the repository is supplied, so the calls below also show that the manager works without
  // the other collaborators.
  PluginPortManager m(Json{{"plugin_ports", {{"enabled", false}, {"port_range_min", 1024}}}},
                      {.repository = store});
  EXPECT_EQ(error_of<PluginPortFeatureDisabledError>([&] { m.start_listener(1); }),
            "Plugin ports feature is disabled");
  EXPECT_EQ(m.update_listener(1, {.label = "kept"}).label, "kept");
  EXPECT_EQ(m.stop_listener(1).status, ListenerStatus::stopped);
  EXPECT_EQ(m.list_listeners().size(), 1u);
  EXPECT_EQ(m.health_summary()["enabled"], false);
  m.delete_listener(1);
  EXPECT_EQ(m.list_listeners().size(), 0u);
}

TEST(PluginPortManager, HooksRefuseOrAreOnlyLogged) {
  test::LogCapture logs;
  // The short time-out keeps the wait for the blocked start hook below at about 0.2 s.
  PortWorld w(Json{{"hook_timeout_seconds", 0.2}});
  int port = test::free_tcp_port();
  int64_t id = w.registered("main", port);
  w.answer("shop", Json("x"));
  w.hooks->register_hook("shop", "authorize_port_operation", [](const Json& a) {
    if (a["user_id"] == 13) throw sdk::PermissionError("user 13 may not");
  });
  // The hook's PermissionError becomes a PluginPortAuthorizationError with the same text, and no
  // server is left behind.
  EXPECT_EQ(error_of<PluginPortAuthorizationError>([&] { w.manager->start_listener(id, 13); }), "user 13 may not");
  EXPECT_FALSE(w.manager->is_served(id));
  // Shared and captured by value: the manager stops waiting for the hook after the time-out, so
  // the hook may still read the flag when this test's locals are gone.
  auto release = std::make_shared<std::atomic<bool>>(false);
  w.hooks->register_hook("shop", "on_listener_start", [release](const Json&) {
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  // A start hook can't veto. Its time-out is logged, and the listener runs and answers. Only the
  // authorization hook above can refuse the start.
  EXPECT_EQ(w.manager->start_listener(id, 7).status, ListenerStatus::running);
  release->store(true);
  EXPECT_TRUE(logs.contains("Port hook on_listener_start timeout for plugin shop"));
  EXPECT_EQ(PortWorld::get(port, "/").body, "x");
}

TEST(PluginPortManager, AutoStartServesMarkedListenersWithAHandler) {
  PortWorld w(Json{{"auto_start_on_boot", true}});
  int port = test::free_tcp_port();
  int64_t served = w.registered("main", port);
  // The same reference "main" is accepted because it belongs to another plugin, "silent", which
  // never gets a handler.
  int64_t no_handler = w.registered("main", test::free_tcp_port(), "silent");
  int64_t unmarked = w.registered("plain", test::free_tcp_port());
  for (int64_t id : {served, no_handler}) {
    auto l = *w.store->get_by_id(id);
    l.auto_start = true;
    // The stored status alone doesn't make a listener served: after a restart the row may say
    // running while this manager has no server for it.
    l.status = ListenerStatus::running;  // left so by an earlier run of the process
    w.store->update(l);
  }
  w.answer("shop", Json("again"));
  w.manager->auto_start_on_boot();
  EXPECT_TRUE(w.manager->is_served(served));
  EXPECT_FALSE(w.manager->is_served(no_handler));
  // A marked listener without a handler is skipped and its row isn't touched, so it still says
  // running though nothing is served.
  EXPECT_EQ(w.store->get_by_id(no_handler)->status, ListenerStatus::running);
  EXPECT_FALSE(w.manager->is_served(unmarked));
  EXPECT_EQ(PortWorld::get(port, "/").body, "again");
  auto rows = w.audit_rows();
  EXPECT_EQ(rows.back()["action"], "start");
  // No user stands behind an automatic start.
  EXPECT_EQ(rows.back()["user_id"], nullptr);

  w.manager->shutdown_all();
  EXPECT_FALSE(w.manager->is_served(served));
  // Shutdown also writes the stopped status, so the row doesn't go on claiming a running server.
  EXPECT_EQ(w.store->get_by_id(served)->status, ListenerStatus::stopped);
}

// Starts and stops of one listener from several threads while clients call it: afterwards at
// most one server is bound, and it is the one the manager knows.
TEST(PluginPortManager, ConcurrentStartsAndStopsLeaveAtMostOneServer) {
  PortWorld w;
  int port = test::free_tcp_port();
  int64_t id = w.registered("main", port);
  w.hooks->register_port_handler("shop", [](sdk::PortCall&) -> sdk::PortResult {
    // The pause makes it likely that a stop arrives while a request is still being handled.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return Json("ok");
  });
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      // The parity of i + t makes each thread alternate and lets thread 1 begin with a stop while
      // threads 0 and 2 begin with a start. Together they make 12 starts and 12 stops.
      for (int i = 0; i < 8; ++i) {
        try {
          (i + t) % 2 ? w.manager->stop_listener(id) : w.manager->start_listener(id);
        } catch (const PluginPortBindError&) {
          // A bind error would mean that a stop returned, or a new start began, before the
          // previous server had let go of the port.
          ADD_FAILURE() << "a start found the port taken by an earlier run";
        }
        (void)w.manager->get_status(id);
      }
    });
  // Keeps sending requests during the whole run. The results are ignored, since the port is closed
  // much of the time.
  std::thread client([&] {
    http::BlockingHttpClient c;
    while (!done.load()) {
      auto r = c.try_request(http::ClientRequest("GET", "http://127.0.0.1:" + std::to_string(port) + "/"));
      (void)r;
    }
  });
  for (auto& t : threads) t.join();
  // Set only after the starting and stopping threads have ended, so the client's load covers them
  // to the last call.
  done = true;
  client.join();

  bool served = w.manager->is_served(id);
  // Which call came last is left to chance, so both outcomes are allowed, but the stored status
  // must agree with what the manager serves.
  EXPECT_EQ(w.store->get_by_id(id)->status, served ? ListenerStatus::running : ListenerStatus::stopped);
  if (served) {
    EXPECT_EQ(PortWorld::get(port, "/").body, "ok");
    // Needed before the last start: starting a served listener changes nothing, so without this
    // stop no new bind would be tried.
    w.manager->stop_listener(id);
  }
  // Nothing is left bound: the port can be taken.
  EXPECT_NO_THROW(w.manager->start_listener(id));
}

}  // namespace
}  // namespace qv::extensions
