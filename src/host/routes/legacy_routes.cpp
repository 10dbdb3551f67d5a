/*
 * Serves older admin endpoints and the admin assets of extensions. Most handlers take a shared
 * dependency struct and the request; many report trouble by throwing, and the OnError given at
 * registration turns that into a reply. The settings pair works on the configuration file through
 * a fresh ConfigLoader, and a write then copies its values into the running configuration.
 * Table-browser routes build one LegacyDbProxy per request, whose begin step must pass before any
 * service call. Asset requests first find the extension's directory, then share one check that the
 * file lies under its admin folder.
 */
#include "host/routes/legacy_routes.hpp"

#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "admin/config_history_manager.hpp"
#include "db/schema_checker.hpp"
#include "host/plugin_directory.hpp"
#include "extensions/module_manager.hpp"
#include "extensions/plugin_manager.hpp"
#include "identity/request_guards.hpp"
#include "http/app.hpp"
#include "http/context.hpp"
#include "http/route_helpers.hpp"
#include "kernel/config_loader.hpp"
#include "kernel/logger.hpp"
#include "ops/db_studio_service.hpp"

namespace qv::host {

namespace fs = std::filesystem;
using http::RequestContext;
using http::Response;
using identity::login_required;

namespace {

const Logger& log() {
  static const Logger l("web.bootstrap.legacy_routes");
  return l;
}

Response no_rights() { return Response::json(Json{{"success", false}, {"message", "Недостаточно прав"}}, 403); }

// login_required, then the administrator test; the refusal is logged when a warning is given.
http::Guards admin_test(const char* warning = nullptr) {
  // Login comes first in the list, so the administrator test is meant for a signed-in session. The
  // lambda keeps only the pointer to the warning, so the text must outlive the guard; the callers
  // pass string literals.
  return {login_required, identity::administrators([warning] {
            if (warning) log().warning("%s", warning);
            return no_rights();
          })};
}

// Walks the keys down from the root and gives "" when a step is missing, is not an object, or ends
// in null. Other non-string values come back as JSON text, so a numeric web.port of 8080 reads as
// "8080".
std::string str_at(const Json& tree, std::initializer_list<const char*> keys) {
  const Json* cur = &tree;
  for (const char* k : keys) {
    if (!cur->is_object() || !cur->contains(k)) return "";
    cur = &(*cur)[k];
  }
  if (cur->is_string()) return cur->get<std::string>();
  if (cur->is_null()) return "";
  return cur->dump();
}

// Accepts a JSON integer or a string that std::stoll consumes to its end. "8080" gives 8080, while
// "80a" stops at position 2 of 3 and is refused. Floats, booleans and null are refused too; a
// number beyond long long makes stoll throw std::out_of_range.
long long whole_number(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    std::size_t pos = 0;
    long long n = std::stoll(s, &pos, 10);
    if (pos == s.size()) return n;
  }
  throw std::invalid_argument("invalid literal for int() with base 10: " + v.dump());
}

// Resolves links and dot segments, then ends the path with exactly one separator so it can serve
// as a folder prefix. fs::canonical throws when the path does not exist, so callers test for
// existence first.
std::string canonical_text(const fs::path& p) {
  std::string s = fs::canonical(p).string();
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

using Host = LegacyRouteDeps;
using Components = ComponentFileDeps;

// Reads the file anew instead of the running configuration, so the reply shows what is on disk.
// The password field is always sent blank; settings_post treats a blank one as unchanged, so a
// form can send this reply back without clearing it.
Response settings_get(Host& h, RequestContext&) {
  const fs::path file = h.config->config_file();
  log().info("Чтение конфига: %s", file.string());
  ConfigLoader reader(file);
  if (!reader.load()) throw std::runtime_error("не удалось прочитать " + file.string());
  Json c = reader.get_all();
  return Response::json(Json{{"app_name", str_at(c, {"app", "name"})},
                             {"web_port", str_at(c, {"web", "port"})},
                             {"db_driver", str_at(c, {"database", "driver"})},
                             {"db_host", str_at(c, {"database", "host"})},
                             {"db_name", str_at(c, {"database", "database"})},
                             {"db_user", str_at(c, {"database", "username"})},
                             {"db_pass", ""},
                             {"log_level", str_at(c, {"logging", "level"})}});
}

// Order matters here: load the file, snapshot the old tree, gather the changes, save, and only
// then update the running configuration. Keys absent from the body keep their present values.
// Errors leave by exception and become the 500 reply set at registration.
Response settings_post(Host& h, RequestContext& ctx) {
  h.ensure_db();
  const fs::path file = h.config->config_file();
  log().info("Сохраняем конфиг: %s", file.string());
  const auto& body = ctx.request().json();
  if (!body || !body->is_object()) throw std::invalid_argument("тело запроса должно быть JSON-объектом");
  ConfigLoader writer(file);
  if (!writer.load()) throw std::runtime_error("не удалось прочитать " + file.string());
  const auto user = http::session_user_id(ctx);
  // A failed snapshot is logged by the manager and does not stop the write.
  if (h.config_history)
    h.config_history->save_snapshot(writer.get_all(), user, "update", "Автоматическое сохранение перед изменением");
  const Json& b = *body;
  // The key must be present, because operator[] on a const Json does not add missing ones; each
  // use below tests contains first. Strings pass unchanged and other values become their JSON
  // text.
  auto text = [&](const char* k) { return b[k].is_string() ? b[k].get<std::string>() : b[k].dump(); };
  // Changes are gathered before any is applied, so a web_port that whole_number refuses throws
  // while the file and the running configuration are still untouched.
  std::vector<std::pair<const char*, Json>> changes;
  if (b.contains("app_name")) changes.emplace_back("app.name", text("app_name"));
  if (b.contains("web_port")) changes.emplace_back("web.port", whole_number(b["web_port"]));
  if (b.contains("db_driver")) changes.emplace_back("database.driver", text("db_driver"));
  if (b.contains("db_host")) changes.emplace_back("database.host", text("db_host"));
  if (b.contains("db_name")) changes.emplace_back("database.database", text("db_name"));
  if (b.contains("db_user")) changes.emplace_back("database.username", text("db_user"));
  // Null is tested separately because text() would turn it into the four letters "null", which is
  // not empty and would be stored as the password.
  if (b.contains("db_pass") && !b["db_pass"].is_null() && !text("db_pass").empty())
    changes.emplace_back("database.password", text("db_pass"));
  if (b.contains("log_level")) changes.emplace_back("logging.level", text("log_level"));
  // Values are copied here, not moved, because the loop after the save hands the same ones to the
  // running configuration.
  for (const auto& [key, value] : changes) writer.set(key, value);
  // Throwing here leaves the running configuration with its old values, in step with a write that
  // did not succeed.
  if (!writer.save()) throw std::runtime_error("не удалось записать " + file.string());
  // The running configuration takes the same values: any later save of it writes its whole tree
  // to this file and would put the old ones back.
  for (auto& [key, value] : changes) h.config->set(key, std::move(value));
  // The writer now holds the new values, so this second snapshot records the state after the
  // change, labelled with the request's description when that is a string.
  if (h.config_history) {
    const Json& d = json_member(b, "description");
    h.config_history->save_snapshot(writer.get_all(), user, "update",
                                    d.is_string() ? d.get<std::string>() : "Обновление настроек через UI");
  }
  log().info("Настройки успешно сохранены!");
  return Response::json(Json{{"success", true}});
}

// Without a database it throws, and failed_200 answers that with status 200, so a caller has to
// look at the success field rather than the status. Keys missing from the checker's result become
// false or null.
Response db_check(Host& h, RequestContext&) {
  h.ensure_db();
  auto db = h.database();
  if (!db) throw std::runtime_error("Подключение к БД не инициализировано");
  Json r = db::SchemaChecker(*db).verify_core_schema(true);
  return Response::json(Json{{"success", r.value("success", false)},
                             {"report", r.value("report", Json())},
                             {"summary", r.value("summary", Json())},
                             {"message", r.value("message", Json())}});
}

Response restart(Host&, RequestContext&) {
  log().info("Перезапуск приложения по запросу администратора");
  // The wait runs on a detached thread so the handler can return and its reply has about a second
  // to go out. std::_Exit then ends the process without running destructors or atexit handlers;
  // nothing here starts a new one.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    log().info("Процесс будет завершён через 1 сек");
    std::_Exit(0);
  }).detach();
  return Response::json(Json{{"success", true}, {"message", "Приложение будет перезапущено"}});
}

// A missing manager, an unknown module and a module without a path all end in 404, each with its
// own text. The path check itself is left to component_admin_file.
Response module_asset(Components& c, RequestContext& ctx) {
  auto mm = c.modules();
  if (!mm) return Response::text("Module manager not available", 404);
  const std::string name = ctx.param("module_name");
  auto module = mm->get_module(name);
  if (!module || module->module_path.empty()) return Response::text("Module " + name + " not found", 404);
  return component_admin_file(module->module_path, ctx.param("file_path"));
}

Response plugin_asset(Components& c, RequestContext& ctx) {
  auto pm = c.plugins();
  if (!pm) return Response::text("Plugin manager not available", 404);
  const std::string name = ctx.param("plugin_name");
  auto plugin = pm->get_entry(name);
  if (!plugin) return Response::text("Plugin " + name + " not found", 404);
  // The directory is worked out from the name, the path recorded in the plugin's context and the
  // manager's plugin root. The result may be empty or no longer exist, hence the test below.
  fs::path dir = resolve_plugin_directory(name, plugin->context->plugin_path(), pm->plugins_dir());
  std::error_code ec;
  if (dir.empty() || !fs::exists(dir, ec)) return Response::text("Plugin " + name + " path not found", 404);
  return component_admin_file(dir, ctx.param("file_path"));
}

// The error replies of the routes that answer their own errors.
Response failed_500(RequestContext&, const std::exception& e) {
  return Response::json(Json{{"success", false}, {"message", e.what()}}, 500);
}
Response failed_200(RequestContext&, const std::exception& e) {
  return Response::json(Json{{"success", false}, {"message", e.what()}});
}
// The exception is left unnamed: the client gets a fixed text, unlike the JSON replies above,
// which carry e.what().
Response asset_failed(RequestContext&, const std::exception&) { return Response::text("Internal server error", 500); }

}  // namespace

Response component_admin_file(const fs::path& component_dir, const std::string& file_path) {
  const fs::path admin = component_dir / "admin";
  // An absolute file_path replaces the whole left side in this join, and ".." segments stay in it,
  // so the result proves nothing until the resolved paths are compared below.
  const fs::path file = admin / file_path;
  std::error_code ec;
  // The error_code overload returns false instead of throwing, so an unreadable or missing path
  // also ends in 404. It also ensures that the canonical calls below have an existing file to
  // resolve.
  if (!fs::is_regular_file(file, ec)) return Response::text("File not found", 404);
  if (!fs::is_directory(admin, ec)) return Response::text("Invalid path", 403);
  // Compare the resolved paths with a trailing separator, so "admin2" never passes for "admin".
  std::string root = canonical_text(admin);
  std::string target = fs::canonical(file).string();
  // With root "/m/admin/", the target "/m/admin/js/a.js" matches over the whole prefix, while
  // "../a.js" resolves to "/m/a.js" and is refused.
  if (target.compare(0, root.size(), root) != 0) return Response::text("Invalid path", 403);
  Response r = Response::file(target);
  // A browser may keep a copy but must revalidate it before use, so a changed asset is picked up
  // on the next load.
  r.header("Cache-Control", "no-cache, max-age=0");
  return r;
}

// The older table browser, answered through the studio service on the core datasource's own
// database; every answer carries the deprecation headers.
class LegacyDbProxy {
 public:
  // Keeps references only, so an object must not outlive the request it was built for. The section
  // stays an empty object until begin fills it, which is why each public method calls begin first.
  LegacyDbProxy(Host& host, RequestContext& ctx) : host_(host), ctx_(ctx) {}

  Response tables() {
    if (auto refused = begin("/api/base/db/tables", ops::DB_VIEW)) return *refused;
    auto r = service().list_tables(session(), "core", database());
    if (!r.success) return failure(r.error);
    Json names = Json::array();
    for (const auto& t : r.value) names.push_back(t.name);
    return answer(Json{{"success", true}, {"tables", std::move(names)}});
  }

  Response rows(const std::string& table) {
    if (auto refused = begin("/api/base/db/table/" + table, ops::DB_VIEW)) return *refused;
    ops::RowsQuery q;
    q.page = http::query_int(ctx_, "page", 1);
    q.page_size = http::query_int(ctx_, "page_size", 50);
    auto r = service().list_rows(session(), "core", database(), table, q);
    if (!r.success) return failure(r.error);
    return answer(Json{{"success", true}, {"data", r.value.value("rows", Json::array())}});
  }

  Response structure(const std::string& table) {
    if (auto refused = begin("/api/base/db/table/" + table + "/structure", ops::DB_VIEW)) return *refused;
    auto r = service().get_structure(session(), "core", database(), table);
    // A success without a value is also answered as a failure; failure() supplies a default text
    // when the error carries none.
    if (!r.success || !r.value) return failure(r.error);
    return answer(Json{{"success", true}, {"structure", r.value->to_dict()}});
  }

  Response insert(const std::string& table) {
    if (auto refused = begin("/api/base/db/table/" + table + "/row", ops::DB_EDIT)) return *refused;
    // The body is read only after begin has passed, so a caller without the edit permission is
    // refused before its content matters.
    auto r = service().insert_row(session(), "core", database(), table, http::json_object_body(ctx_));
    if (!r.success) return failure(r.error);
    return answer(Json{{"success", true}, {"result", r.value}});
  }

  Response update(const std::string& table, const std::string& pk) {
    if (auto refused = begin("/api/base/db/table/" + table + "/row/" + pk, ops::DB_EDIT)) return *refused;
    auto r = service().update_row(session(), "core", database(), table, pk, http::json_object_body(ctx_));
    if (!r.success) return failure(r.error);
    return answer(Json{{"success", true}, {"result", r.value}});
  }

  Response remove(const std::string& table, const std::string& pk) {
    if (auto refused = begin("/api/base/db/table/" + table + "/row/" + pk, ops::DB_EDIT)) return *refused;
    auto r = service().delete_row(session(), "core", database(), table, pk);
    if (!r.success) return failure(r.error);
    return answer(Json{{"success", true}, {"affected_rows", r.value}});
  }

 private:
  const Json& session() const { return ctx_.session().data(); }

  std::string database() const {
    const Json& name = json_member(section_, "database");
    return name.is_string() ? name.get<std::string>() : "";
  }

  // Built afresh for each call from the database attached at that moment and the section read by
  // begin.
  ops::DbStudioService service() const { return ops::DbStudioService(host_.database(), section_); }

  // The log line, the permission and a connected database; the refusal when there is one.
  std::optional<Response> begin(const std::string& path, const char* permission) {
    const Json& user = json_member(session(), "username");
    log().info("legacy_db_api", field("path", path), field("method", ctx_.request().method),
               field("user", user.is_string() ? user.get<std::string>() : std::string()));
    // Administrators pass without the named permission; others need exactly the one the method
    // asks for, DB_VIEW for reading or DB_EDIT for changing rows.
    if (!json_truthy(json_member(session(), "is_admin")) && !ops::has_db_permission(session(), permission))
      return answer(Json{{"success", false}, {"message", "Недостаточно прав"}}, 403);
    // Comes after the permission test, so a refused request never waits for a blocking connection.
    if (host_.ensure_db) host_.ensure_db();
    section_ = host_.config->get("database", Json::object());
    return std::nullopt;
  }

  // Every service failure becomes a 400, with a general text when the error is not a string or is
  // empty.
  Response failure(const Json& error) {
    const std::string text = error.is_string() ? error.get<std::string>() : "";
    return answer(Json{{"success", false}, {"error", text.empty() ? "Ошибка" : text}}, 400);
  }

  static Response answer(const Json& body, int status = 200) {
    Response r = Response::json(body, status);
    r.headers.set("Deprecation", "true");
    r.headers.set("Link", "</api/v1/admin/db/tables>; rel=\"successor-version\"");
    r.headers.set("Warning", "299 - \"/api/base/db/*\" is deprecated; use /api/v1/admin/db/*");
    return r;
  }

  Host& host_;
  RequestContext& ctx_;
  Json section_ = Json::object();
};

// Settings errors are answered with 500 and schema-check errors with 200. The table-browser routes
// ask only for a login here, because begin admits non-administrators who hold the permission.
void register_legacy_admin_routes(http::App& app, LegacyRouteDeps deps) {
  http::RouteTable<Host> t(app, std::make_shared<Host>(std::move(deps)), log());
  t.get("/api/base/settings", "legacy_settings_get", admin_test("Недостаточно прав при попытке чтения настроек"),
        settings_get, http::OnError("Ошибка чтения настроек config.yml: ", failed_500));
  t.post("/api/base/settings", "legacy_settings_post", admin_test("Недостаточно прав при попытке записи настроек"),
         settings_post, http::OnError("Ошибка сохранения config.yml: ", failed_500));
  t.post("/api/admin/db_check", "legacy_db_check", admin_test(), db_check, http::OnError(nullptr, failed_200));
  t.post("/api/admin/restart", "legacy_restart", admin_test("Недостаточно прав для перезапуска приложения"), restart);

  // The older table browser: signed in only; its own permission test and replies.
  const http::Guards signed_in{login_required};
  t.get("/api/base/db/tables", "legacy_db_tables", signed_in,
        [](Host& h, RequestContext& ctx) { return LegacyDbProxy(h, ctx).tables(); });
  t.get("/api/base/db/table/<table_name>", "legacy_db_rows", signed_in,
        [](Host& h, RequestContext& ctx) { return LegacyDbProxy(h, ctx).rows(ctx.param("table_name")); });
  t.get("/api/base/db/table/<table_name>/structure", "legacy_db_structure", signed_in,
        [](Host& h, RequestContext& ctx) { return LegacyDbProxy(h, ctx).structure(ctx.param("table_name")); });
  t.post("/api/base/db/table/<table_name>/row", "legacy_db_insert", signed_in,
         [](Host& h, RequestContext& ctx) { return LegacyDbProxy(h, ctx).insert(ctx.param("table_name")); });
  t.patch("/api/base/db/table/<table_name>/row/<pk>", "legacy_db_update", signed_in, [](Host& h, RequestContext& ctx) {
    return LegacyDbProxy(h, ctx).update(ctx.param("table_name"), ctx.param("pk"));
  });
  t.del("/api/base/db/table/<table_name>/row/<pk>", "legacy_db_delete", signed_in, [](Host& h, RequestContext& ctx) {
    return LegacyDbProxy(h, ctx).remove(ctx.param("table_name"), ctx.param("pk"));
  });

  const http::Guards pages{login_required,
                           identity::administrators([] { return Response::text("Недостаточно прав", 403); })};
  for (const char* page : {"services", "plugins", "alerts", "config", "metrics", "logs", "tracing"}) {
    // Each handler captures its own copy of the name, since this string ends with the loop
    // iteration while the route goes on being used.
    std::string name = page;
    t.get("/admin/" + name, "legacy_admin_" + name, pages,
          [name](RequestContext& ctx) { return ctx.render("admin/" + name + ".html"); });
  }
}

// Both routes pass an empty guard list, so unlike the admin routes above they ask for no login
// themselves.
void register_component_static_routes(http::App& app, ComponentFileDeps deps) {
  http::RouteTable<Components> t(app, std::make_shared<Components>(std::move(deps)), log());
  t.get("/static/modules/<module_name>/admin/<path:file_path>", "module_admin_static", {}, module_asset,
        http::OnError("Error serving module static file: ", asset_failed));
  t.get("/static/plugins/<plugin_name>/admin/<path:file_path>", "plugin_admin_static", {}, plugin_asset,
        http::OnError("Error serving plugin static file: ", asset_failed));
}

}  // namespace qv::host
