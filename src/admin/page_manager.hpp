#pragma once
// The admin pages: the core's server-rendered pages and the pages modules and plugins declare as
// routes in their menu manifests, keyed by path in registration order. Shared by all threads:
// one lock guards the registry, held only to copy or change it.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "admin/app_binding.hpp"
#include "admin/keyed_list.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv::admin {

class MenuManager;

enum class PageType { core, module, plugin, dynamic };
enum class ComponentFormat { react, vue, html, api };
const char* to_text(PageType type);
const char* to_text(ComponentFormat format);

struct PageInfo {
  std::string path;
  PageType page_type = PageType::core;
  std::optional<ComponentFormat> component_format;
  std::optional<std::string> component_path;
  std::optional<std::string> template_path;
  std::optional<std::string> api_endpoint;
  std::vector<std::string> permissions;  // any one of them opens the page
  std::optional<std::string> module;
  std::optional<std::string> plugin;
  bool lazy_load = true;
  Json metadata = Json::object();

  // path, page_type, permissions, lazy_load, metadata always; the others when set and not empty.
  Json to_json() const;
};

class PageManager {
 public:
  // Registers the 22 core pages.
  explicit PageManager(std::shared_ptr<MenuManager> menus);

  void bind_app(std::shared_ptr<const AppBinding> app);
  std::shared_ptr<const AppBinding> app() const;

  // A page for every route of the menu's route registry owned by the module (the directory is
  // not read: the routes come from the manifest loaded just before); true when any was registered.
  bool load_module_pages(const std::string& name, const std::filesystem::path& dir);
  bool load_plugin_pages(const std::string& name, const std::filesystem::path& dir);

  // Exact key first, else the first page (registration order) whose path is a whole-segment
  // prefix of the given one; a missing leading "/" is added.
  std::optional<PageInfo> get_page(const std::string& path) const;
  std::vector<PageInfo> get_all_pages() const;
  bool register_page(PageInfo page);

  // A page without permissions is open; otherwise one of its ids must be in the user's list
  // (exact texts: no "*" or ".*" grants).
  static bool check_page_permissions(const PageInfo& page, const std::vector<std::string>& user_permissions);
  // The component file: an absolute component path as it is; otherwise the first that exists of
  // <dir>/<component>, <dir>/admin/components/..., <dir>/components/..., <dir>/static/js/....
  static std::optional<std::filesystem::path> get_component_path(const PageInfo& page, const std::filesystem::path& dir);
  // The template name: "/x" gives "x"; a template that exists under dir gives
  // "modules/<module>/<template>" or "plugins/<plugin>/<template>"; else the name unchanged.
  static std::optional<std::string> get_template_path(const PageInfo& page, const std::filesystem::path& dir);

 private:
  bool load_pages(const std::string& name, bool module);

  Logger log_{"core.admin.pages"};
  std::shared_ptr<MenuManager> menus_;
  mutable std::mutex mu_;
  KeyedList<PageInfo> pages_;
  std::shared_ptr<const AppBinding> app_;
};

}  // namespace qv::admin
