// The API version of a request and the version_required guard over real HTTP.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/api_versioning.hpp"
#include "http/context.hpp"
#include "served_app.hpp"

namespace qv::host {
namespace {

// Checks how a request's API version is chosen, first through guarded routes over HTTP and then by
// asking the resolver directly. A supported version in the path comes first, then one named in a
// header, then the configured default. The guard compares the result with the versions its route
// accepts and answers 400 itself on a mismatch.
TEST(ApiVersioning, VersionRequired) {
  auto app = std::make_shared<http::App>();
  auto versioning = std::make_shared<APIVersioning>(Json{{"api", {{"supported_versions", {"v1", "v2"}}}}});
  auto ok = [](http::RequestContext&) { return http::Response::json(Json{{"ok", true}}); };
  app->get("/api/v1/admin/versioned", versioning->version_required({"v1"}, ok));
  app->get("/api/v2/admin/versioned", versioning->version_required({"v1"}, ok));
  app->get("/api/v1/admin/unversioned", versioning->version_required({}, ok));
  hosttest::ServedApp served(app);

  // The path says v1 and the Accept header v2; the 200 shows that the path decided, since this
  // guard accepts v1 alone.
  EXPECT_EQ(served.call("GET", "/api/v1/admin/versioned", {{"Accept", "application/json; version=v2"}}).status, 200);
  auto r = served.call("GET", "/api/v2/admin/versioned");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Json::parse(r.body), (Json{{"success", false},
                                       {"error", "API version v2 is not supported for this endpoint"},
                                       {"supported_versions", {"v1"}},
                                       {"requested_version", "v2"}}));
  EXPECT_EQ(served.call("GET", "/api/v1/admin/unversioned", {{"X-API-Version", "v2"}}).status, 200);
}

TEST(ApiVersioning, VersionOfRequest) {
  APIVersioning v(Json{{"api", {{"supported_versions", {"v1", "v2"}}}}});
  struct Case {
    std::string path;
    http::Headers headers;
    std::string version;
  };
  // An unsupported version is passed over, not refused: /api/v3/x falls to the header's v2, and a
  // header of v3 falls to the default v1. The Accept parameter ends at a semicolon and is trimmed,
  // but a comma does not end it.
  std::vector<Case> cases = {
      {"/api/v1/admin/api-keys", {}, "v1"},
      {"/api/v1/x", {{"Accept", "application/json; version=v2"}}, "v1"},
      {"/metrics", {{"X-API-Version", "v2"}}, "v2"},
      {"/metrics", {{"X-API-Version", "v3"}}, "v1"},
      {"/api/v3/x", {{"X-API-Version", "v2"}}, "v2"},
      {"/metrics", {{"Accept", "application/json;version=v2, text/html"}}, "v1"},
      {"/metrics", {{"Accept", "application/json;version= v2 ;q=1"}}, "v2"},
  };
  for (const auto& c : cases) {
    auto req = http::Request::make("GET", c.path, {}, c.headers);
    EXPECT_EQ(v.get_version_from_request(req), c.version) << c.path;
  }
  // The path's v1 is not in the supported list, so the default v2 stands.
  APIVersioning only_v2(Json{{"api", {{"default_version", "v2"}, {"supported_versions", {"v2"}}}}});
  EXPECT_EQ(only_v2.get_version_from_request(http::Request::make("GET", "/api/v1/admin/x")), "v2");
  // A default missing from the supported list is appended to it.
  APIVersioning def_added(Json{{"api", {{"default_version", "v3"}, {"supported_versions", {"v1"}}}}});
  EXPECT_EQ(def_added.supported_versions(), (std::vector<std::string>{"v1", "v3"}));
}

}  // namespace
}  // namespace qv::host
