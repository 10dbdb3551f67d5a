/*
 * Maps a module's settings object onto scattered places in the main configuration and back.
 * Bindings are resolved to dotted targets, which are split into paths; reading copies the values
 * out and strips secrets, while updating merges payload maps in. An update runs its checks before
 * the configuration is touched, then merges in memory, writes the file and hands an audit event to
 * the background. Refusals come in two forms: some checks throw ModuleConfigValueError, others
 * return an error text in the result.
 */
#include "extensions/module_config.hpp"

#include <algorithm>
#include <vector>

#include "db/audit_logger.hpp"
#include "extensions/module_manager.hpp"
#include "kernel/config_loader.hpp"

namespace qv::extensions {

namespace {

using Path = std::vector<std::string>;

// Process secrets that a module's configuration never reads nor writes.
const std::vector<Path>& secret_paths() {
  // Each entry is a full path from the configuration root. Reading and writing both consult this
  // list, so a path added here takes effect in both directions.
  static const std::vector<Path> paths = {{"web", "secret_key"},
                                          {"unified_auth", "jwt", "secret_key"},
                                          {"data_security", "encryption_at_rest", "key_manager", "master_key"}};
  return paths;
}

bool is_dotted(const std::string& target) {
  return target.find('.') != std::string::npos || target.starts_with("modules.");
}

// "web" gives one step and "a.b.c" gives three. The result has at least one step, which callers
// rely on when they use front() and back().
Path split_target(const std::string& target) {
  if (!is_dotted(target)) return {target};
  Path out;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = target.find('.', start);
    out.push_back(target.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

bool starts_with(const Path& path, const Path& prefix) {
  return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// Drops from `value` (found at `at`) every secret at or below it; false when `at` itself is a
// secret or lies inside one.
bool strip_secrets(Json& value, const Path& at) {
  for (const auto& secret : secret_paths()) {
    if (starts_with(at, secret)) return false;
    // The secret lies below the value, so only its remaining steps are walked. For a value at
    // unified_auth that means entering jwt and erasing secret_key there; a missing step leaves
    // nothing to erase.
    if (!starts_with(secret, at)) continue;
    Json* node = &value;
    for (std::size_t i = at.size(); i + 1 < secret.size() && node; ++i) {
      auto it = node->is_object() ? node->find(secret[i]) : node->end();
      node = node->is_object() && it != node->end() ? &*it : nullptr;
    }
    if (node && node->is_object()) node->erase(secret.back());
  }
  return true;
}

// True when merging `value` at `at` would set a secret.
bool writes_secret(const Json& value, const Path& at) {
  for (const auto& secret : secret_paths()) {
    if (starts_with(at, secret)) return true;
    if (!starts_with(secret, at)) continue;
    const Json* node = &value;
    std::size_t i = at.size();
    // The secret counts as written when each of its remaining steps is present in the value,
    // whatever is stored at the end. At unified_auth, {"jwt": {"secret_key": null}} is therefore
    // refused.
    for (; i < secret.size(); ++i) {
      if (!node->is_object() || !node->contains(secret[i])) break;
      node = &(*node)[secret[i]];
    }
    if (i == secret.size()) return true;
  }
  return false;
}

// Returns a copy, so strip_secrets can erase from it without touching the root. A missing step or
// a null gives an empty map, as does a one-step path whose value is not a map.
Json value_at(const Json& root, const Path& path) {
  const Json* node = &root;
  for (const auto& step : path) {
    if (!node->is_object() || !node->contains(step)) return Json::object();
    node = &(*node)[step];
  }
  if (node->is_null()) return Json::object();
  if (path.size() == 1 && !node->is_object()) return Json::object();  // a section must be a map
  return *node;
}

// Formats enum values for the error text: a string gets single quotes, true becomes True and null
// becomes None.
std::string python_repr(const Json& v) {
  if (v.is_string()) return "'" + v.get<std::string>() + "'";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  return v.dump();
}

// A type outside the listed ones, including the empty text used when a field declares none, is
// accepted without a check.
std::optional<std::string> type_error(const std::string& key, const std::string& type, const Json& value) {
  if (type == "object" && !value.is_object()) return "Field " + key + " must be an object";
  if (type == "boolean" && !value.is_boolean()) return "Field " + key + " must be a boolean";
  if ((type == "integer" || type == "number") && !value.is_number()) return "Field " + key + " must be a number";
  if (type == "string" && !value.is_string()) return "Field " + key + " must be a string";
  if (type == "array" && !value.is_array()) return "Field " + key + " must be an array";
  return std::nullopt;
}

std::optional<std::string> validate_properties(const Json& properties, const Json& payload) {
  for (const auto& [key, field] : properties.items()) {
    // Absent fields pass, which lets a payload carry only what changes. Keys the schema does not
    // name are not examined.
    if (!payload.contains(key)) continue;
    const Json& value = payload[key];
    std::string type = field.is_object() ? field.value("type", std::string()) : std::string();
    if (auto e = type_error(key, type, value)) return e;
    if (!field.is_object()) continue;
    // The enum list is applied to string values only; an empty list restricts nothing.
    if (auto en = field.find("enum"); en != field.end() && en->is_array() && !en->empty() && value.is_string()) {
      if (std::find(en->begin(), en->end(), value) == en->end()) {
        std::string values;
        for (const auto& v : *en) values += (values.empty() ? "" : ", ") + python_repr(v);
        return "Field " + key + " must be one of [" + values + "]";
      }
    }
    if (auto inner = field.find("properties"); inner != field.end() && inner->is_object() && value.is_object()) {
      // Goes down one level and stops at the first failure. The message names the inner key alone,
      // without its parents.
      if (auto e = validate_properties(*inner, value)) return e;
    }
  }
  return std::nullopt;
}

void check_required_payload(const std::string& name, const Json& schema, const Json& payload) {
  auto props = schema.find("properties");
  if (props == schema.end() || !props->is_object()) return;
  for (const auto& [key, field] : props->items()) {
    auto value = payload.find(key);
    // Only a JSON false triggers the refusal; 0 or "false" goes on to the schema check. The
    // field's schema must itself declare an enabled property.
    if (value == payload.end() || !value->is_object() || !value->contains("enabled") ||
        (*value)["enabled"] != Json(false))
      continue;
    if (!field.is_object() || !field.contains("properties") || !field["properties"].is_object() ||
        !field["properties"].contains("enabled"))
      continue;
    throw ModuleConfigValueError("Module " + name + " is required: " + key + ".enabled=false is not allowed");
  }
}

// Has to run before the merge: it throws on the first offending binding, when nothing has been
// changed yet.
void refuse_secret_writes(const std::string& name, const Json& bindings, const Json& payload) {
  Json resolved = resolve_bindings(name, bindings);
  for (const auto& [key, target] : resolved.items()) {
    auto value = payload.find(key);
    if (value == payload.end() || !value->is_object()) continue;
    if (writes_secret(*value, split_target(target.get<std::string>())))
      throw ModuleConfigValueError("Field " + key + " may not change a secret of the process");
  }
}

}  // namespace

Json resolve_bindings(const std::string& module_name, const Json& bindings) {
  Json out = Json::object();
  if (bindings.is_object()) {
    for (const auto& [key, target] : bindings.items()) {
      if (!target.is_string()) continue;
      const std::string& t = target.get_ref<const std::string&>();
      // Comparing the first step covers both "database" and "database.host", but not a section
      // such as "database_x".
      if (split_target(t).front() == "database") continue;  // never the database credentials
      out[key] = t;
    }
  }
  // Applies both when no bindings were given and when each one was dropped above. For module demo
  // the result is {"settings": "modules.settings.demo"}.
  if (out.empty()) out["settings"] = "modules.settings." + module_name;
  return out;
}

Json read_bound_config(const Json& root, const std::string& module_name, const Json& bindings) {
  Json out = Json::object();
  // items() refers to this object, so it must stay alive for the whole loop.
  Json resolved = resolve_bindings(module_name, bindings);
  for (const auto& [key, target] : resolved.items()) {
    Path path = split_target(target.get<std::string>());
    Json value = value_at(root, path);
    // A binding that points at a secret or inside one still appears under its key, but with an
    // empty map.
    out[key] = strip_secrets(value, path) ? std::move(value) : Json::object();
  }
  return out;
}

void deep_merge(Json& destination, const Json& source) {
  if (!source.is_object()) return;
  for (const auto& [key, value] : source.items()) {
    // Descends only where both sides hold maps; anything else replaces the old value whole, arrays
    // included. Merging {"a": {"y": 3}} into {"a": {"x": 1, "y": 2}} gives {"a": {"x": 1, "y":
    // 3}}. A null is stored as null and does not remove the key.
    if (value.is_object() && destination.contains(key) && destination[key].is_object()) {
      deep_merge(destination[key], value);
    } else {
      destination[key] = value;
    }
  }
}

void apply_bound_config(Json& root, const std::string& module_name, const Json& bindings, const Json& payload) {
  if (!root.is_object()) root = Json::object();
  Json resolved = resolve_bindings(module_name, bindings);
  for (const auto& [key, target] : resolved.items()) {
    auto value = payload.find(key);
    // Payload entries that are missing or not maps are skipped, so their targets stay as they
    // were.
    if (value == payload.end() || !value->is_object()) continue;
    Path path = split_target(target.get<std::string>());
    Json* node = &root;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      Json& next = (*node)[path[i]];
      // Creates missing steps and replaces a value that is in the way. With target a.b and payload
      // map {"x": 1}, the root {"a": 5} becomes {"a": {"b": {"x": 1}}}.
      if (!next.is_object()) next = Json::object();
      node = &next;
    }
    Json& last = (*node)[path.back()];
    if (last.is_object()) {
      deep_merge(last, *value);
    } else {
      last = *value;
    }
  }
}

std::optional<std::string> validate_module_config(const Json& schema, const Json& payload) {
  // A schema that is not of type object, or has no properties, accepts any payload. A payload that
  // is not a map is checked as an empty one and passes.
  if (!schema.is_object() || schema.value("type", Json()) != Json("object")) return std::nullopt;
  auto props = schema.find("properties");
  if (props == schema.end() || !props->is_object() || props->empty()) return std::nullopt;
  return validate_properties(*props, payload.is_object() ? payload : Json::object());
}

ModuleConfigRead get_module_config(const ConfigLoader* loader, const ModuleManager& manager, const std::string& name) {
  auto md = manager.resolve_module_metadata(name);
  if (!md) return {{}, {}, "Module " + name + " not found"};
  if (!md->has_config()) return {{}, {}, "Module " + name + " has no configurable schema"};
  // Without a loader the read still succeeds: the schema is returned and the bound values come out
  // as empty maps.
  Json root = loader ? loader->get_all() : Json::object();
  return {read_bound_config(root, name, md->config_bindings.value_or(Json())), *md->config_schema, std::nullopt};
}

Json update_module_config(ConfigLoader* loader, const ModuleManager& manager, const std::string& name,
                          const Json& payload, bool is_required,
                          const std::function<void(std::function<void()>)>& post_background) {
  Json out = {{"success", false}, {"runtime_applied", false}, {"file_saved", false}, {"file_error", nullptr}};
  auto md = manager.resolve_module_metadata(name);
  if (!md) {
    out["error"] = "Module " + name + " not found";
    return out;
  }
  if (!md->has_config()) {
    out["error"] = "Module " + name + " has no configurable schema";
    return out;
  }
  const Json& schema = *md->config_schema;
  Json bindings = md->config_bindings.value_or(Json());
  // May throw, and comes before schema validation, so for a required module this refusal takes
  // precedence over a field error.
  if (is_required) check_required_payload(name, schema, payload);
  if (auto error = validate_module_config(schema, payload)) {
    out["error"] = *error;
    return out;
  }
  if (!loader) {
    out["error"] = "Config loader not available";
    return out;
  }
  refuse_secret_writes(name, bindings, payload);
  // The whole merge happens in one mutate call, after the last check that can refuse the payload.
  loader->mutate([&](Json& root) { apply_bound_config(root, name, bindings, payload); });
  auto [saved, file_error] = persist_config_root(*loader);
  out["file_saved"] = saved;
  out["file_error"] = file_error ? Json(*file_error) : Json();
  // Success reports the merge in memory. A failed file write shows only in file_saved and
  // file_error.
  out["success"] = true;

  // The audit event records the sorted top-level keys but not their values, which keeps settings
  // out of the audit trail.
  std::vector<std::string> keys;
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  db::AuditEvent event;
  event.event_type = db::AuditEventType::config_change;
  event.action = "Module configuration updated: " + name;
  event.severity = db::AuditSeverity::medium;
  event.metadata = Json{{"module", name}, {"keys", keys}};
  Json audit_section = loader->get("audit", Json::object());
  try {
    // Both captures are copies because the task may run after this function has returned. The
    // catch below covers a failure to hand the task over, so auditing trouble does not turn a
    // completed update into an error.
    post_background([audit_section, event] { db::AuditLogger(audit_section).log_event(event); });
  } catch (const std::exception& e) {
    Logger("core.module_config").debug("Audit module config skipped: %s", e.what());
  }
  return out;
}

}  // namespace qv::extensions
