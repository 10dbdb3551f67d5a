/*
 * Tests the layered routing classes in two settings: a RoutingService over an in-memory repository
 * of hand-built rules, and the route use cases over a RoutingStore backed by a temporary
 * config.yml. The first test follows a request through matching, fallback and the match report.
 * The second runs create, update, list and delete as one sequence and reads the file back in
 * between, so each count depends on the edits before it.
 */
#include <gtest/gtest.h>

#include "gateway/unwired/routing_model.hpp"
#include "gateway/routing/routing_store.hpp"
#include "kernel/config_loader.hpp"
#include "kernel/domain_exception.hpp"
#include "support/test_env.hpp"

namespace qv::gateway::model {
namespace {

// `extra` is merged last, so a key in it replaces the default of the same name. Building through
// from_dict() also runs its validation, which the empty service at the end of the first test
// relies on.
RouterRule rule(const std::string& id, const std::string& service, int64_t priority, Json extra = Json::object()) {
  Json d{{"id", id}, {"module", "m"}, {"service", service}, {"priority", priority}};
  d.update(extra);
  return RouterRule::from_dict(d);
}

TEST(LayeredRouting, MatchingResolutionAndReport) {
  auto repo = std::make_shared<InMemoryRoutingRuleRepository>();
  repo->save(rule("off", "inactive", 10, {{"is_active", false}}));
  repo->save(rule("hdr", "tenant", 5, {{"headers", {{"X-Tenant", "a"}}}}));
  repo->save(rule("low", "fallback", -5));
  RoutingService svc(repo);

  // Headers not given: the header condition is not tested, also for an empty map.
  EXPECT_EQ(svc.resolve_route("m", "GET", std::nullopt, std::nullopt)->target_service, "tenant");
  EXPECT_EQ(svc.resolve_route("m", "GET", std::nullopt, Json::object())->target_service, "tenant");
  // With a header map that is not empty, "hdr" (priority 5) is tested and fails on b against a, so
  // "low" (-5) wins despite its negative priority.
  EXPECT_EQ(svc.resolve_route("m", "GET", std::nullopt, Json{{"X-Tenant", "b"}})->target_service, "fallback");
  EXPECT_FALSE(svc.resolve_route("other", "GET", std::nullopt, std::nullopt));

  Json rep = svc.test_route("m", "GET", std::nullopt, Json{{"X-Tenant", "b"}});
  EXPECT_EQ(rep["best_match"]["id"], "low");
  EXPECT_EQ(rep["resolved_service"], "fallback");
  ASSERT_EQ(rep["matches"].size(), 2u);  // the inactive rule is not examined
  EXPECT_EQ(rep["matches"][0]["reasons"],
            Json::parse(R"(["Module matches: m","No method filter","No host filter","Header X-Tenant doesn't match"])"));

  // The request header Y is left out of matched_conditions because the rule sets no condition on
  // it, while method and host are reported although the rule filters on neither.
  auto m = repo->get_by_id(EntityId("hdr"))->match_with_details("m", "GET", "h", Json{{"X-Tenant", "a"}, {"Y", "1"}});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->matched_conditions, Json::parse(R"({"module":"m","method":"GET","host":"h","headers":{"X-Tenant":"a"}})"));
  EXPECT_THROW(rule("x", "", 0), std::invalid_argument);
}

TEST(LayeredRouting, UseCasesOverTheLiveStore) {
  test::TempDir dir;
  test::write_file(dir.file("config.yml"), "routing:\n  rules:\n  - id: r1\n    module: m\n    service: a\n");
  ConfigLoader config(dir.file("config.yml"));
  ASSERT_TRUE(config.load());
  Json routing = config.get("routing");
  RoutingStore store(config, Router::from_config(routing), std::make_shared<RoutingHistoryManager>(), nullptr);
  auto uc = routing_use_cases(store);

  EXPECT_THROW(uc.create_route->execute(Json{{"service", "a"}}), ValidationError);
  RouterRule created = uc.create_route->execute(Json{{"module", "m"}, {"service", "b"}, {"priority", 1}});
  // Without a priority this rule clashes with r1, which has the same module and no priority
  // either; the call before passed with priority 1.
  EXPECT_THROW(uc.create_route->execute(Json{{"module", "m"}, {"service", "c"}}), BusinessRuleViolationError);
  RouterRule updated = uc.update_route->execute("r1", Json{{"priority", 3}});
  EXPECT_EQ(updated.priority(), 3);
  EXPECT_THROW(uc.update_route->execute("nope", Json::object()), EntityNotFoundError);

  Json stored = parse_yaml_text(test::read_file(dir.file("config.yml")))["routing"]["rules"];
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["id"], "r1");  // replaced in place
  EXPECT_EQ(stored[0]["priority"], 3);
  EXPECT_EQ(stored[1]["id"], created.id().value());  // appended
  EXPECT_EQ(store.router().size(), 2u);

  auto listed = uc.list_routes->execute();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id().value(), "r1");
  // r1 now has priority 3 and the created rule 1, so the range 0 to 1 holds just the created one.
  EXPECT_EQ(uc.list_routes->get_by_priority_range(0, 1).size(), 1u);
  EXPECT_TRUE(uc.delete_route->execute("r1"));
  EXPECT_THROW(uc.delete_route->execute("r1"), EntityNotFoundError);
  EXPECT_EQ(store.router().size(), 1u);
}

}  // namespace
}  // namespace qv::gateway::model
