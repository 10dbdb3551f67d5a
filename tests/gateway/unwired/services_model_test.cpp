// The layered services model: entities, in-memory repositories, discovery and the use cases.
#include <gtest/gtest.h>

#include <memory>

#include "gateway/discovery/discovery_providers.hpp"
#include "gateway/unwired/services_model.hpp"
#include "kernel/domain_exception.hpp"
#include "support/run_coroutine.hpp"

namespace qv::gateway::model {
namespace {

// Each call generates a new id, so two calls with the same host and port give instances that
// differ by id but share a URL. A bad host or port throws from the constructor, which the table of
// bad values below uses.
ServiceInstance instance(const std::string& service, int port, const std::string& health = "unknown",
                         const std::string& host = "127.0.0.1") {
  return ServiceInstance(EntityId::generate(), service, host, port, "http", "/health", health);
}

// Stands in for a discovery source with a fixed answer. Both coroutines co_return at once without
// waiting on anything, so a test can run discovery to its end without real I/O.
class FakeProvider : public ServiceDiscoveryProvider {
 public:
  FakeProvider(std::string name, Json services, bool available = true)
      : name_(std::move(name)), services_(std::move(services)), available_(available) {}
  boost::asio::awaitable<Json> discover_services() override { co_return services_; }
  boost::asio::awaitable<bool> is_available() override { co_return available_; }
  std::string get_name() const override { return name_; }

 private:
  std::string name_;
  Json services_;
  bool available_;
};

// The status is derived from the instances: none gives "unknown", all up gives "healthy", one up
// and one down gives "degraded", and only a down one gives "unhealthy". Changes return a new
// Service, so the result has to be kept or the change is lost.
TEST(ServicesModel, StatusFollowsTheInstancesAndChangesGiveNewServices) {
  Service s(EntityId::generate(), "api");
  EXPECT_EQ(s.status(), "unknown");
  Service one = s.add_instance(instance("api", 8001, "up"));
  Service two = one.add_instance(instance("api", 8002, "down"));
  EXPECT_EQ(s.instance_count(), 0u) << "the original stays untouched";
  EXPECT_EQ(one.status(), "healthy");
  EXPECT_EQ(two.status(), "degraded");
  // Index 0 is the instance on port 8001 that is up; taking it away leaves just the one that is
  // down.
  EXPECT_EQ(two.remove_instance(two.instances()[0].id()).status(), "unhealthy");
  try {
    // The new instance has its own id, so the refusal comes from the URL alone.
    two.add_instance(instance("api", 8001));
    ADD_FAILURE() << "a second instance with the same URL was added";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Instance with URL http://127.0.0.1:8001 already exists");
  }
  EXPECT_THROW(two.remove_instance(EntityId("nope")), std::invalid_argument);
  // The update must keep both the id and the position: the next lines read index 1 again and
  // compare ids. With port 8002 turned up, 2 of 2 instances are healthy.
  const Service up = two.update_instance(two.instances()[1].id(), {{"health_status", "up"}});
  EXPECT_EQ(up.status(), "healthy");
  EXPECT_EQ(up.instances()[1].id(), two.instances()[1].id());

  const Json map = up.to_dict();
  // The service was built without metadata, so these are the defaults; the absent description and
  // owner appear as null rather than being left out.
  EXPECT_EQ(map["metadata"], (Json{{"version", "unknown"}, {"environment", "production"}, {"tags", Json::array()},
                                   {"description", nullptr}, {"owner", nullptr}}));
  EXPECT_EQ(map["instances"][0]["url"], "http://127.0.0.1:8001");
  EXPECT_EQ(map["healthy_instance_count"], 2);
  // The round trip must restore the ids as well as the values, since update and removal find an
  // instance by id.
  const Service back = Service::from_dict(map);
  EXPECT_EQ(back.id(), up.id());
  ASSERT_EQ(back.instance_count(), 2u);
  EXPECT_EQ(back.instances()[1].id(), up.instances()[1].id());
  EXPECT_EQ(back.instances()[1].url(), "http://127.0.0.1:8002");
  EXPECT_EQ(back.status(), "healthy");

  struct Bad {
    const char* what;
    std::function<void()> make;
    const char* message;
  };
  // Ports 0 and 65536 are the first values outside each end of the range. The messages are
  // compared in full, so a change of wording breaks the rows.
  const std::vector<Bad> bad = {
      {"empty host", [] { instance("api", 80, "unknown", ""); }, "Host cannot be empty"},
      {"port 0", [] { instance("api", 0); }, "Port must be between 1 and 65535"},
      {"port 65536", [] { instance("api", 65536); }, "Port must be between 1 and 65535"},
      {"empty name", [] { Service(EntityId::generate(), ""); }, "Service name cannot be empty"},
  };
  for (const auto& b : bad) {
    try {
      b.make();
      ADD_FAILURE() << b.what;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), b.message) << b.what;
    }
  }
}

// Results are compared as ordered lists of names, so the tests fix the insertion order of the
// repository as well as its filters.
TEST(ServicesModel, RepositoriesFilterAndPage) {
  InMemoryServiceRepository repo;
  repo.save(Service(EntityId::generate(), "a", ServiceMetadata("1", "staging", {"x"})));
  repo.save(Service(EntityId::generate(), "b", ServiceMetadata("1", "production", {"y", "x"}))
                .add_instance(instance("b", 1, "up")));
  repo.save(Service(EntityId::generate(), "c", ServiceMetadata("2", "production", {"z"})));
  auto names = [](const std::vector<Service>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(s.name());
    return out;
  };
  EXPECT_EQ(names(repo.get_all()), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(names(repo.get_by_environment("production")), (std::vector<std::string>{"b", "c"}));
  // "x" is the second tag of "b", so a match does not depend on the position of the tag.
  EXPECT_EQ(names(repo.get_by_tags({"x"})), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(names(repo.get_healthy_services()), (std::vector<std::string>{"b"}));
  // With both paging numbers at 0 all three services come back, so a limit of zero means no limit.
  // With 1 and 1, one service is skipped and one returned, which is "b".
  EXPECT_EQ(names(repo.get_all(nullptr, 0, 0)), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(names(repo.get_all(nullptr, 1, 1)), (std::vector<std::string>{"b"}));
  // A status outside the known set throws instead of giving an empty list, so a misspelt filter is
  // noticed.
  EXPECT_THROW(repo.get_all({{"status", "sleepy"}}), std::invalid_argument);
  // Saving under a known name replaces it in place.
  const auto replaced = repo.save(Service(EntityId::generate(), "a"));
  EXPECT_EQ(names(repo.get_all()), (std::vector<std::string>{"a", "b", "c"}));
  // The id comes from what save() returned. A second removal of the same id reports false and does
  // not throw, unlike the delete use case for routes.
  EXPECT_TRUE(repo.remove(replaced.id()));
  EXPECT_FALSE(repo.remove(replaced.id()));
  EXPECT_FALSE(repo.exists(replaced.id()));

  InMemoryServiceInstanceRepository instances;
  const auto i1 = instances.save(instance("b", 1, "up"));
  instances.save(instance("b", 2));
  instances.save(instance("c", 3, "up"));
  instances.save(i1.update_health_status("down"));  // same id: stays in its place
  EXPECT_EQ(instances.get_by_service_name("b").size(), 2u);
  EXPECT_EQ(instances.get_by_service_name("b")[0].health_status(), "down");
  EXPECT_EQ(instances.get_healthy_instances("c").size(), 1u);
  // i1 has gone down and port 2 was left "unknown", so just the instance of "c" counts as healthy.
  EXPECT_EQ(instances.get_all({{"is_healthy", true}}).size(), 1u);
  EXPECT_TRUE(instances.remove(i1.id()));
  EXPECT_EQ(instances.get_by_service_name("b").size(), 1u);
}

// The steps build on each other: registration stores "billing", discovery stores "api" with two
// instances, and the scaling and health checks then look up "api".
TEST(ServicesModel, UseCases) {
  auto docker = std::make_shared<FakeProvider>(
      "docker", Json{{"api", {{"endpoints", {{{"host", "127.0.0.1"}, {"port", 8001}}}},
                              {"metadata", {{"version", "2.0"}, {"tags", {"a"}}}}}}});
  // This provider is unavailable, so its service "ghost" must not turn up in the result or the
  // list.
  auto down = std::make_shared<FakeProvider>("kubernetes", Json{{"ghost", Json::object()}}, false);
  // Its second endpoint repeats the first one's URL: the provider's contribution ends there.
  auto dup = std::make_shared<FakeProvider>(
      "static", Json{{"api", {{"endpoints", {{{"host", "127.0.0.1"}, {"port", 8002}}, {{"host", "127.0.0.1"}, {"port", 8001}}}}}},
                     {"late", {{"endpoints", {{{"host", "127.0.0.1"}, {"port", 9000}}}}}}});
  // The order of the providers matters. docker adds port 8001 first; static then adds 8002 and
  // fails on its repeated 8001, so "late" is not reached. The endpoint added before the failure
  // stays, which makes two instances of "api".
  ServicesUseCases uc = services_use_cases({docker, down, dup});

  auto registered = uc.register_service->execute({{"name", "billing"}, {"environment", "staging"}, {"tags", {"pay"}}});
  EXPECT_EQ(registered.metadata().environment(), "staging");
  try {
    uc.register_service->execute({{"name", "billing"}});
    ADD_FAILURE();
  } catch (const BusinessRuleViolationError& e) {
    EXPECT_EQ(e.rule_name(), "service_already_exists");
    EXPECT_EQ(e.message(), "Service 'billing' already exists");
  }
  try {
    uc.register_service->execute(Json::object());
    ADD_FAILURE();
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.field(), "name");
    EXPECT_EQ(e.message(), "Service name is required");
  }

  // The provider's failure is printed and not thrown, so stdout is the place to see it. The
  // capture ends before the checks, so their own output is not swallowed.
  testing::internal::CaptureStdout();
  const auto found = qv::test::run_here(uc.discover->execute());
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name(), "api");
  EXPECT_EQ(found[0].instance_count(), 2u);
  EXPECT_EQ(found[0].metadata().version(), "2.0");
  EXPECT_NE(printed.find("Error discovering services from static: Instance with URL http://127.0.0.1:8001 already exists"),
            std::string::npos)
      << printed;
  // The two are "billing", registered by hand, and "api", found by discovery.
  EXPECT_EQ(uc.list->execute().size(), 2u);

  // The scaling plan.
  struct Case {
    // A row with a `rule` expects a violation of that name and its `want` is not read; a row with
    // an empty `rule` compares the whole plan.
    std::optional<int64_t> target, min, max;
    Json want;
    std::string rule;
  };
  // A target of 5 over a maximum of 4 and a target of 1 under a minimum of 2 are refused. With no
  // target the current count of 2 is taken and the limits 9 and 1 are not applied; that plan has
  // no "difference" key.
  const std::vector<Case> cases = {
      {5, std::nullopt, 4, nullptr, "max_count_violation"},
      {1, 2, std::nullopt, nullptr, "min_count_violation"},
      {5, std::nullopt, std::nullopt,
       {{"service_name", "api"}, {"current_count", 2}, {"target_count", 5}, {"difference", 3}, {"action", "scale_up"},
        {"message", "Service should be scale_up by 3 instances"}}},
      {std::nullopt, 9, 1,
       {{"service_name", "api"}, {"current_count", 2}, {"target_count", 2}, {"action", "no_change"},
        {"message", "Service already has target number of instances"}}},
      {1, std::nullopt, std::nullopt,
       {{"service_name", "api"}, {"current_count", 2}, {"target_count", 1}, {"difference", 1}, {"action", "scale_down"},
        {"message", "Service should be scale_down by 1 instances"}}},
  };
  for (const auto& c : cases) {
    if (!c.rule.empty()) {
      try {
        uc.scale->execute("api", c.target, c.min, c.max);
        ADD_FAILURE() << c.rule;
      } catch (const BusinessRuleViolationError& e) {
        EXPECT_EQ(e.rule_name(), c.rule);
      }
      continue;
    }
    // Scaling only returns a plan: current_count is still 2 in the row after a scale_up to 5.
    EXPECT_EQ(uc.scale->execute("api", c.target, c.min, c.max), c.want);
  }
  EXPECT_THROW(uc.scale->execute("api", -1), ValidationError);
  EXPECT_THROW(uc.scale->execute("nope", 1), EntityNotFoundError);

  // Health reports what the instance repository holds; discovery does not write there.
  const Json h = uc.health_check->execute("api");
  // Zero instances read as "unhealthy" here, whereas a Service without instances reports
  // "unknown".
  EXPECT_EQ(h["total_instances"], 0);
  EXPECT_EQ(h["status"], "unhealthy");
  EXPECT_THROW(uc.health_check->execute("api", "missing-id"), EntityNotFoundError);
  EXPECT_THROW(uc.health_check->execute("nope"), EntityNotFoundError);
}

}  // namespace
}  // namespace qv::gateway::model
