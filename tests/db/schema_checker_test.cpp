/*
 * Checks that the schema pass brings a MySQL or MariaDB database to the full core schema from
 * three starting points: empty, filled by an older release, and already current with altered rows.
 * Each test prepares a scratch database with raw SQL, runs the pass through SchemaChecker or
 * SchemaPassOnce, then reads information_schema and the tables directly. Steps within a test build
 * on each other, so ids, roles and settings left by one step are the input of the next. The
 * recurring rule is that the pass adds what is missing and keeps what is already stored.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "db/core_schema.hpp"
#include "db/role_permission_merges.hpp"
#include "db/schema_checker.hpp"
#include "schema_test_db.hpp"

using namespace qv;
using namespace qv::db;
using qv::test::ScratchDatabase;

namespace {

// A set makes lookups by name easy and lets its size be compared with the expected number of
// tables.
std::set<std::string> table_set(DatabaseManager& m) {
  auto t = m.get_tables();
  return {t.begin(), t.end()};
}

std::vector<std::string> columns(ScratchDatabase& d, const std::string& table) {
  std::vector<std::string> out;
  // Ordering by position lets callers compare column order as well as names.
  for (const auto& r : d.rows("SELECT COLUMN_NAME AS c FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
                              "AND TABLE_NAME = %s ORDER BY ORDINAL_POSITION",
                              {table}))
    out.push_back(r["c"].get<std::string>());
  return out;
}

// Everything a pass could change: each table's definition, and the seeded rows.
std::string snapshot(ScratchDatabase& d) {
  std::string out;
  for (const auto& t : d.manager().get_tables()) {
    // The definition text of an InnoDB table also shows its next auto-increment value, so a pass
    // that used up ids without leaving a row would still alter the snapshot.
    auto r = d.rows("SHOW CREATE TABLE `" + t + "`");
    out += r[0]["Create Table"].get<std::string>() + "\n";
  }
  // Fixed ordering keeps two snapshots of equal data equal as strings.
  out += d.rows("SELECT * FROM roles ORDER BY id").dump();
  out += d.rows("SELECT * FROM auth_settings ORDER BY `key`").dump();
  return out;
}

std::string permissions_of(ScratchDatabase& d, const std::string& role) {
  auto r = d.rows("SELECT permissions FROM roles WHERE name = %s", {role});
  // A role that does not exist gives the same "NULL" as a role whose column is null, so a caller
  // expecting "NULL" must know that the role is there.
  return r.empty() || r[0]["permissions"].is_null() ? "NULL" : r[0]["permissions"].get<std::string>();
}

}  // namespace

TEST(SchemaChecker, EmptyDatabaseGetsTheWholeSchemaInOnePass) {
  QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
  ScratchDatabase d("schema_empty");
  SchemaPassOnce once;
  ASSERT_TRUE(once.ensure(d.manager()));
  EXPECT_TRUE(once.done());

  auto tables = table_set(d.manager());
  for (const auto& t : CORE_SCHEMA_TABLES) EXPECT_TRUE(tables.count(std::string(t.name))) << t.name;
  // With every listed table found above, the exact size also rules out additional ones.
  EXPECT_EQ(tables.size(), 30u);

  auto roles = d.rows("SELECT name, role_type, description, permissions FROM roles ORDER BY id");
  // Ordering by id pins the order of insertion as well: admin first, then user.
  ASSERT_EQ(roles.size(), 2u);
  EXPECT_EQ(roles[0]["name"], "admin");
  EXPECT_EQ(roles[1]["name"], "user");
  for (const auto& r : roles) {
    EXPECT_EQ(r["role_type"], "system");
    EXPECT_EQ(r["description"], "Роль " + r["name"].get<std::string>());
  }

  EXPECT_EQ(columns(d, "users"),
            (std::vector<std::string>{"id", "username", "password", "email", "is_admin", "created_at", "role_id",
                                      "mfa_enabled", "mfa_secret", "is_locked", "locked_until",
                                      "failed_login_attempts", "last_failed_login", "session_timeout",
                                      "email_verified", "email_verified_at", "pending_email", "public_api_blocked",
                                      "consent_pd_at", "consent_version"}));
  EXPECT_EQ(columns(d, "roles"), (std::vector<std::string>{"id", "name", "role_type", "description", "permissions",
                                                           "created_at", "password_policy", "public_api_blocked"}));

  auto settings = d.rows("SELECT `key`, value_json, updated_at FROM auth_settings");
  // The key is unique and the whole map is compared, so a missing, extra or changed setting fails
  // the test.
  std::map<std::string, std::string> values;
  for (const auto& s : settings) {
    values[s["key"].get<std::string>()] = s["value_json"].get<std::string>();
    EXPECT_FALSE(s["updated_at"].is_null());
  }
  // Values are JSON texts: the unset role id is the word null, not an SQL NULL, and the empty URL
  // is a pair of quotes.
  EXPECT_EQ(values, (std::map<std::string, std::string>{{"lockout.max_attempts", "3"},
                                                        {"lockout.window_seconds", "300"},
                                                        {"lockout.duration_seconds", "10800"},
                                                        {"public.require_email_verification", "true"},
                                                        {"public.allow_public_registration", "true"},
                                                        {"public.default_role_id", "null"},
                                                        {"public.confirmation_base_url", "\"\""},
                                                        {"public.jwt_access_ttl", "3600"},
                                                        {"public.jwt_refresh_ttl", "604800"}}));

  Json report = SchemaChecker(d.manager()).verify_core_schema();
  EXPECT_TRUE(report["success"]);
  // There are two rows more than the 30 tables. The one at index 30 covers the columns of users.
  ASSERT_EQ(report["report"].size(), 32u);
  for (const auto& row : report["report"]) EXPECT_TRUE(row["ok"]) << row.dump();
  EXPECT_EQ(report["report"][30]["table"], "users.*");
  EXPECT_EQ(report["report"][30]["group"], "schema");
  EXPECT_EQ(report["report"][30]["msg"], "Колонки актуальны");
  EXPECT_EQ(report["report"][0]["msg"], "Присутствует");
  EXPECT_EQ(report["summary"], (Json{{"total", 32}, {"ok", 32}, {"failed", 0}}));
  // A successful report has no message key at all.
  EXPECT_FALSE(report.contains("message"));

  // A second pass finds everything in place and changes nothing.
  std::string before = snapshot(d);
  ASSERT_TRUE(SchemaChecker(d.manager()).check_and_migrate());
  EXPECT_EQ(snapshot(d), before);

  // Deleting a user takes their sessions and sign-in history with them; other records that
  // name a user still keep it from being deleted.
  d.sql("INSERT INTO users (username, password, email, is_admin) VALUES ('a', 'x', '', 1)");
  // The user inserted into the empty table got id 1, which the statements below use literally.
  d.sql("INSERT INTO sessions (user_id, session_id, created_at, expires_at, last_activity) "
        "VALUES (1, 's1', UTC_TIMESTAMP(), UTC_TIMESTAMP(), UTC_TIMESTAMP())");
  d.sql("INSERT INTO login_history (user_id, username, action, `timestamp`) VALUES (1, 'a', 'login', UTC_TIMESTAMP())");
  d.sql("DELETE FROM users WHERE id = 1");
  EXPECT_TRUE(d.rows("SELECT id FROM sessions").empty());
  EXPECT_TRUE(d.rows("SELECT id FROM login_history").empty());
  // Auto-increment does not reuse the deleted id 1, so this user gets id 2.
  d.sql("INSERT INTO users (username, password) VALUES ('b', 'x')");
  d.sql("INSERT INTO user_action_history (user_id, action_type, created_at) VALUES (2, 'x', UTC_TIMESTAMP())");
  // This goes straight to the driver because d.sql would record the expected refusal as a test
  // failure. The default of true means that a result without a success key fails the check too.
  EXPECT_FALSE(d.manager().get_driver()->execute("DELETE FROM users WHERE id = 2").value("success", true));

  // A missing table shows in the report; "ensure" does not run the pass again once it
  // succeeded, an explicit check does.
  d.sql("DROP TABLE webhook_deliveries");
  // The pass already succeeded, so ensure returns true without noticing the dropped table.
  EXPECT_TRUE(once.ensure(d.manager()));
  report = SchemaChecker(d.manager()).verify_core_schema(false);
  EXPECT_FALSE(report["success"]);
  // Tables keep their place in the report whether present or not, so the dropped one is found at
  // its fixed index 24.
  EXPECT_EQ(report["report"][24], (Json{{"table", "webhook_deliveries"},
                                        {"group", "api"},
                                        {"label", "Доставки webhooks"},
                                        {"ok", false},
                                        {"msg", "Отсутствует"}}));
  EXPECT_EQ(report["summary"]["failed"], 1);
  // Unlike ensure, run ignores the earlier success, and so the table is created again.
  EXPECT_TRUE(once.run(d.manager()));
  EXPECT_TRUE(table_set(d.manager()).count("webhook_deliveries"));

  // A database that cannot be reached is not taken as done.
  Json closed = d.section();
  // Building the manager does not fail on a wrong port; the failure appears when the pass needs a
  // connection.
  closed["port"] = 1;
  DatabaseManager unreachable(closed);
  SchemaPassOnce other;
  EXPECT_FALSE(other.ensure(unreachable));
  // Since a failure leaves done() false, a later ensure can try again.
  EXPECT_FALSE(other.done());
}

// Builds a handful of old tables by hand, fills them, runs a single pass and then checks tables,
// columns and rows. The fixtures omit newer columns and use narrower types on purpose, so they
// should not be brought in line with the current definitions.
TEST(SchemaChecker, OlderReleaseIsMigratedWithItsRowsKept) {
  QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
  ScratchDatabase d("schema_older");
  // Tables as an older release left them.
  d.sql("CREATE TABLE roles (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(32) NOT NULL UNIQUE, "
        "role_type VARCHAR(32) NULL, description VARCHAR(255) DEFAULT '') ENGINE=InnoDB");
  // This table lacks role_id and the email verification columns, which the pass must add while
  // three users are already stored.
  d.sql("CREATE TABLE users (id INT AUTO_INCREMENT PRIMARY KEY, username VARCHAR(64) NOT NULL UNIQUE, "
        "password VARCHAR(255) NOT NULL, email VARCHAR(128) DEFAULT '', is_admin TINYINT(1) NOT NULL DEFAULT 0, "
        "created_at TIMESTAMP NULL DEFAULT CURRENT_TIMESTAMP) ENGINE=InnoDB");
  d.sql("CREATE TABLE login_history (id INT AUTO_INCREMENT PRIMARY KEY, user_id INT NOT NULL, "
        "username VARCHAR(64) NOT NULL, action VARCHAR(16) NOT NULL, `timestamp` DATETIME NOT NULL)");
  d.sql("CREATE TABLE api_keys (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(128) NOT NULL, "
        "key_hash VARCHAR(255) NOT NULL UNIQUE, key_prefix VARCHAR(16) NOT NULL, permissions TEXT NULL, "
        "enabled BOOLEAN DEFAULT TRUE, created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP)");
  // This is the state table under its older name. Its TEXT column holds at most 65,535 bytes, and
  // its key takes the default collation of the database, which ignores case.
  d.sql("CREATE TABLE gateway_state (`key` VARCHAR(255) PRIMARY KEY, value TEXT NULL, "
        "updated_at TIMESTAMP NULL DEFAULT CURRENT_TIMESTAMP)");
  d.sql("CREATE TABLE config_history (id INT AUTO_INCREMENT PRIMARY KEY, version INT NOT NULL UNIQUE, "
        "config_yaml TEXT NOT NULL, changed_by INT NULL, change_type VARCHAR(32) NOT NULL, "
        "description VARCHAR(255) NULL, created_at DATETIME NOT NULL)");
  d.sql("CREATE TABLE routing_rule_history (id INT AUTO_INCREMENT PRIMARY KEY, version INT NOT NULL, "
        "rules_json TEXT NOT NULL, changed_by INT NULL, change_type VARCHAR(32) NOT NULL, "
        "description VARCHAR(255) NULL, created_at DATETIME NOT NULL)");
  // The types differ in letter case and include NULL and an unknown one, so that the matching of
  // types to permission ids is covered on both sides.
  d.sql("INSERT INTO roles (name, role_type) VALUES ('root', 'super_admin'), ('admins', 'ADMIN'), "
        "('ops', 'operator'), ('audit', 'Auditor'), ('plain', NULL), ('custom', 'editor')");
  // The three users cover a real address, an empty one and NULL, because the pass treats existing
  // addresses differently.
  d.sql("INSERT INTO users (username, password, email) VALUES ('with_mail', 'h', 'a@b.c'), ('no_mail', 'h', ''), "
        "('null_mail', 'h', NULL)");
  // The table has no source column yet, so this row shows what value older history receives.
  d.sql("INSERT INTO login_history (user_id, username, action, `timestamp`) VALUES (1, 'with_mail', 'login', NOW())");
  d.sql("INSERT INTO api_keys (name, key_hash, key_prefix) VALUES ('k', 'abc', 'abc')");
  d.sql("INSERT INTO gateway_state (`key`, value) VALUES ('a', '1'), ('b', '2')");

  ASSERT_TRUE(SchemaChecker(d.manager()).check_and_migrate());

  auto tables = table_set(d.manager());
  for (const auto& t : CORE_SCHEMA_TABLES) EXPECT_TRUE(tables.count(std::string(t.name))) << t.name;
  // The old name is gone and its two rows are found under the new one, so the table was carried
  // over and not merely created anew.
  EXPECT_FALSE(tables.count("gateway_state"));
  EXPECT_EQ(d.rows("SELECT `key`, value FROM quillvane_state ORDER BY `key`"),
            (Json::parse(R"([{"key":"a","value":"1"},{"key":"b","value":"2"}])")));
  // The older state table now keeps values past 64 KiB and tells keys apart by case.
  EXPECT_EQ(d.rows("SELECT COLUMN_NAME AS name, DATA_TYPE AS type, COLLATION_NAME AS coll FROM "
                   "information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'quillvane_state' "
                   "AND COLUMN_NAME IN ('key', 'value') ORDER BY COLUMN_NAME"),
            (Json::parse(R"([{"name":"key","type":"varchar","coll":"utf8mb4_bin"},)"
                         R"({"name":"value","type":"longtext","coll":"utf8mb4_general_ci"}])")));
  // Key 'A' next to 'a' would break the primary key under a collation that ignores case, and
  // 70,000 characters would not fit in TEXT. Success of this one insert, which d.sql checks,
  // proves both changes.
  d.sql("INSERT INTO quillvane_state (`key`, value) VALUES ('A', '3'), ('c', %s)", {std::string(70000, 'x')});
  // So do the older snapshot tables.
  d.sql("INSERT INTO config_history (version, config_yaml, change_type, created_at) VALUES (1, %s, 'update', NOW())",
        {std::string(70000, 'x')});
  // rules_json was TEXT as well, so 70,000 characters fit only after it was widened.
  d.sql("INSERT INTO routing_rule_history (version, rules_json, change_type, created_at) VALUES (1, %s, 'update', NOW())",
        {std::string(70000, 'x')});

  // The existing table did not get the default roles; each kept role gained its ids.
  const std::string admin_ids =
      R"(["api_docs_execute", "api_docs_view", "auth_public_access_manage", "auth_settings_manage", )"
      R"("plugin_ports_manage", "plugin_ports_operate", "plugin_ports_view", "roles_password_policy_manage", )"
      R"("users_email_resend"])";
  // The operator and auditor types receive these two viewing ids, while the admin types receive
  // all nine above.
  const std::string viewer_ids = R"(["api_docs_view", "plugin_ports_view"])";
  // Default roles belong to a roles table the pass creates itself; here the table already existed.
  EXPECT_TRUE(d.rows("SELECT id FROM roles WHERE name IN ('admin', 'user')").empty());
  EXPECT_EQ(permissions_of(d, "root"), admin_ids);
  // 'ADMIN' matches although the type is in upper case, and so does 'Auditor' below.
  EXPECT_EQ(permissions_of(d, "admins"), admin_ids);
  EXPECT_EQ(permissions_of(d, "ops"), viewer_ids);
  EXPECT_EQ(permissions_of(d, "audit"), viewer_ids);
  // A role whose type earns no ids ends up with an empty list instead of NULL, although the older
  // table had no permissions column.
  EXPECT_EQ(permissions_of(d, "plain"), "[]");
  EXPECT_EQ(permissions_of(d, "custom"), "[]");

  auto users = d.rows("SELECT username, email_verified, email_verified_at FROM users ORDER BY id");
  // A user who already had an address counts as verified, with a time filled in. Users with an
  // empty or NULL address stay unverified.
  EXPECT_EQ(users[0]["email_verified"], 1);
  EXPECT_FALSE(users[0]["email_verified_at"].is_null());
  EXPECT_EQ(users[1]["email_verified"], 0);
  EXPECT_EQ(users[2]["email_verified"], 0);
  // The older users table had no such constraint, so finding exactly one shows that the pass added
  // it once.
  EXPECT_TRUE(d.rows("SELECT CONSTRAINT_NAME FROM information_schema.TABLE_CONSTRAINTS WHERE TABLE_SCHEMA = "
                     "DATABASE() AND CONSTRAINT_NAME = 'fk_users_role_id'")
                  .size() == 1);

  // The history row written before the column existed is given the source 'admin'.
  EXPECT_EQ(d.rows("SELECT source FROM login_history")[0]["source"], "admin");
  // The key stored before the migration becomes a service key that is not linked to a service.
  auto key = d.rows("SELECT key_type, linked_service_name, allowed_entities FROM api_keys")[0];
  EXPECT_EQ(key["key_type"], "service");
  EXPECT_TRUE(key["linked_service_name"].is_null());
  // The column is added at the end of the existing table.
  EXPECT_EQ(columns(d, "api_keys").back(), "allowed_entities");

  Json report = SchemaChecker(d.manager()).verify_core_schema(false);
  EXPECT_TRUE(report["success"]) << report.dump();
}

TEST(SchemaChecker, PermissionMergesAreExactAndLeaveCompleteRolesAlone) {
  QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
  ScratchDatabase d("schema_merge");
  // The first pass creates the tables and the default roles; the roles inserted next are then met
  // by a second pass as existing data.
  ASSERT_TRUE(SchemaChecker(d.manager()).check_and_migrate());
  // Each role is a different starting point: a list with a duplicate and a number, text that is
  // not JSON, a complete list and NULL. The complete list has no space after its comma, while
  // lists written by the merge do, so even a rewrite with equal content would show.
  d.sql("INSERT INTO roles (name, role_type, permissions) VALUES "
        "('dup', 'admin', '[\"user_read\", \"db_view\", \"user_read\", 7]'), "
        "('junk', 'operator', 'not json'), "
        "('done', 'auditor', '[\"api_docs_view\",\"plugin_ports_view\"]'), "
        "('nulls', 'super_admin', NULL)");
  ASSERT_TRUE(SchemaChecker(d.manager()).check_and_migrate());
  // The repeated user_read collapses into one and the number 7 is dropped. The remaining two ids
  // join the nine admin ids, giving eleven in sorted order.
  EXPECT_EQ(permissions_of(d, "dup"),
            R"(["api_docs_execute", "api_docs_view", "auth_public_access_manage", "auth_settings_manage", )"
            R"("db_view", "plugin_ports_manage", "plugin_ports_operate", "plugin_ports_view", )"
            R"("roles_password_policy_manage", "user_read", "users_email_resend"])");
  // Unreadable text counts as an empty list, so the role ends up with just the ids of its type.
  EXPECT_EQ(permissions_of(d, "junk"), R"(["api_docs_view", "plugin_ports_view"])");
  // Already complete: the stored text stays exactly as it was.
  EXPECT_EQ(permissions_of(d, "done"), R"(["api_docs_view","plugin_ports_view"])");
  // The first 20 characters cover the opening bracket, the first quoted id and its comma, enough
  // to show that NULL was replaced by a list.
  EXPECT_EQ(permissions_of(d, "nulls").substr(0, 20), R"(["api_docs_execute",)");
  // Default roles are of type "system": no ids for them.
  EXPECT_EQ(permissions_of(d, "admin"), "NULL");

  // Each merge on its own adds only its ids.
  d.sql("UPDATE roles SET permissions = '[]' WHERE name = 'junk'");
  EXPECT_TRUE(ensure_api_explorer_role_permissions(&d.manager()));
  EXPECT_EQ(permissions_of(d, "junk"), R"(["api_docs_view"])");
  // This merge has no ids for an operator, yet it returns true: the result reports success, not
  // whether something changed.
  EXPECT_TRUE(ensure_public_auth_role_permissions(&d.manager()));
  EXPECT_EQ(permissions_of(d, "junk"), R"(["api_docs_view"])");
  EXPECT_TRUE(ensure_plugin_ports_role_permissions(&d.manager()));
  EXPECT_EQ(permissions_of(d, "junk"), R"(["api_docs_view", "plugin_ports_view"])");
  // Without a manager the helpers return false instead of dereferencing the null pointer.
  EXPECT_FALSE(ensure_api_explorer_role_permissions(nullptr));
  EXPECT_FALSE(seed_auth_settings_defaults(nullptr));

  // Seeding puts back only what is absent.
  d.sql("DELETE FROM auth_settings WHERE `key` = 'lockout.max_attempts'");
  // 99 differs from the default of 3600, so overwriting an existing setting would be noticed.
  d.sql("UPDATE auth_settings SET value_json = '99' WHERE `key` = 'public.jwt_access_ttl'");
  EXPECT_TRUE(seed_auth_settings_defaults(&d.manager()));
  // The deleted setting returns with its default value.
  EXPECT_EQ(d.rows("SELECT value_json FROM auth_settings WHERE `key` = 'lockout.max_attempts'")[0]["value_json"], "3");
  EXPECT_EQ(d.rows("SELECT value_json FROM auth_settings WHERE `key` = 'public.jwt_access_ttl'")[0]["value_json"],
            "99");
  // The pass itself does not reseed a table it did not create, and leaves a legacy state
  // table alone when the current one exists.
  d.sql("DELETE FROM auth_settings");
  // This puts the older state table beside the current one, a case in which renaming is not
  // possible because the new name is taken.
  d.sql("CREATE TABLE gateway_state (`key` VARCHAR(255) PRIMARY KEY, value TEXT NULL)");
  d.sql("INSERT INTO gateway_state VALUES ('old', '1')");
  ASSERT_TRUE(SchemaChecker(d.manager()).check_and_migrate());
  // Seeding directly would refill this table, but the pass leaves it empty because it already
  // exists.
  EXPECT_TRUE(d.rows("SELECT `key` FROM auth_settings").empty());
  EXPECT_EQ(d.rows("SELECT `key` FROM gateway_state").size(), 1u);
  // The old row stays where it was and is not copied into the current table either.
  EXPECT_TRUE(d.rows("SELECT `key` FROM quillvane_state").empty());
}
