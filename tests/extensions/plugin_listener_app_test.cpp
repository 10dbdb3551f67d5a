// The listener application, the result forms of port handlers, the localized texts and the
// audit events of listener operations.
#include <gtest/gtest.h>

#include "db/audit_logger.hpp"
#include "extensions/plugin_listener_app.hpp"
#include "extensions/plugin_listener_model.hpp"
#include "extensions/plugin_port_audit_writer.hpp"
#include "extensions/plugin_port_hook_registry.hpp"
#include "extensions/plugin_port_messages.hpp"
#include "http/app.hpp"
#include "support/log_capture.hpp"

namespace qv::extensions {
namespace {

// Wraps a listener app for plugin shop together with the registry it asks for handlers and the two
// callbacks it reports to. Tests register a handler in hooks, send requests through call() and
// then compare the response with requests and errors. The callbacks hold a pointer to this object,
// so it must stay where it was built. The tests after the app's own cover message texts, audit
// events and the dictionary form, and need none of this.
struct ListenerApp {
  ListenerApp() {
    listener.id = 4;
    listener.plugin_name = "shop";
    listener.external_ref = "main";
    listener.port = 18000;
    app = create_plugin_listener_app(listener, hooks, [this] { ++requests; },
                                     [this](const std::string& e) { errors.push_back(e); });
  }
  // Hands the request to the app in process, so no socket is involved and the answer is there on
  // return.
  http::Response call(const std::string& method, const std::string& path) {
    return app->handle(http::Request::make(method, path));
  }
  db::PluginListener listener;
  // Initialised before the constructor body runs, so the app is created with a registry that
  // exists but is still empty.
  std::shared_ptr<PluginPortHookRegistry> hooks = std::make_shared<PluginPortHookRegistry>();
  std::shared_ptr<http::App> app;
  int requests = 0;
  std::vector<std::string> errors;
};

TEST(PluginListenerApp, AdminPathsAreRefusedAndOthersReachTheHandler) {
  ListenerApp a;
  // Kept only to show that the handler ran. It is compared with null and never followed, since the
  // call object need not outlive its request; what the test needs later is copied inside the
  // handler.
  sdk::PortCall* seen = nullptr;
  std::string seen_path, seen_ref;
  int64_t seen_id = 0;
  a.hooks->register_port_handler("shop", [&](sdk::PortCall& c) -> sdk::PortResult {
    seen = &c;
    seen_path = c.request.path;
    seen_ref = c.external_ref;
    seen_id = c.listener_id;
    return Json("handled");
  });
  // The refusal goes by the start of the path and not by whole segments: /adminx and /api/baseline
  // are refused just like /admin and /api/base. The handler is registered by now, so the 404
  // doesn't come from a missing one.
  for (const char* path : {"/admin", "/admin/", "/adminx", "/administrator", "/api/v1/admin/users", "/api/v1/administration",
                           "/api/admin", "/api/base", "/api/base/db", "/api/baseline"}) {
    auto r = a.call("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "Not Found") << path;
  }
  EXPECT_EQ(a.requests, 0);
  // These lie close to the refused prefixes without starting with one: /api alone and /apiadmin
  // both get through.
  for (const char* path : {"/", "/api", "/apiadmin", "/shop/items"}) {
    auto r = a.call("GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "handled") << path;
    EXPECT_EQ(seen_path, path);
  }
  EXPECT_NE(seen, nullptr);
  EXPECT_EQ(seen_ref, "main");
  EXPECT_EQ(seen_id, 4);
  EXPECT_EQ(a.requests, 4);
  // Six more accepted requests bring the count from 4 to 10. TRACE is answered with 405 before it
  // is counted, so the total stays at 10.
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE", "OPTIONS", "HEAD"})
    EXPECT_EQ(a.call(method, "/x").status, 200) << method;
  EXPECT_EQ(a.call("TRACE", "/x").status, 405);
  EXPECT_EQ(a.requests, 10);
}

TEST(PluginListenerApp, HandlerIsLookedUpAtEachRequest) {
  ListenerApp a;
  auto r = a.call("GET", "/hello");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body, "Handler not registered");
  // A request that finds no handler is answered without being counted.
  EXPECT_EQ(a.requests, 0);
  a.hooks->register_port_handler("shop", [](sdk::PortCall&) -> sdk::PortResult { return Json("one"); });
  EXPECT_EQ(a.call("GET", "/hello").body, "one");
  // A second registration for the same plugin replaces the first, and the app that already exists
  // uses it from the next request on.
  a.hooks->register_port_handler("shop", [](sdk::PortCall&) -> sdk::PortResult { return Json("two"); });
  EXPECT_EQ(a.call("GET", "/hello").body, "two");
}

TEST(PluginListenerApp, ResultFormsAndHandlerErrors) {
  test::LogCapture logs;
  ListenerApp a;
  struct Case {
    sdk::PortResult result;
    int status;
    std::string body;
  };
  sdk::Response custom(202);
  custom.body = "custom";
  custom.headers.emplace_back("X-Plugin", "yes");
  // A pair gives body and status, an empty result gives 204, and Json gives 200. A Json string is
  // sent bare, without quotes, while other Json is written compactly. A status of 1000 is outside
  // the HTTP range and turns into a 500.
  std::vector<Case> cases = {
      {std::pair<std::string, int>{"created", 201}, 201, "created"},
      {std::monostate{}, 204, ""},
      {Json(5), 200, "5"},
      {Json("text"), 200, "text"},
      {Json{{"a", 1}}, 200, R"({"a":1})"},
      {custom, 202, "custom"},
      {std::pair<std::string, int>{"bad", 1000}, 500, "Internal Server Error"},
  };
  for (const auto& c : cases) {
    // The handler keeps its own copy of the result, so it doesn't depend on the loop variable.
    a.hooks->register_port_handler("shop", [r = c.result](sdk::PortCall&) { return r; });
    auto r = a.call("POST", "/x");
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.body);
  }
  // Of the seven results only the one with status 1000 was reported as an error.
  EXPECT_EQ(a.errors.size(), 1u);
  a.hooks->register_port_handler("shop", [](sdk::PortCall&) -> sdk::PortResult { throw std::runtime_error("boom"); });
  auto r = a.call("GET", "/x");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Internal Server Error");
  EXPECT_EQ(a.errors.back(), "boom");
  // Requests count even when the handler throws or its result is refused: seven cases and the
  // throwing one make 8.
  EXPECT_EQ(a.requests, int(cases.size()) + 1);
  EXPECT_TRUE(logs.contains("Plugin port handler error: boom"));
}

TEST(PluginPortMessages, LanguageAndTexts) {
  struct Case {
    const char* header;
    const char* lang;
  };
  // Letter case doesn't matter, and a header that names neither language, or is empty, falls back
  // to ru.
  for (const Case& c : std::vector<Case>{{"en-US,en;q=0.9", "en"},
                                         {"EN", "en"},
                                         {"ru-RU,ru;q=0.9,en;q=0.8", "en"},
                                         {"ru", "ru"},
                                         {"ru, en", "ru"},
                                         {"de", "ru"},
                                         {"", "ru"}})
    EXPECT_EQ(resolve_lang(c.header), c.lang) << c.header;
  EXPECT_EQ(plugin_ports_message("feature_disabled", "ru"), "Функция plugin ports отключена");
  EXPECT_EQ(plugin_ports_message("feature_disabled", "en"), "Plugin ports feature is disabled");
  EXPECT_EQ(plugin_ports_message("handler_not_registered", "en-GB"), "Plugin handler not registered");
  // The texts have the same fallback: en-GB counts as English, while fr gets the Russian text. An
  // unknown key comes back unchanged, so a caller always has something to show.
  EXPECT_EQ(plugin_ports_message("handler_not_registered", "fr"), "Handler плагина не зарегистрирован");
  EXPECT_EQ(plugin_ports_message("forbidden", "ru"), "Недостаточно прав");
  EXPECT_EQ(plugin_ports_message("not_found", "en"), "Listener not found");
  EXPECT_EQ(plugin_ports_message("no_such_key", "en"), "no_such_key");
}

TEST(PluginPortAuditWriter, EventsOfTheSixActions) {
  struct Case {
    PluginPortAuditEntry entry;
    db::AuditSeverity severity;
    std::optional<std::string> resource_id;
    Json payload;
  };
  // The expected payload is the plugin name and the port with the entry's details merged in at the
  // same level. Only error has high severity. The listener id becomes text, 3 to "3", and the stop
  // entry without one has no resource id.
  std::vector<Case> cases = {
      {{.action = "register", .result = "success", .user_id = 1, .listener_id = 3, .plugin_name = "shop", .port = 8100},
       db::AuditSeverity::medium, "3", Json{{"plugin_name", "shop"}, {"port", 8100}}},
      {{.action = "port_change", .result = "success", .user_id = 1, .listener_id = 3, .plugin_name = "shop",
        .port = 8101, .details = {{"old_port", 8100}, {"new_port", 8101}}},
       db::AuditSeverity::medium, "3",
       Json{{"plugin_name", "shop"}, {"port", 8101}, {"old_port", 8100}, {"new_port", 8101}}},
      {{.action = "unregister", .result = "success", .listener_id = 3, .plugin_name = "shop", .port = 8101},
       db::AuditSeverity::medium, "3", Json{{"plugin_name", "shop"}, {"port", 8101}}},
      {{.action = "start", .result = "success", .listener_id = 3, .plugin_name = "магазин", .port = 8101},
       db::AuditSeverity::medium, "3", Json{{"plugin_name", "магазин"}, {"port", 8101}}},
      {{.action = "stop", .result = "success", .plugin_name = "shop", .port = 8101}, db::AuditSeverity::medium,
       std::nullopt, Json{{"plugin_name", "shop"}, {"port", 8101}}},
      {{.action = "error", .result = "failure", .listener_id = 3, .plugin_name = "shop", .port = 8101,
        .details = {{"error", "127.0.0.1:8101: Address already in use"}}},
       db::AuditSeverity::high, "3",
       Json{{"plugin_name", "shop"}, {"port", 8101}, {"error", "127.0.0.1:8101: Address already in use"}}},
  };
  for (const auto& c : cases) {
    // The event is built by a static function, so the mapping is tested without a writer or a
    // database.
    auto e = PluginPortAuditWriter::event_of(c.entry);
    EXPECT_EQ(e.event_type, db::AuditEventType::plugin_port);
    EXPECT_EQ(e.action, c.entry.action);
    EXPECT_EQ(e.result, c.entry.result);
    EXPECT_EQ(e.user_id, c.entry.user_id);
    EXPECT_EQ(e.resource_type, "plugin_listener");
    EXPECT_EQ(e.resource_id, c.resource_id) << c.entry.action;
    EXPECT_EQ(e.severity, c.severity) << c.entry.action;
    EXPECT_EQ(e.metadata, c.payload) << c.entry.action;
    EXPECT_EQ(Json::parse(*e.details), c.payload);
  }
  // Non-ASCII characters are written as they are.
  EXPECT_NE(PluginPortAuditWriter::event_of(cases[3].entry).details->find("магазин"), std::string::npos);
  // With no plugin name, port or details there is nothing to write, so the details text is absent
  // and not an empty object.
  EXPECT_FALSE(PluginPortAuditWriter::event_of({.action = "stop", .result = "success"}).details);
}

TEST(PluginListenerModel, DictFormAndRuntimeView) {
  db::PluginListener l;
  l.plugin_name = "shop";
  l.external_ref = "main";
  l.port = 8100;
  Json d = to_dict(l);
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  // The keys are compared as a list because their order is part of the form.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "plugin_name", "external_ref", "port", "host", "label", "status",
                                            "auto_start", "metadata_json", "created_at", "updated_at", "created_by"}));
  EXPECT_EQ(d["host"], "0.0.0.0");
  EXPECT_EQ(d["status"], "registered");
  EXPECT_EQ(d["metadata_json"], Json::object());
  EXPECT_EQ(d["created_at"], nullptr);
  EXPECT_FALSE(d.contains("runtime"));
  // The time is written in UTC to the second, without a zone suffix: 1700000000 gives
  // 2023-11-14T22:13:20.
  l.created_at = UtcTime(std::chrono::seconds(1700000000));
  EXPECT_EQ(to_dict(l)["created_at"], "2023-11-14T22:13:20");
  EXPECT_EQ(to_dict(l, idle_runtime_view())["runtime"],
            (Json{{"uptime_seconds", 0}, {"requests_count", 0}, {"last_error", nullptr}}));

  // The clock moves only when told to, so the uptime is exact: 1234 ms after stats was built it is
  // 1.234 s, shown with two decimals as 1.23.
  ManualClock clock;
  ListenerRuntimeStats stats(clock);
  stats.count_request();
  stats.record_error("boom");
  clock.advance(std::chrono::milliseconds(1234));
  EXPECT_EQ(stats.runtime_view(clock), (Json{{"uptime_seconds", 1.23}, {"requests_count", 1}, {"last_error", "boom"}}));
}

}  // namespace
}  // namespace qv::extensions
