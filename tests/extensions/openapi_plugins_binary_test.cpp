// The served OpenAPI documents on the real binary while a plugin is loaded and unloaded through
// the plugins API: each operation rebuilds the document and drops the filtered copies already
// cached, so the next read shows the change.
#include <gtest/gtest.h>

#include <filesystem>

#include "extensions/binary_app.hpp"

namespace fs = std::filesystem;

namespace qv::plugintest {
namespace {

class OpenApiPlugins : public BinaryApp {
 protected:
  Json admin_paths() { return admin_call("GET", "/api/v1/admin/openapi.json?source=plugin", 200)["paths"]; }
  Json public_paths() {
    auto r = call("GET", "/api/openapi.json");
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body, nullptr, false)["paths"];
  }
};

TEST_F(OpenApiPlugins, LoadAndUnloadRebuildTheServedDocument) {
  place("routes/plugin.so", "demo/plugin.so");
  start({}, "plugins:\n  enabled: [none]\n");  // demo stays unloaded until the API loads it
  // Read once before the load: the filtered document is cached from here on.
  EXPECT_FALSE(admin_paths().contains("/v1/admin/demo/items"));
  EXPECT_FALSE(public_paths().contains("/module/demo/hello"));

  admin_call("POST", "/api/v1/admin/plugins/demo/load", 200);
  Json paths = admin_paths();
  ASSERT_TRUE(paths.contains("/v1/admin/demo/items")) << paths.dump();
  EXPECT_EQ(paths["/v1/admin/demo/items"]["get"]["x-plugin-name"], "demo");
  EXPECT_EQ(paths["/v1/admin/demo/items"]["get"]["x-permissions"], Json::array({"service_view"}));
  EXPECT_TRUE(paths.contains("/v1/admin/demo/secure"));
  EXPECT_EQ(public_paths()["/module/demo/hello"]["get"]["x-api-source"], "plugin");

  // An unloaded plugin keeps its routes in the document; the rebuild the unload starts reads
  // an overlay added meanwhile, and the cached copy from above is not served again.
  const fs::path overlays = app_->dir.file("openapi-overlays");
  fs::create_directories(overlays);
  test::write_file((overlays / "demo.yaml").string(),
                   "paths:\n  /v1/admin/demo/items:\n    get:\n      summary: Demo items, described by hand\n");
  EXPECT_NE(admin_paths()["/v1/admin/demo/items"]["get"]["summary"], "Demo items, described by hand");
  admin_call("POST", "/api/v1/admin/plugins/demo/unload", 200);
  paths = admin_paths();
  EXPECT_EQ(paths["/v1/admin/demo/items"]["get"]["summary"], "Demo items, described by hand") << paths.dump();
  EXPECT_EQ(paths["/v1/admin/demo/items"]["get"]["x-plugin-name"], "demo");
}

}  // namespace
}  // namespace qv::plugintest
