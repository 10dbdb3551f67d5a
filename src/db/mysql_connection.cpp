/*
 * Opens MySQL connections over the C client library and runs statements on them. Parameters are
 * written into the SQL text as literals, the statement is sent, and the whole result is buffered
 * and converted to JSON rows. execute wraps run and adds logging and the answer's shape. Failures
 * inside run come back in the result, and those that mean the link is lost also set broken_, which
 * reset_for_pool reads when deciding whether the connection can be reused. One connection holds
 * one MYSQL handle and has no locking, so one thread at a time may use it.
 */
#include "db/mysql_connection.hpp"

#include <mysql.h>
#include <mysqld_error.h>
#include <errmsg.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>

#include "db/sql_text.hpp"
#include "kernel/logger.hpp"
#include "kernel/time_util.hpp"

namespace qv::db {

namespace {

Logger& mysql_log() {
  static Logger log("db.mysql");
  return log;
}

// mysql_init would otherwise initialise the library itself, which must not happen in several
// threads at once. call_once makes the other threads wait until the first has finished.
void library_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Used for the failure log, which records the types of parameters and not their values.
const char* python_type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "NoneType";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "str";
    case Json::value_t::binary: return "bytes";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    default: return "object";
  }
}

// to_chars writes the shortest text that reads back as the same double. 3.0 comes out as "3" and
// gets ".0" added so it stays a float in SQL; 1e30 comes out as "1e+30" and is left alone.
std::string float_literal(double d) {
  if (!std::isfinite(d)) throw DbError("non-finite float cannot be used as a parameter");
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, p);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// The bytes 0A FF become X'0AFF', so binary data needs no escaping.
std::string hex_literal(const Json::binary_t& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s = "X'";
  for (auto b : bytes) {
    s += kHex[b >> 4];
    s += kHex[b & 0xF];
  }
  s += '\'';
  return s;
}

// Whether a column carries raw bytes (binary string types and geometry).
bool is_binary_column(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_GEOMETRY: return true;
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    // TEXT and BLOB columns share these type codes, so the character set number has to tell them
    // apart.
    case MYSQL_TYPE_BLOB: return f.charsetnr == 63;
    default: return false;
  }
}

// Values arrive as text with a length, and the column type picks the JSON type. A number is
// accepted only if the whole text parses; otherwise the text itself is returned, so nothing is cut
// off silently.
Json convert_value(const MYSQL_FIELD& f, const char* data, unsigned long len) {
  if (!data) return nullptr;
  const std::string_view text(data, len);
  switch (f.type) {
    case MYSQL_TYPE_NULL: return nullptr;
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR: {
      // Unsigned columns need their own parse, since 18446744073709551615 does not fit int64_t.
      if (f.flags & UNSIGNED_FLAG) {
        uint64_t u = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), u);
        if (ec == std::errc() && p == text.data() + text.size()) return u;
      } else {
        int64_t i = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
        if (ec == std::errc() && p == text.data() + text.size()) return i;
      }
      return std::string(text);
    }
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE: {
      double d = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
      if (ec == std::errc() && p == text.data() + text.size()) return d;
      return std::string(text);
    }
    // Exact decimals stay text so no digit is lost.
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return std::string(text);
    case MYSQL_TYPE_BIT: {
      uint64_t v = 0;
      // Bits arrive as big-endian bytes: 01 02 gives (1 << 8) | 2 = 258.
      for (unsigned long i = 0; i < len; ++i) v = (v << 8) | static_cast<unsigned char>(data[i]);
      return v;
    }
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIMESTAMP2: {
      // Zero dates and other values without a calendar meaning stay as the server wrote them.
      if (auto dt = parse_isoformat(text)) return isoformat(*dt);
      return std::string(text);
    }
    default:
      if (is_binary_column(f)) return Json::binary(Json::binary_t::container_type(data, data + len));
      return std::string(text);
  }
}

// Client library errors are tested first, because they concern the link rather than the statement.
// For the rest the first two SQLSTATE characters decide, so a duplicate key with 23000 is an
// IntegrityError.
const char* error_class(unsigned err, const char* sqlstate) {
  if (err >= CR_MIN_ERROR && err <= CR_MAX_ERROR) return "OperationalError";
  if (sqlstate && std::strncmp(sqlstate, "23", 2) == 0) return "IntegrityError";
  if (sqlstate && std::strncmp(sqlstate, "42", 2) == 0) return "ProgrammingError";
  if (sqlstate && std::strncmp(sqlstate, "22", 2) == 0) return "DataError";
  return "OperationalError";
}

// With no database selected, the match holds only if none was configured either.
bool same_database(const char* current, const std::string& configured) {
  if (!current || !*current) return configured.empty();
  return configured == current;
}

// Owns the handle it is given and closes it in the destructor.
class MySqlConnection final : public NativeConnection {
 public:
  MySqlConnection(MYSQL* m, std::string configured_database)
      : m_(m), configured_db_(std::move(configured_database)) {}
  ~MySqlConnection() override { mysql_close(m_); }

  QueryResult execute(std::string_view sql, const SqlParams& params) override {
    if (mysql_log().enabled_for(LogLevel::debug))
      mysql_log().debug("Выполнение запроса: %s, параметров: %d", std::string(sql.substr(0, 200)), params.size());
    StatementResult r = run(sql, params);
    if (!r.ok) {
      Json types = Json::array();
      for (std::size_t i = 0; i < params.size() && i < 5; ++i) types.push_back(python_type_name(params[i]));
      mysql_log().error("Ошибка выполнения запроса MySQL: %s", r.error, field("error_type", last_error_type_),
                        field("query_preview", std::string(sql.substr(0, 500))), field("query_length", sql.size()),
                        field("params_count", params.size()), field("params_types", types));
      return query_failure_result(r.error);
    }
    // The answer's shape follows the statement's text, not whether the server sent a result set.
    if (is_query_statement(sql)) return query_rows_result(std::move(r.rows));
    return query_change_result(r.affected_rows, r.last_insert_id.value_or(0));
  }

  StatementResult run(std::string_view sql, const SqlParams& params) override {
    StatementResult r;
    std::string text;
    try {
      // Literals are built by this connection because escaping text depends on its character set.
      text = format_mysql_statement(sql, params, [this](const Json& v) { return literal(v); });
    } catch (const DbError& e) {
      const std::string what = e.what();
      // These failures happen before anything is sent, so the type comes from the message and the
      // connection stays usable.
      last_error_type_ = (what.rfind("unsupported", 0) == 0 || what == "incomplete format") ? "ValueError" : "TypeError";
      r.error = what;
      return r;
    }
    if (mysql_real_query(m_, text.data(), text.size()) != 0) return failed(r);

    MYSQL_RES* res = mysql_store_result(m_);
    if (res) {
      r.has_rows = true;
      r.rows = read_rows(res);
      mysql_free_result(res);
    } else if (mysql_field_count(m_) != 0) {
      return failed(r);
    }
    // Both values must be read before mysql_next_result, which replaces them with those of the
    // next result.
    r.affected_rows = static_cast<int64_t>(mysql_affected_rows(m_));
    r.last_insert_id = mysql_insert_id(m_);
    // Procedures may answer more result sets; they are read and dropped so the connection
    // stays usable.
    for (;;) {
      // Zero means another result is ready, a negative value means there are no more, and a
      // positive value is an error.
      const int next = mysql_next_result(m_);
      if (next < 0) break;
      if (next > 0) return failed(r);
      if (MYSQL_RES* extra = mysql_store_result(m_)) mysql_free_result(extra);
    }
    r.ok = true;
    return r;
  }

  std::optional<QueryResult> select_database(std::string_view name) override {
    const std::string n(name);
    if (mysql_select_db(m_, n.c_str()) != 0) return query_failure_result(mysql_error(m_));
    return std::nullopt;
  }

  std::string begin() override { return command("START TRANSACTION"); }
  std::string commit() override { return command("COMMIT"); }
  std::string rollback() override { return command("ROLLBACK"); }
  // Reads the status flags the server sent with its last reply, so it costs no round trip.
  bool in_transaction() override { return (m_->server_status & SERVER_STATUS_IN_TRANS) != 0; }

  // Returns true only when the connection is back in its starting state: no open transaction,
  // autocommit on and the configured database selected. The rollback comes first so that
  // unfinished work is not carried to the next user.
  bool reset_for_pool() override {
    if (broken_) return false;
    if (in_transaction() && !command("ROLLBACK").empty()) return false;
    // A statement may have turned autocommit off; such a connection is not handed out again.
    if (!(m_->server_status & SERVER_STATUS_AUTOCOMMIT)) return false;
    if (!same_database(m_->db, configured_db_)) {
      // Without a configured database there is nothing to go back to.
      if (configured_db_.empty()) return false;
      if (mysql_select_db(m_, configured_db_.c_str()) != 0) return false;
    }
    return !broken_;
  }

  // Asks the server each time, however long the connection was idle.
  bool usable_after_idle(std::chrono::steady_clock::duration) override { return mysql_ping(m_) == 0; }

 private:
  // Turns one parameter into SQL text, calling itself for list items: [1, "a"] becomes (1,'a'). An
  // object is sent as its quoted JSON text.
  std::string literal(const Json& v) {
    switch (v.type()) {
      case Json::value_t::null: return "NULL";
      case Json::value_t::boolean: return v.get<bool>() ? "1" : "0";
      case Json::value_t::number_integer: return std::to_string(v.get<int64_t>());
      case Json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
      case Json::value_t::number_float: return float_literal(v.get<double>());
      case Json::value_t::binary: return hex_literal(v.get_binary());
      case Json::value_t::string: return quote(v.get_ref<const std::string&>());
      case Json::value_t::array: {
        // A list becomes a parenthesised list of literals, for IN (...).
        std::string s = "(";
        for (std::size_t i = 0; i < v.size(); ++i) {
          if (i) s += ',';
          s += literal(v[i]);
        }
        return s + ")";
      }
      default: return quote(v.dump());
    }
  }

  std::string quote(const std::string& s) {
    // Escaping can double each byte and adds a terminating zero, which needs 2n + 1 bytes; the two
    // quotes bring it to 2n + 3. O'Brien has 7 bytes, so the buffer is 17; escaping yields 8, and
    // the quoted text is 10 long.
    std::string out(s.size() * 2 + 3, '\0');
    out[0] = '\'';
    const unsigned long n = mysql_real_escape_string(m_, out.data() + 1, s.data(), s.size());
    if (n == static_cast<unsigned long>(-1)) throw DbError("cannot escape text for the connection's character set");
    out.resize(n + 1);
    out += '\'';
    return out;
  }

  Json read_rows(MYSQL_RES* res) {
    const unsigned nfields = mysql_num_fields(res);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    std::vector<std::string> names(nfields);
    {
      std::vector<std::string> seen;
      for (unsigned i = 0; i < nfields; ++i) {
        std::string name(fields[i].name, fields[i].name_length);
        // A repeated column name is told apart by its table, as dictionary cursors do.
        if (std::find(seen.begin(), seen.end(), name) != seen.end())
          name = std::string(fields[i].table ? fields[i].table : "") + "." + name;
        seen.push_back(name);
        names[i] = std::move(name);
      }
    }
    Json rows = Json::array();
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      // The lengths belong to the current row and must be fetched for each one. They are needed
      // because values may contain zero bytes.
      const unsigned long* lengths = mysql_fetch_lengths(res);
      Json obj = Json::object();
      for (unsigned i = 0; i < nfields; ++i) obj[names[i]] = convert_value(fields[i], row[i], lengths[i]);
      rows.push_back(std::move(obj));
    }
    return rows;
  }

  // Records the error in r and in the fields used for logging and reuse. The number, state and
  // message are read before the draining loop, whose calls would overwrite them.
  StatementResult& failed(StatementResult& r) {
    const unsigned err = mysql_errno(m_);
    last_error_type_ = error_class(err, mysql_sqlstate(m_));
    if (err == CR_SERVER_GONE_ERROR || err == CR_SERVER_LOST || err == CR_CONNECTION_ERROR ||
        err == CR_COMMANDS_OUT_OF_SYNC || err == ER_CONNECTION_KILLED)
      broken_ = true;
    r.ok = false;
    r.error = mysql_error(m_);
    // Anything the server still holds for this statement is dropped.
    while (mysql_more_results(m_) && mysql_next_result(m_) == 0)
      if (MYSQL_RES* extra = mysql_store_result(m_)) mysql_free_result(extra);
    return r;
  }

  // Runs a statement that returns no rows and gives empty text on success or the server's message
  // on failure.
  std::string command(const char* sql) {
    if (mysql_real_query(m_, sql, std::strlen(sql)) != 0) {
      const unsigned err = mysql_errno(m_);
      if (err == CR_SERVER_GONE_ERROR || err == CR_SERVER_LOST || err == CR_CONNECTION_ERROR) broken_ = true;
      return mysql_error(m_);
    }
    return {};
  }

  MYSQL* m_;
  // The database reset_for_pool returns to after a call selected another one.
  std::string configured_db_;
  std::string last_error_type_ = "OperationalError";
  // Once set it is not cleared, so the connection never passes reset_for_pool again.
  bool broken_ = false;
};

}  // namespace

std::unique_ptr<NativeConnection> open_mysql_connection(const MySqlConnectParams& p) {
  library_init_once();
  MYSQL* m = mysql_init(nullptr);
  if (!m) throw DbError("out of memory");
  unsigned int connect_timeout = 10;
  // On Unix the client would use a socket file for the host "localhost" and ignore the port;
  // forcing TCP makes the configured port count.
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  // A silent reconnect would lose the open transaction and the selected database without the
  // caller noticing.
  my_bool reconnect = 0;
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(m, MYSQL_OPT_RECONNECT, &reconnect);
  // Set as an option so that the client library also knows the character set, which
  // mysql_real_escape_string relies on.
  mysql_options(m, MYSQL_SET_CHARSET_NAME, p.charset.c_str());
  const char* db = p.database.empty() ? nullptr : p.database.c_str();
  // CLIENT_FOUND_ROWS makes affected rows count matched rows: an UPDATE that sets one row to the
  // value it already has reports 1, not 0.
  if (!mysql_real_connect(m, p.host.c_str(), p.user.c_str(), p.password.c_str(), db,
                          static_cast<unsigned>(p.port), nullptr, CLIENT_FOUND_ROWS)) {
    // The message lives in the handle, so it is copied before the handle is closed.
    std::string err = mysql_error(m);
    mysql_close(m);
    throw DbError(err);
  }
  // reset_for_pool turns away connections without autocommit, so each one must start with it on.
  if (mysql_autocommit(m, 1) != 0) {
    std::string err = mysql_error(m);
    mysql_close(m);
    throw DbError(err);
  }
  return std::make_unique<MySqlConnection>(m, p.database);
}

}  // namespace qv::db
