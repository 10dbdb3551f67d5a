/*
 * Answers the administrators' HTTP requests about modules: listing, details, switching on and off,
 * types, registry settings and configuration. The handlers are free functions that take the
 * sources, the module manager and the request, and the registration function at the end binds them
 * to routes. They keep no state between requests; what changes lives in the manager, the runtime
 * and the configuration. The manager must be there for a handler to run, while the configuration,
 * the runtime and the required-list callback may be absent, so they are tested before use. A
 * change goes to the manager first and is persisted only once the manager accepted it.
 */
#include "extensions/routes/api_modules_v1.hpp"

#include "extensions/module_config.hpp"
#include "extensions/module_manager.hpp"
#include "extensions/module_runtime.hpp"
#include "http/context.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/route_helpers.hpp"
#include "kernel/ascii_text.hpp"
#include "kernel/config_loader.hpp"

namespace qv::extensions {

namespace {

using http::json_failure;

std::optional<std::string> arg(const http::RequestContext& ctx, const char* key) { return http::query_text_opt(ctx, key); }

// Lowers the value so that "True" and "TRUE" match the literal "true" in later tests; an absent
// parameter stays absent and is not turned into an empty text.
std::optional<std::string> lower_arg(const http::RequestContext& ctx, const char* key) {
  auto v = arg(ctx, key);
  return v ? std::optional(ascii_lower(*v)) : std::nullopt;
}

// A missing key, a null or a number all read as empty text. Json::value with a text default would
// throw on a null or a number, and one odd record would then fail the whole listing.
std::string text_or_empty(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An absent filter is shown as JSON null, which keeps it apart from one given as empty text.
Json shown(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

http::Response not_found(const std::string& name) { return json_failure("Модуль " + name + " не найден", 404); }

// An unset member means no filtering on that point. The caller hands in search, compatible and
// required already lowered; type and enabled keep the case the client sent.
struct ListFilters {
  std::optional<std::string> search, type, enabled, compatible, required;
};

// An entry must pass every filter that is set; the first one that fails rejects it.
bool keeps(const std::string& key, const Json& entry, const ListFilters& f) {
  if (f.search) {
    // The fields are joined by spaces into one lowered text, so a match may run across a field
    // border: name "Proxy" with description "Edge cache" is found by "proxy edge". The term must
    // be lowered already, or it would miss.
    std::string joined = ascii_lower(text_or_empty(entry, "name") + " " + text_or_empty(entry, "description") + " " +
                               text_or_empty(entry, "author") + " " + key);
    if (joined.find(*f.search) == std::string::npos) return false;
  }
  if (f.type && text_or_empty(entry, "type") != *f.type) return false;
  // Any text other than "true", in whatever case, selects the modules that are not enabled.
  if (f.enabled && entry.value("is_enabled", false) != (ascii_lower(*f.enabled) == "true")) return false;
  // Values other than "true" and "false" switch this filter off, and so does an absent one,
  // because an empty optional equals neither text. The required filter below works the same way.
  if (f.compatible == "true" || f.compatible == "false") {
    const Json& c = entry.value("compatibility", Json::object());
    // Only an explicit is_compatible of false counts as incompatible. A missing compatibility
    // record, a record that is no object or a null flag all pass as compatible.
    bool compatible = !c.is_object() || c.value("is_compatible", Json(true)) != Json(false);
    if (compatible != (*f.compatible == "true")) return false;
  }
  if (f.required == "true" || f.required == "false") {
    if (entry.value("is_required", false) != (*f.required == "true")) return false;
  }
  return true;
}

// The first key that holds non-empty text wins, so app.module_registry_url goes before
// modules.registry_url. Without a configuration, or with neither key usable, the built-in default
// is answered.
std::string registry_url(const ConfigLoader* config) {
  for (const char* key : {"app.module_registry_url", "modules.registry_url"}) {
    Json v = config ? config->get(key) : Json();
    if (v.is_string() && !v.get<std::string>().empty()) return v.get<std::string>();
  }
  return kDefaultModuleRegistryUrl;
}

using http::RequestContext;
using http::Response;
using Sources = ModulesApiSources;

// The callback is optional, and calling an empty std::function throws; without it no module counts
// as listed.
bool listed_required(const Sources& s, const std::string& name) {
  return s.listed_as_required && s.listed_as_required(name);
}

// Gives null both when no runtime source was set and when the source has no runtime yet, so
// callers need a single test.
std::shared_ptr<ModuleRuntime> runtime_of(const Sources& s) { return s.runtime ? s.runtime() : nullptr; }

// A module found on disk but not loaded, as the listings show it.
Json available_entry(const Sources& s, const std::string& name, Json entry) {
  // These fields overwrite whatever the discovery wrote under the same names, so the entry fits
  // the filters and the clients that read the manager's own entries.
  entry["is_loaded"] = false;
  entry["is_enabled"] = false;
  entry["status"] = "available";
  entry["is_required"] = listed_required(s, name);
  return entry;
}

Response list_modules(const Sources& s, ModuleManager& m, RequestContext& ctx) {
  bool include_available = lower_arg(ctx, "include_available") == "true";
  ListFilters f{lower_arg(ctx, "search"), arg(ctx, "type"), arg(ctx, "enabled"), lower_arg(ctx, "compatible"),
                lower_arg(ctx, "required")};
  Json all = m.get_all_modules_info(false);
  // Modules on disk are added only under names the manager does not know, so the live state of a
  // known module is never replaced by "available". They go in before the filtering, so the filters
  // apply to them too.
  if (include_available) {
    Json available = m.discover_available_modules();
    for (auto& [name, entry] : available.items())
      if (!all.contains(name)) all[name] = available_entry(s, name, entry);
  }
  Json kept = Json::object();
  for (auto it = all.begin(); it != all.end(); ++it)
    if (keeps(it.key(), it.value(), f)) kept[it.key()] = it.value();
  // Taken before the reply is built, because the list is moved into the reply ahead of the total.
  std::size_t total = kept.size();
  return Response::json(Json{{"success", true},
                             {"modules", std::move(kept)},
                             {"total", total},
                             {"filters_applied",
                              {{"search", shown(f.search)},
                               {"type", shown(f.type)},
                               {"enabled", shown(f.enabled)},
                               {"compatible", shown(f.compatible)},
                               {"required", shown(f.required)}}}});
}

Response module_containers(const Sources&, ModuleManager& m, RequestContext&) {
  return Response::json(Json{{"success", true}, {"containers", m.check_module_containers()}});
}

// Looks first among the modules the manager knows and then on disk, so a module that was never
// loaded still gets an answer, with fewer fields.
Response module_info(const Sources& s, ModuleManager& m, RequestContext& ctx) {
  const std::string& name = ctx.param("module_name");
  if (auto info = m.get_module(name)) {
    // The check covers all modules at once; this module's part is picked out by name below, and a
    // module without containers gets an empty array.
    Json containers = m.check_module_containers();
    Json summary = m.module_summary(*info);
    return Response::json(Json{{"success", true},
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
  Json entry = available_entry(s, name, available[name]);
  // Keeps the field present in both kinds of reply, so a client can read it without asking whether
  // the module is loaded.
  entry["containers"] = Json::array();
  return Response::json(Json{{"success", true}, {"module", std::move(entry)}});
}

// Knows only the manager's modules: one that is merely on disk gets a 404 here, while the info
// route would describe it.
Response get_module(const Sources&, ModuleManager& m, RequestContext& ctx) {
  const std::string& name = ctx.param("module_name");
  auto info = m.get_module(name);
  if (!info) return not_found(name);
  return Response::json(Json{{"success", true},
                             {"module",
                              {{"name", info->name},
                               {"version", info->version},
                               {"type", std::string(to_text(info->module_type))},
                               {"is_loaded", info->is_loaded},
                               {"is_enabled", info->is_enabled},
                               {"module_path", info->module_path.empty() ? "." : info->module_path.string()},
                               {"metadata", info->has_metadata ? info->metadata.to_json() : Json()}}}});
}

// The order matters: load, enable, persist, start. A failure in the first two steps answers 404
// before the configuration or the runtime is touched.
Response enable_module(const Sources& s, ModuleManager& m, RequestContext& ctx) {
  const std::string& name = ctx.param("module_name");
  if (!m.try_load_installed_module(name))
    return json_failure(
        "Модуль " + name + " не найден. Проверьте каталог /opt/quillvane/modules/ или перезапустите сервис.", 404);
  if (!m.enable_module(name)) return not_found(name);
  if (s.config) persist_module_enabled(*s.config, name);
  // Read after the loading step, since a module just loaded from disk was not known to the manager
  // before it. Only functional modules have something to start in the runtime.
  auto info = m.get_module(name);
  auto runtime = runtime_of(s);
  if (info && info->module_type == ModuleType::functional && runtime) runtime->start_functional_module(name);
  return Response::json(Json{{"success", true}, {"message", "Модуль " + name + " включен"}});
}

Response disable_module(const Sources& s, ModuleManager& m, RequestContext& ctx) {
  const std::string& name = ctx.param("module_name");
  auto info = m.get_module(name);
  std::string refusal = "Модуль " + name + " является обязательным и не может быть отключен";
  // Tested before the stop below. The manager refuses required modules as well, but its refusal
  // comes after the runtime stop, when a functional module would already be down.
  if (info && info->is_required) return json_failure(refusal, 403);
  auto runtime = runtime_of(s);
  // The running part is stopped while the module is still enabled in the manager; the disabled
  // state is persisted last, once the manager agreed.
  if (info && info->module_type == ModuleType::functional && runtime) runtime->stop_functional_module(name);
  try {
    if (!m.disable_module(name)) return not_found(name);
  } catch (const RequiredModuleError& e) {
    return json_failure(e.what(), 403);
  }
  if (s.config) persist_module_disabled(*s.config, name);
  return Response::json(Json{{"success", true}, {"message", "Модуль " + name + " отключен"}});
}

Response module_types(const Sources&, ModuleManager&, RequestContext&) {
  Json types = Json::object();
  for (ModuleType t : kModuleTypes) types[std::string(to_text(t))] = std::string(label_of(t));
  return Response::json(Json{{"success", true}, {"types", std::move(types)}});
}

Response modules_by_type(const Sources&, ModuleManager& m, RequestContext& ctx) {
  const std::string& value = ctx.param("module_type");
  auto type = module_type_from_text(value);
  // An unknown type is a client error and gets 400, which keeps it apart from a known type that
  // has no modules and gets an empty list.
  if (!type) return json_failure("Неизвестный тип модуля: " + value, 400);
  Json list = Json::array();
  for (const auto& info : m.get_modules_by_type(*type))
    list.push_back({{"name", info.name},
                    {"version", info.version},
                    {"type", std::string(to_text(info.module_type))},
                    {"is_loaded", info.is_loaded},
                    {"is_enabled", info.is_enabled}});
  std::size_t total = list.size();
  return Response::json(Json{{"success", true}, {"modules", std::move(list)}, {"total", total}});
}

Response registry_config(const Sources& s, ModuleManager&, RequestContext&) {
  // The loop below drops every trailing slash, so "host/path//" becomes "host/path" and a client
  // can append its own path with a single slash.
  std::string url = registry_url(s.config);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return Response::json(Json{{"success", true}, {"module_registry_url", url}});
}

Response registry_available(const Sources& s, ModuleManager&, RequestContext&) {
  return Response::json(Json{{"success", true}, {"available", Json::array()}, {"registry_url", registry_url(s.config)}});
}

Response install_module(const Sources& s, ModuleManager&, RequestContext& ctx) {
  const Json& body = http::json_object_or_empty(ctx);
  Json name_value = body.value("name", Json());
  // A name that is missing or no text becomes empty here and is refused with 400 below, instead of
  // throwing on the conversion.
  std::string name = name_value.is_string() ? name_value.get<std::string>() : std::string();
  auto b = name.find_first_not_of(" \t\r\n");
  // Trims white space at both ends. For "  dns " the first other character is at 2 and the last at
  // 4, so 4 - 2 + 1 = 3 characters are kept. A text of white space alone has no such position and
  // becomes empty.
  name = b == std::string::npos ? std::string() : name.substr(b, name.find_last_not_of(" \t\r\n") - b + 1);
  if (name.empty()) return json_failure("Укажите name модуля", 400);
  Json installed = s.config ? s.config->get("modules.installed") : Json();
  // A setting that is no array counts as nothing installed. The comparison is exact, so a name in
  // another case does not match.
  if (installed.is_array() && std::find(installed.begin(), installed.end(), Json(name)) != installed.end())
    return Response::json(
        Json{{"success", true}, {"message", "Модуль " + name + " уже установлен"}, {"restart_required", false}});
  return json_failure(
      "Модуль " + name + " не найден среди доступных для установки. Внешняя установка с реестра пока не реализована.",
      400);
}

Response read_module_config(const Sources& s, ModuleManager& m, const std::string& name) {
  auto read = get_module_config(s.config, m, name);
  if (read.error) return json_failure(*read.error, 404);
  return Response::json(
      Json{{"success", true}, {"config", read.config}, {"config_schema", read.schema}, {"has_config", true}});
}

Response module_config(const Sources& s, ModuleManager& m, RequestContext& ctx) {
  const std::string& name = ctx.param("module_name");
  // One handler serves both methods of the route: GET reads, and the rest of the function handles
  // POST.
  if (ctx.request().method == "GET") return read_module_config(s, m, name);
  Json body;
  try {
    body = http::json_object_body(ctx, false);
  } catch (const std::invalid_argument&) {
    return json_failure("Config data required", 400);
  }
  // The new settings must sit as an object under "config". A body that cannot be read and one
  // without that object get the same answer.
  if (!body.contains("config") || !body["config"].is_object()) return json_failure("Config data required", 400);
  auto info = m.get_module(name);
  // Either source is enough to make the module required, so one that is listed but not known to
  // the manager is still treated as such.
  bool required = listed_required(s, name) || (info && info->is_required);
  Json outcome;
  try {
    auto runtime = runtime_of(s);
    // With a runtime, follow-up work is handed to its background poster. Without one the
    // substitute runs the work at once on the calling thread, so it is not lost.
    auto post = runtime ? runtime->services().post_background
                        : std::function<void(std::function<void()>)>([](std::function<void()> fn) { fn(); });
    outcome = update_module_config(s.config, m, name, body["config"], required, post);
  } catch (const ModuleConfigValueError& e) {
    return json_failure(e.what(), 400);
  }
  if (!outcome.value("success", false))
    return Response::json(Json{{"success", false},
                               {"error", outcome.value("error", Json())},
                               {"file_error", outcome.value("file_error", Json())}},
                          500);
  auto runtime = runtime_of(s);
  // Applied only after the update succeeded. False means that there is no runtime or that it did
  // not take the settings; the request still succeeds and the client reads the difference in
  // runtime_applied.
  bool applied = runtime && runtime->apply_runtime_config(name);
  Json reply = {{"success", true},
                {"message", "Module " + name + " configuration updated"},
                {"file_saved", outcome.value("file_saved", false)},
                {"runtime_applied", applied}};
  Json file_error = outcome.value("file_error", Json());
  // The update can succeed although the file was not written; the reply then stays a success and
  // carries a warning with the file error, or with nothing after the colon if that is no text.
  if (!outcome.value("file_saved", false))
    reply["warning"] = "Сохранено в runtime, файл config.yml не обновлён: " +
                       (file_error.is_string() ? file_error.get<std::string>() : std::string());
  return Response::json(reply);
}

// The module manager of the request, with the sources around it.
struct Modules {
  // Both are shared pointers, so the manager and the sources stay alive for as long as a handler
  // works with them.
  std::shared_ptr<const Sources> sources;
  std::shared_ptr<ModuleManager> manager;
};
using ModulesFn = Response (*)(const Sources&, ModuleManager&, RequestContext&);

}  // namespace

void register_api_modules_routes(http::Blueprint& bp, ModulesApiSources src, http::RouteGuards g, Logger log) {
  // Login, error mapping and the administrator test (without the API version); no CSRF token.
  // The manager exists once the application manager has loaded the modules.
  const http::Guards admin = g.admin({.versioned = false}), v1_admin = g.admin();
  // Moved once into a shared constant object that the lookup below captures, so the routes can use
  // the sources after this function has returned.
  auto sources = std::make_shared<const Sources>(std::move(src));
  auto modules = [sources]() -> std::shared_ptr<Modules> {
    auto manager = sources->manager ? sources->manager() : nullptr;
    // Null means there is no manager to work with; the tables are given a separate 500 answer for
    // that case, so the handlers can take the manager by reference.
    return manager ? std::make_shared<Modules>(Modules{sources, std::move(manager)}) : nullptr;
  };
  auto missing = [](const char* text) {
    return [text](RequestContext&) { return json_failure(text, 500); };
  };
  http::RouteTable<Modules> t(bp, modules, missing("Module manager не инициализирован"), log);
  // Wraps a plain handler in the form the table calls, unpacking the shared pointers into
  // references. The function pointer is captured by value, as the wrapper outlives this call.
  auto h = [](ModulesFn fn) { return [fn](Modules& d, RequestContext& ctx) { return fn(*d.sources, *d.manager, ctx); }; };
  auto failed = [](const char* prefix) { return http::OnError(prefix).traced(); };

  t.get("/modules", "list_modules", admin, h(list_modules), failed("Ошибка при получении списка модулей: "));
  t.get("/modules/containers", "check_modules_containers", admin, h(module_containers),
        failed("Ошибка при проверке контейнеров модулей: "));
  t.get("/modules/<module_name>/info", "get_module_info", admin, h(module_info),
        failed("Ошибка при получении информации о модуле: "));
  t.get("/modules/<module_name>", "get_module", admin, h(get_module),
        failed("Ошибка при получении информации о модуле: "));
  t.post("/modules/<module_name>/enable", "enable_module", admin, h(enable_module),
         failed("Ошибка при включении модуля: "));
  t.post("/modules/<module_name>/disable", "disable_module", admin, h(disable_module),
         failed("Ошибка при отключении модуля: "));
  t.get("/modules/types", "get_module_types", admin, h(module_types), failed("Ошибка при получении типов модулей: "));
  t.get("/modules/by-type/<module_type>", "get_modules_by_type", admin, h(modules_by_type),
        failed("Ошибка при получении модулей по типу: "));
  t.get("/modules/registry/config", "get_module_registry_config", admin, h(registry_config),
        failed("Ошибка при получении конфига реестра: "));
  t.get("/modules/registry/available", "get_registry_available_modules", admin, h(registry_available),
        failed("Ошибка при получении списка доступных модулей: "));
  t.post("/modules/install", "install_module", admin, h(install_module), failed("Ошибка при установке модуля: "));
  // Unexpected errors here reach the error-mapping guard.
  http::RouteTable<Modules> config(bp, modules, missing("Module manager not available"), log);
  config.route({"GET", "POST"}, "/modules/<module_name>/config", "module_config", v1_admin, h(module_config));
}

}  // namespace qv::extensions
