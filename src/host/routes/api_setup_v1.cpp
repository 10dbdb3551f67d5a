/*
 * Takes a new installation through setup over HTTP: store the database section, test it, create
 * the first administrator, store the application settings, then finalize. Registration builds one
 * shared Setup, and the handlers read the configuration afresh on each request, so progress lives
 * in the configuration and the database rather than in memory. The last step wants the others done
 * first: a database section, the application settings flag and an administrator found in the users
 * table. Passwords leave as a mask, and a posted mask is resolved against the stored section
 * before it is saved or used to connect. The standalone flag changes wording, the count alias and
 * a few checks, and makes setup count as unfinished.
 */
#include "host/routes/api_setup_v1.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "admin/config_history_manager.hpp"
#include "db/database_bootstrap.hpp"
#include "db/database_manager.hpp"
#include "db/datasource_driver.hpp"
#include "db/schema_checker.hpp"
#include "identity/password_hash.hpp"
#include "host/setup_finalizer.hpp"
#include "host/setup_token.hpp"
#include "http/context.hpp"
#include "http/response.hpp"
#include "http/route_helpers.hpp"
#include "kernel/ascii_text.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv::host {

namespace {

using http::RequestContext;
using http::Response;

// Sent with 403 where a finished setup refuses a route, but with success where completion is asked
// for again.
const char* const kDone = "Настройка уже завершена";
const db::RawQueryOptions kInternal{.system_internal = true};


// A string comes back without quotes, null as empty text and anything else as its JSON text, so a
// numeric user name 123 becomes "123".
std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// The early return keeps npos out of the length sum for blank text. For "  root " the first kept
// index is 2 and the last 5, so 5 - 2 + 1 = 4 characters remain.
std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// The status stays 200 unless given, so a caller has to read `success` to notice a rejected form.
Response reply(bool success, const std::string& message, int status = 200) {
  return Response::json(Json{{"success", success}, {"message", message}}, status);
}

// A database manager over a configuration, disconnected when it goes out of scope.
class TempDb {
 public:
  // Works over the whole configuration; the other constructor takes a bare section, which lets a
  // connection be tried before it is stored. Neither calls connect().
  explicit TempDb(const ConfigLoader& config) : db_(std::make_unique<db::DatabaseManager>(config)) {}
  explicit TempDb(const Json& section) : db_(std::make_unique<db::DatabaseManager>(section)) {}
  // A destructor must not let an exception out, since that would end the process, so errors from
  // disconnect() are dropped.
  ~TempDb() {
    try {
      if (db_) db_->disconnect();
    } catch (...) {
    }
  }
  // Failure is reported in the returned object, so callers look at `success` before they query.
  Json connect() { return db_->connect(); }
  db::DatabaseManager& operator*() { return *db_; }
  db::DatabaseManager* operator->() { return db_.get(); }

 private:
  std::unique_ptr<db::DatabaseManager> db_;
};

// The count may come as an integer, a floating number or text: 2, 2.0 and "2" all give 2. Null and
// other types give 0, while text that does not start with a number makes stoll throw.
long long count_of(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number()) return whole_part(v.get<double>()).value_or(0);
  if (v.is_string()) return std::stoll(v.get<std::string>());
  return 0;
}

// Holds the configuration by reference, so the loader must outlive the registered routes, which
// keep this object alive through a shared pointer.
struct Setup {
  ConfigLoader& config;
  SetupRoutesOptions opt;
  Logger log{"setup"};

  // The standalone server ignores the stored flag, so its steps can be run again on a finished
  // installation.
  bool completed() const { return !opt.standalone && json_truthy(config.get("app.setup_completed", false)); }
  // Must match the alias in count_sql(): count_admins() looks the value up by this name, and a
  // mismatch would fall back to 0 and report no administrator.
  const char* count_column() const { return opt.standalone ? "count" : "cnt"; }
  std::string count_sql() const {
    return opt.standalone ? "SELECT COUNT(*) as count FROM users WHERE is_admin = 1"
                          : "SELECT COUNT(*) as cnt FROM users WHERE is_admin = 1";
  }

  // The posted object, or nullopt for no data. The standalone server raises on a body that is
  // not valid JSON (answered as the route's unexpected error).
  std::optional<Json> data(RequestContext& ctx) const {
    // Handlers get a non-empty object or nothing: a body not marked as JSON, an array and {} all
    // count as no data.
    const auto& req = ctx.request();
    if (!req.is_json()) return std::nullopt;
    const auto& j = req.json();
    if (!j) {
      // An empty body is still plain missing data here; only text that failed to parse is raised.
      if (opt.standalone && !req.body.empty()) throw std::runtime_error("Некорректный JSON в теле запроса");
      return std::nullopt;
    }
    if (!j->is_object() || j->empty()) return std::nullopt;
    return *j;
  }

  // Main port after completion: 403; without the setup token: 403. nullopt lets the route run.
  std::optional<Response> refuse(RequestContext& ctx, bool refuse_when_done) const {
    // Completion is tested before the token, so a finished setup gives the same answer whatever
    // header was sent.
    if (refuse_when_done && completed()) return reply(false, kDone, 403);
    // With no token object in the options every request is refused, not let through. The message
    // gives just the file name, without its directory.
    if (!opt.token || !opt.token->matches(ctx.request().header(kSetupTokenHeader)))
      return reply(false, "Требуется токен настройки в заголовке X-Setup-Token (см. файл " +
                              (opt.token ? opt.token->path().filename().string() : std::string("setup_token")) +
                              " рядом с конфигурацией или журнал)",
                   403);
    return std::nullopt;
  }

  std::string required_text(const std::string& field) const {
    return "Поле " + field + (opt.standalone ? " является обязательным" : " обязательно");
  }

  // ---- routes ----

  Response get_db_config() const {
    // A `database` value that is not an object is treated as empty, so the form still gets a
    // usable reply.
    Json section = config.get("database", Json::object());
    if (!section.is_object()) section = Json::object();
    Json root = section.value("root", Json::object());
    // Masking also covers the extra connections. The nested root account is then taken out and
    // returned as the two flat fields that the form posts.
    Json out = masked_database_section(section);
    out.erase("root");
    // The form gets no mask for the main password: the standalone reply blanks the field if there
    // is one, the other reply leaves it out.
    if (opt.standalone) {
      if (out.contains("password")) out["password"] = "";
    } else {
      out.erase("password");
    }
    out["root_username"] = root.is_object() ? text_of(root.value("username", Json(""))) : "";
    out["root_password"] = "";
    return Response::json(out);
  }

  // Turns the flat form into the nested section that is stored, settles the root account and any
  // masks, then replaces the whole section.
  Response post_db_config(RequestContext& ctx) {
    auto d = data(ctx);
    if (!d) return reply(false, "Не получены данные конфигурации");
    Json body = *d;
    // A field that is present but falsy is refused like a missing one, and the first such field is
    // named in the reply.
    for (const char* f : {"driver", "host", "port", "database", "username"})
      if (!body.contains(f) || !json_truthy(body[f])) return reply(false, required_text(f));
    Json stored = config.get("database", Json::object());
    // Trimmed first, so a name made of blanks counts as not given and the stored root account is
    // kept.
    std::string root_user = trim(text_of(body.value("root_username", Json(""))));
    Json root_pass = body.value("root_password", Json(""));
    if (root_pass.is_null()) root_pass = "";
    // The flat fields go away because the account is stored under `root`; left in, they would be
    // saved next to it.
    body.erase("root_username");
    body.erase("root_password");
    // Either branch overwrites a `root` object sent by the client. The stored account has to be
    // copied over because saving replaces the section as a whole.
    if (!root_user.empty())
      body["root"] = Json{{"username", root_user}, {"password", root_pass}};
    else
      body["root"] = stored.is_object() && stored.value("root", Json()).is_object() ? stored["root"] : Json::object();
    // The stored root password is kept as a mask would be: for the same server only.
    if (root_user.empty() && body["root"].contains("password")) body["root"]["password"] = kMaskedPassword;
    // Has to come after the root account is in place and before saving. If the stored host was a
    // and the posted one is b, the carried-over root keeps its user name but loses its password.
    keep_masked_passwords(body, stored);
    // Passes a copy, as the standalone branch still needs `body` afterwards.
    if (!save_database_section(config, body))
      return reply(false, opt.standalone ? "Ошибка при сохранении конфигурации в файл" : "Ошибка сохранения конфигурации");
    if (opt.standalone) {
      Json shown = body;
      if (shown.contains("password")) shown["password"] = "***";
      if (shown["root"].is_object() && shown["root"].contains("password")) shown["root"]["password"] = "***";
      log.info("Проверка сохраненных настроек: %s", shown.dump());
      return reply(true, "Настройки базы данных успешно сохранены");
    }
    return reply(true, "Настройки БД сохранены");
  }

  // Tries the posted values without storing them in the configuration. The database is
  // bootstrapped first, and a plain connection is attempted only if that succeeds.
  Response post_db_test(RequestContext& ctx) {
    auto d = data(ctx);
    if (!d) return reply(false, opt.standalone ? "Не получены данные конфигурации" : "Не получены данные");
    Json section = *d;
    std::string root_user = trim(text_of(section.value("root_username", Json(""))));
    std::string root_pass = text_of(section.value("root_password", Json("")));
    Json stored = config.get("database", Json::object());
    // A blank name falls back to "root" here, whereas saving falls back to the stored account. The
    // object is built before masks are resolved, so a mask sent as root_password can still become
    // the stored password.
    section["root"] = Json{{"username", root_user.empty() ? "root" : root_user}, {"password", root_pass}};
    keep_masked_passwords(section, stored);
    if (opt.standalone) {
      Json shown = *d;
      if (shown.contains("password")) shown["password"] = "***";
      if (shown.contains("root_password")) shown["root_password"] = "***";
      log.info("Тестирование соединения с настройками: %s", shown.dump());
    }
    auto [ok, message] = db::bootstrap_database(section);
    if (!ok) return reply(false, message);
    // Built from the posted section, not from the stored configuration.
    TempDb db(section);
    Json result = db.connect();
    return Response::json(result);
  }

  // Checks the fields, makes the database and its schema ready, looks for the same user name, then
  // hashes the password and inserts the user. Each failing step returns before the next one runs.
  Response post_admin_create(RequestContext& ctx) {
    auto d = data(ctx);
    if (!d) return reply(false, opt.standalone ? "Не получены данные администратора" : "Не получены данные");
    for (const char* f : {"username", "password", "email"}) {
      if (!d->contains(f) || !json_truthy((*d)[f])) {
        if (opt.standalone) log.warning("Отсутствует обязательное поле: %s", f);
        return reply(false, required_text(f));
      }
    }
    // A value sent as a number is taken as its text, so the password 12345 is hashed as "12345".
    const std::string username = text_of((*d)["username"]);
    const std::string password = text_of((*d)["password"]);
    const std::string email = text_of((*d)["email"]);
    Json section = config.get("database", Json::object());
    // The standalone server just wants a stored section at this point, as its connection test does
    // the bootstrap. The main port bootstraps here, from the stored section and not from the
    // request.
    if (opt.standalone) {
      if (!json_truthy(section)) return reply(false, "Требуется сначала настроить подключение к БД");
    } else {
      auto [ok, message] = db::bootstrap_database(section.is_object() ? section : Json::object());
      if (!ok) {
        // The Latin word is found in either case, the Cyrillic stem as written. A match means the
        // root account is the likely cause, so the hint on where to enter it is added.
        std::string lower = ascii_lower(message);
        if (lower.find("root") != std::string::npos || message.find("учётн") != std::string::npos)
          message += " Укажите логин и пароль root на вкладке «База данных» и сохраните настройки.";
        return reply(false, message);
      }
    }
    TempDb db(config);
    Json conn = db.connect();
    if (!conn.value("success", false))
      return reply(false, "Ошибка подключения к БД: " + text_of(conn.value("message", Json(""))));
    // The schema comes before the queries below, which need the users table; a new database may
    // not have it yet.
    db::SchemaChecker(*db).check_and_migrate();
    // Only a successful lookup with a row stops the request. If the lookup fails, the insert is
    // still tried and its own error is reported.
    Json found = db->raw_query("SELECT id FROM users WHERE username = %s", {username}, kInternal);
    if (found.value("success", false) && !found.value("data", Json::array()).empty())
      return reply(false, "Пользователь " + username + " уже существует");
    std::string hash;
    // A password that cannot be hashed is a 400 on the standalone server; otherwise the exception
    // goes on to the error handler given at registration.
    try {
      hash = identity::bcrypt_hash(password);
    } catch (const std::exception& e) {
      if (opt.standalone) return reply(false, "Ошибка обработки пароля", 400);
      throw;
    }
    // The hash is stored, not the password. The literal 1 for is_admin is what count_sql() later
    // counts.
    Json ins = db->raw_query("INSERT INTO users (username, password, email, is_admin) VALUES (%s, %s, %s, 1)",
                             {username, hash, email}, kInternal);
    if (!ins.value("success", false))
      return reply(false, std::string(opt.standalone ? "Ошибка создания администратора: " : "Ошибка создания админа: ") +
                              text_of(ins.value("message", Json(""))));
    if (opt.standalone) {
      log.info("Администратор успешно создан: %s", username);
      return reply(true, "Администратор успешно создан");
    }
    return reply(true, "Администратор создан");
  }

  // Filled from top to bottom until a step fails, so later members keep their defaults.
  // `has_table` starts as true because the table list is not always read.
  struct AdminCount {
    bool connected = false;
    std::string conn_message;
    bool has_table = true;
    bool query_ok = false;
    std::string query_message;
    bool exists = false;
  };

  // Opens its own connection and drops it on return. Query failures are recorded in the result,
  // but exceptions pass through to the caller.
  AdminCount count_admins(bool list_tables) const {
    AdminCount c;
    TempDb db(config);
    Json conn = db.connect();
    c.connected = conn.value("success", false);
    c.conn_message = text_of(conn.value("message", Json("")));
    if (!c.connected) return c;
    // Reading the table list lets a caller tell a missing users table from a failed query. Without
    // it, a missing table shows up as query_ok being false.
    if (list_tables) {
      auto tables = db->get_tables();
      c.has_table = std::find(tables.begin(), tables.end(), "users") != tables.end();
      if (!c.has_table) return c;
    }
    Json r = db->raw_query(count_sql(), {}, kInternal);
    c.query_ok = r.value("success", false);
    c.query_message = text_of(r.value("message", Json("")));
    if (c.query_ok) {
      // When the reply has no `data`, this access adds a null, which counts as empty and so means
      // no administrator.
      const Json& rows = r["data"];
      // A row {"cnt": "2"} on the main port reads as 2, hence true; a row without the alias reads
      // as 0.
      c.exists = !rows.empty() && rows[0].is_object() && count_of(rows[0].value(count_column(), Json(0))) > 0;
    }
    return c;
  }

  // A finished setup is answered from the flag, without touching the database. A missing table is
  // a success with `exists` false, since it is normal before the first administrator.
  Response get_admin_check() const {
    if (completed()) return Response::json(Json{{"success", true}, {"exists", true}, {"message", "Настройка завершена"}});
    AdminCount c = count_admins(true);
    if (!c.connected)
      return Response::json(Json{{"success", false},
                                 {"exists", false},
                                 {"message", opt.standalone ? "Ошибка подключения к БД: " + c.conn_message : c.conn_message}});
    if (!c.has_table)
      return Response::json(Json{{"success", true},
                                 {"exists", false},
                                 {"message", opt.standalone ? "Таблица пользователей не создана" : "Таблица users не создана"}});
    if (!c.query_ok) return Response::json(Json{{"success", false}, {"exists", false}, {"message", "Ошибка запроса"}});
    if (opt.standalone)
      return Response::json(Json{{"success", true},
                                 {"exists", c.exists},
                                 {"message", c.exists ? "Администратор найден" : "Администратор не найден"}});
    return Response::json(Json{{"success", true}, {"exists", c.exists}});
  }

  // Leaves out the database section, which has its own route, removes the web secret key outright
  // and masks other secrets.
  Response get_app_settings() const {
    Json all = config.get_all();
    Json out = Json::object();
    for (auto it = all.begin(); it != all.end(); ++it) {
      if (it.key() == "database") continue;
      out[it.key()] = it.value();
    }
    if (out.contains("web") && out["web"].is_object()) out["web"].erase("secret_key");
    return Response::json(admin::mask_config_secrets(out));
  }

  // Applies the posted keys in memory and writes the file once. Keys may be whole sections or
  // dotted paths to one value.
  Response post_app_settings(RequestContext& ctx) {
    auto d = data(ctx);
    if (!d) return reply(false, opt.standalone ? "Не получены данные настроек" : "Не получены данные");
    // A failed write takes back every section the body touched.
    std::set<std::string> touched{"app"};
    // Taking back works by section, so a key is cut at its first dot: "web.port" gives "web", and
    // a key without a dot stays whole. "app" is listed from the start because the flag below is
    // written there.
    for (auto it = d->begin(); it != d->end(); ++it)
      if (it.key() != "database") touched.insert(it.key().substr(0, it.key().find('.')));
    // All changes, the flag included, happen inside the callback, so they are kept or undone
    // together.
    const bool saved = save_or_take_back(config, touched, [&] {
      for (auto it = d->begin(); it != d->end(); ++it) {
        if (it.key() == "database") continue;
        // The read shows secrets masked: a mask sent back keeps the stored value (a dotted key
        // names one value, its last part says whether it is a secret).
        const std::string leaf = it.key().substr(it.key().rfind('.') + 1);
        // Both sides are wrapped as one-member objects named by the last key part, because secrets
        // are recognized by name. For "mail.password" that name is "password".
        Json sent = Json::object(), now = Json::object();
        sent[leaf] = it.value();
        // The discarded value serves as a marker for "nothing stored", which a stored null could
        // not be told apart from.
        const Json stored = config.get(it.key(), Json(Json::value_t::discarded));
        if (!stored.is_discarded()) now[leaf] = stored;
        admin::keep_masked_secrets(sent, now);
        // The member may be gone after the mask is resolved; the setting is then left as it is.
        if (sent.contains(leaf)) config.set(it.key(), sent[leaf]);
      }
      // get_status() and post_complete() take this flag as proof that the settings step was done.
      config.set("app.setup_app_configured", true);
    });
    if (!saved)
      return reply(false, opt.standalone ? "Ошибка при сохранении конфигурации в файл" : "Ошибка сохранения конфигурации");
    return reply(true, opt.standalone ? "Настройки приложения успешно сохранены" : "Настройки сохранены");
  }

  // Looks at the stored host and database name alone; whether the server answers is found out by
  // connecting.
  bool db_configured() const {
    Json s = config.get("database", Json::object());
    return s.is_object() && json_truthy(s.value("host", Json())) && json_truthy(s.value("database", Json()));
  }

  // After completion all steps are reported as done without a connection. Before that, the
  // administrator is looked up only when a database is configured.
  Response get_status() const {
    if (completed())
      return Response::json(Json{{"success", true},
                                 {"db_configured", true},
                                 {"db_connected", true},
                                 {"db_message", ""},
                                 {"admin_exists", true},
                                 {"app_configured", true},
                                 {"ready_to_complete", true}});
    bool configured = db_configured(), connected = false, admin = false;
    std::string message;
    if (configured) {
      // A thrown database error becomes the message, so the page still learns the state of the
      // other steps.
      try {
        AdminCount c = count_admins(true);
        connected = c.connected;
        message = c.conn_message;
        admin = c.connected && c.has_table && c.exists;
      } catch (const std::exception& e) {
        message = e.what();
        log.error("Ошибка проверки статуса setup: %s", e.what());
      }
    }
    bool app_configured = json_truthy(config.get("app.setup_app_configured", false));
    Json out{{"success", true}, {"db_configured", configured}, {"db_connected", connected}};
    if (!opt.standalone) out["db_message"] = message;
    out["admin_exists"] = admin;
    out["app_configured"] = app_configured;
    // Mirrors the conditions in post_complete(); `connected` can be true only when a database is
    // configured.
    out["ready_to_complete"] = connected && admin && app_configured;
    return Response::json(out);
  }

  // Checks the steps in the order they are done, so the reply names the first one missing.
  Response post_complete() {
    if (completed()) return reply(true, kDone);
    if (!db_configured())
      return reply(false, opt.standalone ? "Не настроено подключение к базе данных" : "Не настроено подключение к БД");
    if (!json_truthy(config.get("app.setup_app_configured", false)))
      return reply(false, "Сохраните настройки приложения на шаге «Параметры приложения»");
    // Without the table list, a missing users table or a failed query ends as `exists` false and
    // gets the same answer as having no administrator.
    AdminCount c = count_admins(false);
    if (!c.connected) return reply(false, "Ошибка подключения к БД: " + c.conn_message);
    if (!c.exists) return reply(false, "Необходимо создать хотя бы одного администратора");
    // Stands in when the options carry no system, and lives until finalize_setup() has returned.
    SetupSystem fallback;
    Json result = finalize_setup(config, opt.system ? *opt.system : fallback);
    if (result.value("success", false)) {
      // Runs after success alone: a failed attempt keeps the token, so the request can be repeated
      // with it.
      if (opt.token) opt.token->discard();
      if (opt.on_completed) opt.on_completed();
    }
    return Response::json(result);
  }
};

}  // namespace

namespace {

// The routes over the setup state; the writing ones are refused after completion on the main
// port and without the setup token.
Response db_config(Setup& s, RequestContext& ctx) {
  // One route serves both methods and is registered without a guard, so reading and writing are
  // checked here: reading needs an unfinished setup, writing the token as well.
  if (ctx.request().method != "POST") {
    if (s.completed()) return reply(false, kDone, 403);
    return s.get_db_config();
  }
  if (auto r = s.refuse(ctx, true)) return std::move(*r);
  return s.post_db_config(ctx);
}

// No check is made in this handler or the next; both rely on the `writing` guard given at
// registration.
Response db_test(Setup& s, RequestContext& ctx) { return s.post_db_test(ctx); }
Response admin_create(Setup& s, RequestContext& ctx) { return s.post_admin_create(ctx); }
Response admin_check(Setup& s, RequestContext&) { return s.get_admin_check(); }

Response app_settings(Setup& s, RequestContext& ctx) {
  // Same split as for the database settings: the form can be read without the token but not saved.
  if (ctx.request().method != "POST") {
    if (s.completed()) return reply(false, kDone, 403);
    return s.get_app_settings();
  }
  if (auto r = s.refuse(ctx, true)) return std::move(*r);
  return s.post_app_settings(ctx);
}

Response setup_status(Setup& s, RequestContext&) { return s.get_status(); }

// Completion is looked at before the token because success discards the token; a repeated request
// would otherwise get 403 instead of the success reply.
Response setup_complete(Setup& s, RequestContext& ctx) {
  if (s.completed()) return reply(true, kDone);
  if (auto r = s.refuse(ctx, false)) return std::move(*r);
  return s.post_complete();
}

// Unexpected errors: the bare text on the main port; the standalone server words them its own
// way ("Ошибка: <text>", say) and logs them.
http::OnError failed(const char* log_prefix, std::string lead) {
  // The lead text is moved into the handler, which outlives this call. The reply has status 200
  // with `success` false.
  return http::OnError(log_prefix, [lead = std::move(lead)](RequestContext&, const std::exception& e) {
    return reply(false, lead + e.what());
  });
}

// Carries `exists` as well, so a client reading that field finds it in error replies too.
Response admin_check_failed(RequestContext&, const std::exception& e) {
  return Response::json(Json{{"success", false}, {"exists", false}, {"message", e.what()}});
}
Response standalone_admin_check_failed(RequestContext&, const std::exception& e) {
  return Response::json(Json{{"success", false}, {"exists", false}, {"message", std::string("Ошибка: ") + e.what()}});
}

}  // namespace

namespace {

// The passwords of the section: its own, its root's and each extra connection's, each with the
// settings of the server it signs in to (the root's is the section's).
template <class F>
void each_password_holder(Json& section, const Json& stored, F&& f) {
  // A missing key or a non-object gives null, so callers need no separate test for settings that
  // were never stored.
  const auto sub = [](const Json& j, const std::string& key) {
    return j.is_object() && j.contains(key) ? j[key] : Json();
  };
  // The arguments are the password holder, its server, the stored holder and the stored server.
  // For the section itself, holder and server are the same object.
  f(section, section, stored, stored);
  if (!section.is_object()) return;
  // The root account has no host of its own, so the section is passed as its server.
  if (section.contains("root")) f(section["root"], section, sub(stored, "root"), stored);
  if (section.contains("connections") && section["connections"].is_object()) {
    const Json stored_connections = sub(stored, "connections");
    // Connections are paired with stored ones by id, so a new or renamed id has nothing stored to
    // fall back on. The loop refers into `section`, so changes made by f stay.
    for (auto& [id, connection] : section["connections"].items()) {
      const Json from = sub(stored_connections, id);
      f(connection, connection, from, from);
    }
  }
}

// Where a password is sent: the server's driver type, host and port (with their defaults) and
// the user name.
std::string credential_target(const Json& server, const Json& user) {
  // The extra connections are dropped so that the list describes this server alone.
  Json alone = server.is_object() ? server : Json::object();
  alone.erase("connections");
  const db::DatasourceEntry e = db::get_datasources_list(alone).front();
  // The line breaks keep the parts apart: host "db1" with port 23306 and host "db12" with port
  // 3306 would otherwise both read "db123306".
  return e.type + '\n' + e.host + '\n' + std::to_string(e.port) + '\n' +
         (user.is_object() ? db::config_text(user, "username") : "");
}

}  // namespace

// Works on a copy. An empty password is masked as well, so the mask tells that the field exists
// and not that it has a value.
Json masked_database_section(const Json& stored) {
  Json out = stored.is_object() ? stored : Json::object();
  each_password_holder(out, Json(), [](Json& target, const Json&, const Json&, const Json&) {
    if (target.is_object() && target.contains("password")) target["password"] = kMaskedPassword;
  });
  return out;
}

// The mask is never stored: with no stored password it means none. It stands for the stored
// password only towards the server and user that password was stored for; anywhere else it is no
// password, or whoever may post here could have the stored one sent to a server of their own.
void keep_masked_passwords(Json& section, const Json& stored) {
  // Acts on the exact mask only; a typed password stays. With a stored password for user u on host
  // a, a mask for u on a becomes that password, while a mask for u on b, or for another user on a,
  // is erased.
  auto keep = [](Json& target, const Json& server, const Json& from, const Json& from_server) {
    if (!target.is_object() || !target.contains("password") || target["password"] != kMaskedPassword) return;
    if (from.is_object() && from.contains("password") &&
        credential_target(server, target) == credential_target(from_server, from))
      target["password"] = from["password"];
    else
      target.erase("password");
  };
  each_password_holder(section, stored, keep);
}

bool save_database_section(ConfigLoader& config, Json section) {
  // The section is moved out inside the callback, so the callback may run at most once.
  return save_or_take_back(config, {"database"}, [&] { config.set("database", std::move(section)); });
}

// One Setup is shared by the guard and the route table, which keeps it alive for as long as the
// routes exist.
void register_setup_routes(http::Blueprint& bp, ConfigLoader& config, SetupRoutesOptions options) {
  auto s = std::make_shared<Setup>(Setup{config, std::move(options)});
  // Read from the stored options, because `options` has already been moved from.
  const bool alone = s->opt.standalone;
  // The guard runs before the handler, so a refused request never reaches the database code.
  const http::Guards open, writing{http::refuse_when([s](RequestContext& ctx) { return s->refuse(ctx, true); })};
  http::RouteTable<Setup> t(bp, s, s->log);

  // Left open since db_config checks each method itself.
  t.route({"GET", "POST"}, "/api/db/config", "setup_db_config", open, db_config,
          alone ? failed("Ошибка при сохранении настроек БД: ", "Ошибка при сохранении настроек: ") : http::OnError());
  t.post("/api/db/test", "setup_db_test", writing, db_test,
         alone ? failed("Ошибка при тестировании соединения с БД: ", "Ошибка при тестировании: ")
               : failed("Ошибка теста соединения с БД: ", ""));
  t.post("/api/admin/create", "setup_admin_create", writing, admin_create,
         alone ? failed("Неожиданная ошибка при создании администратора: ", "Ошибка: ")
               : failed("Ошибка при создании администратора: ", ""));
  t.get("/api/admin/check", "setup_admin_check", open, admin_check,
        alone ? http::OnError("Ошибка при проверке администратора: ", standalone_admin_check_failed)
              : http::OnError(nullptr, admin_check_failed));
  t.route({"GET", "POST"}, "/api/app/settings", "setup_app_settings", open, app_settings,
          alone ? failed("Ошибка при сохранении настроек приложения: ", "Ошибка при сохранении настроек: ")
                : http::OnError());
  t.get("/api/setup/status", "setup_status", open, setup_status);
  // Left open too: the `writing` guard would answer 403 after completion, where setup_complete
  // replies with success.
  t.post("/api/setup/complete", "setup_complete", open, setup_complete,
         alone ? failed("Ошибка при завершении настройки: ", "Ошибка: ") : failed(nullptr, ""));
}

}  // namespace qv::host
