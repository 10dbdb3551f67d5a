/*
 * Checks how a database is judged to be a system one and what follows from that verdict. The
 * classifier takes a configuration section and gives a flag with a reason: catalog, platform,
 * config or engine_rule. The gates turn the flag into a refusal, and the reason then decides
 * whether data may still be read. The remaining tests cover the maps sent to clients, permissions
 * by role, and the masking of secret columns. It all runs on plain values, with no database
 * server.
 */
#include <gtest/gtest.h>

#include "ops/db_studio_service.hpp"
#include "ops/system_database.hpp"

using qv::Json;
using namespace qv::ops;

namespace {

// There is no "core" connection, so the top-level database serves as the core one. "other" is
// deliberately not a map and 7 is not a string, to show that malformed entries are tolerated.
Json section() {
  return Json{{"database", "QvCore"},
              {"connections", {{"pg", {{"database", "shop"}}}, {"other", "not a map"}}},
              {"system_databases", {"Legacy", 7}}};
}

}  // namespace

TEST(SystemDatabaseClassifier, Table) {
  const SystemDatabaseClassifier c(section());
  // An unset allowconn means that the connect flag is unknown, which must not be read as false. An
  // unset reason goes with a database that is not a system one.
  struct Case {
    std::string ds, name, engine;
    std::optional<bool> allowconn;
    bool system;
    std::optional<std::string> reason;
  };
  // Names match without regard to case, and the number 7 matches the text "7". The engine picks
  // the catalogue list: "mysql" is an ordinary name on psql, while an empty engine follows the
  // MySQL list. The PostgreSQL rules depend on the exact word "psql", so the same names under
  // "postgresql" are not system ones.
  const std::vector<Case> cases = {
      {"core", "MYSQL", "mysql", {}, true, "catalog"},
      {"core", "information_schema", "", {}, true, "catalog"},
      {"pg", "mysql", "psql", {}, false, {}},
      {"core", "qvcore", "mysql", {}, true, "platform"},
      {"core", "legacy", "mysql", {}, true, "config"},
      {"core", "7", "mysql", {}, true, "config"},
      // The core datasource's database on any datasource; a datasource's own one.
      {"pg", "QVCORE", "psql", {}, true, "platform"},
      {"elsewhere", "qvcore", "mysql", {}, true, "platform"},
      {"pg", "shop", "psql", {}, true, "platform"},
      {"elsewhere", "shop", "mysql", {}, false, {}},
      // PostgreSQL catalogue schemas; the connect flag only on psql and only when nothing else matched.
      {"pg", "pg_toast", "psql", {}, true, "catalog"},
      {"pg", "Information_Schema", "psql", {}, true, "catalog"},
      {"pg", "template1", "psql", {}, true, "catalog"},
      {"pg", "sales", "psql", false, true, "engine_rule"},
      {"pg", "sales", "psql", true, false, {}},
      {"pg", "sales", "postgresql", false, false, {}},
      {"pg", "pg_toast", "postgresql", {}, false, {}},
      {"pg", "legacy", "psql", false, true, "config"},
      // "other" is not a map: no platform database of its own.
      {"other", "anything", "mysql", {}, false, {}},
  };
  for (const auto& k : cases) {
    const auto [system, reason] = c.classify(k.ds, k.name, k.engine, k.allowconn);
    EXPECT_EQ(system, k.system) << k.ds << "/" << k.name << "/" << k.engine;
    EXPECT_EQ(reason, k.reason) << k.ds << "/" << k.name << "/" << k.engine;
  }
}

// A PostgreSQL datasource lists schemas, not databases, so "public" can never equal "gw". When
// core itself is PostgreSQL, its schemas are therefore platform as a whole, with the catalogue
// ones keeping their more precise reason. Another datasource's "public" stays free.
TEST(SystemDatabaseClassifier, PostgresCoreDatasourceIsAllPlatform) {
  const SystemDatabaseClassifier c(Json{{"driver", "psql"}, {"database", "gw"}});
  EXPECT_EQ(c.classify("core", "public", "psql").second, "platform");
  EXPECT_EQ(c.classify("core", "pg_catalog", "psql").second, "catalog");
  EXPECT_FALSE(c.classify("pg2", "public", "psql").first);
}

TEST(SystemDatabaseClassifier, ConnectionMapsAndNames) {
  const SystemDatabaseClassifier c(Json{{"database", " gw "}, {"default", "main"}, {"connections", {{"x", {{"database", "xdb"}}}}}});
  // Without an entry "core", "core" still finds the top-level key; so does the default id.
  EXPECT_EQ(c.get_connection_config("core").value("database", ""), " gw ");
  // The raw map keeps the blanks around the name. Trimming happens only in resolve_database_name,
  // which turns " gw " into "gw".
  EXPECT_EQ(c.get_connection_config("main").value("database", ""), " gw ");
  EXPECT_EQ(c.get_connection_config("x").value("database", ""), "xdb");
  EXPECT_TRUE(c.get_connection_config("y").empty());
  // A given name wins, a blank one falls back to the datasource's own database, and an unknown
  // datasource ends in an empty string, not an error.
  EXPECT_EQ(c.resolve_database_name("core", "  named "), "named");
  EXPECT_EQ(c.resolve_database_name("core", "  "), "gw");
  EXPECT_EQ(c.resolve_database_name("y", ""), "");
  EXPECT_EQ(SystemDatabaseClassifier(Json("not a map")).classify("core", "x", "mysql").first, false);
}

// The flag alone decides: with false, a reason is ignored. With true, an empty reason is reported
// as "unknown", so the client's map has a system_reason in either case.
TEST(SystemDatabaseGate, RefusalsAndReasonTests) {
  EXPECT_NO_THROW(SystemDatabaseGate::assert_mutating_allowed(false, "catalog"));
  try {
    SystemDatabaseGate::assert_mutating_allowed(true, "");
    FAIL();
  } catch (const SystemDatabaseGateError& e) {
    EXPECT_EQ(e.to_dict(), (Json{{"success", false},
                                 {"error", "Операция запрещена на системной базе данных"},
                                 {"reason", "system_database"},
                                 {"system_reason", "unknown"}}));
  }
  // Platform data may be read although changes to it are refused. Catalogue-like reasons such as
  // engine_rule block reading as well, and no reason blocks nothing.
  EXPECT_FALSE(blocks_data_read(std::string("platform")));
  EXPECT_TRUE(is_platform_database(std::string("platform")));
  EXPECT_TRUE(blocks_data_read(std::string("engine_rule")));
  EXPECT_FALSE(blocks_data_read(std::nullopt));
}

TEST(SystemDatabaseValues, Maps) {
  // Zero is a real size and stays in the map, while an unset size, an unset reason and an empty
  // encoding are left out.
  DatabaseListItem empty{"e", false, std::nullopt, 0, 0, std::string()};
  EXPECT_EQ(empty.to_dict(), (Json{{"name", "e"}, {"is_system", false}, {"size_bytes", 0}, {"table_count", 0}}));
  DatabaseListItem sys{"mysql", true, std::string("catalog"), std::nullopt, std::nullopt, std::string("utf8mb4")};
  EXPECT_EQ(sys.to_dict(), (Json{{"name", "mysql"}, {"is_system", true}, {"system_reason", "catalog"}, {"encoding", "utf8mb4"}}));
  // The engine "psql" is shown to clients as "postgresql".
  auto platform = platform_database_map(section(), "pg", "psql");
  ASSERT_TRUE(platform);
  EXPECT_EQ(*platform, (Json{{"datasource_id", "pg"}, {"database_name", "shop"}, {"database_type", "postgresql"},
                             {"is_system", true}, {"system_reason", "platform"}, {"is_platform", true}}));
  // This datasource has no database of its own, so there is no map. The core database is not used
  // in its place.
  EXPECT_FALSE(platform_database_map(section(), "elsewhere", "mysql"));
}

TEST(ExternalDbGate, Table) {
  const Json s = section();
  // The last argument switches the check on: with false, even the mysql catalogue passes.
  EXPECT_EQ(check_external_db_mutating_allowed(s, "core", "mysql", "mysql", false).first, true);
  // No datasource: core; no database: the datasource's own.
  EXPECT_EQ(check_external_db_mutating_allowed(s, " ", "", "mysql", true),
            std::make_pair(false, std::optional<std::string>("Операция запрещена на системной базе данных")));
  EXPECT_EQ(check_external_db_mutating_allowed(s, "core", "orders", "mysql", true).first, true);
  // No name can be found for this datasource, so there is nothing to classify and the change is
  // allowed.
  EXPECT_EQ(check_external_db_mutating_allowed(s, "elsewhere", "", "mysql", true).first, true);
  EXPECT_EQ(check_external_db_mutating_allowed(s, "pg", "pg_toast", "psql", true).first, false);
}

// Administrators hold each known permission, but an unknown id is refused even to them. A missing
// role counts as operator, whereas a role that is present but unknown gets nothing.
TEST(DbPermissions, ByRole) {
  const Json admin{{"is_admin", true}};
  for (auto id : ALL_DB_PERMISSIONS) EXPECT_TRUE(has_db_permission(admin, id));
  const Json op{{"is_admin", false}, {"user_role", "operator"}};
  EXPECT_EQ(resolve_db_permissions(op), (Json{{"db_view", true}, {"db_edit", false}, {"db_schema", false},
                                             {"db_sql_execute", false}, {"db_service_bind", false}, {"db_audit", false}}));
  EXPECT_TRUE(has_db_permission(Json{{"is_admin", false}}, "db_view"));  // no role: operator
  const Json auditor{{"user_role", "auditor"}};
  EXPECT_TRUE(has_db_permission(auditor, "db_audit"));
  EXPECT_FALSE(has_db_permission(auditor, "db_edit"));
  const Json stranger{{"user_role", "nobody"}};
  for (auto id : ALL_DB_PERMISSIONS) EXPECT_FALSE(has_db_permission(stranger, id));
  EXPECT_FALSE(has_db_permission(admin, "db_other"));
}

// Table and column names match without regard to case. A null stays null, so a reader can still
// tell that no secret is set, and tables outside the secret list come back unchanged.
TEST(DbSecrets, MaskedColumns) {
  Json rows = Json::array({{{"id", 1}, {"username", "a"}, {"PASSWORD", "h"}, {"mfa_secret", nullptr}}});
  const Json masked = mask_secret_columns("Users", rows);
  EXPECT_EQ(masked[0]["PASSWORD"], "********");
  EXPECT_EQ(masked[0]["username"], "a");
  EXPECT_TRUE(masked[0]["mfa_secret"].is_null());
  EXPECT_EQ(mask_secret_columns("orders", rows), rows);
}
