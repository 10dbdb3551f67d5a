/*
 * Holds what the database drivers share: reading their settings, opening the connection pool once
 * on first use, and leasing connections from it. execute and lease both go through ensure_pool and
 * take; the concrete drivers supply the connection factory, the precheck and the message texts.
 * mu_ guards pool_, connecting_ and last_connect_error_, and it is not held while connections are
 * opened or closed, so other threads can still read the state.
 */
#include "db/datasource_driver.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "db/sql_text.hpp"
#include "kernel/json.hpp"

namespace qv::db {

namespace {

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\n' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\n' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

// Accepts numbers and strings that are wholly numeric, such as " 0.5 "; "10 connections" gives
// nothing. The string "nan" parses too, so a caller that converts the result must check for it.
std::optional<double> as_number(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string s = trim(v.get_ref<const std::string&>());
    double d = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return d;
  }
  return std::nullopt;
}

}  // namespace

// Scalars are turned into text, so a password written as the bare number 12345 becomes "12345".
// The default replaces a missing or null value but not an empty string.
std::string config_text(const Json& config, std::string_view key, std::string_view def) {
  if (!config.is_object()) return std::string(def);
  auto it = config.find(key);
  if (it == config.end() || it->is_null()) return std::string(def);
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean()) return it->get<bool>() ? "True" : "False";
  return it->dump();
}

DatasourceSettings DatasourceSettings::from_json(const Json& config) {
  DatasourceSettings s;
  s.host = config_text(config, "host", "localhost");
  // The port is kept as written and converted in port_number, so a malformed one does not fail
  // while the settings are read.
  if (config.is_object() && config.contains("port")) s.port = config["port"];
  s.database = config_text(config, "database");
  s.username = config_text(config, "username");
  s.password = config_text(config, "password");
  s.charset = config_text(config, "charset", "utf8mb4");
  if (config.is_object()) {
    if (auto n = as_number(config.value("max_pool_size", Json(10))); n && !std::isnan(*n)) {
      const double v = std::floor(*n);
      // Clamped before the cast, because converting an out-of-range double to an integer is
      // undefined. 7.9 gives 7, and 0 or -3 gives 1. NaN is excluded above since it would slip
      // past both comparisons.
      s.max_pool_size = v < 1 ? 1 : (v > static_cast<double>(kMaxPoolSizeLimit) ? kMaxPoolSizeLimit : static_cast<std::size_t>(v));
    }
    // A share of the pool, not a count: 0.8 means that check_pool_usage warns from 80 percent on.
    if (auto w = as_number(config.value("max_connections_warning", Json(0.8)))) s.max_connections_warning = *w;
  }
  return s;
}

// Strict, unlike the reading of the pool settings: null gives the default, " 3307 " gives 3307,
// and a fraction or other text throws.
int DatasourceSettings::port_number(int default_port) const {
  if (port.is_null()) return default_port;
  if (port.is_number_integer())
    if (const auto v = json_int(port)) return *v;
  if (port.is_string()) {
    const std::string s = trim(port.get_ref<const std::string&>());
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return v;
  }
  throw std::invalid_argument("invalid port: " + (port.is_string() ? port.get<std::string>() : port.dump()));
}

DatasourceDriver::DatasourceDriver(const Json& config, const std::string& logger_name)
    : settings_(DatasourceSettings::from_json(config)), log_(logger_name) {}

DatasourceDriver::~DatasourceDriver() {
  // Connections still leased close when they come back.
  if (pool_) pool_->close(false);
}

std::shared_ptr<ConnectionPool> DatasourceDriver::current_pool() const {
  // The caller gets its own shared pointer, so the pool object stays alive even if another thread
  // disconnects meanwhile.
  std::lock_guard lk(mu_);
  return pool_;
}

Json DatasourceDriver::connect() {
  {
    // One caller opens the pool; callers arriving meanwhile share its outcome instead of opening
    // connections of their own (that would overrun the pool's bound).
    std::unique_lock lk(mu_);
    if (pool_) return Json{{"success", true}};
    if (connecting_) {
      // Waits for the running attempt to finish. If no pool is there afterwards, the caller
      // reports the stored error instead of trying again itself.
      connected_cv_.wait(lk, [&] { return !connecting_; });
      if (pool_) return Json{{"success", true}};
      return Json{{"success", false}, {"message", last_connect_error_}};
    }
    // Set under the same lock as the checks above, so two callers cannot both start opening.
    connecting_ = true;
  }
  std::shared_ptr<ConnectionPool> pool;
  std::string error;
  // A refusal from the precheck becomes the error text, and no pool is created.
  if (auto refusal = precheck()) {
    error = *refusal;
  } else {
    try {
      pool = std::make_shared<ConnectionPool>(make_factory(), settings_.max_pool_size);
      pool->open_first();
    } catch (const std::exception& e) {
      // A pool whose first connection failed is dropped, so it is never published in pool_.
      pool.reset();
      error = connect_failure(e.what());
    }
  }
  {
    // All three fields change under one lock, so a waiter that wakes up sees a finished attempt
    // with its matching pool or error.
    std::lock_guard lk(mu_);
    connecting_ = false;
    pool_ = pool;
    last_connect_error_ = error;
  }
  connected_cv_.notify_all();
  // Uses the local pointer from here on, because another thread may have replaced or cleared pool_
  // already.
  if (!pool) return Json{{"success", false}, {"message", error}};
  log_connected();
  check_pool_usage(*pool);
  return Json{{"success", true}};
}

void DatasourceDriver::disconnect() {
  std::shared_ptr<ConnectionPool> pool;
  {
    std::lock_guard lk(mu_);
    // Detached under the lock and closed outside it, so closing does not hold up other callers. A
    // later statement finds no pool and opens a new one.
    pool.swap(pool_);
  }
  if (!pool) return;
  pool->close();
  log_closed();
}

void DatasourceDriver::check_pool_usage(const ConnectionPool& pool) {
  try {
    const PoolStats st = pool.stats();
    // Avoids a division by zero when the pool holds no connections.
    if (st.size == 0) return;
    // With 8 of 10 in use the share is 0.8, which reaches a threshold of 0.8 and is logged as
    // 80.0%.
    const double share = static_cast<double>(st.in_use) / static_cast<double>(st.size);
    if (share >= settings_.max_connections_warning) {
      char pct[32];
      std::snprintf(pct, sizeof pct, "%.1f", share * 100.0);
      log_.warning("%s%d/%d (%s%%)", std::string(high_usage_prefix()), st.in_use, st.size, std::string(pct));
    }
  } catch (const std::exception& e) {
    log_.debug("pool usage check failed: %s", e.what());
  }
}

std::shared_ptr<ConnectionPool> DatasourceDriver::ensure_pool() {
  if (auto pool = current_pool()) return pool;
  if (!connect().value("success", false)) return nullptr;
  // Read again rather than assumed: a disconnect in between can leave it null, and callers must
  // check for that.
  return current_pool();
}

LeasedConnection DatasourceDriver::take(const std::shared_ptr<ConnectionPool>& pool) {
  // Only a warning: the connection is requested either way, and the idle count may have changed by
  // then.
  if (pool->idle_count() == 0) log_.warning(std::string(exhausted_warning()));
  auto conn = pool->acquire();
  return LeasedConnection(pool, std::move(conn));
}

QueryResult DatasourceDriver::execute(std::string_view sql, const SqlParams& params, std::string_view database) {
  auto pool = ensure_pool();
  if (!pool) return query_no_connection_result();
  // One lease covers both selecting the database and running the statement, as the selection
  // applies to that connection alone.
  LeasedConnection lease = take(pool);
  if (!database.empty()) {
    auto name = sanitize_database_name(database);
    if (!name) return query_failure_result("Недопустимое имя базы данных: " + std::string(database));
    // select_database answers a failure result or nothing on success, and the failure is passed on
    // as the statement's own result.
    if (auto failed = lease.native()->select_database(*name)) return *failed;
  }
  return lease.execute(sql, params);
}

// Takes the same steps as execute but throws DbError, since a returned connection cannot carry a
// failure message.
LeasedConnection DatasourceDriver::lease(std::string_view database) {
  auto pool = ensure_pool();
  if (!pool) throw DbError(std::string(kNoConnectionMessage));
  LeasedConnection lease = take(pool);
  if (!database.empty()) {
    auto name = sanitize_database_name(database);
    if (!name) throw DbError("Недопустимое имя базы данных: " + std::string(database));
    if (auto failed = lease.native()->select_database(*name)) throw DbError(failed->value("message", ""));
  }
  return lease;
}

PoolStats DatasourceDriver::pool_stats() const {
  auto pool = current_pool();
  // Asking for statistics does not open a pool; before the first connect it shows zeros and the
  // configured maximum.
  if (!pool) return PoolStats{0, 0, 0, settings_.max_pool_size};
  return pool->stats();
}

}  // namespace qv::db
