/*
 * Tests how Router picks a service for a module and request, how test_route explains such a
 * choice, and how rule records convert to and from JSON. Most tests build a router from a JSON
 * rule list with router_of and a request with req, then compare the chosen service. Rules are
 * tried by descending priority and then list order, and the first whose filters all pass wins. The
 * last test runs a reader against a writer to show that a published snapshot does not change.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "gateway/routing/router.hpp"
#include "http/request.hpp"

namespace qv::gateway {
namespace {

// The path is fixed because the tests hand the module name to resolve_with_prefix themselves;
// method and headers are what varies.
http::Request req(const std::string& method, std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Headers h;
  for (auto& [k, v] : headers) h.add(k, v);
  return http::Request::make(method, "/api/module/m/x", "", h);
}

std::shared_ptr<Router> router_of(const Json& rules) { return Router::from_config(Json{{"rules", rules}}); }

TEST(Router, ResolvesByDescendingPriorityWithStableTies) {
  struct Case {
    const char* name;
    Json rules;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    Json expected;  // service or null
  };
  // A rule without a priority counts as 0: it loses to 5 and beats -1. The PUT against GET case
  // would catch a verb comparison that looked at length alone.
  const std::vector<Case> cases = {
      {"equal priority: first in the list", Json::parse(R"([{"module":"m","service":"a"},{"module":"m","service":"b"}])"),
       "GET", {}, "a"},
      {"higher priority placed later wins",
       Json::parse(R"([{"module":"m","service":"a"},{"module":"m","service":"b"},{"module":"m","service":"c","priority":5}])"),
       "GET", {}, "c"},
      {"negative priority goes last", Json::parse(R"([{"module":"m","service":"a","priority":-1},{"module":"m","service":"b"}])"),
       "GET", {}, "b"},
      {"verbs compared without case", Json::parse(R"([{"module":"m","service":"a","methods":["get"]}])"), "GET", {}, "a"},
      {"the request's verb folded too", Json::parse(R"([{"module":"m","service":"b","methods":["PUT","Post"]}])"), "pOST",
       {}, "b"},
      {"a verb of the same length differs", Json::parse(R"([{"module":"m","service":"a","methods":["PUT"]}])"), "GET", {},
       nullptr},
      {"empty verb list accepts all", Json::parse(R"([{"module":"m","service":"a","methods":[]}])"), "DELETE", {}, "a"},
      {"verb not listed", Json::parse(R"([{"module":"m","service":"a","methods":["POST"]}])"), "GET", {}, nullptr},
      {"host without port does not match host with port", Json::parse(R"([{"module":"m","service":"a","hosts":["api.local"]}])"),
       "GET", {{"Host", "api.local:8080"}}, nullptr},
      {"host listed", Json::parse(R"([{"module":"m","service":"a","hosts":["api.local:8080"]}])"), "GET",
       {{"Host", "api.local:8080"}}, "a"},
      {"header name without case", Json::parse(R"([{"module":"m","service":"a","headers":{"X-Tenant":"a"}}])"), "GET",
       {{"x-tenant", "a"}}, "a"},
      {"header value exact", Json::parse(R"([{"module":"m","service":"a","headers":{"X-Tenant":"a"}}])"), "GET",
       {{"X-Tenant", "A"}}, nullptr},
      {"header absent", Json::parse(R"([{"module":"m","service":"a","headers":{"X-Tenant":"a"}}])"), "GET", {}, nullptr},
      {"module case-sensitive", Json::parse(R"([{"module":"M","service":"a"}])"), "GET", {}, nullptr},
      {"rule without module never matches", Json::parse(R"([{"service":"a"}])"), "GET", {}, nullptr},
      {"wrongly typed entry never matches but keeps its place",
       Json::parse(R"([{"module":"m","service":"a","priority":"high"},{"module":"m","service":"b"}])"), "GET", {}, "b"},
  };
  for (const auto& c : cases) {
    auto r = router_of(c.rules);
    auto res = r->resolve_with_prefix("m", req(c.method, c.headers));
    // No match becomes JSON null, so one comparison covers both a service name and the nullptr
    // cases.
    EXPECT_EQ(res.service ? Json(*res.service) : Json(), c.expected) << c.name;
    // Rules that can never match, such as one without a module or with a priority of the wrong
    // type, still count in the size.
    EXPECT_EQ(r->size(), c.rules.size()) << c.name;
  }
}

// has_module tells whether a rule names the module, not whether a request would match: it is true
// here although GET finds no service. A null configuration gives an empty router, not a null
// pointer.
TEST(Router, PrefixAndModuleGate) {
  auto r = router_of(Json::parse(R"([{"module":"m","service":"a","methods":["POST"],"path_prefix":"/v2"}])"));
  EXPECT_TRUE(r->has_module("m"));
  EXPECT_FALSE(r->resolve_with_prefix("m", req("GET")).service);
  auto res = r->resolve_with_prefix("m", req("POST"));
  EXPECT_EQ(*res.service, "a");
  EXPECT_EQ(res.path_prefix, "/v2");
  EXPECT_FALSE(Router::from_config(nullptr)->has_module("m"));
}

// test_route lists the module's rules in the order they are tried, so "verbs" (3) comes before
// "low" (-5). The rule for "other" is not counted.
TEST(Router, RouteTestReport) {
  auto r = router_of(Json::parse(R"([
    {"module":"m","service":"low","priority":-5},
    {"module":"m","service":"verbs","priority":3,"methods":["GET","POST"],"hosts":["h1","h2"],"headers":{"X-Tenant":"a","X-B":"b"}},
    {"module":"other","service":"x"}])"));
  // The simulation compares header names exactly, so "x-tenant" does not satisfy "X-Tenant",
  // whereas resolve_with_prefix ignores their case.
  Json rep = r->test_route("m", "delete", std::nullopt, Json{{"x-tenant", "a"}});
  EXPECT_EQ(rep["total_rules_checked"], 2);
  EXPECT_EQ(rep["host"], nullptr);
  EXPECT_EQ(rep["method"], "delete");
  const Json& first = rep["all_matches"][0];
  EXPECT_EQ(first["rule"]["service"], "verbs");
  // Each filter adds one reason. X-B is absent too, but only X-Tenant is reported. The method is
  // echoed as given, and a missing host is written as None.
  EXPECT_EQ(first["reasons"], Json::parse(R"(["Method delete not in ['GET', 'POST']", "Host None not in ['h1', 'h2']",
                                              "Header X-Tenant doesn't match"])"));
  EXPECT_EQ(first["matched"], false);
  EXPECT_EQ(rep["all_matches"][1]["reasons"], Json::parse(R"(["Method delete matches","No host filter","No header filter"])"));
  EXPECT_EQ(rep["matched_service"], "low");
  EXPECT_EQ(rep["matched_rule"], Json::parse(R"({"module":"m","service":"low","priority":-5})"));

  // Exact header names in the simulation; a supplied Host replaces the given host.
  rep = r->test_route("m", "get", "h9", Json{{"X-Tenant", "a"}, {"X-B", "b"}, {"Host", "h2"}});
  EXPECT_EQ(rep["all_matches"][0]["reasons"], Json::parse(R"(["Method get matches","Host h9 not in ['h1', 'h2']","Headers match"])"));
  // The match uses the supplied Host h2, while the reason text above still names the host argument
  // h9. A reason that reads like a refusal can therefore stand beside matched = true.
  EXPECT_EQ(rep["all_matches"][0]["matched"], true);
  EXPECT_EQ(rep["matched_service"], "verbs");

  rep = r->test_route("none");
  EXPECT_EQ(rep, Json::parse(R"({"module":"none","method":"GET","host":null,"headers":{},"matched_service":null,
                                 "matched_rule":null,"all_matches":[],"total_rules_checked":0})"));
}

TEST(RuleRecords, IdsAndConversions) {
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  Json stored = Json::parse(R"([{"module":"m","service":"s","extra":1},{"id":"keep","module":"n"},{"id":"","module":"o"}])");
  // ensure_rule_ids returns a new list and leaves its input alone. Each call draws new ids for
  // rules lacking one, so the ids last only if the caller keeps the returned list.
  Json a = ensure_rule_ids(stored), b = ensure_rule_ids(stored);
  EXPECT_FALSE(stored[0].contains("id"));
  EXPECT_TRUE(std::regex_match(a[0]["id"].get<std::string>(), uuid));
  EXPECT_NE(a[0]["id"], b[0]["id"]);
  EXPECT_EQ(a[0]["extra"], 1);
  EXPECT_EQ(a[1]["id"], "keep");
  EXPECT_NE(a[2]["id"], "");
  EXPECT_EQ(find_rule_index_by_id(a, "keep"), 1);
  EXPECT_EQ(find_rule_index_by_id(a, "nope"), -1);

  Json rec = rule_dict_from_router_rule(router_rule_from_dict(Json{{"module", "m"}, {"service", "s"}, {"path_prefix", nullptr}}), "id1");
  // Comparing the dumped text checks the key order as well as the defaults: absent methods and
  // hosts become null, headers {}, and a null path_prefix an empty string.
  EXPECT_EQ(rec.dump(), R"({"id":"id1","module":"m","service":"s","priority":0,"methods":null,"hosts":null,"headers":{},"path_prefix":""})");
  // Converting a single record throws on a wrongly typed field, whereas a router built from a list
  // accepts such an entry and just never matches it.
  EXPECT_THROW(router_rule_from_dict(Json{{"priority", "1"}}), std::invalid_argument);
  EXPECT_THROW(router_rule_from_dict(Json{{"methods", Json::array({1})}}), std::invalid_argument);
}

TEST(Router, ReadersKeepTheirSnapshotWhileWritersSwap) {
  auto r = router_of(Json::parse(R"([{"module":"m","service":"a"}])"));
  auto old = r->snapshot();
  std::atomic<bool> stop{false};
  std::atomic<long> bad{0};
  std::thread reader([&] {
    auto request = req("GET");
    while (!stop) {
      auto snap = r->snapshot();
      // Every published list is whole: one or two rules, both for module m.
      if (snap->rules.empty() || snap->rules.size() != snap->by_priority.size()) ++bad;
      // Each list the writer publishes holds a rule for m without filters, so a failed lookup
      // would mean that the reader saw a list in the middle of a change.
      if (!r->resolve_with_prefix("m", request).service) ++bad;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    // Priorities cycle through 0, 1, 2: at 0 the new rule stays behind a, at 1 or 2 it moves
    // ahead, so the priority order changes too. The reload then returns the list to one rule.
    r->add_rule(router_rule_from_dict(Json{{"module", "m"}, {"service", "b"}, {"priority", i % 3}}));
    reload_router_from_rules_list(*r, Json::parse(R"([{"module":"m","service":"a"}])"));
  }
  // Must come before the join, since the reader loops until it sees the flag.
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  // The snapshot taken before the writes still has its one rule, so add_rule publishes a new list
  // instead of extending the one readers hold.
  EXPECT_EQ(old->rules.size(), 1u);
}

}  // namespace
}  // namespace qv::gateway
