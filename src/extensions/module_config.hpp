#pragma once
// A module's settings: they live in the main configuration file at the places its manifest's
// bindings name (API key -> target), are read as the module's configuration object, validated
// against its schema and merged back. Targets into the `database` section are dropped and the
// process's secrets (the session key, the JWT key, the encryption master key) are never shown
// nor written through a module's configuration.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "kernel/json.hpp"

namespace qv {
class ConfigLoader;
}

namespace qv::extensions {

class ModuleManager;

// A refused value (the admin route answers 400).
class ModuleConfigValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// {API key: target} in binding order; `settings` -> `modules.settings.<name>` when no usable
// binding remains.
Json resolve_bindings(const std::string& module_name, const Json& bindings);
// The configuration object: for each binding a deep copy of the value at its target (an empty
// map when missing), secrets left out.
Json read_bound_config(const Json& root, const std::string& module_name, const Json& bindings);
// Merges the payload's map values into the root at their targets.
void apply_bound_config(Json& root, const std::string& module_name, const Json& bindings, const Json& payload);
// Recursive merge in place; keys only the destination has stay.
void deep_merge(Json& destination, const Json& source);
// The first validation failure's text, nothing when the payload passes.
std::optional<std::string> validate_module_config(const Json& schema, const Json& payload);

struct ModuleConfigRead {
  Json config;
  Json schema;
  std::optional<std::string> error;  // "Module <name> not found" / "... has no configurable schema"
};
ModuleConfigRead get_module_config(const ConfigLoader* loader, const ModuleManager& manager, const std::string& name);

// {success, runtime_applied (false), file_saved, file_error[, error]}. Throws
// ModuleConfigValueError for a required module's `enabled` false and for a payload that would
// write a secret (nothing merged or written then). The config_change audit event goes through
// `post_background`.
Json update_module_config(ConfigLoader* loader, const ModuleManager& manager, const std::string& name,
                          const Json& payload, bool is_required,
                          const std::function<void(std::function<void()>)>& post_background);

}  // namespace qv::extensions
