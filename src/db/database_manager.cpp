/*
 * Turns the database configuration into a set of drivers and passes the system's calls on to the
 * default one. The free functions decode the section, in its flat form or with a connections map,
 * and the constructor creates one driver for each usable entry. The driver list, the types and the
 * default are not changed after construction, so lookups take no lock. A transaction travels as a
 * leased connection: begin_transaction hands it out, raw_query can run on it through its options,
 * and commit or rollback returns it.
 */
#include "db/database_manager.hpp"

#include <array>
#include <charconv>

#include "db/mysql_async_driver.hpp"
#include "db/postgres_async_driver.hpp"
#include "kernel/ascii_text.hpp"
#include "kernel/config_loader.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"
#include "kernel/utf8.hpp"

namespace qv::db {

namespace {

Logger& manager_log() {
  static Logger log("db.manager");
  return log;
}

// Only "psql", in any letter case, selects PostgreSQL; "mariadb", a misspelling or a missing
// driver all count as "mysql".
std::string type_of(const Json& config) { return ascii_lower(config_text(config, "driver", "mysql")) == "psql" ? "psql" : "mysql"; }

// An empty connections map counts as absent, so the section is then read in its flat form.
bool has_connections(const Json& section) {
  if (!section.is_object()) return false;
  auto it = section.find("connections");
  return it != section.end() && it->is_object() && !it->empty();
}

// Lenient on purpose of listing: an unusable port gives the default instead of an exception, so
// one bad entry does not break the whole list. A port "abc" on a psql entry is listed as 5432,
// while DatasourceSettings::port_number throws for it.
int entry_port(const Json& config, int def) {
  if (!config.is_object()) return def;
  auto it = config.find("port");
  if (it == config.end() || it->is_null()) return def;
  if (it->is_number_integer()) return json_int(*it).value_or(def);
  if (it->is_string()) {
    const std::string_view s = strip_ascii_space(it->get_ref<const std::string&>());
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return v;
  }
  return def;
}

}  // namespace

DatasourceMap build_connections_from_config(const Json& section) {
  DatasourceMap out;
  if (has_connections(section)) {
    for (const auto& [id, config] : section["connections"].items()) {
      // Entries that are not maps are skipped here and in get_datasources_list; both must use the
      // same test, or the list would show ids that have no driver.
      if (!config.is_object()) continue;
      out.types.emplace_back(id, type_of(config));
    }
    out.default_id = config_text(section, "default", "core");
    const bool known = std::any_of(out.types.begin(), out.types.end(), [&](const auto& e) { return e.first == out.default_id; });
    // A default that names no usable entry falls back to the first one: with entries a and b, the
    // default "main" becomes "a". If no entry is usable, the configured id stays and no driver
    // will match it.
    if (!known && !out.types.empty()) out.default_id = out.types.front().first;
  } else {
    // The flat form is itself the configuration of a single datasource with the id "core".
    out.types.emplace_back("core", type_of(section.is_object() ? section : Json::object()));
    out.default_id = "core";
  }
  return out;
}

Json DatasourceEntry::to_json() const {
  return Json{{"id", id}, {"type", type}, {"database", database}, {"host", host}, {"port", port}};
}

std::vector<DatasourceEntry> get_datasources_list(const Json& section) {
  std::vector<DatasourceEntry> out;
  auto entry = [](std::string id, const Json& config) {
    DatasourceEntry e;
    e.id = std::move(id);
    // The list spells the type "postgresql", while the manager's own type names use "psql".
    const bool pg = type_of(config) == "psql";
    e.type = pg ? "postgresql" : "mysql";
    e.database = config_text(config, "database");
    e.host = config_text(config, "host", "localhost");
    e.port = entry_port(config, pg ? 5432 : 3306);
    return e;
  };
  if (has_connections(section)) {
    for (const auto& [id, config] : section["connections"].items())
      if (config.is_object()) out.push_back(entry(id, config));
  } else {
    out.push_back(entry("core", section.is_object() ? section : Json::object()));
  }
  return out;
}

DatabaseManager::DatabaseManager(const Json& database_section)
    : section_(database_section.is_object() ? database_section : Json::object()) {
  const DatasourceMap map = build_connections_from_config(section_);
  const bool multi = has_connections(section_);
  for (const auto& [id, type] : map.types) {
    // In the flat form the whole section is the driver's configuration; otherwise it is the entry
    // under its id.
    const Json& config = multi ? section_["connections"][id] : section_;
    std::shared_ptr<DatasourceDriver> driver;
    if (type == "psql") driver = std::make_shared<PostgresAsyncDriver>(config);
    else driver = std::make_shared<MySQLAsyncDriver>(config);
    drivers_.emplace_back(id, driver);
    types_[id] = type;
    if (multi) manager_log().info("Подключение БД (FR-066): %s, тип %s", id, type);
  }
  default_id_ = map.default_id;
  // Must follow the loop, since get_driver searches the list filled there. The result is null when
  // no entry was usable.
  default_driver_ = get_driver(default_id_);
  auto t = types_.find(default_id_);
  default_type_ = t == types_.end() ? "mysql" : t->second;
}

// A configuration without the section is treated like an empty one, which yields a single MySQL
// datasource "core".
DatabaseManager::DatabaseManager(const ConfigLoader& config)
    : DatabaseManager(config.get("database", Json::object())) {}

DatabaseManager::~DatabaseManager() = default;

std::shared_ptr<DatasourceDriver> DatabaseManager::get_driver(std::string_view id) const {
  if (id.empty()) return default_driver_;
  for (const auto& [name, driver] : drivers_)
    if (name == id) return driver;
  return nullptr;
}

std::string DatabaseManager::get_driver_type(std::string_view id) const {
  if (id.empty()) return default_type_;
  auto it = types_.find(id);
  // An unknown id also answers "mysql", so the type does not prove that a datasource exists;
  // get_driver answers null for it.
  return it == types_.end() ? "mysql" : it->second;
}

DatasourceDriver& DatabaseManager::default_driver() const {
  if (!default_driver_) throw DbError("no default datasource is configured");
  return *default_driver_;
}

Json DatabaseManager::connect() { return default_driver().connect(); }

void DatabaseManager::disconnect() { default_driver().disconnect(); }

// The checks run from the caller's mark to the leading word to the forbidden words, and the
// statement is sent only after all of them pass.
QueryResult DatabaseManager::raw_query(std::string_view sql, const SqlParams& params, const RawQueryOptions& options) {
  if (!options.system_internal) throw DbAccessError("Вызов raw_query запрещён. Используйте ORM/QueryBuilder.");

  if (!options.allowed_operations.empty()) {
    // Leading space and letter case do not matter, but a statement that begins with a comment does
    // not match a word such as SELECT and is refused.
    const std::string head = ascii_upper(strip_ascii_space(sql));
    bool allowed = false;
    for (const auto& op : options.allowed_operations)
      if (head.rfind(ascii_upper(op), 0) == 0) allowed = true;
    if (!allowed) {
      std::string list;
      for (std::size_t i = 0; i < options.allowed_operations.size(); ++i) {
        if (i) list += ", ";
        list += options.allowed_operations[i];
      }
      throw DbAccessError("Операция не разрешена. Разрешенные операции: " + list);
    }
  }

  // The order carries meaning: the first four words are refused regardless of options, while those
  // from index 4 on may pass with allow_schema_changes. A new word that must stay forbidden
  // belongs before CREATE.
  static constexpr std::array<std::string_view, 6> kForbidden{"DROP", "TRUNCATE", "GRANT", "REVOKE", "CREATE", "ALTER"};
  for (std::size_t i = 0; i < kForbidden.size(); ++i) {
    if (i >= 4 && options.allow_schema_changes) break;
    if (contains_whole_word(sql, kForbidden[i]))
      throw DbAccessError("Опасная операция " + std::string(kForbidden[i]) +
                          " запрещена. Используйте миграции для изменения схемы.");
  }

  // Running on the held connection makes the statement part of its open transaction; a pooled
  // connection would run it outside.
  if (options.connection) return options.connection->execute(sql, params);
  return default_driver().execute(sql, params);
}

std::vector<std::string> DatabaseManager::get_tables() { return default_driver().get_tables(); }

Json DatabaseManager::get_schema(std::string_view table) { return default_driver().get_schema(table); }

LeasedConnection DatabaseManager::begin_transaction() {
  LeasedConnection conn = default_driver().lease();
  conn.begin();
  return conn;
}

void DatabaseManager::commit(LeasedConnection& connection) {
  if (!connection) return;
  try {
    connection.commit();
  } catch (...) {
    // The connection is given back before the error travels on, so a failed commit does not keep a
    // place in the pool occupied.
    connection.release();
    throw;
  }
  connection.release();
}

void DatabaseManager::rollback(LeasedConnection& connection) {
  if (!connection) return;
  // No try block is needed to reach the release, because a failed rollback is logged rather than
  // thrown.
  connection.rollback();
  connection.release();
}

}  // namespace qv::db
