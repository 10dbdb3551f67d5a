#pragma once
// The pooled driver of one datasource. Calls block (run them on the worker pool) and are safe
// from any number of threads: each call takes one pooled connection for itself alone.
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection_pool.hpp"
#include "db/query_result.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv::db {

inline constexpr std::size_t kMaxPoolSizeLimit = 20;

// The keys of one datasource, read from its configuration map.
struct DatasourceSettings {
  std::string host = "localhost";
  Json port;  // as configured: a number or text holding one; null when missing
  std::string database;
  std::string username;
  std::string password;
  std::string charset = "utf8mb4";
  std::size_t max_pool_size = 10;      // 1..20
  double max_connections_warning = 0.8;

  static DatasourceSettings from_json(const Json& config);
  // The port as a number, default_port when missing. Throws std::invalid_argument otherwise.
  int port_number(int default_port) const;
};

// Text of a configuration scalar: strings as they are, numbers in decimal, null/missing as def.
std::string config_text(const Json& config, std::string_view key, std::string_view def = "");

class DatasourceDriver {
 public:
  virtual ~DatasourceDriver();
  DatasourceDriver(const DatasourceDriver&) = delete;
  DatasourceDriver& operator=(const DatasourceDriver&) = delete;

  // "mysql" or "psql".
  virtual std::string_view driver_type() const = 0;

  // Opens the pool with its first connection: {success: true} or {success: false, message}.
  Json connect();
  // Closes the pool, waiting for connections in use to come back. The next call opens a new one.
  void disconnect();

  // One statement on one pooled connection. `database` (MySQL database / PostgreSQL schema) is
  // selected for this call only. Throws DbError only when an open pool cannot supply a connection.
  QueryResult execute(std::string_view sql, const SqlParams& params = {}, std::string_view database = {});

  virtual std::vector<std::string> get_tables() = 0;
  virtual Json get_schema(std::string_view table) = 0;

  // Holds one pooled connection (with `database` selected) until the lease ends; for work that
  // needs several statements on one connection, such as a transaction. Throws DbError with
  // "Нет соединения с базой данных" when the datasource cannot connect, or the selection error.
  LeasedConnection lease(std::string_view database = {});

  PoolStats pool_stats() const;
  const DatasourceSettings& settings() const { return settings_; }

 protected:
  DatasourceDriver(const Json& config, const std::string& logger_name);

  // A message that refuses to connect before any attempt (missing keys), or nothing.
  virtual std::optional<std::string> precheck() const { return std::nullopt; }
  // Opens connections for the pool; the function owns copies of what it needs.
  virtual ConnectionPool::Factory make_factory() const = 0;
  // Log lines and texts that differ between the engines.
  virtual void log_connected() = 0;
  virtual std::string connect_failure(const std::string& error) = 0;  // logs; the answer's message
  virtual std::string_view exhausted_warning() const = 0;
  virtual std::string_view high_usage_prefix() const = 0;
  virtual void log_closed() = 0;

  Logger& log() { return log_; }

  DatasourceSettings settings_;

 private:
  std::shared_ptr<ConnectionPool> current_pool() const;
  std::shared_ptr<ConnectionPool> ensure_pool();
  void check_pool_usage(const ConnectionPool& pool);
  LeasedConnection take(const std::shared_ptr<ConnectionPool>& pool);

  Logger log_;
  mutable std::mutex mu_;
  std::condition_variable connected_cv_;
  bool connecting_ = false;
  std::string last_connect_error_;
  std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace qv::db
