#pragma once
// The settings admin API (blueprint api_settings under /api/v1/admin): the system settings of
// SettingsManager, and the six public-listener keys of the configuration file's `web` section.
// Signed in, API version v1, CSRF on PUT and DELETE, administrators only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/blueprint.hpp"
#include "http/route_helpers.hpp"
#include "kernel/json.hpp"

namespace qv {
class ConfigLoader;
}

namespace qv::admin {

class SettingsManager;

struct SettingsRouteDeps {
  std::shared_ptr<SettingsManager> settings;  // null: 500 "SettingsManager не инициализирован"
  ConfigLoader* config = nullptr;             // the live configuration the web settings are saved through
  // The API keys of type "public", newest first; a failure reaches the error wrapper.
  std::function<Json()> public_keys;
  // Records a change of the configuration file (user, description, details).
  std::function<void(std::optional<int64_t>, const std::string&, const Json&)> config_change;
};

// The `web` keys as the settings show them, the defaults filled in.
Json web_settings_view(const Json& web_section);
// The section after the body's keys are applied, every value checked first: ports whole numbers
// 1..65535 (numeric text converted), the access mode one of the two words, the flags booleans.
// Throws std::invalid_argument naming the key; the section handed in is not changed.
Json apply_web_settings(Json section, const Json& body);

void register_api_settings_routes(http::Blueprint& bp, SettingsRouteDeps deps, http::RouteGuards g);

}  // namespace qv::admin
