#include "extensions/routes/api_modules_v1.hpp"

#include <cctype>

#include "extensions/module_config.hpp"
#include "extensions/module_manager.hpp"
#include "extensions/module_runtime.hpp"
#include "http/context.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/route_helpers.hpp"
#include "kernel/config_loader.hpp"

namespace qv::extensions {

namespace {

using http::json_failure;

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::optional<std::string> arg(const http::RequestContext& ctx, const char* key) {
  auto v = ctx.request().query.get_opt(key);
  if (!v || v->empty()) return std::nullopt;
  return *v;
}

std::optional<std::string> lower_arg(const http::RequestContext& ctx, const char* key) {
  auto v = arg(ctx, key);
  return v ? std::optional(lower(*v)) : std::nullopt;
}

std::string text_or_empty(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json shown(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

http::Response not_found(const std::string& name) { return json_failure("Модуль " + name + " не найден", 404); }

struct ListFilters {
  std::optional<std::string> search, type, enabled, compatible, required;
};

bool keeps(const std::string& key, const Json& entry, const ListFilters& f) {
  if (f.search) {
    std::string joined = lower(text_or_empty(entry, "name") + " " + text_or_empty(entry, "description") + " " +
                               text_or_empty(entry, "author") + " " + key);
    if (joined.find(*f.search) == std::string::npos) return false;
  }
  if (f.type && text_or_empty(entry, "type") != *f.type) return false;
  if (f.enabled && entry.value("is_enabled", false) != (lower(*f.enabled) == "true")) return false;
  if (f.compatible == "true" || f.compatible == "false") {
    const Json& c = entry.value("compatibility", Json::object());
    bool compatible = !c.is_object() || c.value("is_compatible", Json(true)) != Json(false);
    if (compatible != (*f.compatible == "true")) return false;
  }
  if (f.required == "true" || f.required == "false") {
    if (entry.value("is_required", false) != (*f.required == "true")) return false;
  }
  return true;
}

std::string registry_url(const ConfigLoader* config) {
  for (const char* key : {"app.module_registry_url", "modules.registry_url"}) {
    Json v = config ? config->get(key) : Json();
    if (v.is_string() && !v.get<std::string>().empty()) return v.get<std::string>();
  }
  return kDefaultModuleRegistryUrl;
}

using ManagedHandler = std::function<http::Response(http::RequestContext&, ModuleManager&)>;

}  // namespace

void register_api_modules_routes(http::Blueprint& bp, ModulesApiSources src, http::RouteGuards g, Logger log) {
  auto sources = std::make_shared<const ModulesApiSources>(std::move(src));
  // Login, error mapping and the administrator test, then the manager; each handler answers its
  // own errors with 500 and the route's log line. No CSRF token.
  auto guarded = [g, sources, log](const char* error_line, ManagedHandler h) -> http::Handler {
    http::Handler inner = [sources, log, error_line, h](http::RequestContext& ctx) {
      auto manager = sources->manager ? sources->manager() : nullptr;
      if (!manager) return json_failure("Module manager не инициализирован", 500);
      try {
        return h(ctx, *manager);
      } catch (const std::exception& e) {
        log.exception(std::string(error_line) + "%s", e.what());
        return json_failure(e.what(), 500);
      }
    };
    return http::guarded(g, {.versioned = false, .csrf = false}, std::move(inner));
  };
  auto is_listed_required = [sources](const std::string& name) {
    return sources->listed_as_required && sources->listed_as_required(name);
  };

  bp.get("/modules", guarded("Ошибка при получении списка модулей: ", [is_listed_required](http::RequestContext& ctx, ModuleManager& m) {
    bool include_available = lower_arg(ctx, "include_available") == "true";
    ListFilters f{lower_arg(ctx, "search"), arg(ctx, "type"), arg(ctx, "enabled"), lower_arg(ctx, "compatible"),
                  lower_arg(ctx, "required")};
    Json all = m.get_all_modules_info(false);
    if (include_available) {
      Json available = m.discover_available_modules();
      for (auto& [name, entry] : available.items()) {
        if (all.contains(name)) continue;
        entry["is_loaded"] = false;
        entry["is_enabled"] = false;
        entry["status"] = "available";
        entry["is_required"] = is_listed_required(name);
        all[name] = entry;
      }
    }
    Json kept = Json::object();
    for (auto it = all.begin(); it != all.end(); ++it)
      if (keeps(it.key(), it.value(), f)) kept[it.key()] = it.value();
    std::size_t total = kept.size();
    return http::Response::json(Json{{"success", true},
                                     {"modules", std::move(kept)},
                                     {"total", total},
                                     {"filters_applied",
                                      {{"search", shown(f.search)},
                                       {"type", shown(f.type)},
                                       {"enabled", shown(f.enabled)},
                                       {"compatible", shown(f.compatible)},
                                       {"required", shown(f.required)}}}});
  }), "list_modules");

  bp.get("/modules/containers", guarded("Ошибка при проверке контейнеров модулей: ", [](http::RequestContext&, ModuleManager& m) {
    return http::Response::json(Json{{"success", true}, {"containers", m.check_module_containers()}});
  }), "check_modules_containers");

  bp.get("/modules/<module_name>/info", guarded("Ошибка при получении информации о модуле: ", [is_listed_required](http::RequestContext& ctx, ModuleManager& m) {
    const std::string& name = ctx.param("module_name");
    if (auto info = m.get_module(name)) {
      Json containers = m.check_module_containers();
      Json summary = m.module_summary(*info);
      return http::Response::json(Json{{"success", true},
                                       {"module",
                                        {{"name", info->name},
                                         {"version", info->version},
                                         {"type", summary["type"]},
                                         {"description", summary["description"]},
                                         {"author", summary["author"]},
                                         {"is_loaded", info->is_loaded},
                                         {"is_enabled", info->is_enabled},
                                         {"is_required", info->is_required},
                                         {"module_path", summary["module_path"]},
                                         {"compatibility", summary["compatibility"]},
                                         {"containers", containers.value(name, Json::array())},
                                         {"dependencies", info->metadata.dependencies},
                                         {"metadata", info->metadata.to_json()}}}});
    }
    Json available = m.discover_available_modules();
    if (!available.contains(name)) return not_found(name);
    Json entry = available[name];
    entry["is_loaded"] = false;
    entry["is_enabled"] = false;
    entry["status"] = "available";
    entry["is_required"] = is_listed_required(name);
    entry["containers"] = Json::array();
    return http::Response::json(Json{{"success", true}, {"module", std::move(entry)}});
  }), "get_module_info");

  bp.get("/modules/<module_name>", guarded("Ошибка при получении информации о модуле: ", [](http::RequestContext& ctx, ModuleManager& m) {
    const std::string& name = ctx.param("module_name");
    auto info = m.get_module(name);
    if (!info) return not_found(name);
    return http::Response::json(Json{{"success", true},
                                     {"module",
                                      {{"name", info->name},
                                       {"version", info->version},
                                       {"type", std::string(to_text(info->module_type))},
                                       {"is_loaded", info->is_loaded},
                                       {"is_enabled", info->is_enabled},
                                       {"module_path", info->module_path.empty() ? "." : info->module_path.string()},
                                       {"metadata", info->has_metadata ? info->metadata.to_json() : Json()}}}});
  }), "get_module");

  bp.post("/modules/<module_name>/enable", guarded("Ошибка при включении модуля: ", [sources](http::RequestContext& ctx, ModuleManager& m) {
    const std::string& name = ctx.param("module_name");
    if (!m.try_load_installed_module(name))
      return json_failure("Модуль " + name +
                              " не найден. Проверьте каталог /opt/quillvane/modules/ или перезапустите сервис.",
                          404);
    if (!m.enable_module(name)) return not_found(name);
    if (sources->config) persist_module_enabled(*sources->config, name);
    auto info = m.get_module(name);
    auto runtime = sources->runtime ? sources->runtime() : nullptr;
    if (info && info->module_type == ModuleType::functional && runtime) runtime->start_functional_module(name);
    return http::Response::json(Json{{"success", true}, {"message", "Модуль " + name + " включен"}});
  }), "enable_module");

  bp.post("/modules/<module_name>/disable", guarded("Ошибка при отключении модуля: ", [sources](http::RequestContext& ctx, ModuleManager& m) {
    const std::string& name = ctx.param("module_name");
    auto info = m.get_module(name);
    std::string refusal = "Модуль " + name + " является обязательным и не может быть отключен";
    if (info && info->is_required) return json_failure(refusal, 403);
    auto runtime = sources->runtime ? sources->runtime() : nullptr;
    if (info && info->module_type == ModuleType::functional && runtime) runtime->stop_functional_module(name);
    try {
      if (!m.disable_module(name)) return not_found(name);
    } catch (const RequiredModuleError& e) {
      return json_failure(e.what(), 403);
    }
    if (sources->config) persist_module_disabled(*sources->config, name);
    return http::Response::json(Json{{"success", true}, {"message", "Модуль " + name + " отключен"}});
  }), "disable_module");

  bp.get("/modules/types", guarded("Ошибка при получении типов модулей: ", [](http::RequestContext&, ModuleManager&) {
    Json types = Json::object();
    for (ModuleType t : kModuleTypes) types[std::string(to_text(t))] = std::string(label_of(t));
    return http::Response::json(Json{{"success", true}, {"types", std::move(types)}});
  }), "get_module_types");

  bp.get("/modules/by-type/<module_type>", guarded("Ошибка при получении модулей по типу: ", [](http::RequestContext& ctx, ModuleManager& m) {
    const std::string& value = ctx.param("module_type");
    auto type = module_type_from_text(value);
    if (!type) return json_failure("Неизвестный тип модуля: " + value, 400);
    Json list = Json::array();
    for (const auto& info : m.get_modules_by_type(*type))
      list.push_back({{"name", info.name},
                      {"version", info.version},
                      {"type", std::string(to_text(info.module_type))},
                      {"is_loaded", info.is_loaded},
                      {"is_enabled", info.is_enabled}});
    std::size_t total = list.size();
    return http::Response::json(Json{{"success", true}, {"modules", std::move(list)}, {"total", total}});
  }), "get_modules_by_type");

  bp.get("/modules/registry/config", guarded("Ошибка при получении конфига реестра: ", [sources](http::RequestContext&, ModuleManager&) {
    std::string url = registry_url(sources->config);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return http::Response::json(Json{{"success", true}, {"module_registry_url", url}});
  }), "get_module_registry_config");

  bp.get("/modules/registry/available", guarded("Ошибка при получении списка доступных модулей: ", [sources](http::RequestContext&, ModuleManager&) {
    return http::Response::json(
        Json{{"success", true}, {"available", Json::array()}, {"registry_url", registry_url(sources->config)}});
  }), "get_registry_available_modules");

  bp.post("/modules/install", guarded("Ошибка при установке модуля: ", [sources](http::RequestContext& ctx, ModuleManager&) {
    Json body;
    try {
      body = http::json_object_body(ctx);
    } catch (const std::invalid_argument&) {
      body = Json::object();
    }
    Json name_value = body.value("name", Json());
    std::string name = name_value.is_string() ? name_value.get<std::string>() : std::string();
    auto b = name.find_first_not_of(" \t\r\n");
    name = b == std::string::npos ? std::string() : name.substr(b, name.find_last_not_of(" \t\r\n") - b + 1);
    if (name.empty()) return json_failure("Укажите name модуля", 400);
    Json installed = sources->config ? sources->config->get("modules.installed") : Json();
    if (installed.is_array() && std::find(installed.begin(), installed.end(), Json(name)) != installed.end())
      return http::Response::json(
          Json{{"success", true}, {"message", "Модуль " + name + " уже установлен"}, {"restart_required", false}});
    return json_failure("Модуль " + name +
                            " не найден среди доступных для установки. Внешняя установка с реестра пока не реализована.",
                        400);
  }), "install_module");

  // Unexpected errors here reach the error-mapping guard.
  bp.route("/modules/<module_name>/config", {"GET", "POST"}, http::guarded(g, {.versioned = true, .csrf = false}, [sources, is_listed_required](http::RequestContext& ctx) {
    auto manager = sources->manager ? sources->manager() : nullptr;
    if (!manager) return json_failure("Module manager not available", 500);
    const std::string& name = ctx.param("module_name");
    if (ctx.request().method == "GET") {
      auto read = get_module_config(sources->config, *manager, name);
      if (read.error) return json_failure(*read.error, 404);
      return http::Response::json(
          Json{{"success", true}, {"config", read.config}, {"config_schema", read.schema}, {"has_config", true}});
    }
    Json body;
    try {
      body = http::json_object_body(ctx, false);
    } catch (const std::invalid_argument&) {
      return json_failure("Config data required", 400);
    }
    if (!body.contains("config") || !body["config"].is_object()) return json_failure("Config data required", 400);
    auto info = manager->get_module(name);
    bool required = is_listed_required(name) || (info && info->is_required);
    Json outcome;
    try {
      auto runtime = sources->runtime ? sources->runtime() : nullptr;
      auto post = runtime ? runtime->services().post_background
                          : std::function<void(std::function<void()>)>([](std::function<void()> fn) { fn(); });
      outcome = update_module_config(sources->config, *manager, name, body["config"], required, post);
    } catch (const ModuleConfigValueError& e) {
      return json_failure(e.what(), 400);
    }
    if (!outcome.value("success", false))
      return http::Response::json(Json{{"success", false},
                                       {"error", outcome.value("error", Json())},
                                       {"file_error", outcome.value("file_error", Json())}},
                                  500);
    auto runtime = sources->runtime ? sources->runtime() : nullptr;
    bool applied = runtime && runtime->apply_runtime_config(name);
    Json reply = {{"success", true},
                  {"message", "Module " + name + " configuration updated"},
                  {"file_saved", outcome.value("file_saved", false)},
                  {"runtime_applied", applied}};
    Json file_error = outcome.value("file_error", Json());
    if (!outcome.value("file_saved", false))
      reply["warning"] = "Сохранено в runtime, файл config.yml не обновлён: " +
                         (file_error.is_string() ? file_error.get<std::string>() : std::string());
    return http::Response::json(reply);
  }), "module_config");
}

}  // namespace qv::extensions
