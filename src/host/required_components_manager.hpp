#pragma once
// Which modules and plugins the core cannot run without, and the start-up check of them.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kernel/json.hpp"

namespace qv::host {

class RequiredComponentsManager {
 public:
  // config: the whole configuration map (database.type / database.connection_string choose the
  // driver modules).
  explicit RequiredComponentsManager(const Json& config = Json::object());

  bool is_module_required(const std::string& name) const;
  // Full names and their short forms ("auth" for quillvane-plugin-auth).
  bool is_plugin_required(const std::string& name) const;
  bool is_component_required(const std::string& name, const std::string& kind) const;

  // (ok, errors); both maps go from name to flag.
  std::pair<bool, std::vector<std::string>> check_required_modules(const std::map<std::string, bool>& loaded,
                                                                  const std::map<std::string, bool>& enabled) const;
  std::pair<bool, std::vector<std::string>> check_required_plugins(const std::map<std::string, bool>& loaded,
                                                                  const std::map<std::string, bool>& enabled) const;

  std::set<std::string> get_required_modules() const { return required_modules_; }
  std::set<std::string> get_required_plugins() const { return required_plugins_; }

  std::pair<bool, std::optional<std::string>> can_disable_module(const std::string& name) const;
  std::pair<bool, std::optional<std::string>> can_disable_plugin(const std::string& name) const;

 private:
  Json config_;
  std::set<std::string> required_modules_;
  std::set<std::string> required_plugins_{"quillvane-plugin-auth", "quillvane-plugin-validation"};
  std::vector<std::pair<std::string, std::string>> plugin_name_mapping_{{"auth", "quillvane-plugin-auth"},
                                                                        {"validation", "quillvane-plugin-validation"}};
};

}  // namespace qv::host
