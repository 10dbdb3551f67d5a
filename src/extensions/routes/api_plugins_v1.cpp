/*
 * Translates administrator requests into PluginManager calls and wraps the results in JSON with a
 * success flag. Handlers answer foreseen refusals themselves with a 4xx status, and a false result
 * from the manager becomes 500. Other exceptions leave the handler for the route table, which was
 * given an error text for each route. Load, unload and reload finish by rebuilding the menus and
 * therefore also need the logger, which an adapter supplies at registration.
 */
#include "extensions/routes/api_plugins_v1.hpp"

#include "extensions/plugin_environment.hpp"
#include "extensions/plugin_manager.hpp"
#include "http/context.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/route_helpers.hpp"
#include "kernel/ascii_text.hpp"

namespace qv::extensions {

namespace {

using http::json_failure;

http::Response done(const std::string& message) {
  return http::Response::json(Json{{"success", true}, {"message", message}});
}

// A missing member and one of another type both read as empty, so an odd record cannot make the
// listing throw here.
std::string text_or_empty(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A query value in lower case; nothing when absent or empty.
std::optional<std::string> lower_arg(const http::RequestContext& ctx, const char* key) {
  auto v = http::query_text_opt(ctx, key);
  return v ? std::optional(ascii_lower(*v)) : std::nullopt;
}

// The body's member `key`; nothing when the body is missing, no JSON object or without it.
std::optional<Json> body_member(http::RequestContext& ctx, const char* key) {
  const Json& body = http::json_object_or_empty(ctx);
  // This test must come first, because operator[] on a const object does not check for a missing
  // key. A member that is present but null is still returned, as a JSON null, and the callers'
  // type tests refuse it.
  if (!body.contains(key)) return std::nullopt;
  return body[key];
}

// The filters combine with "and", and an absent one lets the record through. Filter values must
// already be in lower case, as lower_arg delivers them, since only the record's side is lowered
// here.
bool keeps(const std::string& key, const Json& record, const std::optional<std::string>& search,
           const std::optional<std::string>& status, const std::optional<std::string>& compatible,
           const std::optional<std::string>& required) {
  if (search) {
    // The fields are joined by spaces into one text, so a search can run across two of them: name
    // "Mail" with description "Sender" matches "mail sender". The key is included so that a plugin
    // without a name can still be found.
    std::string joined = ascii_lower(text_or_empty(record, "name") + " " + text_or_empty(record, "description") + " " +
                               text_or_empty(record, "author") + " " + key);
    if (joined.find(*search) == std::string::npos) return false;
  }
  if (status && ascii_lower(text_or_empty(record, "status")) != *status) return false;
  // An absent optional equals neither text, so it skips the test, and so does any value other than
  // these two: compatible=yes filters nothing.
  if (compatible == "true" || compatible == "false") {
    const Json& c = record.value("compatibility", Json::object());
    // Only an explicit false makes a plugin incompatible. A record whose compatibility is missing,
    // null or without is_compatible counts as compatible, so compatible=true keeps it.
    bool is_compatible = !c.is_object() || c.value("is_compatible", Json(true)) != Json(false);
    if (is_compatible != (*compatible == "true")) return false;
  }
  if (required == "true" || required == "false") {
    if (record.value("is_required", false) != (*required == "true")) return false;
  }
  return true;
}

// Runs after the plugin operation has already succeeded, so a failure is only logged; letting it
// out would report an error for a change that has taken effect.
void reload_menus(PluginManager& m, const Logger& log) {
  auto web = m.environment()->web();
  // Without a web part, or when it has no menu callback, there is nothing to rebuild and the
  // operation still counts as done.
  if (!web || !web->reload_menus) return;
  try {
    web->reload_menus();
  } catch (const std::exception& e) {
    log.warning("Не удалось перезагрузить меню после операции с плагином: %s", e.what());
  }
}

using http::RequestContext;
using http::Response;

Response list_plugins(PluginManager& m, RequestContext& ctx) {
  // Only "true", in any letter case, switches this on; absence or another value such as "1" leaves
  // it off.
  bool include_available = lower_arg(ctx, "include_available") == "true";
  auto search = lower_arg(ctx, "search");
  auto status = lower_arg(ctx, "status");
  auto compatible = lower_arg(ctx, "compatible");
  auto required = lower_arg(ctx, "required");
  Json all = m.get_all_plugins(include_available);
  Json kept = Json::object();
  for (auto it = all.begin(); it != all.end(); ++it)
    if (keeps(it.key(), it.value(), search, status, compatible, required)) kept[it.key()] = it.value();
  // The reply echoes the filters as they were applied, in lower case, with null for those not
  // given: search=Mail comes back as "mail".
  auto shown = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(); };
  // Counts the plugins left after filtering, and is read before kept is moved into the reply.
  std::size_t total = kept.size();
  return Response::json(Json{{"success", true},
                             {"plugins", std::move(kept)},
                             {"total", total},
                             {"filters_applied",
                              {{"search", shown(search)},
                               {"status", shown(status)},
                               {"compatible", shown(compatible)},
                               {"required", shown(required)}}}});
}

Response all_metrics(PluginManager& m, RequestContext&) {
  return Response::json(Json{{"success", true}, {"metrics", m.get_all_plugin_metrics()}});
}

// One endpoint serves both methods: GET reads the order, and POST replaces it from {"order":
// [...]}.
Response execution_order(PluginManager& m, RequestContext& ctx) {
  if (ctx.request().method == "GET") return Response::json(Json{{"success", true}, {"order", m.get_execution_order()}});
  auto order = body_member(ctx, "order");
  if (!order || !order->is_array()) return json_failure("Order list required", 400);
  std::vector<std::string> names;
  for (const auto& n : *order) {
    // All names are checked before the manager is called, so a list with one wrong element, such
    // as ["a", 1], changes nothing. An empty list passes and goes to the manager as it is.
    if (!n.is_string()) return json_failure("Order list required", 400);
    names.push_back(n.get<std::string>());
  }
  if (!m.set_execution_order(names)) return json_failure("Failed to update execution order", 500);
  return done("Execution order updated");
}

Response containers(PluginManager& m, RequestContext&) {
  return Response::json(Json{{"success", true}, {"containers", m.check_plugin_containers()}});
}

// Joins the plugin's own metadata with what the manager knows about it. The caller must pass an
// entry that is loaded, because its instance is read for the status.
Json loaded_plugin_info(PluginManager& m, const std::string& name, const PluginEntry& entry) {
  const auto& md = entry.metadata;
  Json compatibility = m.check_plugin_compatibility(name);
  // The check returns the containers by plugin name; only this plugin's entry is used, or an empty
  // list when it has none.
  Json containers = m.check_plugin_containers();
  // The compatibility result takes precedence for the minimum core version. The metadata's value
  // is used only when this is null, and the reply holds null when neither has one.
  Json min = compatibility.value("core_version_min", Json());
  return {{"name", md.name.empty() ? name : md.name},
          {"version", md.version.empty() ? "unknown" : md.version},
          {"description", md.description},
          {"author", md.author},
          {"status", sdk::to_text(entry.instance->status())},
          {"permissions", md.permissions},
          {"is_required", m.is_plugin_required(name)},
          {"is_loaded", true},
          {"compatibility", compatibility},
          {"metrics", m.get_plugin_metrics(name)},
          {"containers", containers.value(name, Json::array())},
          {"dependencies", md.dependencies},
          {"config_schema", md.config_schema ? *md.config_schema : Json()},
          {"core_version_min", !min.is_null() ? min : md.core_version_min ? Json(*md.core_version_min) : Json()}};
}

Response plugin_info(PluginManager& m, RequestContext& ctx) {
  const std::string& name = ctx.param("plugin_name");
  // A loaded plugin takes precedence; discovery runs only when the manager has no entry under this
  // name, and 404 follows when that finds nothing either.
  if (auto entry = m.get_entry(name))
    return Response::json(Json{{"success", true}, {"plugin", loaded_plugin_info(m, name, *entry)}});
  Json available = m.discover_available_plugins();
  if (available.contains(name)) {
    Json plugin = available[name];
    // Both fields are set over whatever discovery reported, so a plugin that is not loaded has the
    // same two markers as a loaded one.
    plugin["is_loaded"] = false;
    plugin["status"] = "available";
    return Response::json(Json{{"success", true}, {"plugin", std::move(plugin)}});
  }
  return json_failure("Plugin " + name + " not found", 404);
}

Response load_plugin(PluginManager& m, RequestContext& ctx, const Logger& log) {
  const std::string& name = ctx.param("plugin_name");
  // A failed load ends the request here, before a start is tried or the menus are rebuilt.
  if (!m.load_plugin(name)) return json_failure("Failed to load plugin " + name, 500);
  // The load's own rebuild comes before the start registers the plugin's routes.
  if (m.start_plugin(name)) m.rebuild_openapi();
  reload_menus(m, log);
  return done("Plugin " + name + " loaded and started");
}

Response unload_plugin(PluginManager& m, RequestContext& ctx, const Logger& log) {
  const std::string& name = ctx.param("plugin_name");
  // Required plugins are refused before the manager is touched.
  if (m.is_plugin_required(name))
    return json_failure("Плагин " + name + " является обязательным и не может быть выгружен", 403);
  try {
    // The manager has two ways to fail: false means the unload did not work and gives 500, while
    // std::invalid_argument is a refusal and gives 403 with its own text.
    if (!m.unload_plugin(name)) return json_failure("Failed to unload plugin " + name, 500);
  } catch (const std::invalid_argument& e) {
    return json_failure(e.what(), 403);
  }
  reload_menus(m, log);
  return done("Plugin " + name + " unloaded");
}

// Unlike unload, this handler does not test whether the plugin is required, so required plugins
// can be passed to the manager for reloading.
Response reload_plugin(PluginManager& m, RequestContext& ctx, const Logger& log) {
  const std::string& name = ctx.param("plugin_name");
  if (!m.reload_plugin(name)) return json_failure("Failed to reload plugin " + name, 500);
  reload_menus(m, log);
  return done("Plugin " + name + " reloaded");
}

// Does not rebuild the menus, and so takes no logger and is registered without the adapter.
Response start_plugin(PluginManager& m, RequestContext& ctx) {
  const std::string& name = ctx.param("plugin_name");
  if (!m.start_plugin(name)) return json_failure("Failed to start plugin " + name, 500);
  return done("Plugin " + name + " started");
}

Response stop_plugin(PluginManager& m, RequestContext& ctx) {
  const std::string& name = ctx.param("plugin_name");
  if (m.is_plugin_required(name))
    return json_failure("Плагин " + name + " является обязательным и не может быть остановлен", 403);
  try {
    // As with unload, false gives 500 and a refusal thrown by the manager gives 403.
    if (!m.stop_plugin(name)) return json_failure("Failed to stop plugin " + name, 500);
  } catch (const std::invalid_argument& e) {
    return json_failure(e.what(), 403);
  }
  return done("Plugin " + name + " stopped");
}

Response read_config(PluginManager& m, const std::string& name) {
  auto config = m.get_plugin_config(name);
  // No configuration value means an unknown plugin. A missing schema is no error and is sent as
  // null.
  if (!config) return json_failure("Plugin " + name + " not found", 404);
  auto schema = m.get_plugin_config_schema(name);
  return Response::json(Json{{"success", true}, {"config", *config}, {"config_schema", schema ? *schema : Json()}});
}

// GET reads; POST expects {"config": {...}} and checks its shape, then the rule for required
// plugins, and only then calls the manager, so a refused request changes nothing.
Response plugin_config(PluginManager& m, RequestContext& ctx) {
  const std::string& name = ctx.param("plugin_name");
  if (ctx.request().method == "GET") return read_config(m, name);
  auto config = body_member(ctx, "config");
  if (!config || !config->is_object()) return json_failure("Config data required", 400);
  // Only a literal false is refused. When "enabled" is left out the default is null, which differs
  // from false, so a required plugin can still have its other settings changed.
  if (m.is_plugin_required(name) && config->value("enabled", Json()) == Json(false))
    return json_failure("Плагин " + name + " обязательный: enabled=false запрещён", 400);
  Json outcome;
  try {
    outcome = m.update_plugin_config(name, *config, true);
  } catch (const std::invalid_argument& e) {
    return json_failure(e.what(), 400);
  }
  // Total failure is answered here, with the file error beside the general text. A change that
  // took effect but was not written to the file goes on below.
  if (!outcome.value("success", false)) {
    return Response::json(Json{{"success", false},
                               {"error", "Failed to update plugin " + name + " configuration"},
                               {"file_error", outcome.value("file_error", Json())}},
                          500);
  }
  Json reply = {{"success", true},
                {"message", "Plugin " + name + " configuration updated"},
                {"reloaded", outcome.value("reloaded", false)},
                {"file_saved", outcome.value("file_saved", false)}};
  // An update can succeed while saving the file fails: success true with a file_error text gives a
  // normal reply with file_saved as reported, plus a warning that holds the text. The value must
  // be a string or null, as get would throw on another type.
  Json file_error = outcome.value("file_error", Json());
  if (!file_error.is_null())
    reply["warning"] = "Сохранено в runtime, файл config.yml не обновлён: " + file_error.get<std::string>();
  return Response::json(reply);
}

Response plugin_metrics(PluginManager& m, RequestContext& ctx) {
  return Response::json(Json{{"success", true}, {"metrics", m.get_plugin_metrics(ctx.param("plugin_name"))}});
}

Response plugin_logs(PluginManager& m, RequestContext& ctx) {
  // A limit that is no whole number counts as absent.
  const int64_t limit = http::query_int_opt(ctx, "limit").value_or(100);
  return Response::json(Json{{"success", true},
                             {"logs", m.get_plugin_logs(ctx.param("plugin_name"), limit,
                                                        http::query_text_opt(ctx, "level"))}});
}

// Handlers that log warnings on the web server's logger.
using LoggingFn = Response (*)(PluginManager&, RequestContext&, const Logger&);

}  // namespace

void register_api_plugins_routes(http::Blueprint& bp, PluginManagerSource source, http::RouteGuards g, Logger log) {
  // Login, API version, error mapping and the administrator test; no CSRF token.
  const http::Guards admin = g.admin();
  // The manager exists once the application manager has loaded the plugins.
  http::RouteTable<PluginManager> t(
      bp, std::move(source), [](RequestContext&) { return json_failure("Plugin manager not available", 500); }, log);
  // Fits the three-argument handlers to the two-argument form the table calls. Both lambdas hold
  // copies of the logger, because the handlers live on after this function has returned.
  auto logging = [log](LoggingFn fn) {
    return [fn, log](PluginManager& m, RequestContext& ctx) { return fn(m, ctx, log); };
  };

  t.get("/plugins", "list_plugins", admin, list_plugins, "Ошибка при получении списка плагинов: ");
  // Fixed paths such as this one have one segment after /plugins and the per-plugin paths have
  // two, so a plugin named "metrics" does not collide with it.
  t.get("/plugins/metrics", "get_all_plugins_metrics", admin, all_metrics, "Ошибка при получении метрик плагинов: ");
  t.route({"GET", "POST"}, "/plugins/execution-order", "plugins_execution_order", admin, execution_order,
          "Ошибка при работе с порядком выполнения плагинов: ");
  t.get("/plugins/containers", "check_plugin_containers", admin, containers,
        "Ошибка при проверке контейнеров плагинов: ");
  t.get("/plugins/<plugin_name>/info", "get_plugin_info", admin, plugin_info,
        "Ошибка при получении информации о плагине: ");
  t.post("/plugins/<plugin_name>/load", "load_plugin", admin, logging(load_plugin), "Ошибка при загрузке плагина: ");
  t.post("/plugins/<plugin_name>/unload", "unload_plugin", admin, logging(unload_plugin), "Ошибка при выгрузке плагина: ");
  t.post("/plugins/<plugin_name>/reload", "reload_plugin", admin, logging(reload_plugin),
         "Ошибка при перезагрузке плагина: ");
  t.post("/plugins/<plugin_name>/start", "start_plugin", admin, start_plugin, "Ошибка при запуске плагина: ");
  t.post("/plugins/<plugin_name>/stop", "stop_plugin", admin, stop_plugin, "Ошибка при остановке плагина: ");
  // Both methods share one handler and endpoint name, which is why plugin_config tests the method
  // itself.
  t.route({"GET", "POST"}, "/plugins/<plugin_name>/config", "plugin_config", admin, plugin_config,
          "Ошибка при работе с конфигурацией плагина: ");
  t.get("/plugins/<plugin_name>/metrics", "get_plugin_metrics", admin, plugin_metrics,
        "Ошибка при получении метрик плагина: ");
  t.get("/plugins/<plugin_name>/logs", "get_plugin_logs", admin, plugin_logs,
        "Ошибка при получении логов плагина: ");
}

}  // namespace qv::extensions
