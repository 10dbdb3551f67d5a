/*
 * Serves the entry pages that lead to setup or login, the metrics, the public runtime settings,
 * the circuit breakers and the administrators' database settings. Handlers share one
 * BaseRouteDeps, through which they reach the configuration, the database and a set of ports. A
 * port may be empty, and each handler has its own answer for that. The database settings use the
 * same masking and saving functions as the setup routes, so a posted mask is resolved before the
 * section is saved or tried. Guards and error replies are attached at registration, so a handler
 * that throws relies on them.
 */
#include "host/routes/base_v1.hpp"

#include <algorithm>
#include <any>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <stdexcept>

#include "db/database_manager.hpp"
#include "identity/request_guards.hpp"
#include "host/routes/api_setup_v1.hpp"
#include "kernel/config_loader.hpp"
#include "http/app.hpp"
#include "http/context.hpp"
#include "http/response.hpp"
#include "http/route_helpers.hpp"
#include "kernel/logger.hpp"
#include "kernel/paths.hpp"

namespace qv::host {

namespace {

using http::RequestContext;
using http::Response;
using identity::login_required;

const db::RawQueryOptions kInternal{.system_internal = true};

// Created on first use, which the language makes safe when several threads get here at once.
const Logger& log() {
  static const Logger l("web.base");
  return l;
}


std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.is_null() ? "" : v.dump(); }

Response msg(bool ok, const std::string& m) { return Response::json(Json{{"success", ok}, {"message", m}}); }

// The integer of a configured key id, converted the strict way (whole text, optional sign).
long long whole_number(const Json& v) {
  // Integers are taken as they are and booleans as 1 or 0; everything else is parsed from its
  // text. A floating 3.0 becomes "3.0" and is refused, because parsing stops at the point.
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  const std::string s = text_of(v);
  std::string_view t = s;
  // With nothing but blanks the search gives npos, and min() turns that into the full length,
  // which leaves an empty view.
  t.remove_prefix(std::min(t.size(), t.find_first_not_of(" \t\r\n")));
  // For "42 " the last kept index is 1, so 3 - 2 = 1 character is cut. On an empty view npos + 1
  // wraps to 0 and nothing is cut.
  t.remove_suffix(t.size() - std::min(t.size(), t.find_last_not_of(" \t\r\n") + 1));
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  // from_chars does not accept a plus sign, so one is removed: "+5" gives 5. "+-5" and a lone "+"
  // keep theirs and fail below.
  if (!t.empty() && t.front() == '+' && t.size() > 1 && t[1] != '-') t.remove_prefix(1);
  long long n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // Refuses empty text, a number too large for long long and trailing characters; "12a" parses as
  // 12 but ends before the text does.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size())
    throw std::invalid_argument("invalid literal for int() with base 10: '" + s + "'");
  return n;
}

Response refused() { return Response::json(Json{{"success", false}, {"error", "Недостаточно прав"}}, 403); }

std::optional<Json> json_body(RequestContext& ctx) {
  // A body that did not parse and a falsy one both count as no data.
  const auto& j = ctx.request().json();
  if (!j || !json_truthy(*j)) return std::nullopt;
  return *j;
}

}  // namespace

// Setters and getters take the same mutex, so a port can be installed or replaced while requests
// are running.
void BaseRoutePorts::set_circuit_breakers(std::shared_ptr<CircuitBreakerView> v) {
  std::lock_guard lk(mu_);
  breakers_ = std::move(v);
}
void BaseRoutePorts::set_metrics(std::shared_ptr<PrometheusSource> v) {
  std::lock_guard lk(mu_);
  metrics_ = std::move(v);
}
void BaseRoutePorts::set_api_keys(std::shared_ptr<ApiKeyPrefixLookup> v) {
  std::lock_guard lk(mu_);
  api_keys_ = std::move(v);
}
// Returns a copy of the pointer made under the lock. The caller's copy keeps the object alive even
// if the port is replaced during the request.
std::shared_ptr<CircuitBreakerView> BaseRoutePorts::circuit_breakers() const {
  std::lock_guard lk(mu_);
  return breakers_;
}
std::shared_ptr<PrometheusSource> BaseRoutePorts::metrics() const {
  std::lock_guard lk(mu_);
  return metrics_;
}
std::shared_ptr<ApiKeyPrefixLookup> BaseRoutePorts::api_keys() const {
  std::lock_guard lk(mu_);
  return api_keys_;
}

// Splits at the first colon: "billing:v1:list" gives "billing" and "v1:list". Without a colon
// there is no endpoint, while "billing:" gives an empty one.
std::pair<std::string, std::optional<std::string>> split_breaker_key(const std::string& key) {
  auto c = key.find(':');
  if (c == std::string::npos) return {key, std::nullopt};
  return {key.substr(0, c), key.substr(c + 1)};
}

namespace {

using Base = BaseRouteDeps;

// Sends the visitor to setup while the flag, the host or the database name is missing, and to
// login once a database manager exists as well.
Response check_setup(Base& b, RequestContext& ctx) {
  ConfigLoader& config = *b.config;
  if (!json_truthy(config.get("app.setup_completed", false)) || !json_truthy(config.get("database.host", "")) ||
      !json_truthy(config.get("database.database", ""))) {
    log().info("Не найдены настройки приложения, перенаправление на страницу настройки");
    return Response::redirect("/setup");
  }
  // Tests whether there is a manager at all; no query is made, so a server that has stopped
  // answering is not noticed here.
  if (!b.database()) {
    const std::string error = "Подключение к базе данных не инициализировано";
    log().error("Ошибка подключения к БД: %s", error);
    ctx.flash("Ошибка подключения к базе данных: " + error, "error");
    return ctx.render("db_error.html", Json{{"error", error}});
  }
  return Response::redirect("/login");
}

Response setup_page(Base& b, RequestContext& ctx) {
  if (json_truthy(b.config->get("app.setup_completed", false))) return Response::redirect("/");
  return ctx.render("setup.html", Json{{"setup_mode", "main"}});
}

Response favicon(Base&, RequestContext&) {
  auto file = std::filesystem::path(get_bundle_root()) / "blueprints" / "static" / "favicon.ico";
  // With an error code the file check does not throw, so an unreadable path ends in the empty 204
  // reply, just like a missing icon.
  std::error_code ec;
  if (std::filesystem::is_regular_file(file, ec)) return Response::file(file);
  return Response::empty(204);
}

Response prometheus_metrics(Base& b, RequestContext&) {
  auto m = b.ports->metrics();
  // The exception is turned into the 500 reply of no_metrics, given at registration.
  if (!m) throw std::runtime_error("сборщик метрик не подключён");
  return Response::text(m->prometheus_text(), 200, "text/plain; version=0.0.4; charset=utf-8");
}

Response public_runtime_config(Base& b, RequestContext&) {
  ConfigLoader& config = *b.config;
  Json mode = config.get("web.public_api_access_mode", "open");
  // A falsy mode, such as null, is read as "open", and other non-string values are passed on as
  // their JSON text.
  std::string access_mode = !json_truthy(mode) ? "open" : text_of(mode);
  Json enabled = config.get("web.public_api_enabled", true);
  Json key_id = config.get("web.public_api_key_id", nullptr);
  Json prefix = nullptr;
  // The prefix stays null when no key id is set, no lookup is installed or the lookup does not
  // know the id. An id that is not a whole number throws.
  if (json_truthy(key_id)) {
    long long id = whole_number(key_id);
    if (auto keys = b.ports->api_keys())
      if (auto p = keys->key_prefix(id)) prefix = *p;
  }
  return Response::json(Json{{"success", true},
                             {"access_mode", access_mode},
                             {"api_key_required", access_mode == "api_key_required"},
                             {"public_api_enabled", enabled},
                             {"public_key_prefix", prefix}});
}

// Every reply has `exists`, false whenever the answer could not be found out. A missing users
// table is still a success.
Response admin_check(Base& b, RequestContext&) {
  b.ensure_db();
  // Fetched after ensure_db() and tested again, because there may still be no manager.
  auto db = b.database();
  if (!db)
    return Response::json(Json{{"success", false}, {"message", "Подключение к БД не инициализировано"}, {"exists", false}});
  auto tables = db->get_tables();
  if (std::find(tables.begin(), tables.end(), "users") == tables.end())
    return Response::json(Json{{"success", true}, {"exists", false}, {"message", "Таблица пользователей не создана"}});
  Json r = db->raw_query("SELECT COUNT(*) as count FROM users WHERE is_admin = 1", {}, kInternal);
  if (!r.value("success", false))
    return Response::json(Json{{"success", false},
                               {"message", "Ошибка выполнения запроса: " + text_of(r.value("message", Json("")))},
                               {"exists", false}});
  long long n = 0;
  // A reply without `data` gets a null here, which counts as empty and leaves the count at 0.
  if (!r["data"].empty()) {
    Json c = r["data"][0].value("count", Json(0));
    // The count may come as text or as a number, so "1" and 1 both mean an administrator exists.
    n = c.is_string() ? std::stoll(c.get<std::string>()) : c.get<long long>();
  }
  return Response::json(
      Json{{"success", true}, {"exists", n > 0}, {"message", n > 0 ? "Администратор найден" : "Администратор не найден"}});
}

Response circuit_breakers(Base& b, RequestContext&) {
  auto cb = b.ports->circuit_breakers();
  // Without an installed port the list is an empty object and the request still succeeds.
  return Response::json(Json{{"success", true}, {"circuit_breakers", cb ? cb->all_snapshots() : Json::object()}});
}

Response circuit_breaker_state(Base& b, RequestContext& ctx) {
  auto [service, endpoint] = split_breaker_key(ctx.param("key"));
  auto cb = b.ports->circuit_breakers();
  std::optional<Json> snap = cb ? cb->snapshot(service, endpoint) : std::nullopt;
  // An unknown breaker is a success with the state "not_initialized"; resetting one is a 404
  // instead.
  return Response::json(Json{{"success", true}, {"state", snap ? *snap : Json{{"state", "not_initialized"}}}});
}

Response circuit_breaker_reset(Base& b, RequestContext& ctx) {
  auto [service, endpoint] = split_breaker_key(ctx.param("key"));
  auto cb = b.ports->circuit_breakers();
  // An uninstalled port and a breaker that reset() does not find give the same 404.
  if (!cb || !cb->reset(service, endpoint))
    return Response::json(Json{{"success", false}, {"error", "Circuit Breaker не найден"}}, 404);
  return Response::json(Json{{"success", true}, {"message", "Circuit Breaker сброшен"}});
}

// Database settings for administrators: the stored section (password masked), or a new one.
Response db_config(Base& b, RequestContext& ctx) {
  // Reading returns the masked section. Writing checks the body, resolves masks and replaces the
  // whole section.
  b.ensure_db();
  ConfigLoader& config = *b.config;
  Json stored = config.get("database", Json::object());
  if (ctx.request().method != "POST") return Response::json(masked_database_section(stored));
  const auto& j = ctx.request().json();
  // Text that is not JSON is raised and worded by save_failed, while an empty body falls to the
  // ordinary "no data" reply below.
  if (!ctx.request().body.empty() && !j) throw std::runtime_error("тело запроса не является корректным JSON");
  if (!j || !json_truthy(*j)) return msg(false, "Не получены данные конфигурации");
  Json body = *j;
  // A non-empty array or a bare value gets past the truth test above, so it is stopped here before
  // fields are looked up.
  if (!body.is_object()) throw std::runtime_error("ожидался JSON-объект");
  for (const char* f : {"driver", "host", "port", "database", "username"})
    if (!body.contains(f) || !json_truthy(body[f])) return msg(false, std::string("Поле ") + f + " является обязательным");
  // Compared with the section read at the top, before it is replaced; saving first would put the
  // mask itself into the file.
  keep_masked_passwords(body, stored);
  if (!save_database_section(config, std::move(body))) return msg(false, "Ошибка при сохранении конфигурации в файл");
  return msg(true, "Настройки базы данных успешно сохранены");
}

// Tries the posted section on a manager of its own, so neither the stored settings nor the shared
// connection changes. The schema and the database are not prepared first, unlike in the setup
// test.
Response db_test(Base& b, RequestContext& ctx) {
  b.ensure_db();
  auto body = json_body(ctx);
  if (!body) return msg(false, "Не получены данные конфигурации");
  Json section = *body;
  keep_masked_passwords(section, b.config->get("database", Json::object()));
  db::DatabaseManager db(section);
  Json result = db.connect();
  // Closes the trial connection only if it was opened.
  if (result.value("success", false)) db.disconnect();
  return Response::json(result);
}

// The error replies of the routes that answer their own errors.
Response no_metrics(RequestContext&, const std::exception&) {
  // The route is open to everyone, and the reply carries a fixed text instead of the exception's.
  return Response::json(Json{{"error", "Failed to get metrics"}}, 500);
}
Response no_favicon(RequestContext&, const std::exception&) { return Response::empty(204); }
Response check_failed(RequestContext&, const std::exception& e) {
  return Response::json(Json{{"success", false}, {"message", std::string("Ошибка: ") + e.what()}, {"exists", false}});
}
Response save_failed(RequestContext&, const std::exception& e) {
  return msg(false, std::string("Ошибка при сохранении настроек: ") + e.what());
}
Response test_failed(RequestContext&, const std::exception& e) {
  return msg(false, std::string("Ошибка при тестировании: ") + e.what());
}

}  // namespace

// The dependencies are moved into one shared object that the route table holds for its handlers.
void register_base_routes(http::Blueprint& bp, BaseRouteDeps deps) {
  // The login check is listed ahead of the administrator check in both guard sets. The second set
  // adds api_errors() and is used for the circuit breaker routes.
  const http::Guards open, admins{login_required, identity::administrators(refused)},
      admin_api{login_required, identity::administrators(refused), identity::api_errors()};
  http::RouteTable<Base> t(bp, std::make_shared<Base>(std::move(deps)), log());

  t.get("/", "index", open, check_setup);
  t.get("/check_setup", "check_setup", open, check_setup);
  t.get("/setup", "setup", open, setup_page);
  t.get("/favicon.ico", "favicon", open, favicon, http::OnError(nullptr, no_favicon));
  t.get("/metrics", "metrics", open, prometheus_metrics, http::OnError("Ошибка при получении метрик: ", no_metrics));
  t.get("/api/v1/public/runtime-config", "public_runtime_config", open, public_runtime_config);
  t.get("/api/base/admin/check", "base_admin_check", open, admin_check,
        http::OnError("Ошибка при проверке администратора: ", check_failed));
  t.get("/api/base/fault-tolerance/circuit-breakers", "circuit_breakers", admin_api, circuit_breakers,
        "Ошибка при получении Circuit Breakers: ");
  t.get("/api/base/fault-tolerance/circuit-breakers/<path:key>", "circuit_breaker_state", admin_api,
        circuit_breaker_state, "Ошибка при получении состояния Circuit Breaker: ");
  t.post("/api/base/fault-tolerance/circuit-breakers/<path:key>/reset", "circuit_breaker_reset", admin_api,
         circuit_breaker_reset, "Ошибка при сбросе Circuit Breaker: ");
  // Both methods need an administrator here, so the handler makes no check of its own.
  t.route({"GET", "POST"}, "/api/base/db/config", "base_db_config", admins, db_config,
          http::OnError("Ошибка при сохранении настроек БД: ", save_failed));
  t.post("/api/base/db/test", "base_db_test", admins, db_test,
         http::OnError("Ошибка при тестировании соединения с БД: ", test_failed));
}

}  // namespace qv::host
