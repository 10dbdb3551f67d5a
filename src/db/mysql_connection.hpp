#pragma once
// One libmariadb connection: %s placeholders filled with literals escaped for the connection's
// character set, rows converted to JSON, CLIENT_FOUND_ROWS so UPDATE counts matched rows.
#include <memory>
#include <string>

#include "db/connection_pool.hpp"

namespace qv::db {

struct MySqlConnectParams {
  std::string host = "localhost";
  int port = 3306;
  std::string user;
  std::string password;
  std::string database;  // empty: no database selected
  std::string charset = "utf8mb4";
};

// Opens a connection over TCP (autocommit on). Throws DbError with the client's error text.
std::unique_ptr<NativeConnection> open_mysql_connection(const MySqlConnectParams& params);

}  // namespace qv::db
