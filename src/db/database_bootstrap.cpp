/*
 * Makes sure the configured database and its account can be used, creating them as the server
 * administrator when the application's own login fails. bootstrap_database reads the section into
 * a Keys value and hands it to the MySQL or the PostgreSQL routine. Both first try the
 * application's login, then the administrator's, and then run their creation statements in order.
 * Connection and statement failures end up in the returned (false, reason) pair, while a malformed
 * port leaves as an exception.
 */
#include "db/database_bootstrap.hpp"

#include <charconv>

#include "db/datasource_driver.hpp"
#include "db/mysql_connection.hpp"
#include "db/pg_connection.hpp"
#include "db/sql_text.hpp"
#include "kernel/ascii_text.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv::db {

namespace {

constexpr std::string_view kCreated = "БД и пользователь созданы через root";
constexpr std::string_view kCreateFailed = "Ошибка при создании БД/пользователя через root: ";
constexpr std::string_view kRootFailed = "Не удалось подключиться под root: ";
constexpr std::string_view kNoRoot =
    "Подключение к БД не удалось, а секция database.root не настроена в config.yml. Укажите root-учётные данные.";

Logger& boot_log() {
  static Logger log("db.bootstrap");
  return log;
}

// A missing or null port gives the default. Text is accepted when it is a whole number after
// trimming spaces and tabs: " 3307 " gives 3307, while "3307x" or an empty string throws.
int parse_port(const Json& section, int def) {
  auto it = section.find("port");
  if (it == section.end() || it->is_null()) return def;
  if (auto n = json_int(*it)) return *n;
  if (it->is_string()) {
    std::string_view s = it->get_ref<const std::string&>();
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first character that is not a digit, so the end pointer is compared
    // to refuse trailing text.
    if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return v;
  }
  throw std::invalid_argument("invalid port: " + (it->is_string() ? it->get<std::string>() : it->dump()));
}

// The section flattened to plain values: username and password belong to the application's
// account, the root_ pair to the administrator. An empty root_user means that no administrator
// login is configured.
struct Keys {
  std::string host, database, username, password, charset, root_user, root_password;
  int port = 0;
};


// A database name as a privilege pattern: "_" and "%" would match other databases.
std::string grant_pattern(std::string_view db) {
  std::string out;
  for (char c : db) {
    // A backslash makes the next character literal in the pattern, so my_app becomes my\_app and
    // no longer covers myxapp. The backslash itself is escaped too, or it would change the meaning
    // of what follows it.
    if (c == '_' || c == '%' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Turns a failed result into an exception, so a sequence of statements stops at its first failure
// and the surrounding catch block builds the answer.
void must(const StatementResult& r) {
  if (!r.ok) throw DbError(r.error);
}

std::pair<bool, std::string> bootstrap_mysql(const Keys& k) {
  MySqlConnectParams app{k.host, k.port, k.username, k.password, k.database, k.charset};
  try {
    // The returned connection is dropped at once; what counts is whether opening it throws.
    open_mysql_connection(app);
    boot_log().info("Штатное подключение к MySQL успешно (БД '%s' существует)", k.database);
    return {true, "ok"};
  } catch (const std::exception& e) {
    boot_log().warning("Штатное подключение к MySQL не удалось: %s. Пробуем root...", e.what());
  }
  if (k.root_user.empty()) return {false, std::string(kNoRoot)};

  std::unique_ptr<NativeConnection> root;
  try {
    // The database name is left empty because the configured database may not exist yet, and
    // naming it would make this login fail as well.
    root = open_mysql_connection(MySqlConnectParams{k.host, k.port, k.root_user, k.root_password, "", k.charset});
  } catch (const std::exception& e) {
    return {false, std::string(kRootFailed) + e.what()};
  }
  try {
    // Names are checked, then quoted, so each statement is exactly one statement on exactly
    // these names; the user name and password travel as escaped literals.
    if (!is_acceptable_object_name(k.database, 64)) throw DbError("invalid database name: '" + k.database + "'");
    if (!is_acceptable_object_name(k.username, 128)) throw DbError("invalid user name: '" + k.username + "'");
    // The character set becomes part of the statement text, so it passes a name check as well.
    if (!sanitize_database_name(k.charset)) throw DbError("invalid character set: '" + k.charset + "'");

    // Every statement text passes the %s filling, so a percent sign of a name is doubled there.
    const std::string database = double_percent_signs(quote_mysql_identifier(k.database));
    // The collation is derived from the character set: utf8mb4 gives utf8mb4_general_ci. A
    // database that exists already keeps its own settings.
    must(root->run("CREATE DATABASE IF NOT EXISTS " + database + " CHARACTER SET " + quote_mysql_identifier(k.charset) +
                       " COLLATE " + quote_mysql_identifier(k.charset + "_general_ci"),
                   {}));
    boot_log().info("БД '%s' создана (или уже существовала)", k.database);
    // The doubled percent sign becomes a single one when the parameters are filled in, giving the
    // host '%', which matches any client host. An existing account is left as it is, password
    // included.
    must(root->run("CREATE USER IF NOT EXISTS %s@'%%' IDENTIFIED BY %s", {Json(k.username), Json(k.password)}));
    boot_log().info("Пользователь '%s' создан (или уже существовал)", k.username);
    // The order matters: pattern escaping first, then quoting, then doubling. A name a%b becomes
    // a\%b, then a\%%b inside its quotes, and the filling turns that back into a\%b.
    const std::string pattern = double_percent_signs(quote_mysql_identifier(grant_pattern(k.database)));
    must(root->run("GRANT ALL PRIVILEGES ON " + pattern + ".* TO %s@'%%'", {Json(k.username)}));
    must(root->run("FLUSH PRIVILEGES", {}));
    boot_log().info("Привилегии на '%s' выданы пользователю '%s'", k.database, k.username);
  } catch (const std::exception& e) {
    return {false, std::string(kCreateFailed) + e.what()};
  }
  return {true, std::string(kCreated)};
}

// PostgreSQL has no IF NOT EXISTS for roles or databases, so the catalogs are asked before each
// CREATE. A run that stopped halfway can therefore be repeated: what exists is skipped.
std::pair<bool, std::string> bootstrap_postgres(const Keys& k) {
  try {
    open_pg_connection(PgConnectParams{k.host, k.port, k.username, k.password, k.database});
    boot_log().info("Штатное подключение к PostgreSQL успешно (БД '%s' существует)", k.database);
    return {true, "ok"};
  } catch (const std::exception& e) {
    boot_log().warning("Штатное подключение к PostgreSQL не удалось: %s. Пробуем root...", e.what());
  }
  if (k.root_user.empty()) return {false, std::string(kNoRoot)};

  std::unique_ptr<NativeConnection> root;
  try {
    // A PostgreSQL session must be attached to some database, so the administrator connects to the
    // standard "postgres" one, as the target may not exist yet.
    root = open_pg_connection(PgConnectParams{k.host, k.port, k.root_user, k.root_password, "postgres"});
  } catch (const std::exception& e) {
    return {false, std::string(kRootFailed) + e.what()};
  }
  try {
    // Longer names would be cut silently by the server; they are refused instead.
    if (!is_acceptable_object_name(k.username, 63)) throw DbError("invalid role name: '" + k.username + "'");
    if (!is_acceptable_object_name(k.database, 63)) throw DbError("invalid database name: '" + k.database + "'");
    const std::string role = quote_pg_identifier(k.username);
    const std::string db = quote_pg_identifier(k.database);

    // The catalog stores plain names, so the unquoted name is bound here; the quoted form serves
    // only in statement text.
    StatementResult found = root->run("SELECT 1 FROM pg_roles WHERE rolname = $1", {Json(k.username)});
    must(found);
    if (found.rows.empty()) {
      // The password reaches the server as its verifier, never as clear text in a statement.
      const std::string password =
          k.password.empty() ? std::string("NULL")
                             : pg_escape_literal(*root, pg_password_verifier(*root, k.username, k.password));
      // CREATE ROLE takes no bound parameters, hence the literal in the text. An empty password
      // becomes PASSWORD NULL, which creates the role without one.
      must(root->run("CREATE ROLE " + role + " LOGIN PASSWORD " + password, {}));
      boot_log().info("Роль '%s' создана", k.username);
    }
    StatementResult db_found = root->run("SELECT 1 FROM pg_database WHERE datname = $1", {Json(k.database)});
    must(db_found);
    if (db_found.rows.empty()) {
      // The role must exist by now because it is named as the owner. The encoding is fixed; the
      // charset setting has no effect on this path.
      must(root->run("CREATE DATABASE " + db + " OWNER " + role + " ENCODING 'UTF8'", {}));
      boot_log().info("БД '%s' создана, владелец '%s'", k.database, k.username);
    } else {
      // An existing database keeps its owner, and the role is granted the database-level
      // privileges instead.
      must(root->run("GRANT ALL PRIVILEGES ON DATABASE " + db + " TO " + role, {}));
      boot_log().info("Привилегии на '%s' подтверждены для '%s'", k.database, k.username);
    }
  } catch (const std::exception& e) {
    return {false, std::string(kCreateFailed) + e.what()};
  }
  return {true, std::string(kCreated)};
}

}  // namespace

std::pair<bool, std::string> bootstrap_database(const Json& section_in) {
  // A section that is not a map is treated as an empty one, so the defaults below apply.
  const Json section = section_in.is_object() ? section_in : Json::object();
  const std::string driver = ascii_lower(config_text(section, "driver", "mysql"));
  // "mariadb" shares the MySQL path and PostgreSQL is chosen by "psql" alone. Other names are
  // refused here, whereas the datasource manager treats them as MySQL.
  const bool mysql = driver == "mysql" || driver == "mariadb";
  const bool pg = driver == "psql";
  if (!mysql && !pg) return {false, "Неизвестный тип драйвера: " + driver};

  Keys k;
  k.host = config_text(section, "host", "localhost");
  // Runs outside any try block, so the exception for a bad port reaches the caller.
  k.port = parse_port(section, pg ? 5432 : 3306);
  k.database = config_text(section, "database");
  k.username = config_text(section, "username");
  k.password = config_text(section, "password");
  k.charset = config_text(section, "charset", "utf8mb4");
  // Without a root map both administrator values stay empty, which leads to the answer about the
  // missing database.root section if the application's login fails.
  const Json root = section.contains("root") && section["root"].is_object() ? section["root"] : Json::object();
  k.root_user = config_text(root, "username");
  k.root_password = config_text(root, "password");

  return pg ? bootstrap_postgres(k) : bootstrap_mysql(k);
}

}  // namespace qv::db
