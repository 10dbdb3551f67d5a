#pragma once
// Controlled schema changes of the core database for plugins: each operation validates every
// identifier, builds one MySQL statement and returns it (dry run) or runs it through the
// database manager's guarded raw_query. A statement the server rejects stops the plan with the
// server's message; the statements before it stay applied (nothing wraps a plan).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillvane/services.hpp"

namespace qv::db {
class DatabaseManager;
}

namespace qv::ops {

class SchemaService : public sdk::SchemaService {
 public:
  // The database manager is looked up for each executed plan (it may be attached later).
  explicit SchemaService(std::function<std::shared_ptr<db::DatabaseManager>()> database);

  Json execute_plan(const std::vector<std::string>& statements, bool dry_run = false,
                    const std::vector<std::string>& rollback_statements = {}) override;
  Json create_table(const std::string& table_name, const Json& columns, bool if_not_exists = true,
                    bool dry_run = false) override;
  Json add_column(const std::string& table_name, const std::string& column_name, const std::string& column_type,
                  bool nullable = true, const std::optional<std::string>& default_value = std::nullopt,
                  bool dry_run = false) override;
  Json create_index(const std::string& table_name, const std::string& index_name,
                    const std::vector<std::string>& columns, bool unique = false, bool dry_run = false) override;
  Json add_foreign_key(const std::string& table_name, const std::string& fk_name, const std::string& column_name,
                       const std::string& ref_table, const std::string& ref_column,
                       const std::string& on_delete = "RESTRICT", const std::string& on_update = "RESTRICT",
                       bool dry_run = false) override;

 private:
  std::function<std::shared_ptr<db::DatabaseManager>()> database_;
};

}  // namespace qv::ops
