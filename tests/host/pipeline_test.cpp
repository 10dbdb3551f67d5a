// The decisions of the port guard, the public-API access guard and the IP/WAF middleware.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>

#include "host/port_guard.hpp"
#include "host/public_api_access_guard.hpp"
#include "host/security_middleware.hpp"
#include "http/app.hpp"
#include "http/context.hpp"
#include "kernel/clock.hpp"
#include "kernel/config_loader.hpp"
#include "kernel/logger.hpp"
#include "security/security_rules.hpp"

namespace qv::host {
namespace {

// The last arguments fix 5000 as the main port and 5001 as the public one. An empty result lets
// the request through and 404 hides the path on that port. With separation off the first row
// passes, though the same path is refused once separation is on; port 7000 is neither of the two,
// so even /admin passes there.
TEST(PortGuard, DecisionTable) {
  struct Case {
    int port;
    std::string path;
    bool separate;
    std::optional<int> result;
  };
  std::vector<Case> cases = {
      {5000, "/api/module/x/y", false, std::nullopt},
      {5000, "/api/module/x/y", true, 404},
      {5000, "/api/v1/auth", true, 404},
      {5000, "/api/modules", true, std::nullopt},  // whole segments only
      {5000, "/api/v1/admin/users", true, std::nullopt},
      {5001, "/api/v1/admin/users", true, 404},
      {5001, "/admin", true, 404},
      {5001, "/administrator", true, std::nullopt},
      {5001, "/api/module/x", true, std::nullopt},
      {7000, "/admin", true, std::nullopt},
      // The older admin API and the sign-in pages stay on the admin port; /metrics on both.
      {5001, "/api/base", true, 404},
      {5001, "/api/base/settings", true, 404},
      {5001, "/api/baseline", true, std::nullopt},
      {5001, "/login", true, 404},
      {5001, "/logout", true, 404},
      {5001, "/loginx", true, std::nullopt},
      {5000, "/api/base/settings", true, std::nullopt},
      {5000, "/login", true, std::nullopt},
      {5000, "/metrics", true, std::nullopt},
      {5001, "/metrics", true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(evaluate_platform_port_guard(c.port, c.path, 5000, 5001, c.separate), c.result) << c.port << c.path;
  }
  // The port is given as a string and must still be read as a number. The two settings left out
  // show their defaults: 5001 for the public port and true for public_api_enabled.
  auto pc = get_web_port_config(Json{{"web", {{"port", "6000"}, {"public_api_separate", true}}}});
  EXPECT_EQ(pc.port, 6000);
  EXPECT_EQ(pc.public_port, 5001);
  EXPECT_TRUE(pc.public_api_separate);
  EXPECT_TRUE(pc.public_api_enabled);
  // A port past int's range is no port: the default, not 6000 (the value wrapped to 32 bits).
  pc = get_web_port_config(Json{{"web", {{"port", 4294973296ULL}, {"public_port", 1e20}}}});
  EXPECT_EQ(pc.port, 5000);
  // 1e20 is a floating-point value beyond even 64-bit integers, so it covers the range check for a
  // number that is not stored as an integer.
  EXPECT_EQ(pc.public_port, 5001);
}

// The rows fix which condition wins. Separation off or the main port passes before anything else
// is looked at; a disabled API then answers 503 even in open mode; a missing site key answers 503
// for /metrics too; only after that does a path under /api/module/ need a valid key. The path is
// matched by whole segments, so /api/modules passes without one.
TEST(PublicApiAccessGuard, DecisionTable) {
  struct Case {
    std::string path;
    int port;
    bool separate;
    std::string mode;
    bool enabled, site_key, valid_key;
    // No real status is 0, so a missing decision and a refusal can be compared with the same
    // expectation.
    int status;  // 0: pass
    std::string code;
  };
  std::vector<Case> cases = {
      {"/api/module/o/l", 5001, false, "api_key_required", false, false, false, 0, ""},
      {"/api/module/o/l", 5000, true, "api_key_required", false, false, false, 0, ""},
      {"/static/x.css", 5001, true, "open", false, true, false, 503, "public_api_disabled"},
      {"/api/module/o/l", 5001, true, "open", true, false, false, 0, ""},
      {"/metrics", 5001, true, "api_key_required", true, false, false, 503, "public_api_misconfigured"},
      {"/api/module/o/l", 5001, true, "api_key_required", true, true, false, 401, "api_key_required"},
      {"/api/orders/list", 5001, true, "api_key_required", true, true, false, 0, ""},
      {"/api/modules", 5001, true, "api_key_required", true, true, false, 0, ""},
      {"/api/v1/auth/login", 5001, true, "api_key_required", true, true, true, 0, ""},
  };
  for (const auto& c : cases) {
    auto d = evaluate_public_api_access_mode(c.path, c.port, 5000, 5001, c.separate, c.mode, c.enabled, c.site_key,
                                             c.valid_key);
    EXPECT_EQ(d ? d->status : 0, c.status) << c.path << " " << c.port;
    if (d) {
      EXPECT_EQ(d->body["code"], c.code);
      EXPECT_EQ(d->body["success"], false);
    }
  }
}

// The installed guard reads the live `web` section and asks the key store only when the
// answer depends on the presented key.
TEST(PublicApiAccessGuard, InstalledGuardAsksForTheKeyOnlyWhenItDecides) {
  // Stands in for the key store: it accepts the single key "good" and counts each lookup, which
  // makes visible whether the guard asked at all.
  struct CountingKeys : ApiKeyValidator {
    int calls = 0;
    std::optional<Json> validate_api_key(const std::string& key) override {
      ++calls;
      if (key != "good") return std::nullopt;
      return Json{{"id", 1}, {"name", "good"}, {"permissions", Json::array()}};
    }
  };
  auto keys = std::make_shared<CountingKeys>();
  // No file is needed because load() is not called; the section below is set in memory.
  ConfigLoader config("/nonexistent/config.yml");
  // Separation starts off, so the rows that need it depend on the guard seeing the later change.
  // The key id is set and the mode requires a key, which leaves the presented key as the deciding
  // factor on module paths.
  config.set("web", Json{{"port", 5000}, {"public_port", 5001}, {"public_api_separate", false},
                         {"public_api_access_mode", "api_key_required"}, {"public_api_key_id", "k1"}});
  http::App app;
  // The catch-all answers 200 to whatever gets through, so a 401 can only come from the guard.
  app.route("/<path:p>", {"GET"}, [](http::RequestContext&) { return http::Response::text("ok"); });
  register_public_api_access_guard(app, config, keys);
  auto call = [&](int port, const std::string& path, const char* key) {
    auto req = http::Request::make("GET", path, "");
    req.local_port = static_cast<std::uint16_t>(port);
    // A null key sends no header at all, which is a different case from a wrong key: the missing
    // one is refused with no lookup, the wrong one costs one lookup.
    if (key) req.headers.set("X-API-Key", key);
    return app.handle(std::move(req)).status;
  };
  struct Case {
    bool separate;
    int port;
    std::string path;
    const char* key;
    int status, calls;
  };
  std::vector<Case> cases = {
      {false, 5001, "/api/module/o/l", "bad", 200, 0},
      {true, 5000, "/api/module/o/l", "bad", 200, 0},
      {true, 5001, "/api/orders/list", "bad", 200, 0},
      {true, 5001, "/api/module/o/l", nullptr, 401, 0},
      {true, 5001, "/api/module/o/l", "bad", 401, 1},
      {true, 5001, "/api/module/o/l", "good", 200, 1},
  };
  for (const auto& c : cases) {
    // The guard was registered before this change and is not registered again. One that had copied
    // the flag at registration would keep it false and let the 401 rows pass.
    config.set("web.public_api_separate", c.separate);
    // Reset for each row so that the count belongs to the next request alone.
    keys->calls = 0;
    EXPECT_EQ(call(c.port, c.path, c.key), c.status) << c.separate << " " << c.port << c.path;
    EXPECT_EQ(keys->calls, c.calls) << c.separate << " " << c.port << c.path;
  }
}

// A security manager with fixed lists and rules, recording the events it is given.
class FixedSecurity : public SecurityChecks {
 public:
  std::set<std::string> blocked, blacklist;
  // Unset means there is no whitelist and nobody is refused for lacking an entry; an empty set
  // would refuse every address.
  std::optional<std::set<std::string>> whitelist;
  std::vector<Json> rules;
  std::vector<Json> events;
  std::string last_header_text;

  // The returned view points into the string held by r, or at def, so the rule must stay alive and
  // unchanged while the view is in use. A value that is present but not a string makes get_ref
  // throw.
  static std::string_view text(const Json& r, const char* key, std::string_view def) {
    return r.contains(key) ? std::string_view(r[key].get_ref<const std::string&>()) : def;
  }
  void initialize() override {}
  bool is_ip_blocked(std::string_view a) override { return blocked.count(std::string(a)) != 0; }
  security::AccessVerdict check_ip_access(std::string_view a) override {
    // The blacklist comes first, so an address on both lists is reported as blacklisted.
    if (blacklist.count(std::string(a))) return security::AccessVerdict::blacklisted;
    if (whitelist && !whitelist->count(std::string(a))) return security::AccessVerdict::not_whitelisted;
    return security::AccessVerdict::allowed;
  }
  // Matching is a plain substring search over path, header text and body, and the first matching
  // rule in list order wins. A rule without an action counts as "block". The header text is saved
  // before any rule is tried, so a test can inspect it even when nothing matches.
  std::optional<security::WafMatch> check_waf_rules(std::string_view path, const security::HeaderSource& headers,
                                                    std::optional<std::string_view> body) override {
    std::string header_text;
    headers.write_json(header_text);
    last_header_text = header_text;
    for (const auto& r : rules) {
      const std::string& p = r["pattern"].get_ref<const std::string&>();
      if (path.find(p) != std::string::npos || header_text.find(p) != std::string::npos ||
          (body && body->find(p) != std::string::npos))
        return security::WafMatch{r["id"].get<int64_t>(), r["name"].get_ref<const std::string&>(),
                                  text(r, "rule_type", ""), text(r, "action", "block"), text(r, "severity", "")};
    }
    return std::nullopt;
  }
  void report_event(security::SecurityEventInput e) override {
    // Optional fields that are unset become empty strings, which lets the tests compare them
    // without checking for presence first.
    events.push_back({{"type", e.event_type},
                      {"address", e.ip_address},
                      {"severity", e.severity},
                      {"description", e.description.value_or("")},
                      {"path", e.request_path.value_or("")},
                      {"method", e.request_method.value_or("")},
                      {"metadata", e.metadata}});
  }
};

TEST(SecurityMiddleware, ListsAndRules) {
  auto sec = std::make_shared<FixedSecurity>();
  sec->blocked = {"10.0.0.9"};
  sec->blacklist = {"10.0.0.1"};
  // The first rule names no action and therefore blocks. The second has the action "log", so its
  // request must still reach the handler and leave an event behind.
  sec->rules = {Json{{"id", 4}, {"name", "no-drop"}, {"pattern", "DROP TABLE"}, {"rule_type", "sqli"},
                     {"severity", "high"}},
                Json{{"id", 5}, {"name", "watch"}, {"pattern", "watchme"}, {"action", "log"}}};
  http::App app;
  app.route("/<path:p>", {"GET", "POST"}, [](http::RequestContext&) { return http::Response::text("ok"); });
  app.get("/", [](http::RequestContext&) { return http::Response::text("ok"); });
  register_security_middleware(app, sec);

  auto call = [&](const std::string& addr, const std::string& method, const std::string& path,
                  const std::string& body = {}) {
    auto req = http::Request::make(method, path, body);
    // The address is set by hand because the request arrives over no real connection; the list
    // checks depend on it.
    req.remote_addr = addr;
    return app.handle(std::move(req));
  };
  struct Case {
    std::string addr, method, path, body;
    int status;
    std::string message;
  };
  // For the blacklisted address, /api/v1/admin/users and /admin/x pass while / and the bare /admin
  // are refused, so the exemption covers paths below /admin/ but not /admin itself.
  std::vector<Case> cases = {
      {"10.0.0.1", "GET", "/api/v1/admin/users", "", 200, ""},
      {"10.0.0.1", "GET", "/", "", 403, "IP address is blacklisted"},
      {"10.0.0.1", "GET", "/admin", "", 403, "IP address is blacklisted"},
      {"10.0.0.1", "GET", "/admin/x", "", 200, ""},
      {"10.0.0.9", "GET", "/", "", 403, "IP address is temporarily blocked"},
      {"10.0.0.2", "POST", "/api/x/y", "DROP TABLE users", 403, "Request blocked by WAF rule"},
      {"10.0.0.2", "GET", "/api/x/y", "DROP TABLE users", 200, ""},  // GET bodies are not read
      {"10.0.0.2", "GET", "/watchme", "", 200, ""},
  };
  for (const auto& c : cases) {
    auto r = call(c.addr, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.addr << " " << c.path;
    // Only refusals carry JSON. The body of a passed request is the plain text "ok", which would
    // not parse.
    if (c.status == 403) {
      Json b = Json::parse(r.body);
      EXPECT_EQ(b["message"], c.message);
      EXPECT_FALSE(b.contains("success"));
    }
  }
  // Four of the eight requests are refused, but the four events are not the same four: the two
  // blacklist refusals, the WAF block and the logged match. The temporarily blocked address is
  // refused without an event.
  ASSERT_EQ(sec->events.size(), 4u);
  EXPECT_EQ(sec->events[0]["type"], "ip_access_denied");
  EXPECT_EQ(sec->events[0]["description"], "Access denied: blacklisted");
  EXPECT_EQ(sec->events[2]["type"], "waf_rule_triggered");
  EXPECT_EQ(sec->events[2]["severity"], "high");
  EXPECT_EQ(sec->events[2]["metadata"], (Json{{"rule_id", 4}, {"rule_type", "sqli"}}));
  // This event belongs to a request that was answered with 200, so a match is reported whether or
  // not it blocks.
  EXPECT_EQ(sec->events[3]["description"], "WAF rule triggered: watch");

  sec->whitelist = std::set<std::string>{"10.0.0.5"};
  EXPECT_EQ(Json::parse(call("10.0.0.6", "GET", "/").body)["message"], "IP address is not whitelisted");
  EXPECT_EQ(call("10.0.0.5", "GET", "/").status, 200);
}

// The header text the rules read: each name once, in the order received, with all its values
// joined by ", " (a second field of a name must not pass unread), with few fields and with many
// (where repeats are found another way).
TEST(SecurityMiddleware, RulesReadEveryValueOfEachNameInOrder) {
  auto sec = std::make_shared<FixedSecurity>();
  // The pattern matches none of these requests, so they all pass while their header text is
  // recorded.
  sec->rules = {Json{{"id", 1}, {"name", "r"}, {"pattern", "nowhere"}}};
  http::App app;
  app.route("/<path:p>", {"GET"}, [](http::RequestContext&) { return http::Response::text("ok"); });
  register_security_middleware(app, sec);
  for (const int fields : {3, 16, 17, 300}) {
    auto req = http::Request::make("GET", "/x", "");
    req.remote_addr = "10.0.0.2";
    std::vector<std::pair<std::string, std::string>> named;  // in the order first seen
    for (int i = 0; i < fields; ++i) {
      // Stepping by 7 scatters the names, and the modulus makes some repeat. With 16 fields the
      // modulus is 11: the first 11 names differ, then field 11 gives 77 % 11 = 0 and is a second
      // X-H0 far from the first. With 3 fields no name repeats; with 300 there are 201 names and
      // 99 repeats.
      const std::string name = "X-H" + std::to_string((i * 7) % (fields * 2 / 3 + 1));
      const std::string value = "v" + std::to_string(i);
      req.headers.add(name, value);
      auto at = std::find_if(named.begin(), named.end(), [&](const auto& p) { return p.first == name; });
      if (at == named.end()) named.emplace_back(name, value);
      else at->second += ", " + value;
    }
    // Built by hand so that spacing and order are checked as well as content. For 16 fields it
    // begins {"X-H0": "v0, v11", "X-H7": "v1, v12"; the size test puts a comma before each name
    // but the first.
    std::string expected = "{";
    for (const auto& [name, values] : named)
      expected += (expected.size() > 1 ? ", \"" : "\"") + name + "\": \"" + values + "\"";
    expected += "}";
    EXPECT_EQ(app.handle(std::move(req)).status, 200);
    EXPECT_EQ(sec->last_header_text, expected) << fields;
  }
  // A rule on a value in the second field of a name refuses the request.
  sec->rules = {Json{{"id", 2}, {"name", "agent"}, {"pattern", "sqlmap"}}};
  auto req = http::Request::make("GET", "/x", "");
  req.remote_addr = "10.0.0.2";
  req.headers.add("User-Agent", "Mozilla/5.0");
  req.headers.add("User-Agent", "sqlmap/1.7");
  EXPECT_EQ(app.handle(std::move(req)).status, 403);
  EXPECT_EQ(sec->last_header_text, R"({"User-Agent": "Mozilla/5.0, sqlmap/1.7"})");
}

// Over the real manager: with nothing configured every request passes, and whatever is set next
// (a block, a deny entry, a rule) refuses the very next request; taking it away again lets it pass.
TEST(SecurityMiddleware, TheManagerRefusesFromTheFirstEntryRuleOrBlockOn) {
  // Time moves only when a step advances this clock, so a block can expire without waiting.
  auto clock = std::make_shared<ManualClock>();
  auto manager = std::make_shared<security::SecurityManager>(clock);
  http::App app;
  app.route("/<path:p>", {"GET", "POST"}, [](http::RequestContext&) { return http::Response::text("ok"); });
  register_security_middleware(app, security_checks_of(manager));
  auto status = [&](const std::string& addr, const std::string& path) {
    auto req = http::Request::make("GET", path, "");
    req.remote_addr = addr;
    return app.handle(std::move(req)).status;
  };
  const Logger log("security.test");
  const Json entry = Json::array({Json{{"ip_address", "10.1.0.0"}, {"ip_range", "10.1.0.0/16"}, {"list_type", "blacklist"}}});
  const Json rule = Json::array({Json{{"id", 1}, {"name", "r"}, {"rule_type", "t"}, {"pattern", "^/evil"},
                                      {"action", "block"}, {"severity", "low"}, {"match_location", "url"}, {"priority", 0}}});
  // A snapshot with no entries and no rules; publishing it takes the previous lists and rules out
  // of force.
  const auto empty = std::make_shared<const security::SecuritySnapshot>();
  struct Step {
    const char* what;
    std::function<void()> act;
    bool in_force;
    int blocked_addr, listed_addr, evil_path;
  };
  // The steps build on each other and must keep their order. At 61 seconds the 60-second block no
  // longer refuses, yet the manager still reports something in force until the sweep removes it.
  // Publishing the rule replaces the deny range, while the later empty snapshot removes the rule
  // and leaves the block standing: blocks are kept apart from snapshots and end only by expiry or
  // unblocking.
  const std::vector<Step> steps = {
      {"nothing", [] {}, false, 200, 200, 200},
      {"block", [&] { manager->block_ip_temporarily("10.9.0.1", 60); }, true, 403, 200, 200},
      {"block expired", [&] { clock->advance(std::chrono::seconds(61)); }, true, 200, 200, 200},
      {"swept", [&] { manager->sweep_blocks(); }, false, 200, 200, 200},
      {"deny range", [&] { manager->publish(security::build_security_snapshot(entry, Json::array(), log)); }, true,
       200, 403, 200},
      {"rule only", [&] { manager->publish(security::build_security_snapshot(Json::array(), rule, log)); }, true, 200,
       200, 403},
      {"block beside the rule", [&] { manager->block_ip_temporarily("10.9.0.1", 60); }, true, 403, 200, 403},
      {"empty snapshot", [&] { manager->publish(empty); }, true, 403, 200, 200},
      {"unblocked", [&] { manager->unblock_ip("10.9.0.1"); }, false, 200, 200, 200},
  };
  for (const auto& s : steps) {
    s.act();
    // Checked before the three requests, so the answer reflects the step alone and not anything a
    // request might have set off.
    EXPECT_EQ(manager->anything_in_force(), s.in_force) << s.what;
    EXPECT_EQ(status("10.9.0.1", "/x"), s.blocked_addr) << s.what;
    EXPECT_EQ(status("10.1.2.3", "/x"), s.listed_addr) << s.what;
    EXPECT_EQ(status("10.0.0.2", "/evil"), s.evil_path) << s.what;
  }
}

}  // namespace
}  // namespace qv::host
