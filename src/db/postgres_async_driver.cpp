/*
 * Supplies the PostgreSQL side of a pooled datasource driver: the check of settings, the factory
 * that opens connections, the log texts and two catalog queries. The queries go through the
 * inherited execute() and read its result object, turning a failure into an empty list instead of
 * an exception.
 */
#include "db/postgres_async_driver.hpp"

#include "db/pg_connection.hpp"

namespace qv::db {

PostgresAsyncDriver::PostgresAsyncDriver(const Json& config) : DatasourceDriver(config, "db.postgresql") {}


// nullopt means the settings pass. The database name is checked first, so its message wins when
// both are missing.
std::optional<std::string> PostgresAsyncDriver::precheck() const {
  if (settings_.database.empty()) return std::string("Не указано имя базы данных");
  if (settings_.username.empty()) return std::string("Не указано имя пользователя для подключения к БД");
  return std::nullopt;
}

ConnectionPool::Factory PostgresAsyncDriver::make_factory() const {
  PgConnectParams p;
  p.host = settings_.host;
  p.port = settings_.port_number(5432);
  p.user = settings_.username;
  p.password = settings_.password;
  p.database = settings_.database;
  // Captures the parameters by value, so the factory does not refer back to this driver or its
  // settings.
  return [p] { return open_pg_connection(p); };
}

void PostgresAsyncDriver::log_connected() {
  log().info("Успешное подключение к PostgreSQL %s:%s, БД: %s", settings_.host, settings_.port_number(5432),
             settings_.database);
}

std::string PostgresAsyncDriver::connect_failure(const std::string& error) {
  std::string message = "Ошибка подключения к PostgreSQL: " + error;
  log().error("%s", message);
  return message;
}

std::string_view PostgresAsyncDriver::exhausted_warning() const {
  return "Пул соединений PostgreSQL исчерпан, ожидание доступного соединения...";
}

std::string_view PostgresAsyncDriver::high_usage_prefix() const {
  return "Высокая загрузка пула соединений PostgreSQL: ";
}

void PostgresAsyncDriver::log_closed() { log().info("Соединение с PostgreSQL закрыто"); }

std::vector<std::string> PostgresAsyncDriver::get_tables() {
  std::vector<std::string> out;
  QueryResult r = execute(
      "SELECT table_name FROM information_schema.tables WHERE table_schema = 'public' AND table_type = 'BASE TABLE';");
  // A result without a success field counts as failed.
  if (!r.value("success", false)) {
    std::string message = r.value("message", "");
    log().warning("Ошибка получения списка таблиц: %s", message.empty() ? std::string("Неизвестная ошибка") : message);
    return out;
  }
  for (const auto& row : r["data"]) out.push_back(row.value("table_name", ""));
  return out;
}

Json PostgresAsyncDriver::get_schema(std::string_view table) {
  QueryResult r = execute(
      "SELECT column_name, data_type, is_nullable, column_default FROM information_schema.columns "
      "WHERE table_name = $1 ORDER BY ordinal_position",
      {Json(std::string(table))});
  if (!r.value("success", false)) return Json::array();
  return r["data"];
}

}  // namespace qv::db
