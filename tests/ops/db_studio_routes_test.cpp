// The Database Studio API and the older table browser on the real web host over MariaDB:
// guards and permissions by role, the system-database rules, masking, the audit records.
#include <gtest/gtest.h>

#include <memory>

#include "db/db_test_util.hpp"
#include "host/admin_host.hpp"
#include "support/log_capture.hpp"

namespace qv::ops {
namespace {

using hosttest::AdminHost;

// with_role stores it in the session and call() sends it as the header. The two must agree, or
// writes are refused before the route's own rules are reached.
constexpr const char* kToken = "studio-csrf";

// An empty role leaves user_role unset, so the session keeps whatever rights its base gives it.
// The username follows the role, which lets the audit checks tell who acted.
Json with_role(Json session, const std::string& role) {
  session["csrf_token"] = kToken;
  session["username"] = role.empty() ? "admin" : role;
  if (!role.empty()) session["user_role"] = role;
  return session;
}
Json admin() { return with_role(hosttest::admin_session(), ""); }
Json role(const std::string& r) { return with_role(hosttest::operator_session(), r); }

// Sends requests through the web host with a chosen session and checks the reply, the stored rows
// and the audit table. Two databases are in play: db_ is the gateway's own, called the platform
// database in the replies, and holds users and the audit; target_ is an ordinary one on the same
// server that the studio may change. Most rules under test turn on which of the two a request
// touches and on the session's role.
class StudioRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    db_ = std::make_unique<test::ScratchDatabase>("studio_api");
    target_ = dbtest::unique_name("qv_studio_r_");
    admin_sql("CREATE DATABASE " + target_ + " CHARACTER SET utf8mb4");
    // Table names are qualified because admin_sql runs on the connection of the gateway's own
    // database.
    admin_sql("CREATE TABLE " + target_ + ".items (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(50))");
    admin_sql("INSERT INTO " + target_ + ".items (name) VALUES ('Привет'), ('Мир')");
    host_ = std::make_unique<AdminHost>(*db_, std::vector<std::string>{"db_admin_audit"});
  }
  // The host goes before the database it works on. target_ lies outside the scratch database, so
  // it has to be dropped by hand while db_ can still run SQL; db_ is null if SetUp stopped at the
  // server check.
  void TearDown() override {
    host_.reset();
    if (db_) admin_sql("DROP DATABASE IF EXISTS " + target_);
    db_.reset();
  }

  void admin_sql(const std::string& sql) { db_->sql(sql); }

  // Adds the token to requests other than GET, so a 403 in these tests comes from permissions or
  // database rules. The session is an administrator's unless another is given.
  AdminHost::Reply call(const std::string& method, const std::string& path, const Json& body = nullptr,
                        const Json& session = admin()) {
    http::HeaderList h;
    if (method != "GET") h.emplace_back("X-CSRF-Token", kToken);
    return host_->call(method, "/api/v1/admin/db" + path, body, session, std::move(h));
  }
  // Oldest first, so indexes into the result follow the order of the requests.
  Json audit_rows() { return db_->rows("SELECT * FROM db_admin_audit ORDER BY id"); }

  std::unique_ptr<test::ScratchDatabase> db_;
  std::string target_;
  std::unique_ptr<AdminHost> host_;
};

TEST_F(StudioRoutes, PermissionsByRole) {
  // The four numbers are the statuses expected for the administrator, the operator, the auditor
  // and a role without studio permissions.
  struct Case {
    std::string method, path;
    Json body;
    int admin, op, auditor, nobody;
  };
  const std::string on = "?database=" + target_;
  // The order matters, since the administrator's calls really change the table: row 1 is edited
  // while it exists and row 2 is deleted last. The insert wraps its columns in "data" and the
  // PATCH sends them bare; both forms are accepted.
  const std::vector<Case> cases = {
      {"GET", "/context" + on, nullptr, 200, 200, 200, 403},
      {"GET", "/tables" + on, nullptr, 200, 200, 200, 403},
      {"GET", "/table/items/structure" + on, nullptr, 200, 200, 200, 403},
      {"GET", "/table/items/rows" + on, nullptr, 200, 200, 200, 403},
      {"POST", "/table/items/rows" + on, Json{{"data", {{"name", "Ёж"}}}}, 200, 403, 403, 403},
      {"PATCH", "/table/items/rows/1" + on, Json{{"name", "Привет!"}}, 200, 403, 403, 403},
      {"POST", "/sql" + on, Json{{"sql", "SELECT 1 AS x"}}, 200, 200, 200, 403},
      {"GET", "/audit", nullptr, 200, 403, 200, 403},
      {"GET", "/platform", nullptr, 200, 200, 200, 403},
      {"DELETE", "/table/items/rows/2" + on, nullptr, 200, 403, 403, 403},
  };
  for (const auto& c : cases) {
    const auto a = call(c.method, c.path, c.body, admin());
    EXPECT_EQ(a.status, c.admin) << c.method << " " << c.path << ": " << a.text;
    EXPECT_EQ(call(c.method, c.path, c.body, role("operator")).status, c.op) << c.method << " " << c.path;
    EXPECT_EQ(call(c.method, c.path, c.body, role("auditor")).status, c.auditor) << c.method << " " << c.path;
    const auto n = call(c.method, c.path, c.body, role("nobody"));
    EXPECT_EQ(n.status, c.nobody) << c.method << " " << c.path;
    if (n.status == 403) {
      EXPECT_EQ(n.body["errors"][0]["message"], "Недостаточно прав");
      // Only the prefix is compared, because the permission named differs from route to route.
      EXPECT_EQ(n.body["errors"][0]["details"]["required_permission"].get<std::string>().substr(0, 3), "db_");
    }
  }
  EXPECT_EQ(call("GET", "/context?database=" + target_).body["context"]["readonly"], false);
  EXPECT_EQ(call("GET", "/context?database=" + target_, nullptr, role("operator")).body["context"]["readonly"], true);
  // The administrator still holds db_edit here, yet the context is read-only: that comes from the
  // database, not from the role.
  const auto platform = call("GET", "/context?database=" + db_->name()).body["context"];
  EXPECT_EQ(platform["readonly"], true);
  EXPECT_EQ(platform["is_platform"], true);
  EXPECT_EQ(platform["permissions"]["db_edit"], true);
  // Refusals come in two shapes. A missing database gives a plain "error" text, while a page that
  // is no number gives an entry in the "errors" list with a code.
  EXPECT_EQ(call("GET", "/tables").body, (Json{{"success", false}, {"error", "Укажите database"}}));
  EXPECT_EQ(call("GET", "/table/items/rows?page=x&database=" + target_).body["errors"][0]["code"], "value_error");
  EXPECT_EQ(call("GET", "/table/nosuch/structure?database=" + target_).status, 404);
  EXPECT_EQ(call("GET", "/platform").body["platform"]["database_name"], db_->name());
  EXPECT_EQ(call("GET", "/platform?datasource_id=other").status, 404);
  // Writes need the session's CSRF token.
  EXPECT_EQ(host_->call("POST", "/api/v1/admin/db/sql?database=" + target_, Json{{"sql", "SELECT 1"}}, admin()).status,
            403);
}

TEST_F(StudioRoutes, PlatformDatabaseRules) {
  const std::string platform = db_->name();
  // Rows of the gateway's own database are readable, secrets masked.
  const auto users = call("GET", "/table/users/rows?database=" + platform);
  ASSERT_EQ(users.status, 200) << users.text;
  ASSERT_FALSE(users.body["rows"].empty());
  for (const auto& row : users.body["rows"]) EXPECT_EQ(row["password"], "********");
  // Masking touches the secret column only; the rest of the row is shown as stored.
  EXPECT_EQ(users.body["rows"][0]["username"], "admin");
  // No change to it, even by an administrator.
  const auto write = call("POST", "/table/users/rows?database=" + platform, Json{{"username", "x"}, {"password", "y"}});
  EXPECT_EQ(write.status, 400);
  EXPECT_EQ(write.body["error"], "Операция запрещена на системной базе данных");
  // The complete body of a refused console statement. The row write above carries the same text
  // but with status 400, while the console answers 403 and adds the reasons.
  const Json gate{{"success", false},
                  {"error", "Операция запрещена на системной базе данных"},
                  {"reason", "system_database"},
                  {"system_reason", "platform"}};
  const auto update = call("POST", "/sql?database=" + platform, Json{{"sql", "UPDATE users SET is_admin = 1"}, {"allow_write", true}});
  EXPECT_EQ(update.status, 403);
  EXPECT_EQ(update.body, gate);
  // Named by qualification from another database, in any of its forms.
  for (const std::string sql : {"UPDATE " + platform + ".users SET is_admin = 1",
                                "UPDATE `" + platform + "` . /* x */ `users` SET is_admin = 1",
                                "UPDATE items i JOIN " + platform + ".users u ON u.id = i.id SET i.name = u.password"}) {
    const auto r = call("POST", "/sql?database=" + target_, Json{{"sql", sql}, {"allow_write", "yes"}});
    EXPECT_EQ(r.status, 403) << sql;
    EXPECT_EQ(r.body, gate) << sql;
  }
  // A read flagged for writing meets the gate too; "false" as text is no flag.
  EXPECT_EQ(call("POST", "/sql?database=mysql", Json{{"sql", "SELECT 1"}, {"allow_schema", true}}).body["system_reason"],
            "catalog");
  // The text is trimmed and compared without regard to case, so " FALSE " leaves the statement
  // unflagged. It then fails for want of the write flag and adds no audit record.
  EXPECT_EQ(call("POST", "/sql?database=" + target_, Json{{"sql", "UPDATE items SET name = 'x'"}, {"allow_write", " FALSE "}})
                .body["error"],
            "DML требует разрешения db_sql_execute");
  const Json audit = audit_rows();
  // The row write, the four flagged statements refused and the one flagged read.
  ASSERT_EQ(audit.size(), 6u);
  EXPECT_EQ(audit[0]["operation"], "insert");
  // The preview of a row write names only the table, so the values sent, a password among them, do
  // not reach the audit.
  EXPECT_EQ(audit[0]["sql_preview"], "INSERT INTO users");
  EXPECT_EQ(audit[1]["operation"], "sql");
  // A console statement has no single table, so "sql" stands in the column; the statement's text
  // goes to the preview.
  EXPECT_EQ(audit[1]["table_name"], "sql");
  EXPECT_EQ(audit[1]["success"], 0);
  EXPECT_EQ(audit[1]["database_name"], platform);
  EXPECT_EQ(audit[1]["sql_preview"], "UPDATE users SET is_admin = 1");
  EXPECT_EQ(audit[1]["username"], "admin");
  EXPECT_EQ(audit[1]["user_id"], 1);
}

TEST_F(StudioRoutes, OperatorConsole) {
  const Json op = role("operator");
  // Reading the catalogue through the console is open to an operator, even with information_schema
  // as the current database.
  const auto schema = call("POST", "/sql?database=information_schema",
                           Json{{"sql", "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + target_ + "'"}}, op);
  ASSERT_EQ(schema.status, 200) << schema.text;
  EXPECT_EQ(schema.body["data"], Json::array({{{"TABLE_NAME", "items"}}}));
  EXPECT_EQ(call("POST", "/sql?database=" + target_, Json{{"sql", "SELECT name FROM items WHERE id = 1"}}, op).body["data"][0]["name"],
            "Привет");
  // Free SQL cannot be masked: nothing on the gateway's own database or mysql without db_sql_execute.
  for (const auto& [database, sql] : std::vector<std::pair<std::string, std::string>>{
           {target_, "SELECT password FROM " + db_->name() + ".users"},
           {db_->name(), "SELECT password FROM users"},
           {target_, "SELECT * FROM `mysql`.user"},
           {"mysql", "SELECT 1"}}) {
    // The current database counts as well as the names in the text: "SELECT 1" reads no table and
    // is still refused on mysql.
    const auto r = call("POST", "/sql?database=" + database, Json{{"sql", sql}}, op);
    EXPECT_EQ(r.status, 400) << sql;
    EXPECT_EQ(r.body["error"], "Недостаточно прав (db_sql_execute)") << sql;
  }
  // With the flag set the operator's missing permission is what is reported; without it, as in the
  // next check, the statement is refused as a change nobody asked to allow.
  EXPECT_EQ(call("POST", "/sql?database=" + target_, Json{{"sql", "UPDATE items SET name = 'x'"}, {"allow_write", true}}, op).body["error"],
            "Недостаточно прав (db_sql_execute)");
  EXPECT_EQ(call("POST", "/sql?database=" + target_, Json{{"sql", "DELETE FROM items"}}, op).body["error"],
            "DML требует разрешения db_sql_execute");
  // Rows of catalogue databases are not shown; their reads through the console are.
  EXPECT_EQ(call("GET", "/table/TABLES/rows?database=information_schema", nullptr, op).body["error"],
            "Чтение данных системных каталогов СУБД запрещено (доступны структура и SQL read-only)");
}

TEST_F(StudioRoutes, AuditList) {
  std::string values;
  // Ten rows more than the largest page. Row i is dated 600 - i seconds back, so row 509 is the
  // newest, and being odd it belongs to "core". Each preview is 200 characters and a number, long
  // enough to show the cut.
  for (int i = 0; i < 510; ++i)
    values += std::string(values.empty() ? "" : ",") + "(1, 'admin', '" + (i % 2 ? "core" : "pg") + "', 'd', 't', 'sql', '" +
              std::string(200, 'x') + std::to_string(i) + "', 1, '{}', NOW() - INTERVAL " + std::to_string(600 - i) + " SECOND)";
  admin_sql("INSERT INTO db_admin_audit (user_id, username, datasource_id, database_name, table_name, operation, "
            "sql_preview, success, details_json, created_at) VALUES " + values);
  const auto all = call("GET", "/audit?limit=1000", nullptr, role("auditor"));
  ASSERT_EQ(all.status, 200) << all.text;
  // A limit of 1000 is lowered to 500. Zero is taken literally and gives no rows, and leaving the
  // limit out gives 100.
  EXPECT_EQ(all.body["count"], 500);
  EXPECT_EQ(all.body["items"][0]["sql_preview"], std::string(120, 'x'));
  EXPECT_EQ(all.body["items"][0]["datasource_id"], "core");  // the newest first: row 509
  EXPECT_EQ(all.body["items"][0]["success"], true);
  // The date part takes ten characters, so a 'T' at index 10 means the ISO form and not the blank
  // that SQL puts there.
  EXPECT_EQ(all.body["items"][0]["created_at"].get<std::string>().find('T'), 10u);
  // The stored details are left out of the list.
  EXPECT_FALSE(all.body["items"][0].contains("details_json"));
  EXPECT_EQ(call("GET", "/audit?limit=0").body["count"], 0);
  EXPECT_EQ(call("GET", "/audit?datasource_id=pg").body["items"][0]["datasource_id"], "pg");
  EXPECT_EQ(call("GET", "/audit").body["count"], 100);
}

TEST_F(StudioRoutes, FailedAuditWriteKeepsTheReply) {
  test::LogCapture logs;  // before the studio's logger is first made
  // The first request runs the schema check, which would make the table again.
  ASSERT_EQ(call("GET", "/platform").status, 200);
  // The audit table lies in the gateway's database and the edited row in target_, so the rename
  // makes the audit insert fail while the change itself still works.
  admin_sql("RENAME TABLE db_admin_audit TO db_admin_audit_away");
  const auto r = call("PATCH", "/table/items/rows/1?database=" + target_, Json{{"data", {{"name", "Новое"}}}});
  EXPECT_EQ(r.status, 200) << r.text;
  // The whole body is compared: the failed audit leaves no trace in the reply, only in the log.
  EXPECT_EQ(r.body, (Json{{"success", true}, {"affected_rows", 1}}));
  EXPECT_EQ(db_->rows("SELECT name FROM " + target_ + ".items WHERE id = 1")[0]["name"], "Новое");
  EXPECT_TRUE(logs.contains("Не удалось записать аудит Database Studio")) << logs.text();
}

TEST_F(StudioRoutes, LegacyTableBrowser) {
  // The older routes take no database parameter; the tables they list include the gateway's own
  // users.
  auto legacy = [&](const std::string& method, const std::string& path, const Json& body, const Json& session) {
    return host_->call(method, "/api/base/db" + path, body, session);
  };
  // Requires all three deprecation headers with their exact text. Names are compared with regard
  // to case, and an absent header yields an empty string, which matches none of them.
  auto has_headers = [](const AdminHost::Reply& r) {
    auto get = [&](const char* name) {
      for (const auto& [k, v] : r.headers)
        if (k == name) return v;
      return std::string();
    };
    return get("Deprecation") == "true" && get("Link") == "</api/v1/admin/db/tables>; rel=\"successor-version\"" &&
           get("Warning") == "299 - \"/api/base/db/*\" is deprecated; use /api/v1/admin/db/*";
  };
  const auto tables = legacy("GET", "/tables", nullptr, admin());
  EXPECT_EQ(tables.status, 200) << tables.text;
  EXPECT_TRUE(has_headers(tables));
  EXPECT_NE(std::find(tables.body["tables"].begin(), tables.body["tables"].end(), "users"), tables.body["tables"].end());
  const auto rows = legacy("GET", "/table/users?page_size=1", nullptr, role("operator"));
  EXPECT_EQ(rows.status, 200) << rows.text;
  EXPECT_EQ(rows.body["data"][0]["password"], "********");
  const auto write = legacy("POST", "/table/users/row", Json{{"username", "x"}}, admin());
  EXPECT_EQ(write.status, 400);
  EXPECT_EQ(write.body["error"], "Операция запрещена на системной базе данных");
  EXPECT_TRUE(has_headers(write));
  // A permission refusal here has its own short body with "message", unlike the "errors" list of
  // the newer API, but it carries the deprecation headers all the same.
  const auto refused = legacy("DELETE", "/table/users/row/1", nullptr, role("operator"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, (Json{{"success", false}, {"message", "Недостаточно прав"}}));
  EXPECT_TRUE(has_headers(refused));
  // A page that is no number ends as a 500 here, where the newer API reports value_error, and this
  // reply comes without the deprecation headers.
  const auto bad_page = legacy("GET", "/table/users?page=x", nullptr, admin());
  EXPECT_EQ(bad_page.status, 500);
  EXPECT_FALSE(has_headers(bad_page));
  // Neither the refused insert nor the refused delete is recorded, whereas the newer API does
  // record a refused insert.
  EXPECT_TRUE(audit_rows().empty());
}

}  // namespace
}  // namespace qv::ops
