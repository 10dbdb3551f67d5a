/*
 * Carries SQL to a PostgreSQL server through libpq and turns the answers into JSON.
 * open_pg_connection hands out a PgConnection that owns the libpq handle; its run() renders the
 * parameters as text or raw bytes, sends the statement and passes the non-null cells through
 * convert_value by column type. execute() wraps run() into a QueryResult, while transaction and
 * search_path statements go through command(), which answers with an error text, empty on success.
 * select_database and reset_for_pool share schema_set_, so a pooled connection gives back a
 * changed search path before its next use.
 */
#include "db/pg_connection.hpp"

#include <libpq-fe.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "db/sql_text.hpp"
#include "kernel/hex.hpp"
#include "kernel/logger.hpp"
#include "kernel/time_util.hpp"

namespace qv::db {

namespace {

Logger& pg_log() {
  // Built on first use, so no other static object's initialization order matters.
  static Logger log("db.postgresql");
  return log;
}

// libpq ends its error messages with a newline, which would break up log lines and composed
// messages.
std::string trim_right(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// Type ids of the built-in types the conversion knows.
enum : Oid {
  kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700, kFloat8 = 701,
  kNumeric = 1700, kTimestamp = 1114, kTimestampTz = 1184,
  kBoolArr = 1000, kByteaArr = 1001, kInt2Arr = 1005, kInt4Arr = 1007, kTextArr = 1009, kBpcharArr = 1014,
  kVarcharArr = 1015, kInt8Arr = 1016, kFloat4Arr = 1021, kFloat8Arr = 1022, kOidArr = 1028,
  kTimestampArr = 1115, kDateArr = 1182, kTimestampTzArr = 1185, kNumericArr = 1231, kUuidArr = 2951,
  kJsonArr = 199, kJsonbArr = 3807,
};

// nullopt means the type is not a known array and the value is converted as a scalar.
std::optional<Oid> element_type(Oid array_type) {
  switch (array_type) {
    case kBoolArr: return kBool;
    case kByteaArr: return kBytea;
    case kInt2Arr: return kInt2;
    case kInt4Arr: return kInt4;
    case kInt8Arr: return kInt8;
    case kOidArr: return kOid;
    case kFloat4Arr: return kFloat4;
    case kFloat8Arr: return kFloat8;
    case kNumericArr: return kNumeric;
    case kTimestampArr: return kTimestamp;
    case kTimestampTzArr: return kTimestampTz;
    case kTextArr:
    case kBpcharArr:
    case kVarcharArr:
    case kDateArr:
    case kUuidArr:
    case kJsonArr:
    // convert_scalar has no case for 25, so these elements stay strings.
    case kJsonbArr: return Oid{25};  // text
    default: return std::nullopt;
  }
}

// Hex form: \x4142 gives the bytes 0x41 0x42.
Json decode_bytea(std::string_view text) {
  Json::binary_t::container_type bytes;
  if (text.size() >= 2 && text[0] == '\\' && text[1] == 'x') {
    bytes.reserve((text.size() - 2) / 2);
    for (std::size_t i = 2; i + 1 < text.size(); i += 2) {
      const int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
      // One bad digit gives back the whole original text as a string instead of half-decoded
      // bytes.
      if (hi < 0 || lo < 0) return std::string(text);
      bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return Json::binary(std::move(bytes));
  }
  // The older escape format: backslash-octal sequences and doubled backslashes.
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Tested before the octal case, otherwise the second backslash would be read as a digit.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
      bytes.push_back('\\');
      ++i;
    } else if (text[i] == '\\' && i + 3 < text.size()) {
      // \101 gives 1*64 + 0*8 + 1 = 65, the letter A; the loop's own ++i skips the fourth
      // character.
      bytes.push_back(static_cast<uint8_t>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
      i += 3;
    } else {
      bytes.push_back(static_cast<uint8_t>(text[i]));
    }
  }
  return Json::binary(std::move(bytes));
}

// Text that does not parse as its type comes back unchanged as a string, so a conversion does not
// lose a value or throw away the row.
Json convert_scalar(Oid type, std::string_view text) {
  switch (type) {
    case kBool: return text == "t" || text == "true";
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid: {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // The whole text must be consumed; a number followed by anything else stays text.
      if (ec == std::errc() && p == text.data() + text.size()) return v;
      return std::string(text);
    }
    case kFloat4:
    case kFloat8: {
      // strtod needs a terminating zero, which a slice of an array literal does not have.
      const std::string s(text);
      char* end = nullptr;
      const double d = std::strtod(s.c_str(), &end);
      if (end == s.c_str() + s.size()) return d;
      return s;
    }
    case kBytea: return decode_bytea(text);
    case kTimestamp:
      if (auto dt = parse_isoformat(text)) return isoformat(*dt);
      return std::string(text);
    case kTimestampTz:
      // Given in the session's time zone; answered as the same instant in UTC.
      if (auto dt = parse_isoformat(text)) return isoformat(DateTime::aware_utc(dt->to_utc()));
      return std::string(text);
    default: return std::string(text);  // numeric stays text so no digit is lost
  }
}

// Reads an array in PostgreSQL's text form ({a,"b c",NULL,{...}}); nullopt when malformed.
class ArrayParser {
 public:
  // Keeps a view, so the text must outlive the parser. Nested levels share the one element type.
  ArrayParser(std::string_view text, Oid element) : t_(text), element_(element) {}

  std::optional<Json> parse() {
    if (!t_.empty() && t_[0] == '[') {  // explicit bounds: [1:2]={...}
      auto eq = t_.find('=');
      if (eq == std::string_view::npos) return std::nullopt;
      // For [1:2]={5,6} the '=' is at index 5 and parsing starts at 6. The bounds are dropped:
      // JSON indexes start at 0.
      i_ = eq + 1;
    }
    auto v = array();
    // Anything left after the outer closing brace makes the literal malformed.
    if (!v || i_ != t_.size()) return std::nullopt;
    return v;
  }

 private:
  // Expects i_ on '{' and leaves it just past the matching '}'. The recursive call and the end
  // check in parse() both rely on that.
  std::optional<Json> array() {
    if (i_ >= t_.size() || t_[i_] != '{') return std::nullopt;
    ++i_;
    Json out = Json::array();
    // Without this case the loop would read {} as an array with one empty element.
    if (i_ < t_.size() && t_[i_] == '}') {
      ++i_;
      return out;
    }
    for (;;) {
      if (i_ >= t_.size()) return std::nullopt;
      if (t_[i_] == '{') {
        auto sub = array();
        if (!sub) return std::nullopt;
        out.push_back(std::move(*sub));
      } else if (t_[i_] == '"') {
        ++i_;
        std::string s;
        while (i_ < t_.size() && t_[i_] != '"') {
          // A backslash makes the next character literal, so an escaped quote does not end the
          // element.
          if (t_[i_] == '\\' && i_ + 1 < t_.size()) ++i_;
          s += t_[i_++];
        }
        if (i_ >= t_.size()) return std::nullopt;
        ++i_;
        // A quoted element is not compared with NULL: {NULL,"NULL"} holds a null and then a
        // four-letter string.
        out.push_back(convert_scalar(element_, s));
      } else {
        std::size_t start = i_;
        while (i_ < t_.size() && t_[i_] != ',' && t_[i_] != '}') ++i_;
        std::string_view raw = t_.substr(start, i_ - start);
        if (raw.size() == 4 && (raw[0] == 'N' || raw[0] == 'n') && (raw == "NULL" || raw == "null"))
          out.push_back(nullptr);
        else
          out.push_back(convert_scalar(element_, raw));
      }
      if (i_ >= t_.size()) return std::nullopt;
      if (t_[i_] == ',') { ++i_; continue; }
      if (t_[i_] == '}') { ++i_; return out; }
      return std::nullopt;
    }
  }

  std::string_view t_;
  Oid element_;
  std::size_t i_ = 0;
};

Json convert_value(Oid type, std::string_view text) {
  if (auto element = element_type(type)) {
    // A literal the parser rejects is still delivered, as its raw text.
    if (auto arr = ArrayParser(text, *element).parse()) return std::move(*arr);
    return std::string(text);
  }
  return convert_scalar(type, text);
}

// Uses the spellings PostgreSQL reads for the special values; to_chars otherwise writes the
// shortest text that reads back as the same double, independent of the locale.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, p);
}

// A JSON array as an array literal: {1,"a b",NULL,{...}}.
std::string array_literal(const Json& v) {
  std::string s = "{";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += ',';
    const Json& e = v[i];
    if (e.is_null()) s += "NULL";
    else if (e.is_array()) s += array_literal(e);
    else if (e.is_boolean()) s += e.get<bool>() ? "true" : "false";
    else if (e.is_number_float()) s += float_text(e.get<double>());
    else if (e.is_number()) s += e.dump();
    else {
      // Objects travel as their JSON text. Quoting keeps commas, braces, spaces and the word NULL
      // inside a string from being read as array syntax.
      const std::string text = e.is_string() ? e.get<std::string>() : e.dump();
      s += '"';
      for (char c : text) {
        if (c == '"' || c == '\\') s += '\\';
        s += c;
      }
      s += '"';
    }
  }
  return s + "}";
}

// The command tag's last word when it is all digits (INSERT 0 3, UPDATE 2), else 0.
int64_t affected_from_tag(const char* tag) {
  // "INSERT 0 3" gives 3 and "SELECT 5" gives 5; "BEGIN" has no number and gives 0.
  std::string_view t = tag ? tag : "";
  auto sp = t.rfind(' ');
  std::string_view last = sp == std::string_view::npos ? t : t.substr(sp + 1);
  if (last.empty()) return 0;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(last.data(), last.data() + last.size(), v);
  return (ec == std::errc() && p == last.data() + last.size()) ? v : 0;
}

// Prefers the server's primary message, which has no severity prefix. Without a result, as when
// nothing could be sent, the connection holds the reason.
std::string pg_result_error(PGresult* res, PGconn* conn) {
  if (res) {
    if (const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY)) return primary;
    std::string m = trim_right(PQresultErrorMessage(res));
    if (!m.empty()) return m;
  }
  return trim_right(PQerrorMessage(conn));
}

// Sole owner of the libpq handle: the destructor closes it, so a pointer from raw() must be
// neither finished by the caller nor kept longer than this object.
class PgConnection final : public NativeConnection {
 public:
  explicit PgConnection(PGconn* c) : c_(c) {}
  ~PgConnection() override { PQfinish(c_); }

  PGconn* raw() { return c_; }

  QueryResult execute(std::string_view sql, const SqlParams& params) override {
    StatementResult r = run(sql, params);
    if (!r.ok) {
      std::string message = "Ошибка выполнения запроса PostgreSQL: " + r.error;
      // Logs the length of the statement, not its text.
      pg_log().error("%s. SQL length: %d", message, sql.size());
      return query_failure_result(std::move(message));
    }
    // The first word of the statement picks the shape of the answer, not r.has_rows.
    if (is_query_statement(sql)) {
      pg_log().debug("Выполнен SELECT, строк: %d", r.rows.size());
      return query_rows_result(std::move(r.rows));
    }
    pg_log().debug("Выполнен не-SELECT запрос, строк: %d", r.affected_rows);
    // PostgreSQL does not report a generated id by itself; a statement has to ask for it with
    // RETURNING.
    return query_change_result(r.affected_rows, std::nullopt);
  }

  StatementResult run(std::string_view sql, const SqlParams& params) override {
    StatementResult r;
    // Index i of these five arrays describes parameter $i+1. texts gets its full size here and
    // must not grow later, because values points into its strings until the call is done.
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size(), nullptr);
    std::vector<int> lengths(params.size(), 0);
    std::vector<int> formats(params.size(), 0);
    // Type 0 leaves it to the server to infer the parameter's type from the statement.
    std::vector<Oid> types(params.size(), 0);
    for (std::size_t i = 0; i < params.size(); ++i) {
      const Json& v = params[i];
      switch (v.type()) {
        // Continues the for loop, leaving the pointer null, which libpq sends as SQL NULL.
        case Json::value_t::null: continue;
        case Json::value_t::boolean: texts[i] = v.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_float: texts[i] = float_text(v.get<double>()); break;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: texts[i] = v.dump(); break;
        case Json::value_t::string: texts[i] = v.get<std::string>(); break;
        case Json::value_t::binary: {
          const auto& b = v.get_binary();
          texts[i].assign(b.begin(), b.end());
          // Text parameters end at the first zero byte, so raw bytes go in binary format, where
          // lengths[i] counts, with their type stated.
          formats[i] = 1;
          types[i] = kBytea;
          break;
        }
        case Json::value_t::array: texts[i] = array_literal(v); break;
        default: texts[i] = v.dump(); break;
      }
      values[i] = texts[i].data();
      lengths[i] = static_cast<int>(texts[i].size());
    }
    // libpq wants a zero-terminated string, which a string_view does not promise.
    const std::string text(sql);
    // The extended protocol takes exactly one statement; a second one in the text fails.
    PGresult* res = PQexecParams(c_, text.c_str(), static_cast<int>(params.size()), types.data(), values.data(),
                                 lengths.data(), formats.data(), 0);
    // A null result means libpq could not even build one; it is treated as a fatal error, and
    // PQclear accepts null.
    const ExecStatusType st = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
    if (st == PGRES_TUPLES_OK) {
      r.has_rows = true;
      r.rows = read_rows(res);
      r.affected_rows = affected_from_tag(PQcmdStatus(res));
      r.ok = true;
    } else if (st == PGRES_COMMAND_OK || st == PGRES_EMPTY_QUERY) {
      r.affected_rows = affected_from_tag(PQcmdStatus(res));
      r.ok = true;
    } else {
      r.error = pg_result_error(res, c_);
    }
    // Has to come last: the cells, the tag and the error fields read above live inside res.
    PQclear(res);
    return r;
  }

  std::optional<QueryResult> select_database(std::string_view name) override {
    // Set before the command runs, so even a failed attempt leads to a reset in reset_for_pool.
    schema_set_ = true;
    // SET takes no bound parameters, so the name is quoted into the text.
    auto err = command(("SET search_path TO " + quote_pg_identifier(name)).c_str(), nullptr);
    if (!err.empty()) return query_failure_result("Ошибка выполнения запроса PostgreSQL: " + err);
    return std::nullopt;
  }

  std::string begin() override { return command("BEGIN", nullptr); }
  std::string commit() override {
    std::string tag;
    auto err = command("COMMIT", &tag);
    // COMMIT of a transaction that failed earlier answers ROLLBACK without an error.
    if (err.empty() && tag == "ROLLBACK") return "the transaction was aborted earlier and has been rolled back";
    return err;
  }
  std::string rollback() override { return command("ROLLBACK", nullptr); }
  bool in_transaction() override {
    const auto st = PQtransactionStatus(c_);
    // A failed transaction counts as open: the server refuses further work until it is rolled
    // back.
    return st == PQTRANS_INTRANS || st == PQTRANS_INERROR;
  }

  // False means the connection must not be reused. The rollback comes before the RESET because a
  // failed transaction would reject the RESET.
  bool reset_for_pool() override {
    if (PQstatus(c_) != CONNECTION_OK) return false;
    const auto st = PQtransactionStatus(c_);
    // A command still in progress or a lost connection cannot be tidied up with another command.
    if (st == PQTRANS_ACTIVE || st == PQTRANS_UNKNOWN) return false;
    if (st != PQTRANS_IDLE && !command("ROLLBACK", nullptr).empty()) return false;
    if (schema_set_) {
      if (!command("RESET search_path", nullptr).empty()) return false;
      schema_set_ = false;
    }
    return PQstatus(c_) == CONNECTION_OK;
  }

  bool usable_after_idle(std::chrono::steady_clock::duration) override {
    // Reads whatever arrived while idle (a server that closed the connection shows here).
    if (PQconsumeInput(c_) == 0) return false;
    return PQstatus(c_) == CONNECTION_OK;
  }

 private:
  // Rows become objects keyed by column name, so of two columns with the same name the later one
  // stays: 1 AS a, 2 AS a gives {"a": 2}.
  Json read_rows(PGresult* res) {
    const int nf = PQnfields(res);
    const int nt = PQntuples(res);
    std::vector<std::string> names(nf);
    std::vector<Oid> types(nf);
    for (int f = 0; f < nf; ++f) {
      names[f] = PQfname(res, f);
      types[f] = PQftype(res, f);
    }
    Json rows = Json::array();
    for (int t = 0; t < nt; ++t) {
      Json obj = Json::object();
      for (int f = 0; f < nf; ++f) {
        // PQgetvalue gives an empty string for NULL too, so this check is what tells the two
        // apart.
        if (PQgetisnull(res, t, f)) {
          obj[names[f]] = nullptr;
        } else {
          obj[names[f]] = convert_value(types[f], std::string_view(PQgetvalue(res, t, f), PQgetlength(res, t, f)));
        }
      }
      rows.push_back(std::move(obj));
    }
    return rows;
  }

  // Runs a statement without parameters and returns its error text. tag may be null and is written
  // on success alone.
  std::string command(const char* sql, std::string* tag) {
    PGresult* res = PQexec(c_, sql);
    const ExecStatusType st = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
    std::string err;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) err = pg_result_error(res, c_);
    else if (tag) *tag = PQcmdStatus(res);
    PQclear(res);
    return err;
  }

  PGconn* c_;
  // True from the first select_database until a successful RESET.
  bool schema_set_ = false;
};

// Guards the functions below, which take the general interface but need a libpq handle.
PgConnection& as_pg(NativeConnection& conn) {
  auto* pg = dynamic_cast<PgConnection*>(&conn);
  if (!pg) throw DbError("not a PostgreSQL connection");
  return *pg;
}

}  // namespace

std::unique_ptr<NativeConnection> open_pg_connection(const PgConnectParams& p) {
  const std::string port = std::to_string(p.port);
  // keys and vals are matched by position and both end in nullptr, so an entry added to one needs
  // its partner in the other.
  const char* keys[] = {"host", "port", "user", "password", "dbname", "connect_timeout", "client_encoding", nullptr};
  const char* vals[] = {p.host.c_str(), port.c_str(), p.user.c_str(), p.password.c_str(),
                        p.database.c_str(), "10", "UTF8", nullptr};
  // The final 0 turns off expansion of dbname: a database name containing '=' is taken as a name,
  // not as a connection string.
  PGconn* c = PQconnectdbParams(keys, vals, 0);
  if (!c) throw DbError("out of memory");
  if (PQstatus(c) != CONNECTION_OK) {
    // Copied before PQfinish, which frees the message together with the connection.
    std::string err = trim_right(PQerrorMessage(c));
    PQfinish(c);
    throw DbError(err);
  }
  return std::make_unique<PgConnection>(c);
}

std::string pg_password_verifier(NativeConnection& conn, const std::string& role, const std::string& password) {
  // With a null algorithm libpq asks the server for its password_encryption setting, so the
  // connection must be free to run a query.
  char* v = PQencryptPasswordConn(as_pg(conn).raw(), password.c_str(), role.c_str(), nullptr);
  if (!v) throw DbError(trim_right(PQerrorMessage(as_pg(conn).raw())));
  std::string out(v);
  PQfreemem(v);
  return out;
}

// The result includes the surrounding quotes: o'clock becomes 'o''clock'. It must not be quoted
// again.
std::string pg_escape_literal(NativeConnection& conn, const std::string& text) {
  char* v = PQescapeLiteral(as_pg(conn).raw(), text.data(), text.size());
  if (!v) throw DbError(trim_right(PQerrorMessage(as_pg(conn).raw())));
  std::string out(v);
  PQfreemem(v);
  return out;
}

}  // namespace qv::db
