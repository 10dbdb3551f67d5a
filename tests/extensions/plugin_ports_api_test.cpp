// Plugin port listeners on the real binary: the admin API's answers, guards and texts, the
// listener ports themselves, the audit rows and metrics, and auto-start after a restart.
#include <gtest/gtest.h>

#include "binary_app.hpp"
#include "http/blocking_http_client.hpp"
#include "support/prom_text.hpp"
#include "support/test_env.hpp"

namespace qv::plugintest {
namespace {

// Paths given to api() are appended to this as they stand, so "" is the collection, "/1/start" an
// action and "?status=bogus" a query.
constexpr const char* kBase = "/api/v1/admin";

// Each test calls start_with() first, then works through HTTP and checks the database with rows().
// Sessions are signed here with kSecret, so no test has to log in.
class PluginPortsOnTheBinary : public BinaryApp {
 protected:
  // plugin_ports section lines (indented) and the plugins' settings.
  void start_with(const std::string& plugin_ports, const std::string& plugins = {}) {
    place("ports/plugin.so", "ports/plugin.so");
    place("portless/plugin.so", "portless/plugin.so");
    // The caller's text is pasted in directly before "plugins:", so it must end with a newline and
    // use two-space indentation to stay in its section. The plugins text continues the plugins
    // section in the same way.
    std::string sections = "plugin_ports:\n  port_range_min: 1024\n  port_range_max: 65535\n" + plugin_ports +
                           "plugins:\n  portless:\n    no_handler: true\n" + plugins;
    start({}, sections);
  }
  // A session record of the signed-in user with the CSRF token "tok".
  http::HeaderList as(const std::string& role, bool with_csrf = true, int64_t user_id = 1,
                      const std::string& lang = {}) {
    // Only "super_admin" sets the admin flag and the root_admin identity; every other role becomes
    // "op". user_id is independent of the role, which lets a test act as a particular user.
    bool is_admin = role == "super_admin";
    Json record = {{"authenticated", true}, {"_id", is_admin ? "s-root_admin" : "s-op"}, {"is_admin", is_admin},
                   {"user_id", user_id},    {"username", is_admin ? "root_admin" : "op"},
                   {"user_role", role},     {"csrf_token", "tok"}};
    http::HeaderList h = {{"Cookie", "session=" + http::sign_session(record, kSecret)}};
    // Matches the csrf_token in the record above. Leaving it out gives a valid session that fails
    // only the CSRF check.
    if (with_csrf) h.emplace_back("X-CSRF-Token", "tok");
    if (!lang.empty()) h.emplace_back("Accept-Language", lang);
    return h;
  }
  // body is a discarded JSON value when the answer is not JSON; text keeps the raw answer for
  // failure messages.
  struct Reply {
    int status;
    Json body;
    std::string text;
  };
  Reply api(const std::string& method, const std::string& path, const Json& body = nullptr,
            http::HeaderList h = {}) {
    // No headers means a super admin with a CSRF token, so an anonymous request cannot be made
    // through api() and has to use call().
    if (h.empty()) h = as("super_admin");
    // A null body is sent as an empty string, not as the JSON text "null".
    auto r = call(method, kBase + path, h, body.is_null() ? std::string() : body.dump());
    return {r.status, Json::parse(r.body, nullptr, false), r.body};
  }
  int64_t register_listener(const std::string& plugin, const std::string& ref, int port, Json extra = Json::object()) {
    Json body = {{"plugin_name", plugin}, {"external_ref", ref}, {"port", port}, {"host", "127.0.0.1"}};
    // Keys in extra override the defaults, so a caller can add auto_start or replace the host.
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
    auto r = api("POST", "", body);
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns an id.
    EXPECT_EQ(r.status, 201) << r.text;
    return r.body["listener"].value("id", int64_t(0));
  }
  static http::ClientResponse on_port(int port, const std::string& path, const std::string& method = "GET") {
    // One client serves all calls. No session cookie is attached, as listener ports are reached
    // without signing in.
    static http::BlockingHttpClient client;
    return client.request(http::ClientRequest(method, "http://127.0.0.1:" + std::to_string(port) + path));
  }
  Json audit_rows(int64_t id) {
    // Ordering by id gives the order in which rows were inserted, which the tests compare as a
    // sequence of actions.
    return rows("SELECT action, result, details FROM `" + name_ +
                "`.audit_log WHERE event_type = 'plugin_port' AND resource_id = '" + std::to_string(id) +
                "' ORDER BY id");
  }
  std::string stored_status(int64_t id) {
    // Reads the database instead of the API, so it shows what was persisted. The row must exist,
    // since the first result is taken unchecked.
    return rows("SELECT status FROM `" + name_ + "`.core_plugin_listeners WHERE id = " + std::to_string(id))[0]["status"];
  }
};

TEST_F(PluginPortsOnTheBinary, ListenersAreRegisteredServedAndGuarded) {
  // The 2 second start hook is longer than the 0.5 second limit, so every permitted start of a
  // "ports" listener that runs the hook hits the time-out. User 99 is the one the plugin refuses.
  start_with("  enabled: true\n  hook_timeout_seconds: 0.5\n",
             "  ports:\n    refuse_user: 99\n    slow_start_seconds: 2\n");
  int port = test::free_tcp_port();

  // Registered, then read with a zero runtime view.
  auto reg = api("POST", "", {{"plugin_name", " ports "}, {"external_ref", "main"}, {"port", port},
                              {"host", "127.0.0.1"}, {"label", "Main"}});
  ASSERT_EQ(reg.status, 201) << reg.text;
  EXPECT_EQ(reg.body["listener"]["status"], "registered");
  EXPECT_EQ(reg.body["listener"]["plugin_name"], "ports");
  EXPECT_FALSE(reg.body["listener"].contains("runtime"));
  int64_t id = reg.body["listener"]["id"];
  auto got = api("GET", "/" + std::to_string(id));
  // The runtime block appears when a listener is read, not in the answer to its registration, and
  // is zeroed while nothing has been started.
  EXPECT_EQ(got.body["listener"]["runtime"], (Json{{"uptime_seconds", 0}, {"requests_count", 0}, {"last_error", nullptr}}));

  // A start refused by the plugin's authorization hook binds nothing.
  auto refused = api("POST", "/" + std::to_string(id) + "/start", nullptr, as("super_admin", true, 99));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body["error"], "Недостаточно прав");
  EXPECT_FALSE(hosttest::port_open(port));

  // Started (the slow on_listener_start hook is abandoned after its time-out), then served.
  auto started = api("POST", "/" + std::to_string(id) + "/start");
  ASSERT_EQ(started.status, 200) << started.text;
  EXPECT_EQ(started.body["listener"]["status"], "running");
  struct PortCase {
    std::string method, path;
    int status;
    std::string body;
  };
  // "/adminx" and "/api/baseline" get the same 404 as "/admin" and "/api/base", so the reserved
  // paths match as plain prefixes, without needing a slash after them.
  for (const auto& c : std::vector<PortCase>{{"GET", "/hello", 200, "port main GET /hello"},
                                             {"POST", "/created", 201, "created"},
                                             {"GET", "/nothing", 204, ""},
                                             {"GET", "/five", 200, "5"},
                                             {"GET", "/admin", 404, "Not Found"},
                                             {"GET", "/adminx", 404, "Not Found"},
                                             {"GET", "/api/v1/admin/users", 404, "Not Found"},
                                             {"GET", "/api/base", 404, "Not Found"},
                                             {"GET", "/api/baseline", 404, "Not Found"},
                                             {"TRACE", "/hello", 405, ""},
                                             {"GET", "/raise", 500, "Internal Server Error"}}) {
    auto r = on_port(port, c.path, c.method);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    // Only the status of the 405 answer is checked; its body is left open.
    if (c.status != 405) {
      EXPECT_EQ(r.body, c.body) << c.path;
    }
  }
  auto status = api("GET", "/" + std::to_string(id) + "/status");
  // Of the eleven requests, the five 404 answers and the TRACE are not counted. That leaves
  // /hello, /created, /nothing, /five and /raise.
  EXPECT_EQ(status.body["listener"]["runtime"]["requests_count"], 5);
  // A failed handler leaves this general text in the runtime view, while the client on the port
  // saw only "Internal Server Error".
  EXPECT_EQ(status.body["listener"]["runtime"]["last_error"], "port handler failed");
  std::string metrics = call("GET", "/metrics", as("super_admin")).body;
  std::string labels = "{plugin_name=\"ports\",listener_id=\"" + std::to_string(id) + "\"}";
  EXPECT_EQ(test::sample_value(metrics, "plugin_port_requests_total" + labels), 5) << metrics;
  EXPECT_EQ(test::sample_value(metrics, "plugin_listener_active" + labels), 1);
  // Just /raise counts as an error. The abandoned start hook and the refused start add nothing.
  EXPECT_EQ(test::sample_value(metrics, "plugin_listener_errors_total" + labels), 1);
  EXPECT_NE(app_->log().find("Port hook on_listener_start timeout for plugin ports"), std::string::npos);

  // A second start writes no second event; a running listener keeps its port and its record.
  EXPECT_EQ(api("POST", "/" + std::to_string(id) + "/start").status, 200);
  // Changing the port needs a stopped listener, but sending the current port along with another
  // field is accepted, as the next request shows.
  EXPECT_EQ(api("PATCH", "/" + std::to_string(id), {{"port", port + 1}}).status, 409);
  EXPECT_EQ(api("PATCH", "/" + std::to_string(id), {{"port", port}, {"label", "Same"}}).status, 200);
  // Deletion is refused until the listener has been stopped; the same request succeeds after the
  // stop below.
  auto del = api("DELETE", "/" + std::to_string(id));
  EXPECT_EQ(del.status, 409);
  EXPECT_EQ(del.body["error"], "Cannot delete running listener");
  auto stopped = api("POST", "/" + std::to_string(id) + "/stop");
  EXPECT_EQ(stopped.body["listener"]["status"], "stopped");
  EXPECT_FALSE(hosttest::port_open(port));
  EXPECT_EQ(api("DELETE", "/" + std::to_string(id)).body, (Json{{"success", true}}));
  Json actions = Json::array();
  for (const auto& r : audit_rows(id)) actions.push_back(r["action"]);
  // The rows outlive the listener, which is already deleted here. The start refused for user 99,
  // the repeated start, the refused delete and both PATCH requests leave no rows of their own in
  // this list.
  EXPECT_EQ(actions, (Json{"register", "start", "stop", "unregister"}));
}

TEST_F(PluginPortsOnTheBinary, BindFailuresRulesAndGuards) {
  start_with("  enabled: true\n");
  // Bind failure: 409 with the error, the record "error", the audit row, zeros; then a start.
  auto held = std::make_unique<test::HeldPort>();
  // Registration succeeds on an occupied port because binding happens at start.
  int64_t id = register_listener("ports", "held", held->port());
  auto failed = api("POST", "/" + std::to_string(id) + "/start");
  EXPECT_EQ(failed.status, 409);
  std::string error = failed.body.value("error", "");
  EXPECT_NE(error.find(std::to_string(held->port())), std::string::npos) << failed.text;
  EXPECT_EQ(stored_status(id), "error");
  auto rows_now = audit_rows(id);
  // One row for the registration and one for the failed start, which is recorded as "error" and
  // not as "start".
  ASSERT_EQ(rows_now.size(), 2u);
  EXPECT_EQ(rows_now[1]["action"], "error");
  EXPECT_EQ(rows_now[1]["result"], "failure");
  // details is stored as JSON text, so it is parsed before its error is compared with the one the
  // client received.
  EXPECT_EQ(Json::parse(rows_now[1]["details"].get<std::string>())["error"], error);
  EXPECT_EQ(api("GET", "/" + std::to_string(id)).body["listener"]["runtime"]["uptime_seconds"], 0);
  std::string labels = "{plugin_name=\"ports\",listener_id=\"" + std::to_string(id) + "\"}";
  EXPECT_EQ(test::sample_value(call("GET", "/metrics").body, "plugin_listener_active" + labels), 0);
  // Read before reset(), which leaves held empty. Later cases still need the number.
  int held_port = held->port();
  held.reset();
  // The status "error" does not block a listener: once the port is free, the same start request
  // works without registering again.
  EXPECT_EQ(api("POST", "/" + std::to_string(id) + "/start").body["listener"]["status"], "running");
  EXPECT_EQ(on_port(held_port, "/").status, 200);

  // Registration rules and texts.
  int other = test::free_tcp_port();
  struct Case {
    Json body;
    int status;
    std::string error;
  };
  // Each body breaks one rule. The first two clash with the "held" listener registered above, one
  // by reference and one by port. None of the refused bodies is stored, so the port in other
  // remains available for the registration after the loop.
  std::vector<Case> cases = {
      {{{"plugin_name", "ports"}, {"external_ref", "held"}, {"port", other}}, 409,
       "Listener already exists for ports:held"},
      {{{"plugin_name", "ports"}, {"external_ref", "dup"}, {"port", held_port}}, 409,
       "Port " + std::to_string(held_port) + " already in use"},
      {{{"plugin_name", "ports"}, {"external_ref", "np"}}, 400, "port must be a whole number"},
      {{{"plugin_name", "ports"}, {"external_ref", "np"}, {"port", "80x"}}, 400, "port must be a whole number"},
      {{{"plugin_name", "ports"}, {"external_ref", "low"}, {"port", 80}}, 400,
       "Port 80 outside allowed range 1024-65535"},
      {{{"plugin_name", "ports"}, {"external_ref", "web"}, {"port", port_}}, 400,
       "Port " + std::to_string(port_) + " is reserved for platform services"},
      {{{"plugin_name", "ports"}, {"external_ref", "blank"}, {"port", other}, {"host", "  "}}, 400,
       "Host cannot be empty"},
      {{{"plugin_name", "ports"}, {"external_ref", "meta"}, {"port", other}, {"metadata_json", {{"reject", 1}}}}, 400,
       "metadata rejected by plugin"},
  };
  for (const auto& c : cases) {
    auto r = api("POST", "", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.text;
    EXPECT_EQ(r.body.value("error", ""), c.error) << c.body.dump();
  }
  // Text values are converted: a port with spaces around it comes back as a number and "FALSE" as
  // a boolean, whereas "80x" was refused above.
  auto text_port = api("POST", "", {{"plugin_name", "ports"}, {"external_ref", "text"},
                                    {"port", " " + std::to_string(other) + " "}, {"auto_start", "FALSE"}});
  ASSERT_EQ(text_port.status, 201) << text_port.text;
  EXPECT_EQ(text_port.body["listener"]["port"], other);
  EXPECT_EQ(text_port.body["listener"]["auto_start"], false);
  EXPECT_EQ(api("PATCH", "/999", {{"label", "x"}}).body["error"], "Listener 999 not found");
  EXPECT_EQ(api("PATCH", "/999", {{"label", "x"}}).status, 404);
  auto bogus = api("GET", "?status=bogus");
  EXPECT_EQ(bogus.status, 400);
  // A bad query value is reported in an errors list with a code, unlike the single error string of
  // the registration rules.
  EXPECT_EQ(bogus.body["errors"][0]["code"], "value_error");

  // No port handler: 501 in either language.
  int64_t portless = register_listener("portless", "x", test::free_tcp_port());
  auto no_handler = api("POST", "/" + std::to_string(portless) + "/start");
  EXPECT_EQ(no_handler.status, 501);
  EXPECT_EQ(no_handler.body["error"], "Handler плагина не зарегистрирован");
  // The same request with Accept-Language "en" changes only the text.
  no_handler = api("POST", "/" + std::to_string(portless) + "/start", nullptr, as("super_admin", true, 1, "en"));
  EXPECT_EQ(no_handler.body["error"], "Plugin handler not registered");

  // An operator reads but may not write; without a CSRF token the CSRF guard answers first.
  auto listed = api("GET", "?plugin_name=ports", nullptr, as("operator"));
  EXPECT_EQ(listed.status, 200);
  // The two are "held" and "text". The portless listener is filtered out by plugin name, and the
  // refused cases left no records.
  EXPECT_EQ(listed.body["count"], 2);
  // Only "held" was started successfully; "text" and the portless listener are registered but not
  // running.
  EXPECT_EQ(api("GET", "/health", nullptr, as("operator")).body["health"]["running"], 1);
  Json body = {{"plugin_name", "ports"}, {"external_ref", "op"}, {"port", test::free_tcp_port()}};
  // The token is valid here, so the 403 comes from the role.
  auto op = api("POST", "", body, as("operator"));
  EXPECT_EQ(op.status, 403);
  EXPECT_EQ(op.body["errors"][0]["message"], "Недостаточно прав");
  // Same body and role, but without the token the code is csrf_failed, which shows that the token
  // is checked before the role.
  auto no_csrf = api("POST", "", body, as("operator", false));
  EXPECT_EQ(no_csrf.status, 403);
  EXPECT_EQ(no_csrf.body["errors"][0]["code"], "csrf_failed");
  // Uses call() because api() would fill in super admin headers.
  EXPECT_EQ(call("GET", kBase).status, 401);
}

TEST_F(PluginPortsOnTheBinary, FeatureOffRefusesRegisterAndStartInTheClientsLanguage) {
  start_with("  enabled: false\n");
  Json body = {{"plugin_name", "ports"}, {"external_ref", "x"}, {"port", test::free_tcp_port()}};
  auto ru = api("POST", "", body);
  EXPECT_EQ(ru.status, 503);
  EXPECT_EQ(ru.body["error"], "Функция plugin ports отключена");
  // A browser-style list with a region and weights selects English too.
  auto en = api("POST", "", body, as("super_admin", true, 1, "en-US,en;q=0.9"));
  EXPECT_EQ(en.body["error"], "Plugin ports feature is disabled");
  // No listener 1 exists, yet the answer is 503 and not 404, so the feature switch is checked
  // before the record is looked up.
  EXPECT_EQ(api("POST", "/1/start").status, 503);
  // Reading still works with the feature off and returns an empty list instead of 503.
  EXPECT_EQ(api("GET", "").body, (Json{{"success", true}, {"listeners", Json::array()}, {"count", 0}}));
  EXPECT_EQ(api("GET", "/health").body["health"],
            (Json{{"enabled", false}, {"total", 0}, {"running", 0}, {"by_status", Json::object()}}));
  // Stopping is not blocked by the switch, so the request gets as far as the lookup and reports
  // the missing listener.
  EXPECT_EQ(api("POST", "/1/stop").status, 404);
}

TEST_F(PluginPortsOnTheBinary, AutoStartServesMarkedListenersAfterARestart) {
  start_with("  enabled: true\n  auto_start_on_boot: true\n");
  int port = test::free_tcp_port();
  // Both listeners carry auto_start, but only the "ports" plugin has a handler to serve one.
  int64_t served = register_listener("ports", "boot", port, {{"auto_start", true}});
  int64_t portless = register_listener("portless", "boot", test::free_tcp_port(), {{"auto_start", true}});
  ASSERT_EQ(api("POST", "/" + std::to_string(served) + "/start").status, 200);
  // Written straight to the database because a start request for this plugin answers 501 and could
  // not produce a "running" record.
  admin_->run("UPDATE `" + name_ + "`.core_plugin_listeners SET status = 'running' WHERE id = " +
              std::to_string(portless));
  app_->stop();
  // Confirms that the port closed with the process, so a later answer on it must come from the
  // restarted one.
  EXPECT_FALSE(hosttest::port_open(port));

  app_->start();
  ASSERT_TRUE(app_->wait_serving(port_)) << app_->log();
  // The admin port may answer before the listener ports are open, so this polls for up to 200
  // times 50 ms, about 10 seconds.
  for (int i = 0; i < 200 && !hosttest::port_open(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // No start request was sent after the restart; "boot" in the answer is the listener's external
  // reference.
  EXPECT_EQ(on_port(port, "/again").body, "port boot GET /again");
  // The stored status stays "running" although this plugin has nothing to serve with. The zero
  // uptime below shows that the runtime view does not follow the stored status.
  EXPECT_EQ(stored_status(portless), "running");
  auto view = api("GET", "/" + std::to_string(portless));
  EXPECT_EQ(view.body["listener"]["runtime"]["uptime_seconds"], 0);
}

}  // namespace
}  // namespace qv::plugintest
