#pragma once
// The front-end components that modules and plugins ship in their admin/components folder
// (React, Vue or HTML files, with optional style sheets in admin/styles), each with the public
// URL of its file, and the page data endpoints that menu manifests declare. Shared by all
// threads: one lock guards the registries, held only to copy or change them.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "admin/keyed_list.hpp"
#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv::admin {

enum class ComponentType { react, vue, html };
// "react", "vue", "html".
const char* to_text(ComponentType type);

struct ComponentInfo {
  std::string name;  // the file name without its last extension
  ComponentType component_type = ComponentType::html;
  std::filesystem::path path;  // on disk
  std::string relative_path;   // the public URL path of the file
  std::optional<std::string> module;
  std::optional<std::string> plugin;
  std::vector<std::string> styles;  // public URL paths
  std::vector<std::string> dependencies;
  Json metadata = Json::object();

  // name, type, path (the public URL path), module, plugin (null when unset), styles,
  // dependencies, metadata.
  Json to_json() const;
};

struct APIEndpointInfo {
  std::string path;
  std::string method;  // upper case
  std::string handler;
  std::vector<std::string> permissions;
  std::optional<std::string> module;
  std::optional<std::string> plugin;

  Json to_json() const;
};

class ComponentManager {
 public:
  explicit ComponentManager(std::shared_ptr<Clock> clock = nullptr);

  // Scans <dir>/admin/components (files only: *.jsx, *.tsx, *.vue, *.html in this order) and
  // registers each file under "module:<name>:<component>"; the number of files registered,
  // replacements included. 0 without the folder.
  int load_module_components(const std::string& name, const std::filesystem::path& dir);
  int load_plugin_components(const std::string& name, const std::filesystem::path& dir);

  std::optional<ComponentInfo> get_component(const std::string& id) const;
  std::optional<ComponentInfo> get_component_by_path(const std::string& relative_path) const;
  std::vector<ComponentInfo> get_module_components(const std::string& name) const;
  std::vector<ComponentInfo> get_plugin_components(const std::string& name) const;
  // In registration order, with their ids.
  std::vector<std::pair<std::string, ComponentInfo>> get_all_components() const;

  // One record per path, the method in upper case; the last registration of a path wins.
  bool register_api_endpoint(const std::string& path, const std::string& method, const std::string& handler,
                             std::vector<std::string> permissions = {}, std::optional<std::string> module = std::nullopt,
                             std::optional<std::string> plugin = std::nullopt);
  std::optional<APIEndpointInfo> get_api_endpoint(const std::string& path) const;
  std::vector<APIEndpointInfo> get_module_endpoints(const std::string& name) const;
  std::vector<APIEndpointInfo> get_plugin_endpoints(const std::string& name) const;
  // In registration order.
  std::vector<APIEndpointInfo> get_all_endpoints() const;

  // MD5 (hex) over the file's content and modification time; nothing when the component or its
  // file is missing or cannot be read (logged).
  std::optional<std::string> get_component_hash(const std::string& id) const;
  void cache_component(const std::string& id);
  // A hash was stored for the id and equals the current one.
  bool is_component_cached(const std::string& id) const;

 private:
  int load_components(const std::string& name, const std::filesystem::path& dir, bool module);

  Logger log_{"core.admin.components"};
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  KeyedList<ComponentInfo> components_;
  KeyedList<APIEndpointInfo> endpoints_;
  KeyedList<std::pair<std::string, std::chrono::system_clock::time_point>> component_cache_;
};

}  // namespace qv::admin
