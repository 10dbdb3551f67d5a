/*
 * Supplies the MySQL side of the pooled driver: how connections are opened, what is logged, and
 * how tables are listed and described. The base class calls the factory and logging hooks, while
 * get_tables and get_schema go back through its execute and so use a pooled connection.
 */
#include "db/mysql_async_driver.hpp"

#include "db/mysql_connection.hpp"
#include "db/sql_text.hpp"

namespace qv::db {

MySQLAsyncDriver::MySQLAsyncDriver(const Json& config) : DatasourceDriver(config, "db.mysql") {}


ConnectionPool::Factory MySQLAsyncDriver::make_factory() const {
  MySqlConnectParams p;
  p.host = settings_.host;
  // A port that is not a number throws here, before any connection is tried.
  p.port = settings_.port_number(3306);
  p.user = settings_.username;
  p.password = settings_.password;
  p.database = settings_.database;
  p.charset = settings_.charset;
  return [p] { return open_mysql_connection(p); };
}

void MySQLAsyncDriver::log_connected() {
  log().info("Успешное подключение к MySQL %s:%s, БД: %s", settings_.host, settings_.port_number(3306),
             settings_.database);
}

std::string MySQLAsyncDriver::connect_failure(const std::string& error) {
  log().error("Ошибка подключения к MySQL: %s", error);
  return error;
}

std::string_view MySQLAsyncDriver::exhausted_warning() const {
  return "Пул соединений исчерпан, ожидание доступного соединения...";
}

std::string_view MySQLAsyncDriver::high_usage_prefix() const { return "Высокая загрузка пула соединений: "; }

void MySQLAsyncDriver::log_closed() { log().info("Соединение с MySQL закрыто"); }

std::vector<std::string> MySQLAsyncDriver::get_tables() {
  std::vector<std::string> out;
  QueryResult r = execute("SHOW TABLES");
  if (!r.value("success", false)) return out;
  for (const auto& row : r["data"]) {
    if (row.empty()) continue;
    // The column's name contains the database name, so the value is taken by position instead.
    const Json& v = row.begin().value();
    out.push_back(v.is_string() ? v.get<std::string>() : v.dump());
  }
  return out;
}

Json MySQLAsyncDriver::get_schema(std::string_view table) {
  // A table name cannot be sent as a quoted text parameter, so it is quoted as an identifier
  // inside the statement.
  QueryResult r = execute("DESCRIBE " + quote_mysql_identifier(table));
  if (!r.value("success", false)) return Json::array();
  return r["data"];
}

}  // namespace qv::db
