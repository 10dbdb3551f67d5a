/*
 * Lets administrators read and change system settings through SettingsManager, and six web keys
 * directly in the configuration. A web update reads the section, applies the checked values, sets
 * and saves it, and puts the earlier section back if saving fails. The other routes are thin: they
 * turn the request into a SettingsManager call, and writes and deletes take their status from the
 * success field of its result. There are two route tables because the two halves have separate
 * dependencies, and either may be absent.
 */
#include "admin/routes/api_settings.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "admin/settings_manager.hpp"
#include "http/context.hpp"
#include "kernel/config_loader.hpp"

namespace qv::admin {

namespace {

using http::json_failure;
using http::json_success;
using http::RequestContext;
using http::Response;

// The only keys the web routes show or change; apply_web_settings ignores others in the body. A
// key added here also needs an entry in the defaults of web_settings_view, and a rule in
// checked_web_value unless any value will do.
constexpr const char* kWebKeys[] = {"port",           "public_port",           "public_api_separate",
                                    "public_api_enabled", "public_api_access_mode", "public_api_key_id"};

bool is_port_key(std::string_view key) { return key == "port" || key == "public_port"; }

// A port as a whole number: an integer, a whole floating-point number or the text of one
// (blanks around it allowed); booleans and anything else give nothing.
std::optional<int64_t> whole_port(const Json& v) {
  std::optional<int64_t> n;
  if (v.is_number_integer()) {
    n = v.get<int64_t>();
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    // The bound keeps the cast within int64_t, where an oversized double would be undefined
    // behaviour; NaN and infinity are dropped first. 8080.0 gives 8080, 80.5 gives nothing.
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 1e9) n = static_cast<int64_t>(d);
  } else if (v.is_string()) {
    std::string_view s = v.get_ref<const std::string&>();
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    // from_chars does not accept a leading plus, so it is removed by hand.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    int64_t parsed = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), parsed);
    // The whole text must be used up: " +8080 " gives 8080, while "80x" stops early and gives
    // nothing.
    if (!s.empty() && ec == std::errc() && end == s.data() + s.size()) n = parsed;
  }
  // One range test serves all three forms, so 0, -5 and "65536" are refused alike.
  if (n && *n >= 1 && *n <= 65535) return n;
  return std::nullopt;
}

// The body's value for one key, checked; throws std::invalid_argument naming the key.
Json checked_web_value(std::string_view key, const Json& v) {
  if (is_port_key(key)) {
    auto port = whole_port(v);
    if (!port) throw std::invalid_argument("web." + std::string(key) + ": нужен целый номер порта от 1 до 65535");
    // Returns the converted number, so "8080" and 8080.0 are both stored as 8080.
    return *port;
  }
  if (key == "public_api_access_mode") {
    if (!v.is_string() || (v != "open" && v != "api_key_required"))
      throw std::invalid_argument("web.public_api_access_mode: допустимы только \"open\" и \"api_key_required\"");
    return v;
  }
  if (key == "public_api_separate" || key == "public_api_enabled") {
    if (!v.is_boolean()) throw std::invalid_argument("web." + std::string(key) + ": нужно значение true или false");
    return v;
  }
  return v;  // public_api_key_id: the settings show a key that names nothing as misconfigured
}

// The result refers into m or to a shared static null, so m must outlive it; do not pass a
// temporary.
const Json& member_or_null(const Json& m, const char* key) {
  static const Json null_value;
  if (!m.is_object()) return null_value;
  auto it = m.find(key);
  return it == m.end() ? null_value : *it;
}

// Null, "", false and 0 count as no value; an empty array or object does not.
bool empty_value(const Json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) || (v.is_boolean() && !v.get<bool>()) ||
         (v.is_number() && v == 0);
}

Response get_web(SettingsRouteDeps& d, RequestContext&) {
  Json web = web_settings_view(d.config->get("web", Json::object()));
  Json keys = d.public_keys ? d.public_keys() : Json::array();
  // Worked out before web is moved into the reply. True when callers must present a key but no key
  // id is set.
  bool misconfigured = web["public_api_access_mode"] == "api_key_required" && empty_value(web["public_api_key_id"]);
  return json_success({{"web", std::move(web)}, {"public_keys", std::move(keys)}, {"misconfiguration", misconfigured}});
}

Response put_web(SettingsRouteDeps& d, RequestContext& ctx) {
  const Json& body = http::json_object_body(ctx);
  const Json before = d.config->get("web", Json::object());
  // Throws on a bad value before the configuration is touched, so nothing needs undoing in that
  // case.
  Json after = apply_web_settings(before, body);
  // The live configuration changes first and is then written out. If the write fails, the old
  // section goes back, or the running program would keep settings that were never saved.
  d.config->set("web", after);
  if (!d.config->save()) {
    d.config->set("web", before);
    throw std::runtime_error("Не удалось сохранить конфигурацию");
  }
  Json keys = Json::array();
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  // Records the names of the keys sent, not their values, and only after a successful save.
  if (d.config_change) d.config_change(http::session_user_id(ctx), "web settings update", Json{{"keys", keys}});
  return json_success({{"message", "Настройки web сохранены. Restart для смены портов."}});
}

Response list_settings(SettingsManager& m, RequestContext& ctx) {
  if (auto category = http::query_text_opt(ctx, "category")) return Response::json(m.get_settings_by_category(*category));
  return Response::json(m.get_all_settings());
}

Response get_setting(SettingsManager& m, RequestContext& ctx) {
  const std::string& key = ctx.param("key");
  return json_success({{"key", key}, {"value", m.get_setting(key)}});
}

std::string text_or(const Json& body, const char* key, const std::string& def) {
  const Json& v = member_or_null(body, key);
  return v.is_string() ? v.get<std::string>() : def;
}

Response put_setting(SettingsManager& m, RequestContext& ctx) {
  const Json& body = http::json_object_body(ctx, /*missing_is_empty=*/false);
  SettingWrite w;
  w.key = ctx.param("key");
  w.value = member_or_null(body, "value");
  // A missing or non-text type or category takes the default. set_setting writes both on an update
  // too, so leaving them out of a PUT replaces the stored ones.
  w.value_type = text_or(body, "value_type", "string");
  w.category = text_or(body, "category", "general");
  if (const Json& desc = member_or_null(body, "description"); desc.is_string()) w.description = desc.get<std::string>();
  // Only JSON true asks for encryption; a missing flag means the value is stored as plain text.
  w.is_encrypted = member_or_null(body, "is_encrypted") == true;
  w.updated_by = http::session_user_id(ctx);
  Json result = m.set_setting(w);
  // set_setting reports failures in its result instead of throwing, so the status has to be chosen
  // here.
  return Response::json(result, result.value("success", false) ? 200 : 400);
}

Response delete_setting(SettingsManager& m, RequestContext& ctx) {
  Json result = m.delete_setting(ctx.param("key"));
  return Response::json(result, result.value("success", false) ? 200 : 404);
}

}  // namespace

Json web_settings_view(const Json& web_section) {
  static const Json defaults{{"port", 5000},
                             {"public_port", 5001},
                             {"public_api_separate", false},
                             {"public_api_enabled", true},
                             {"public_api_access_mode", "open"},
                             {"public_api_key_id", nullptr}};
  Json out = Json::object();
  for (const char* key : kWebKeys) {
    const Json& v = member_or_null(web_section, key);
    // Presence decides, not the value: a key stored as null is shown as null and does not get the
    // default.
    bool present = web_section.is_object() && web_section.contains(key);
    out[key] = present ? v : defaults[key];
  }
  return out;
}

// Works on its own copy and gathers checked values separately before merging them. With {"port":
// "8080"} stored and {"public_port": "5002"} sent, the result holds the numbers 8080 and 5002.
// Keys outside the six stay in the section, and a stored port that does not read as a number is
// left as it is.
Json apply_web_settings(Json section, const Json& body) {
  if (!section.is_object()) section = Json::object();
  Json checked = Json::object();
  for (const char* key : kWebKeys)
    if (body.contains(key)) checked[key] = checked_web_value(key, body[key]);
  for (auto& [k, v] : checked.items()) section[k] = std::move(v);
  // Ports kept from the file are converted where they read as numbers.
  for (const char* key : {"port", "public_port"})
    if (section.contains(key))
      if (auto port = whole_port(section[key])) section[key] = *port;
  return section;
}

void register_api_settings_routes(http::Blueprint& bp, SettingsRouteDeps deps, http::RouteGuards g) {
  const http::Guards read = g.admin();
  const http::Guards write = g.admin({.csrf = true});
  // Taken out before deps is moved in the next statement.
  std::shared_ptr<SettingsManager> settings = deps.settings;
  // Without a configuration the web table gets a null pointer and its fallback reply, while the
  // settings routes can still work.
  auto web_deps = deps.config ? std::make_shared<SettingsRouteDeps>(std::move(deps)) : nullptr;
  // The fixed `web` path is matched before `<key>`, for GET and PUT; DELETE has no such route.
  http::RouteTable<SettingsRouteDeps> web_routes(bp, std::move(web_deps), [](RequestContext&) {
    return json_failure("ConfigLoader не инициализирован", 500);
  });
  web_routes.get("/settings/web", "get_web_settings", read, get_web);
  web_routes.put("/settings/web", "update_web_settings", write, put_web);

  http::RouteTable<SettingsManager> t(
      bp, std::move(settings),
      [](RequestContext&) { return json_failure("SettingsManager не инициализирован", 500); },
      Logger("admin.settings"));
  t.get("/settings", "get_settings", read, list_settings, "Ошибка при получении настроек: ");
  t.get("/settings/<key>", "get_setting", read, get_setting, "Ошибка при получении настройки: ");
  t.put("/settings/<key>", "set_setting", write, put_setting, "Ошибка при установке настройки: ");
  t.del("/settings/<key>", "delete_setting", write, delete_setting, "Ошибка при удалении настройки: ");
}

}  // namespace qv::admin
