#pragma once
// The pooled driver of a PostgreSQL datasource.
#include "db/datasource_driver.hpp"

namespace qv::db {

class PostgresAsyncDriver final : public DatasourceDriver {
 public:
  explicit PostgresAsyncDriver(const Json& config);

  std::string_view driver_type() const override { return "psql"; }
  // Base tables of the schema public, whatever the search path; empty on failure.
  std::vector<std::string> get_tables() override;
  // column_name, data_type, is_nullable, column_default of the columns of that table name.
  Json get_schema(std::string_view table) override;

 protected:
  std::optional<std::string> precheck() const override;
  ConnectionPool::Factory make_factory() const override;
  void log_connected() override;
  std::string connect_failure(const std::string& error) override;
  std::string_view exhausted_warning() const override;
  std::string_view high_usage_prefix() const override;
  void log_closed() override;
};

}  // namespace qv::db
