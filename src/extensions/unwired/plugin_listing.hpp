#pragma once
// The layered view of the loaded plugins: domain records of a plugin and its metadata, the
// store interface they would be kept in, and the listing use case over the plugin manager.
// No route uses it; the admin API reads the manager directly.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/json.hpp"
#include "kernel/repository.hpp"
#include "quillvane/plugin.hpp"

namespace qv::extensions {
class PluginManager;
}

namespace qv::extensions::model {

using sdk::PluginStatus;

// Throws std::invalid_argument "Plugin name cannot be empty" / "Plugin version cannot be empty".
class PluginMetadata {
 public:
  PluginMetadata(std::string name, std::string version, std::string description = {}, std::string author = {},
                 std::vector<std::string> dependencies = {}, std::vector<std::string> permissions = {},
                 std::optional<std::string> core_version_min = std::nullopt);

  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }
  Json to_json() const;

 private:
  std::string name_, version_, description_, author_;
  std::vector<std::string> dependencies_, permissions_;
  std::optional<std::string> core_version_min_;
};

class Plugin {
 public:
  Plugin(std::string name, PluginStatus status, PluginMetadata metadata, bool is_required = false,
         bool is_enabled = true);
  // A status text that names no status is std::invalid_argument.
  Plugin(std::string name, const std::string& status, PluginMetadata metadata, bool is_required = false,
         bool is_enabled = true);

  const std::string& name() const { return name_; }
  PluginStatus status() const { return status_; }
  const PluginMetadata& metadata() const { return metadata_; }
  bool is_required() const { return is_required_; }
  bool is_enabled() const { return is_enabled_; }
  // {name, status, metadata, is_required, is_enabled}
  Json to_json() const;

 private:
  std::string name_;
  PluginStatus status_;
  PluginMetadata metadata_;
  bool is_required_, is_enabled_;
};

// Filters of get_all: `status` (text) and `is_enabled` (boolean).
class PluginRepository : public Repository<Plugin, std::string> {
 public:
  virtual std::optional<Plugin> get_by_name(const std::string& name) = 0;
};

struct PluginService {
  static std::vector<Plugin> filter_by_status(const std::vector<Plugin>& plugins, PluginStatus status);
  static Json plugin_to_dto(const Plugin& plugin) { return plugin.to_json(); }
};

class ListPluginsUseCase {
 public:
  explicit ListPluginsUseCase(std::shared_ptr<PluginManager> manager) : manager_(std::move(manager)) {}
  // {success: true, plugins: [external form...]} of the loaded plugins in load order; a status
  // text that names no status filters nothing.
  Json execute(const std::optional<std::string>& status = std::nullopt) const;

 private:
  std::shared_ptr<PluginManager> manager_;
};

}  // namespace qv::extensions::model
