#pragma once
// The pooled driver of a MySQL or MariaDB datasource.
#include "db/datasource_driver.hpp"

namespace qv::db {

class MySQLAsyncDriver final : public DatasourceDriver {
 public:
  explicit MySQLAsyncDriver(const Json& config);

  std::string_view driver_type() const override { return "mysql"; }
  // SHOW TABLES of the configured database: the first column of each row; empty on failure.
  std::vector<std::string> get_tables() override;
  // DESCRIBE rows (Field, Type, Null, Key, Default, Extra); empty on failure.
  Json get_schema(std::string_view table) override;

 protected:
  ConnectionPool::Factory make_factory() const override;
  void log_connected() override;
  std::string connect_failure(const std::string& error) override;
  std::string_view exhausted_warning() const override;
  std::string_view high_usage_prefix() const override;
  void log_closed() override;
};

}  // namespace qv::db
