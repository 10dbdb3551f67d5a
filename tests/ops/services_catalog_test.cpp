// The catalog builders' own rules: entities of a binding and the version time-out.
#include <gtest/gtest.h>

#include "ops/services_catalog.hpp"

namespace qv::ops {
namespace {

// The cases fix the order of choice: a non-empty entities list, then a non-empty entity_prefix,
// then the service name with dashes turned into underscores. So "my-api" without either gives
// "my_api_*". A null binding gives an empty list, not a pattern.
TEST(ServicesCatalog, EntitiesOfABinding) {
  struct Case {
    const char* what;
    std::string service;
    Json binding;
    Json want;
  };
  const std::vector<Case> cases = {
      {"no binding", "api", nullptr, Json::array()},
      {"listed entities: distinct and sorted", "api", {{"metadata", {{"entities", {"b", "a", "a"}}}}}, {"a", "b"}},
      {"bound without entities", "my-api", {{"metadata", Json::object()}}, {"my_api_*"}},
      {"an empty list counts as none", "api", {{"metadata", {{"entities", Json::array()}}}}, {"api_*"}},
      {"the prefix wins over the name", "my-api", {{"metadata", {{"entity_prefix", "orders"}}}}, {"orders_*"}},
      {"an empty prefix counts as none", "x-y", {{"metadata", {{"entity_prefix", ""}}}}, {"x_y_*"}},
  };
  for (const auto& c : cases) EXPECT_EQ(service_entities(c.service, c.binding), c.want) << c.what;
}

// An empty configuration is valid and gives an empty object. A timeout that is not a number is an
// error, not a reason to fall back to a default.
TEST(ServicesCatalog, ConfiguredListWithoutServicesAndWithABadTimeout) {
  EXPECT_EQ(build_configured_services_list(Json::object()), Json::object());
  const Json bad = {{"health_checks", {{"timeout", "soon"}}},
                    {"routing", {{"static_services", {{"api", {{"host", "127.0.0.1"}, {"port", 9}}}}}}}};
  EXPECT_THROW(build_configured_services_list(bad), std::invalid_argument);
  // No services are configured here, so the throw shows that the timeout is checked regardless of
  // them.
  const Json list_timeout = {{"health_checks", {{"timeout", Json::array()}}}};
  EXPECT_THROW(build_configured_services_list(list_timeout), std::invalid_argument);
}

}  // namespace
}  // namespace qv::ops
