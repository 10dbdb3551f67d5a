// The web host built from a configuration file, served by the real framework on a loopback
// port: error pages, module routes, CORS preflight, secure headers and the rule-id step.
#include <gtest/gtest.h>

#include <filesystem>

#include "host/composition.hpp"
#include "host/gateway_managers.hpp"
#include "host/module_gateway.hpp"
#include "host/request_pipeline.hpp"
#include "host/security_middleware.hpp"
#include "host/web_server.hpp"
#include "http/app.hpp"
#include "http/async.hpp"
#include "http/context.hpp"
#include "http/session.hpp"
#include "kernel/config_loader.hpp"
#include "served_app.hpp"
#include "support/test_env.hpp"

namespace qv::host {
namespace {

// Writes a YAML configuration into a temporary directory, builds a WebServer from it and compares
// the replies with expected status, headers and body. Tests that need a running host go through
// build(), which loads the file, constructs the host, adds probe routes, runs an optional hook and
// only then starts serving. Requests then travel through served_, except where a test hands a
// Request straight to the App. The remaining tests just construct a WebServer and look at its
// effect on the ConfigLoader and on the file on disk, or at the exception it throws.
Json body_of(const http::ClientResponse& r) { return Json::parse(r.body); }
std::string header(const http::ClientResponse& r, const char* name) { return std::string(r.header(name).value_or("<none>")); }

// Stands in for the gateway: knows one module and echoes what it was asked to forward.
class EchoGateway : public ModuleGateway {
 public:
  // Both names count as known, so "down" gets past the unknown-module reply and reaches the
  // failure raised below.
  bool has_module(const std::string& module) const override { return module == "orders" || module == "down"; }
  boost::asio::awaitable<http::Response> handle_module_request(http::RequestContext&, const std::string& module,
                                                              const std::string& path) override {
    // The co_return below makes this function a coroutine, so the exception reaches whoever awaits
    // the result rather than leaving the call itself.
    if (module == "down") throw http::HttpError(503);
    co_return http::Response::json(Json{{"module", module}, {"path", path}});
  }
};

class WebServerTest : public ::testing::Test {
 protected:
  // The yml text must end with a newline, because the database section is appended directly to it,
  // and it must not hold a database section of its own. The fatal assertion inside returns only
  // from build(): after a failed load the calling test goes on with web_ and served_ not set up.
  void build(const std::string& yml, const std::function<void(WebServer&)>& before_serving = {}) {
    // The before-serving hook connects the database: point it at a closed loopback port.
    test::write_file(dir_.file("config.yml"), yml + "database:\n  host: 127.0.0.1\n  port: 1\n");
    config_ = std::make_unique<ConfigLoader>(dir_.file("config.yml"));
    ASSERT_TRUE(config_->load());
    // The configuration has to be loaded by now, since the constructor reads it and may also add
    // keys to it.
    web_ = std::make_unique<WebServer>(*config_);
    web_->app().get("/cookies", [](http::RequestContext&) {
      http::Response r = http::Response::text("ok");
      // Three separate Set-Cookie entries: one without SameSite, one that already has it, and one
      // whose name contains "secure". The cookie test expects them back in this order.
      r.headers.add("Set-Cookie", "sticky=abc; Path=/");
      r.headers.add("Set-Cookie", "pref=1; SameSite=Strict");
      r.headers.add("Set-Cookie", "secure_choice=1");
      return r;
    });
    web_->app().get("/page", [](http::RequestContext&) { return http::Response::html("<p>hi</p>"); });
    web_->app().get("/api/v1/thing", [](http::RequestContext&) { return http::Response::json(Json{{"a", 1}}); });
    // The hook sees a constructed host that is not yet serving, so managers and request hooks can
    // be installed before the first request arrives.
    if (before_serving) before_serving(*web_);
    served_ = std::make_unique<hosttest::ServedApp>(web_->app_ptr());
  }

  // Members are destroyed in reverse order of declaration: the served app first, then the host,
  // then the configuration, and the directory last. Reordering them changes the teardown.
  test::TempDir dir_;
  std::unique_ptr<ConfigLoader> config_;
  std::unique_ptr<WebServer> web_;
  std::unique_ptr<hosttest::ServedApp> served_;
};

// Runs in two phases on one running host: first with no gateway set by the test, where module
// paths end in error replies, then with EchoGateway in the slot, where they are forwarded.
TEST_F(WebServerTest, ErrorPagesAndModuleRoutes) {
  build("web:\n  secret_key: abc\nrouting:\n  error_pages:\n    '404': missing/nothing.html\n");
  struct Case {
    std::string method, path;
    int status;
    Json body;  // null: not JSON
  };
  // The shape of the path picks the reply. "/api/shop/list" is read as module "shop" with path
  // "list", while "/api/v1/unknown" and "/api/module/orders" have the same two segments but are
  // reported as missing routes, so "v1" and "module" are not taken for module names.
  // "/api/nope/a/b" fits no module form and gets the general error body with "error" and "path".
  std::vector<Case> cases = {
      {"GET", "/api/nope/a/b", 404,
       {{"success", false}, {"error", "Not Found"}, {"message", "Маршрут \"/api/nope/a/b\" не найден"},
        {"path", "/api/nope/a/b"}}},
      {"GET", "/api/v1/unknown", 404, {{"success", false}, {"message", "Маршрут /api/v1/unknown не найден"}}},
      {"GET", "/api/module/orders", 404, {{"success", false}, {"message", "Маршрут /api/module/orders не найден"}}},
      {"GET", "/api/shop/list", 404, {{"success", false}, {"message", "Модуль \"shop\" не найден"}}},
      {"POST", "/api/module/shop/a/b", 404, {{"success", false}, {"message", "Модуль \"shop\" не найден"}}},
      {"GET", "/api/plagin/pay/run", 501,
       {{"success", false}, {"message", "Плагин \"pay\" не подключён. Обработка будет реализована в будущем."}}},
  };
  for (const auto& c : cases) {
    auto r = served_->call(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(body_of(r), c.body) << c.path;
  }
  // The path fits a module route but PUT is not accepted there. The reply is a 500 whose JSON text
  // still names the 405.
  auto put = served_->call("PUT", "/api/orders/list");
  EXPECT_EQ(put.status, 500);
  EXPECT_EQ(body_of(put)["success"], false);
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this prefix.
  EXPECT_EQ(body_of(put)["error"].get<std::string>().rfind("405 Method Not Allowed", 0), 0u) << put.body;

  // A page path renders errors/404.html (the configured template does not exist).
  auto page = served_->call("GET", "/no/such/page");
  EXPECT_EQ(page.status, 404);
  EXPECT_NE(page.body.find("/no/such/page"), std::string::npos);
  EXPECT_NE(header(page, "Content-Type").find("text/html"), std::string::npos);

  // The gateway is swapped in while the app is already being served; the next request must pick it
  // up without a rebuild.
  web_->services().slots->set_module_gateway(std::make_shared<EchoGateway>());
  // The first segment after "/api/module/" is the module and the rest is passed on whole, slashes
  // included but with no leading one: "orders" and "v2/items/7".
  auto fwd = served_->call("GET", "/api/module/orders/v2/items/7");
  EXPECT_EQ(body_of(fwd), (Json{{"module", "orders"}, {"path", "v2/items/7"}}));
  EXPECT_EQ(body_of(served_->call("POST", "/api/orders/list")), (Json{{"module", "orders"}, {"path", "list"}}));
  // The module is known, so the HttpError(503) from the gateway is what gets turned into the JSON
  // error body, with the full request path in it.
  auto down = served_->call("GET", "/api/module/down/x");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(body_of(down), (Json{{"success", false}, {"error", "Service Unavailable"},
                                 {"message", "Все экземпляры сервиса недоступны"}, {"path", "/api/module/down/x"}}));
}

// The slots hold the proxy as the module gateway; nothing the proxy holds may hold them back.
TEST_F(WebServerTest, ClosingTheHostFreesItsSlotsAndTheGatewayBehindThem) {
  build("web:\n  secret_key: abc\n");
  // Weak pointers watch the objects without keeping them alive. They must be taken now, because
  // services() cannot be reached once the host is gone.
  std::weak_ptr<HostSlots> slots = web_->services().slots;
  std::weak_ptr<gateway::ServiceProxy> proxy = web_->services().gateway->service_proxy;
  std::weak_ptr<gateway::ServiceRegistry> registry = web_->services().gateway->service_registry;
  served_.reset();
  web_.reset();
  // A pointer expires only when its last shared owner is gone, so a reference cycle among these
  // objects would show here as a failure.
  EXPECT_TRUE(slots.expired());
  EXPECT_TRUE(proxy.expired());
  EXPECT_TRUE(registry.expired());
}

TEST_F(WebServerTest, PreflightAnswersEveryOptionsRequest) {
  build("web:\n  secret_key: abc\n");
  // The paths differ in kind, one of them an admin path and one a module path, yet the reply is
  // the same 200 with an empty body.
  for (const char* path : {"/anything", "/api/v1/admin/users", "/api/module/x/y"}) {
    auto r = served_->call("OPTIONS", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(header(r, "Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,PATCH,OPTIONS");
    EXPECT_EQ(header(r, "Access-Control-Allow-Headers"), "Authorization,Content-Type,X-API-Key,X-CSRF-Token,X-Requested-With");
    EXPECT_EQ(header(r, "Access-Control-Max-Age"), "3600");
  }
}

TEST_F(WebServerTest, SecureHeadersByPathAndContentType) {
  // The list names 'self' twice on purpose. The media policy repeats the list as written,
  // duplicate included, while frame-src in the page policy is expected to hold 'self' only once.
  build("web:\n  secret_key: abc\nfiles:\n  delivery_frame_ancestors: [\"'self'\", 'https://a.example', \"'self'\"]\n");
  const std::string admin_csp =
      "default-src 'self';script-src 'self' 'unsafe-inline';style-src 'self' 'unsafe-inline';img-src 'self' data: "
      "blob: https:;font-src 'self' data:;connect-src 'self';object-src 'none';frame-src 'self' "
      "https://a.example;frame-ancestors 'none';";
  struct Case {
    std::string path, csp, xfo, corp, max_age;
  };
  // A JSON reply under /api/ gets the CORS age and no framing headers, an HTML page gets the full
  // policy with DENY, and a /media/ path gets only the configured ancestors with SAMEORIGIN. The
  // status is not checked, so the media file need not exist.
  std::vector<Case> cases = {
      {"/api/v1/thing", "<none>", "<none>", "<none>", "3600"},
      {"/page", admin_csp, "DENY", "same-origin", "<none>"},
      {"/media/x.png", "frame-ancestors 'self' https://a.example 'self';", "SAMEORIGIN", "<none>", "<none>"},
  };
  for (const auto& c : cases) {
    auto r = served_->call("GET", c.path);
    EXPECT_EQ(header(r, "Content-Security-Policy"), c.csp) << c.path;
    EXPECT_EQ(header(r, "X-Frame-Options"), c.xfo) << c.path;
    EXPECT_EQ(header(r, "Cross-Origin-Resource-Policy"), c.corp) << c.path;
    EXPECT_EQ(header(r, "Access-Control-Max-Age"), c.max_age) << c.path;
    // These three are expected on every row, whatever the path or content type.
    EXPECT_EQ(header(r, "Strict-Transport-Security"), "max-age=63072000; includeSubDomains; preload");
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(r, "Referrer-Policy"), "strict-origin-when-cross-origin");
  }
  // Plain HTTP: cookies gain SameSite and HttpOnly, never Secure.
  auto r = served_->call("GET", "/cookies");
  // header() yields a single value, so the repeated Set-Cookie lines are gathered by walking all
  // headers, which also keeps their order.
  std::vector<std::string> cookies;
  for (const auto& [k, v] : r.headers) {
    if (http::iequals(k, "Set-Cookie")) cookies.push_back(v);
  }
  EXPECT_EQ(cookies, (std::vector<std::string>{"sticky=abc; Path=/; SameSite=Lax; HttpOnly",
                                               "pref=1; SameSite=Strict; HttpOnly",
                                               "secure_choice=1; SameSite=Lax; HttpOnly"}));
  // Over TLS the missing Secure flag is added, except where the text already says secure.
  auto req = http::Request::make("GET", "/cookies");
  // The loopback connection is plain HTTP, so the TLS case sets the flag by hand and calls the app
  // directly.
  req.is_tls = true;
  http::Response tls = web_->app().handle(std::move(req));
  EXPECT_EQ(tls.headers.get_all("Set-Cookie"),
            (std::vector<std::string>{"sticky=abc; Path=/; SameSite=Lax; Secure; HttpOnly",
                                      "pref=1; SameSite=Strict; Secure; HttpOnly",
                                      "secure_choice=1; SameSite=Lax; HttpOnly"}));
}

TEST_F(WebServerTest, PagesReceiveVersionAndCsrfToken) {
  build("app:\n  version: 9.9.9\nweb:\n  secret_key: abc\n");
  test::write_file(dir_.file("page.html"), "{{app_version}}|{{csrf_token}}");
  web_->app().set_template_folder(dir_.path());
  web_->app().get("/rendered", [](http::RequestContext& ctx) { return ctx.render("page.html"); });
  auto anon = served_->call("GET", "/rendered");
  // Without a signed-in session the token is empty and nothing follows the bar.
  EXPECT_EQ(anon.body, "9.9.9|");
  // The cookie is signed with the same "abc" as the configuration; with another key the session
  // would not be accepted and the token would stay empty.
  auto signed_in = served_->call(
      "GET", "/rendered", {{"Cookie", "session=" + http::sign_session(Json{{"authenticated", true}}, "abc")}});
  auto bar = signed_in.body.find('|');
  ASSERT_NE(bar, std::string::npos);
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters; padding would make
  // it 44.
  EXPECT_EQ(signed_in.body.size() - bar - 1, 43u) << signed_in.body;  // 32 bytes, URL-safe, unpadded
  // The new token is stored in the session that goes back to the browser.
  std::string cookie(signed_in.header("Set-Cookie").value_or(""));
  // "session=" is 8 characters long, so the value runs from index 8 up to the first semicolon.
  auto value = cookie.substr(8, cookie.find(';') - 8);
  auto data = http::verify_session(value, "abc");
  ASSERT_TRUE(data) << cookie;
  EXPECT_EQ((*data)["csrf_token"], signed_in.body.substr(bar + 1));
}

// The configured key signs the session cookie, also when YAML reads it as a number.
TEST_F(WebServerTest, SessionKeyIsTheConfiguredOne) {
  // Unquoted 12345 is an integer to YAML and the quoted one is a string; both must end up as the
  // same key text.
  for (const auto& [value, key] : std::vector<std::pair<std::string, std::string>>{
           {"abc", "abc"}, {"12345", "12345"}, {"'12345'", "12345"}}) {
    served_.reset();  // the served app goes before the host whose app it serves
    // build() replaces web_ before served_, so without these resets the second pass would destroy
    // the old host while its served app still existed. On the first pass both are empty and
    // nothing happens.
    web_.reset();
    build("web:\n  secret_key: " + value + "\n");
    EXPECT_EQ(web_->app().session_settings().secret_key, key) << value;
  }
}

// Refuses every address but passes the exempt admin paths; counts its initialisations.
struct DenyAll : SecurityChecks {
  int initialized = 0;
  void initialize() override { ++initialized; }
  // Returning false here leaves the refusal to check_ip_access, whose verdict produces the
  // "blacklisted" message.
  bool is_ip_blocked(std::string_view) override { return false; }
  security::AccessVerdict check_ip_access(std::string_view) override { return security::AccessVerdict::blacklisted; }
  std::optional<security::WafMatch> check_waf_rules(std::string_view, const security::HeaderSource&,
                                                    std::optional<std::string_view>) override {
    return std::nullopt;
  }
  void report_event(security::SecurityEventInput) override {}
};

TEST_F(WebServerTest, HookOrderRateLimitsThenPluginsThenIpChecks) {
  // The test keeps its own shared pointer so that it can read the counter after the host has used
  // the object.
  auto security = std::make_shared<DenyAll>();
  build("web:\n  secret_key: abc\n", [&](WebServer& ws) {
    ws.services().slots->set_security_manager(security);
    // A plugin hook added while loading, and a rate limit attached after it: the rate limit
    // still runs first.
    ws.app().before_request([](http::RequestContext& ctx) -> std::optional<http::Response> {
      // The two hooks answer the same path with different codes, so the status alone tells which
      // ran first: 418 for this one, 429 for the limit.
      if (ctx.request().path == "/api/v1/limited") return http::Response::text("plugin", 418);
      return std::nullopt;
    });
    ws.services().hooks->add_rate_limit_hook([](http::RequestContext& ctx) -> std::optional<http::Response> {
      if (ctx.request().path == "/api/v1/limited") return http::Response::text("limit", 429);
      return std::nullopt;
    });
  });
  EXPECT_EQ(served_->call("GET", "/api/v1/limited").status, 429);
  auto denied = served_->call("GET", "/page");
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(body_of(denied)["message"], "IP address is blacklisted");
  // A request refused by a hook still passes through the step that adds the secure headers.
  EXPECT_EQ(header(denied, "Strict-Transport-Security"), "max-age=63072000; includeSubDomains; preload");
  EXPECT_EQ(served_->call("GET", "/api/v1/admin/users").status, 404);  // exempt from the IP checks
  // Three requests were served, yet the manager was initialised only once.
  EXPECT_EQ(security->initialized, 1);
}

// Constructing the host is enough to fill in the keys; nothing is served. The scalability section
// takes host and port from the web section.
TEST(WebServerRules, ScalabilityAndTracingSectionsGainTheirKeys) {
  test::TempDir dir;
  test::write_file(dir.file("config.yml"),
                   "web:\n  host: 127.0.0.2\n  port: 6100\nscalability:\n  enabled: true\ntracing:\n  enabled: false\n");
  ConfigLoader config(dir.file("config.yml"));
  ASSERT_TRUE(config.load());
  WebServer ws(config);
  // Comparing the whole object also shows that no further key was added.
  EXPECT_EQ(config.get("scalability"), (Json{{"enabled", true}, {"host", "127.0.0.2"}, {"port", 6100}}));
  EXPECT_EQ(config.get("tracing.service_name"), "quillvane");
  EXPECT_EQ(test::read_file(dir.file("config.yml")).find("service_name"), std::string::npos);  // memory only
}

// An empty id counts as a missing one, so the second and third rules both get a new id while
// "keep-me" stays.
TEST(WebServerRules, RulesWithoutIdGetOneAndTheFileIsWrittenOnce) {
  test::TempDir dir;
  test::write_file(dir.file("config.yml"),
                   "routing:\n  rules:\n  - id: keep-me\n    module: a\n  - module: b\n  - id: ''\n    module: c\n");
  ConfigLoader config(dir.file("config.yml"));
  ASSERT_TRUE(config.load());
  WebServer first(config);
  // This copy is the reference for the second construction below, which must find the same ids.
  Json rules = config.get("routing.rules");
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0]["id"], "keep-me");
  EXPECT_EQ(rules[1]["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(rules[2]["id"].get<std::string>().size(), 36u);
  std::string written = test::read_file(dir.file("config.yml"));
  EXPECT_NE(written.find(rules[1]["id"].get<std::string>()), std::string::npos);

  EXPECT_TRUE(config.get("scalability").is_null());  // no section: nothing added
  EXPECT_TRUE(config.get("tracing").is_null());

  // Taken before the second load. Time and content are both compared, because a rewrite with
  // identical text would show only in the time.
  auto before = std::filesystem::last_write_time(dir.file("config.yml"));
  ConfigLoader again(dir.file("config.yml"));
  ASSERT_TRUE(again.load());
  WebServer second(again);
  EXPECT_EQ(again.get("routing.rules"), rules);
  EXPECT_EQ(std::filesystem::last_write_time(dir.file("config.yml")), before);
  EXPECT_EQ(test::read_file(dir.file("config.yml")), written);
}

// Only the fixture's directory is used here: build() is not called, since the constructor is
// expected to throw.
TEST_F(WebServerTest, AnUnknownDeliveryGuaranteeStopsTheConstruction) {
  test::write_file(dir_.file("config.yml"), "data_integrity:\n  delivery_guarantee:\n    default_guarantee: twice\n");
  ConfigLoader config(dir_.file("config.yml"));
  ASSERT_TRUE(config.load());
  // A try block is used because the message text is checked as well as the type; reaching the line
  // after the constructor counts as a failure.
  try {
    WebServer web(config);
    ADD_FAILURE() << "built";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "'twice' is not a valid DeliveryGuarantee");
  }
}

}  // namespace
}  // namespace qv::host
