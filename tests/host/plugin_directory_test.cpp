// The one answer to where a plugin's files are, for its admin menu, pages, components and assets.
#include <gtest/gtest.h>

#include "host/plugin_directory.hpp"

namespace qv::host {
namespace {

// An unset and an empty context path both fall back to the plugin's name. The six builtin names
// share one folder called builtin, and other names get a folder of their own.
TEST(PluginDirectory, ContextPathThenBuiltinNamesThenTheNamedFolder) {
  struct Case {
    const char* name;
    std::optional<std::string> context_path;
    const char* plugins_dir;
    const char* dir;
  };
  // The second row shows a context path winning even for a builtin name. "mailer" begins with
  // "mail" yet gets its own folder, so names are compared whole. With no plugins directory the
  // answer is empty, not a relative "shop".
  const std::vector<Case> cases{
      {"shop", "/srv/plugins/shop-1.2", "/app/plugins", "/srv/plugins/shop-1.2"},
      {"auth", "/srv/elsewhere", "/app/plugins", "/srv/elsewhere"},
      {"shop", std::nullopt, "/app/plugins", "/app/plugins/shop"},
      {"shop", "", "/app/plugins", "/app/plugins/shop"},
      {"mail", std::nullopt, "/app/plugins", "/app/plugins/builtin"},
      {"auth", std::nullopt, "/app/plugins", "/app/plugins/builtin"},
      {"security", std::nullopt, "/app/plugins", "/app/plugins/builtin"},
      {"validation", std::nullopt, "/app/plugins", "/app/plugins/builtin"},
      {"cache", std::nullopt, "/app/plugins", "/app/plugins/builtin"},
      {"transform", std::nullopt, "/app/plugins", "/app/plugins/builtin"},
      {"mailer", std::nullopt, "/app/plugins", "/app/plugins/mailer"},
      {"shop", std::nullopt, "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_plugin_directory(c.name, c.context_path, c.plugins_dir), std::filesystem::path(c.dir))
        << c.name << " " << c.context_path.value_or("-");
}

}  // namespace
}  // namespace qv::host
