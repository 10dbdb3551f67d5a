#pragma once
// A scratch MariaDB database for the identity tests and an ORM engine over it. By default it
// holds only the identity tables (roles with "admin" and "user" of type "system", users, e-mail tokens,
// login_history, sessions, groups and the action history) in their full form, made in a few
// statements; `full_schema` runs
// the whole schema pass instead (seconds), as the web host's "ensure the database" does.
#include <memory>
#include <string>

#include "db/core_schema.hpp"
#include "db/orm_session.hpp"
#include "db/row_values.hpp"
#include "db/schema_checker.hpp"
#include "db/schema_test_db.hpp"

namespace qv::identitytest {

class IdentityDb {
 public:
  explicit IdentityDb(const std::string& tag, bool full_schema = false) : db_(tag) {
    if (full_schema) {
      EXPECT_TRUE(db::SchemaChecker(db_.manager()).check_and_migrate());
    } else {
      for (const char* t : {"roles", "users", "login_history", "sessions", "user_groups", "user_group_membership",
                            "user_action_history", "auth_email_tokens"})
        db_.sql(std::string(db::core_table_ddl(t)));
      for (const char* t : {"users", "roles"}) {
        std::string alter = "ALTER TABLE " + std::string(t);
        const char* sep = " ";
        for (const auto& add : db::CORE_COLUMN_ADDITIONS) {
          if (add.table != t) continue;
          alter += sep + ("ADD COLUMN IF NOT EXISTS " + std::string(add.column) + " " + std::string(add.definition));
          sep = ", ";
        }
        db_.sql(alter);
      }
      db_.sql("INSERT INTO roles (name, role_type) VALUES ('admin', 'system'), ('user', 'system')");
    }
    engine_ = db::OrmEngine::from_section(db_.section());
  }
  test::ScratchDatabase& scratch() { return db_; }
  const std::shared_ptr<db::OrmEngine>& engine() const { return engine_; }
  Json rows(const std::string& sql, const db::SqlParams& params = {}) { return db_.rows(sql, params); }
  void sql(const std::string& sql, const db::SqlParams& params = {}) { db_.sql(sql, params); }
  // The id of the stored role of that name (0 when there is none).
  int64_t role_id(const std::string& name) {
    Json r = rows("SELECT id FROM roles WHERE name = %s", {name});
    return r.empty() ? 0 : db::row_int(r[0], "id");
  }

 private:
  test::ScratchDatabase db_;
  std::shared_ptr<db::OrmEngine> engine_;
};

}  // namespace qv::identitytest
