#include "extensions/routes/api_plugins_v1.hpp"

#include <cctype>

#include "extensions/plugin_environment.hpp"
#include "extensions/plugin_manager.hpp"
#include "http/context.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/route_helpers.hpp"

namespace qv::extensions {

namespace {

using http::json_failure;

http::Response done(const std::string& message) {
  return http::Response::json(Json{{"success", true}, {"message", message}});
}

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string text_or_empty(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A query value in lower case; nothing when absent or empty.
std::optional<std::string> lower_arg(const http::RequestContext& ctx, const char* key) {
  auto v = ctx.request().query.get_opt(key);
  if (!v || v->empty()) return std::nullopt;
  return lower(*v);
}

// The body's member `key`; nothing when the body is missing, no JSON object or without it.
std::optional<Json> body_member(http::RequestContext& ctx, const char* key) {
  Json body;
  try {
    body = http::json_object_body(ctx);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  if (!body.contains(key)) return std::nullopt;
  return body[key];
}

bool keeps(const std::string& key, const Json& record, const std::optional<std::string>& search,
           const std::optional<std::string>& status, const std::optional<std::string>& compatible,
           const std::optional<std::string>& required) {
  if (search) {
    std::string joined = lower(text_or_empty(record, "name") + " " + text_or_empty(record, "description") + " " +
                               text_or_empty(record, "author") + " " + key);
    if (joined.find(*search) == std::string::npos) return false;
  }
  if (status && lower(text_or_empty(record, "status")) != *status) return false;
  if (compatible == "true" || compatible == "false") {
    const Json& c = record.value("compatibility", Json::object());
    bool is_compatible = !c.is_object() || c.value("is_compatible", Json(true)) != Json(false);
    if (is_compatible != (*compatible == "true")) return false;
  }
  if (required == "true" || required == "false") {
    if (record.value("is_required", false) != (*required == "true")) return false;
  }
  return true;
}

void reload_menus(PluginManager& m, const Logger& log) {
  auto web = m.environment()->web();
  if (!web || !web->reload_menus) return;
  try {
    web->reload_menus();
  } catch (const std::exception& e) {
    log.warning("Не удалось перезагрузить меню после операции с плагином: %s", e.what());
  }
}

using ManagedHandler = std::function<http::Response(http::RequestContext&, PluginManager&)>;

}  // namespace

void register_api_plugins_routes(http::Blueprint& bp, PluginManagerSource source, http::RouteGuards g, Logger log) {
  // Login, API version, error mapping and the administrator test, then the manager; each
  // handler answers its own errors with 500 and the route's log line. No CSRF token.
  auto guarded = [g, source, log](const char* error_line, ManagedHandler h) -> http::Handler {
    http::Handler inner = [source, log, error_line, h](http::RequestContext& ctx) {
      auto manager = source ? source() : nullptr;
      if (!manager) return json_failure("Plugin manager not available", 500);
      try {
        return h(ctx, *manager);
      } catch (const std::exception& e) {
        log.error(std::string(error_line) + "%s", e.what());
        return json_failure(e.what(), 500);
      }
    };
    return http::guarded(g, {.versioned = true, .csrf = false}, std::move(inner));
  };

  bp.get("/plugins", guarded("Ошибка при получении списка плагинов: ", [](http::RequestContext& ctx, PluginManager& m) {
    bool include_available = lower_arg(ctx, "include_available") == "true";
    auto search = lower_arg(ctx, "search");
    auto status = lower_arg(ctx, "status");
    auto compatible = lower_arg(ctx, "compatible");
    auto required = lower_arg(ctx, "required");
    Json all = m.get_all_plugins(include_available);
    Json kept = Json::object();
    for (auto it = all.begin(); it != all.end(); ++it)
      if (keeps(it.key(), it.value(), search, status, compatible, required)) kept[it.key()] = it.value();
    auto shown = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(); };
    std::size_t total = kept.size();
    return http::Response::json(Json{{"success", true},
                                     {"plugins", std::move(kept)},
                                     {"total", total},
                                     {"filters_applied",
                                      {{"search", shown(search)},
                                       {"status", shown(status)},
                                       {"compatible", shown(compatible)},
                                       {"required", shown(required)}}}});
  }), "list_plugins");

  bp.get("/plugins/metrics", guarded("Ошибка при получении метрик плагинов: ", [](http::RequestContext&, PluginManager& m) {
    return http::Response::json(Json{{"success", true}, {"metrics", m.get_all_plugin_metrics()}});
  }), "get_all_plugins_metrics");

  bp.route("/plugins/execution-order", {"GET", "POST"},
           guarded("Ошибка при работе с порядком выполнения плагинов: ", [](http::RequestContext& ctx, PluginManager& m) {
             if (ctx.request().method == "GET")
               return http::Response::json(Json{{"success", true}, {"order", m.get_execution_order()}});
             auto order = body_member(ctx, "order");
             if (!order || !order->is_array()) return json_failure("Order list required", 400);
             std::vector<std::string> names;
             for (const auto& n : *order) {
               if (!n.is_string()) return json_failure("Order list required", 400);
               names.push_back(n.get<std::string>());
             }
             if (!m.set_execution_order(names)) return json_failure("Failed to update execution order", 500);
             return done("Execution order updated");
           }), "plugins_execution_order");

  bp.get("/plugins/containers", guarded("Ошибка при проверке контейнеров плагинов: ", [](http::RequestContext&, PluginManager& m) {
    return http::Response::json(Json{{"success", true}, {"containers", m.check_plugin_containers()}});
  }), "check_plugin_containers");

  bp.get("/plugins/<plugin_name>/info", guarded("Ошибка при получении информации о плагине: ", [](http::RequestContext& ctx, PluginManager& m) {
    const std::string& name = ctx.param("plugin_name");
    if (auto entry = m.get_entry(name)) {
      const auto& md = entry->metadata;
      Json compatibility = m.check_plugin_compatibility(name);
      Json containers = m.check_plugin_containers();
      Json min = compatibility.value("core_version_min", Json());
      Json plugin = {{"name", md.name.empty() ? name : md.name},
                     {"version", md.version.empty() ? "unknown" : md.version},
                     {"description", md.description},
                     {"author", md.author},
                     {"status", sdk::to_text(entry->instance->status())},
                     {"permissions", md.permissions},
                     {"is_required", m.is_plugin_required(name)},
                     {"is_loaded", true},
                     {"compatibility", compatibility},
                     {"metrics", m.get_plugin_metrics(name)},
                     {"containers", containers.value(name, Json::array())},
                     {"dependencies", md.dependencies},
                     {"config_schema", md.config_schema ? *md.config_schema : Json()},
                     {"core_version_min", !min.is_null() ? min : md.core_version_min ? Json(*md.core_version_min) : Json()}};
      return http::Response::json(Json{{"success", true}, {"plugin", std::move(plugin)}});
    }
    Json available = m.discover_available_plugins();
    if (available.contains(name)) {
      Json plugin = available[name];
      plugin["is_loaded"] = false;
      plugin["status"] = "available";
      return http::Response::json(Json{{"success", true}, {"plugin", std::move(plugin)}});
    }
    return json_failure("Plugin " + name + " not found", 404);
  }), "get_plugin_info");

  bp.post("/plugins/<plugin_name>/load", guarded("Ошибка при загрузке плагина: ", [log](http::RequestContext& ctx, PluginManager& m) {
    const std::string& name = ctx.param("plugin_name");
    if (!m.load_plugin(name)) return json_failure("Failed to load plugin " + name, 500);
    m.start_plugin(name);
    reload_menus(m, log);
    return done("Plugin " + name + " loaded and started");
  }), "load_plugin");

  bp.post("/plugins/<plugin_name>/unload", guarded("Ошибка при выгрузке плагина: ", [log](http::RequestContext& ctx, PluginManager& m) {
    const std::string& name = ctx.param("plugin_name");
    if (m.is_plugin_required(name)) return json_failure("Плагин " + name + " является обязательным и не может быть выгружен", 403);
    try {
      if (!m.unload_plugin(name)) return json_failure("Failed to unload plugin " + name, 500);
    } catch (const std::invalid_argument& e) {
      return json_failure(e.what(), 403);
    }
    reload_menus(m, log);
    return done("Plugin " + name + " unloaded");
  }), "unload_plugin");

  bp.post("/plugins/<plugin_name>/reload", guarded("Ошибка при перезагрузке плагина: ", [log](http::RequestContext& ctx, PluginManager& m) {
    const std::string& name = ctx.param("plugin_name");
    if (!m.reload_plugin(name)) return json_failure("Failed to reload plugin " + name, 500);
    reload_menus(m, log);
    return done("Plugin " + name + " reloaded");
  }), "reload_plugin");

  bp.post("/plugins/<plugin_name>/start", guarded("Ошибка при запуске плагина: ", [](http::RequestContext& ctx, PluginManager& m) {
    const std::string& name = ctx.param("plugin_name");
    if (!m.start_plugin(name)) return json_failure("Failed to start plugin " + name, 500);
    return done("Plugin " + name + " started");
  }), "start_plugin");

  bp.post("/plugins/<plugin_name>/stop", guarded("Ошибка при остановке плагина: ", [](http::RequestContext& ctx, PluginManager& m) {
    const std::string& name = ctx.param("plugin_name");
    if (m.is_plugin_required(name)) return json_failure("Плагин " + name + " является обязательным и не может быть остановлен", 403);
    try {
      if (!m.stop_plugin(name)) return json_failure("Failed to stop plugin " + name, 500);
    } catch (const std::invalid_argument& e) {
      return json_failure(e.what(), 403);
    }
    return done("Plugin " + name + " stopped");
  }), "stop_plugin");

  bp.route("/plugins/<plugin_name>/config", {"GET", "POST"},
           guarded("Ошибка при работе с конфигурацией плагина: ", [](http::RequestContext& ctx, PluginManager& m) {
             const std::string& name = ctx.param("plugin_name");
             if (ctx.request().method == "GET") {
               auto config = m.get_plugin_config(name);
               if (!config) return json_failure("Plugin " + name + " not found", 404);
               auto schema = m.get_plugin_config_schema(name);
               return http::Response::json(
                   Json{{"success", true}, {"config", *config}, {"config_schema", schema ? *schema : Json()}});
             }
             auto config = body_member(ctx, "config");
             if (!config || !config->is_object()) return json_failure("Config data required", 400);
             if (m.is_plugin_required(name) && config->value("enabled", Json()) == Json(false))
               return json_failure("Плагин " + name + " обязательный: enabled=false запрещён", 400);
             Json outcome;
             try {
               outcome = m.update_plugin_config(name, *config, true);
             } catch (const std::invalid_argument& e) {
               return json_failure(e.what(), 400);
             }
             if (!outcome.value("success", false)) {
               return http::Response::json(Json{{"success", false},
                                                {"error", "Failed to update plugin " + name + " configuration"},
                                                {"file_error", outcome.value("file_error", Json())}},
                                           500);
             }
             Json reply = {{"success", true},
                           {"message", "Plugin " + name + " configuration updated"},
                           {"reloaded", outcome.value("reloaded", false)},
                           {"file_saved", outcome.value("file_saved", false)}};
             Json file_error = outcome.value("file_error", Json());
             if (!file_error.is_null())
               reply["warning"] = "Сохранено в runtime, файл config.yml не обновлён: " + file_error.get<std::string>();
             return http::Response::json(reply);
           }), "plugin_config");

  bp.get("/plugins/<plugin_name>/metrics", guarded("Ошибка при получении метрик плагина: ", [](http::RequestContext& ctx, PluginManager& m) {
    return http::Response::json(Json{{"success", true}, {"metrics", m.get_plugin_metrics(ctx.param("plugin_name"))}});
  }), "get_plugin_metrics");

  bp.get("/plugins/<plugin_name>/logs", guarded("Ошибка при получении логов плагина: ", [](http::RequestContext& ctx, PluginManager& m) {
    int64_t limit = 100;
    try {
      limit = http::query_int(ctx, "limit", 100);
    } catch (const std::invalid_argument&) {
    }
    auto level = ctx.request().query.get_opt("level");
    if (level && level->empty()) level.reset();
    return http::Response::json(
        Json{{"success", true}, {"logs", m.get_plugin_logs(ctx.param("plugin_name"), limit, level)}});
  }), "get_plugin_logs");
}

}  // namespace qv::extensions
