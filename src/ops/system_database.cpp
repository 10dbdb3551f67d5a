/*
 * Decides from built-in name lists and the `database` section whether a database is protected and
 * for what reason, and turns the studio's value objects into JSON. The classifier keeps its own
 * copy of the section and answers with a flag and a reason; callers pass these to the read check
 * and to the gate, which do not classify anything themselves. The reasons are tried in a fixed
 * order and the first match wins, which matters because "platform" is the one that leaves data
 * readable.
 */
#include "ops/system_database.hpp"

#include <algorithm>

#include "kernel/ascii_text.hpp"

namespace qv::ops {

namespace {

// Only the view shrinks until the end, so the text is copied once; a text of blanks alone becomes
// empty.
std::string trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// A configuration scalar as text: strings as they are, numbers and flags printed, null empty.
std::string text_value(const Json& v) {
  // A database given as the number 42 reads as "42"; an object or array reads as empty, like null.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null() || v.is_object() || v.is_array()) return "";
  return v.dump();
}

// The comparison is exact, so names have to be lower-cased before they are looked up, as classify
// does.
template <size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Treats an empty text as absent, so that the list item leaves the field out.
std::optional<std::string> opt_text(const std::optional<std::string>& v) {
  return v && !v->empty() ? v : std::nullopt;
}

}  // namespace

// "platform" is not among the blocked reasons: changes to the gateway's own database are refused,
// but its data can be read. No reason blocks nothing.
bool blocks_data_read(const std::optional<std::string>& system_reason) {
  return system_reason && among(DATA_READ_BLOCKED_REASONS, *system_reason);
}

bool is_platform_database(const std::optional<std::string>& system_reason) {
  return system_reason && *system_reason == "platform";
}

SystemDatabaseClassifier::SystemDatabaseClassifier(const Json& db_config)
    : section_(db_config.is_object() ? db_config : Json::object()) {
  // Lower-cased once here because classify looks up a lower-cased name. A value that is not an
  // array is ignored.
  if (const auto it = section_.find("system_databases"); it != section_.end() && it->is_array())
    for (const auto& entry : *it) system_databases_.insert(ascii_lower(text_value(entry)));
}

// "core" counts even when another default is configured: with the default "main" both ids are
// core.
bool SystemDatabaseClassifier::is_core_datasource(std::string_view datasource_id) const {
  std::string def = "core";
  if (const auto it = section_.find("default"); it != section_.end() && it->is_string()) def = it->get<std::string>();
  return datasource_id == "core" || datasource_id == def;
}

Json SystemDatabaseClassifier::get_connection_config(std::string_view datasource_id) const {
  // An entry under `connections` comes first, even for the core datasource; the whole section
  // serves only when there is none. An unknown id gets an empty map and thus no configured
  // database.
  if (const auto it = section_.find("connections"); it != section_.end() && it->is_object()) {
    const auto entry = it->find(std::string(datasource_id));
    if (entry != it->end() && entry->is_object()) return *entry;
  }
  if (is_core_datasource(datasource_id)) return section_;
  return Json::object();
}

std::string SystemDatabaseClassifier::configured_database(std::string_view datasource_id) const {
  const Json conn = get_connection_config(datasource_id);
  return trim(text_value(json_member(conn, "database")));
}

std::string SystemDatabaseClassifier::resolve_database_name(std::string_view datasource_id,
                                                            std::string_view database) const {
  // A name of blanks alone counts as not given and falls back to the configured one.
  std::string given = trim(database);
  if (!given.empty()) return given;
  return configured_database(datasource_id);
}

SystemVerdict SystemDatabaseClassifier::classify(std::string_view datasource_id, std::string_view database_name,
                                                 std::string_view engine, std::optional<bool> datallowconn) const {
  const std::string name = ascii_lower(database_name);
  // The catalogue test comes first so that "pg_catalog" on the core datasource is "catalog", which
  // blocks reading, and not "platform". The "pg_" prefix means nothing on MySQL.
  const bool pg = engine == "psql";
  if (pg ? (among(POSTGRESQL_L1, name) || name == "information_schema" || name.starts_with("pg_"))
         : among(MYSQL_L1, name))
    return {true, "catalog"};
  // The test for empty keeps a datasource without a configured database from matching an empty
  // name.
  const std::string own = ascii_lower(configured_database(datasource_id));
  if (!own.empty() && own == name) return {true, "platform"};
  // Looks up the literal id "core", whatever the default is. If its database is "gateway", then
  // "Gateway" on a MySQL datasource "sales" is "platform" too.
  const std::string core = ascii_lower(configured_database("core"));
  if (!core.empty() && core == name) return {true, "platform"};
  // PostgreSQL's names are schemas of the connected database: on the core datasource that
  // database is the gateway's own, whatever the schema.
  if (pg && !name.empty() && is_core_datasource(datasource_id) && !own.empty()) return {true, "platform"};
  // Comes after the platform tests, so listing the gateway's own database in the configuration
  // does not change its reason.
  if (system_databases_.contains(name)) return {true, "config"};
  // Only an explicit false counts; an unset flag means the caller does not know and decides
  // nothing.
  if (pg && datallowconn && !*datallowconn) return {true, "engine_rule"};
  return {false, std::nullopt};
}

Json SystemDatabaseGateError::to_dict() const {
  return Json{{"success", false},
              {"error", kSystemDatabaseRefusal},
              {"reason", reason_},
              {"system_reason", system_reason_}};
}

// The flag alone decides; the reason only fills the error, so a reason without the flag passes.
void SystemDatabaseGate::assert_mutating_allowed(bool is_system, const std::optional<std::string>& system_reason) {
  if (!is_system) return;
  const std::string reason = system_reason.value_or("");
  throw SystemDatabaseGateError("system_database", reason.empty() ? "unknown" : reason);
}

std::optional<Json> platform_database_map(const Json& db_config, std::string_view datasource_id,
                                          std::string_view driver_type) {
  const SystemDatabaseClassifier classifier(db_config);
  const std::string name = classifier.configured_database(datasource_id);
  if (name.empty()) return std::nullopt;
  // The configured name matches itself, so the usual reason is "platform". A datasource configured
  // with "mysql" on MySQL gets "catalog" instead, yet `is_platform` stays true.
  const auto [is_system, reason] = classifier.classify(datasource_id, name, driver_type);
  return Json{{"datasource_id", std::string(datasource_id)},
              {"database_name", name},
              {"database_type", driver_type == "psql" ? "postgresql" : "mysql"},
              {"is_system", is_system},
              {"system_reason", reason ? Json(*reason) : Json()},
              {"is_platform", true}};
}

// Absent fields are left out, not written as null. The optional is tested and not its number, so a
// size of 0 bytes is still written.
Json DatabaseListItem::to_dict() const {
  Json j{{"name", name}, {"is_system", is_system}};
  if (auto r = opt_text(system_reason)) j["system_reason"] = *r;
  if (size_bytes) j["size_bytes"] = *size_bytes;
  if (table_count) j["table_count"] = *table_count;
  if (auto e = opt_text(encoding)) j["encoding"] = *e;
  return j;
}

// Unlike the list item, an absent reason is written as null. The flags are written as stored, not
// worked out from the reason.
Json DatabaseContext::to_dict() const {
  return Json{{"datasource_id", datasource_id},
              {"database", database},
              {"driver_type", driver_type},
              {"is_system", is_system},
              {"system_reason", system_reason ? Json(*system_reason) : Json()},
              {"readonly", readonly},
              {"blocks_data_read", blocks_data_read},
              {"is_platform", is_platform},
              {"permissions", permissions}};
}

Json ColumnInfo::to_dict() const {
  return Json{{"name", name},
              {"data_type", data_type},
              {"nullable", nullable},
              {"default", default_value},
              {"is_primary_key", is_primary_key}};
}

// The key list and the flag in each column are written independently; nothing here keeps them in
// step.
Json TableStructure::to_dict() const {
  Json cols = Json::array();
  for (const auto& c : columns) cols.push_back(c.to_dict());
  return Json{{"name", name},
              {"columns", std::move(cols)},
              {"primary_key", primary_key},
              {"indexes", indexes},
              {"foreign_keys", foreign_keys},
              {"estimated_rows", estimated_rows ? Json(*estimated_rows) : Json()}};
}

// Compares the name exactly, case included.
bool TableStructure::has_column(std::string_view column) const {
  return std::any_of(columns.begin(), columns.end(), [&](const ColumnInfo& c) { return c.name == column; });
}

}  // namespace qv::ops
