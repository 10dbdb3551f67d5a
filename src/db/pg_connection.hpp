#pragma once
// One libpq connection: $1... parameters bound by the server (one statement per call, through
// the extended protocol), rows converted to JSON by column type.
#include <memory>
#include <string>

#include "db/connection_pool.hpp"

namespace qv::db {

struct PgConnectParams {
  std::string host = "localhost";
  int port = 5432;
  std::string user;
  std::string password;
  std::string database;
};

// Opens a connection (keyword parameters, so no character of a value is interpreted).
// Throws DbError with libpq's error text.
std::unique_ptr<NativeConnection> open_pg_connection(const PgConnectParams& params);

// A role password as the server's verifier (SCRAM or MD5, as the server is set up), made on the
// client so the clear text never appears in a statement. Throws DbError.
std::string pg_password_verifier(NativeConnection& conn, const std::string& role, const std::string& password);

// A text literal escaped by libpq for the connection. Throws DbError.
std::string pg_escape_literal(NativeConnection& conn, const std::string& text);

}  // namespace qv::db
