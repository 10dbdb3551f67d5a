/*
 * Keeps the table that binds services to databases, creates databases, and checks and runs a
 * service's setup SQL. The statement checks reduce SQL to upper-cased words outside comments and
 * literals and compare these with fixed and caller-given lists. An install checks its whole list
 * first, then runs it on one leased connection, in a transaction if one could be started, and
 * stops at the first failure. Creation and installation share one system-database check, driven by
 * the held configuration and the classifier built from it. Bindings go through the caller's
 * session: binding commits it, while unbinding and deleting leave that to the caller.
 */
#include "ops/service_database_manager.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "db/database_manager.hpp"
#include "db/datasource_driver.hpp"
#include "db/orm_session.hpp"
#include "db/row_values.hpp"
#include "db/sql_text.hpp"
#include "kernel/ascii_text.hpp"
#include "kernel/hex.hpp"
#include "kernel/json_reader.hpp"
#include "kernel/logger.hpp"
#include "kernel/py_json.hpp"
#include "kernel/sql_safety.hpp"
#include "kernel/time_util.hpp"
#include "kernel/utf8.hpp"
#include "ops/db_studio_adapter.hpp"

namespace qv::ops {

namespace {

const Logger& log() {
  static const Logger l("ops.service_databases");
  return l;
}

std::string trim(std::string_view s) { return std::string(strip_ascii_space(s)); }

// ---- words of a statement outside comments and literals ----

bool word_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '@'; }
// As word_start admits `@`, `@@global.max_connections` gives the words @@GLOBAL and
// MAX_CONNECTIONS. A dot is not a word character, so a function called with a schema prefix is
// still seen under its bare name.
bool word_char(char c) { return word_start(c) || (c >= '0' && c <= '9') || c == '$'; }

// PostgreSQL's U&"..." name: its quote at `quote`, after "U&" that does not end a longer word.
bool unicode_escaped_name(std::string_view text, std::size_t quote) {
  // In `FOO_U&"x"` the U ends a longer word, so this is no escaped name; with quote == 2 nothing
  // stands before the U and the test passes.
  if (quote < 2 || text[quote - 1] != '&' || (text[quote - 2] != 'U' && text[quote - 2] != 'u')) return false;
  return quote < 3 || !word_char(text[quote - 3]);
}

// The name a U&"..." stands for: \XXXX and \+XXXXXX escapes decoded (a following UESCAPE 'c'
// names another escape character), so that a function cannot be called by an escaped name.
// Characters past ASCII become '?': no name checked here has one.
std::string unescape_unicode_name(std::string_view name, std::string_view text, std::size_t after) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  char esc = '\\';
  std::size_t j = after;
  while (j < text.size() && blank(text[j])) ++j;
  // The caller passes the position after the closing quote, so j never exceeds the text's size and
  // the subtraction cannot wrap. In `UESCAPE '!'` the single character between the quotes replaces
  // the backslash as escape character.
  if (text.size() - j > 7 && ascii_upper(text.substr(j, 7)) == "UESCAPE") {
    j += 7;
    while (j < text.size() && blank(text[j])) ++j;
    if (j + 2 < text.size() && text[j] == '\'' && text[j + 2] == '\'') esc = text[j + 1];
  }
  // Reads exactly `digits` hex digits starting at `at`. A run that is too short or holds another
  // character gives none, and the loop below then keeps the escape character as ordinary text.
  auto code_point = [&](std::size_t at, std::size_t digits) -> std::optional<unsigned long> {
    if (at + digits > name.size()) return std::nullopt;
    unsigned long v = 0;
    for (std::size_t k = at; k < at + digits; ++k) {
      const int d = hex_value(name[k]);
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<unsigned long>(d);
    }
    return v;
  };
  std::string out;
  for (std::size_t k = 0; k < name.size();) {
    if (name[k] != esc) {
      out.push_back(name[k++]);
      continue;
    }
    // A doubled escape character stands for itself.
    if (k + 1 < name.size() && name[k + 1] == esc) {
      out.push_back(esc);
      k += 2;
      continue;
    }
    const bool plus = k + 1 < name.size() && name[k + 1] == '+';
    // `\0064` has four digits from k + 1 and `\+000064` six from k + 2; both decode to 0x64, the
    // letter d. So U&"\0064blink" is compared as dblink.
    const std::size_t digits = plus ? 6 : 4, at = k + (plus ? 2 : 1);
    if (auto v = code_point(at, digits)) {
      out.push_back(*v < 0x80 ? static_cast<char>(*v) : '?');
      k = at + digits;
    } else {
      out.push_back(name[k++]);
    }
  }
  return out;
}

// Upper-cased words; quoted names count as words on PostgreSQL (SET "search_path" ...).
std::vector<std::string> statement_words(std::string_view sql, SqlDialect dialect) {
  // Comments go first, so the scan below has to tell apart only literals, names and other
  // characters.
  const std::string text = strip_sql_comments(sql, dialect);
  const bool pg = dialect == SqlDialect::postgresql;
  std::vector<std::string> words;
  std::size_t i = 0;
  const std::size_t n = text.size();
  // Leaves i just after the closing quote; a doubled quote stays inside the literal. Unterminated
  // text runs to the end, and a trailing backslash can take i one past n, which the `i < n` tests
  // of both loops absorb.
  auto skip_quoted = [&](char q, bool backslash) {
    ++i;
    while (i < n) {
      if (backslash && text[i] == '\\') {
        i += 2;
        continue;
      }
      if (text[i] == q) {
        if (i + 1 < n && text[i + 1] == q) {
          i += 2;
          continue;
        }
        ++i;
        return;
      }
      ++i;
    }
  };
  while (i < n) {
    const char c = text[i];
    if (c == '\'') {
      // In MySQL a backslash escapes inside a string; in PostgreSQL only inside E'...'. With the
      // wrong rule, a literal ending in a backslash would seem to go on, and the words after it
      // would be lost to the checks.
      const bool escapes = !pg || (i > 0 && (text[i - 1] == 'E' || text[i - 1] == 'e'));
      skip_quoted('\'', escapes);
    } else if (c == '"' && !pg) {
      // For MySQL a double-quoted text is read as a string, so its content gives no word; for
      // PostgreSQL the branch below reads it as a name.
      skip_quoted('"', true);
    } else if (c == '"' || c == '`') {
      const std::size_t start = i + 1;
      skip_quoted(c, false);
      // i stands after the closing quote, so the name ends at i - 1. A lone quote at the very end
      // leaves i equal to start, and the guard gives an empty name where the length would
      // otherwise wrap.
      const std::size_t end = i > start ? i - 1 : start;
      std::string name = text.substr(start, end - start);
      if (pg && c == '"' && unicode_escaped_name(text, start - 1)) name = unescape_unicode_name(name, text, i);
      words.push_back(ascii_upper(name));
    } else if (c == '$' && pg) {
      // A dollar quote: $tag$ ... $tag$.
      std::size_t j = i + 1;
      while (j < n && word_char(text[j]) && text[j] != '$') ++j;
      // `$1` has no second `$` after its digits, so only the sign is skipped. With a real tag such
      // as `$body$`, everything up to the same tag is dropped, or the rest of the text if the tag
      // does not recur.
      if (j < n && text[j] == '$') {
        const std::string tag = text.substr(i, j - i + 1);
        const auto close = text.find(tag, j + 1);
        i = close == std::string::npos ? n : close + tag.size();
      } else {
        ++i;
      }
    } else if (word_start(c)) {
      const std::size_t start = i;
      while (i < n && word_char(text[i])) ++i;
      words.push_back(ascii_upper(text.substr(start, i - start)));
    } else {
      ++i;
    }
  }
  return words;
}

// Functions that read or write server files, run other connections' SQL, end sessions or change
// settings, whatever statement calls them.
constexpr std::array<std::string_view, 13> kForbiddenFunctions = {
    "LOAD_FILE",        "PG_READ_FILE",        "PG_READ_BINARY_FILE", "PG_LS_DIR", "LO_IMPORT",
    "LO_EXPORT",        "DBLINK",              "DBLINK_EXEC",         "SET_CONFIG", "PG_TERMINATE_BACKEND",
    "PG_CANCEL_BACKEND", "PG_RELOAD_CONF",     "PG_FILE_WRITE"};

// Returns the operation's name for the error text, or "" if there is none. The INTO and function
// checks look at all words; the later ones start from the first word, so USER as a column name in
// a CREATE TABLE does not count.
std::string forbidden_in(const std::vector<std::string>& w) {
  if (w.empty()) return "";
  const std::string& first = w[0];
  const std::string second = w.size() > 1 ? w[1] : "";
  for (std::size_t i = 0; i + 1 < w.size(); ++i)
    if (w[i] == "INTO" && (w[i + 1] == "OUTFILE" || w[i + 1] == "DUMPFILE")) return "INTO " + w[i + 1];
  // An occurrence is enough, no call syntax is looked for: a column named dblink is refused as
  // well.
  for (const auto& word : w)
    for (auto f : kForbiddenFunctions)
      if (word == f) return word;
  if (first == "CREATE" || first == "ALTER" || first == "DROP" || first == "RENAME") {
    static const std::set<std::string> objects = {"USER",   "ROLE",         "EXTENSION", "SERVER",
                                                  "PLUGIN", "SUBSCRIPTION", "PUBLICATION"};
    if (objects.count(second)) return first + " " + second;
    if (first == "ALTER" && second == "SYSTEM") return "ALTER SYSTEM";
    // In CREATE OR REPLACE ROLE the object is the fourth word, w[3].
    if (first == "CREATE" && second == "OR" && w.size() > 3 && objects.count(w[3])) return first + " " + w[3];
    // The remaining CREATE, ALTER, DROP and RENAME statements are left to the caller's allowed and
    // forbidden lists.
    return "";
  }
  if (first == "SET") {
    // One SET can assign several variables, so every word is looked at: in `SET sort_buffer_size =
    // 1, GLOBAL max_connections = 5` the word GLOBAL comes third, after the first assignment.
    for (std::size_t i = 1; i < w.size(); ++i) {
      const std::string& x = w[i];
      if (x == "PASSWORD") return "SET PASSWORD";
      if (x == "ROLE") return "SET ROLE";
      if (x == "AUTHORIZATION") return "SET SESSION AUTHORIZATION";
      if (x == "GLOBAL" || x.starts_with("@@GLOBAL")) return "SET GLOBAL";
      // The prefix covers both @@PERSIST and @@PERSIST_ONLY.
      if (x == "PERSIST" || x == "PERSIST_ONLY" || x.starts_with("@@PERSIST")) return "SET PERSIST";
      if (x == "SEARCH_PATH") return "SET search_path";
      if (x == "SCHEMA") return "SET SCHEMA";
    }
    return "";
  }
  // A statement starting with LOAD is refused in either case; the second word only makes the
  // reported name more exact.
  if (first == "LOAD") return (second == "DATA" || second == "XML") ? "LOAD " + second : "LOAD";
  if (first == "CHANGE" && (second == "MASTER" || second == "REPLICATION")) return "CHANGE " + second;
  if ((first == "START" || first == "STOP") &&
      (second == "SLAVE" || second == "REPLICA" || second == "GROUP_REPLICATION" || second == "ALL"))
    return first + " " + second;
  // Compared with the first word alone: a trigger definition containing EXECUTE FUNCTION passes,
  // while a statement that begins with EXECUTE does not.
  static const std::set<std::string> words = {"GRANT",    "REVOKE",  "USE",     "COPY",      "INSTALL",
                                              "UNINSTALL", "SHUTDOWN", "KILL",   "FLUSH",     "RESET",
                                              "PURGE",    "RESTART", "PREPARE", "EXECUTE",   "DEALLOCATE",
                                              "DO",       "BINLOG",  "CHECKPOINT", "CLONE"};
  if (words.count(first)) return first;
  return "";
}

// Whether a phrase of words ("CREATE INDEX") occurs in the upper-cased, comment-free text as whole words.
bool contains_phrase(const std::vector<std::string>& words, const std::string& phrase) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < phrase.size()) {
    const auto j = phrase.find(' ', i);
    const std::string part = phrase.substr(i, j == std::string::npos ? std::string::npos : j - i);
    if (!part.empty()) parts.push_back(part);
    if (j == std::string::npos) break;
    i = j + 1;
  }
  if (parts.empty() || parts.size() > words.size()) return false;
  // The phrase slides over the words: for WITH, X, CREATE, INDEX the phrase "CREATE INDEX" matches
  // at k = 2. The size check above keeps parts from being longer than the list.
  for (std::size_t k = 0; k + parts.size() <= words.size(); ++k) {
    bool all = true;
    for (std::size_t m = 0; m < parts.size() && all; ++m) all = words[k + m] == parts[m];
    if (all) return true;
  }
  return false;
}

// Statement words are upper-case, so list entries must be brought to the same form, or `holds`
// would miss " create ".
std::vector<std::string> upper_all(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  out.reserve(in.size());
  for (const auto& s : in) out.push_back(ascii_upper(trim(s)));
  return out;
}

bool holds(const std::vector<std::string>& list, const std::string& word) {
  for (const auto& s : list)
    if (s == word) return true;
  return false;
}

std::string preview(std::string_view sql) {
  // 120 characters, not bytes: a cut inside a UTF-8 sequence would make the reply invalid.
  std::size_t chars = 0, i = 0;
  while (i < sql.size() && chars < 120) {
    const auto c = static_cast<unsigned char>(sql[i]);
    // The lead byte tells the length of a UTF-8 sequence: 0xD0, common in Cyrillic, lies between
    // 0x80 and 0xE0 and means two bytes. If the text ends inside a sequence, i passes the end, and
    // the min below brings it back.
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++chars;
  }
  return std::string(sql.substr(0, std::min(i, sql.size())));
}

// Blank, unparsable or non-object metadata_json becomes an empty object, so one bad value does not
// keep a binding from being listed.
Json record_of(const Json& row) {
  Json metadata = Json::object();
  if (auto text = db::row_opt_text(row, "metadata_json"); text && !trim(*text).empty()) {
    Json parsed = read_json_or_discarded(*text);
    if (parsed.is_object()) metadata = std::move(parsed);
  }
  auto time = [&](const char* column) -> Json {
    auto t = db::row_opt_time(row, column);
    return t ? Json(isoformat(*t)) : Json(nullptr);
  };
  return Json{{"id", db::row_int(row, "id")},
              {"service_name", db::row_text(row, "service_name")},
              {"datasource_id", db::row_text(row, "datasource_id")},
              {"database_name", db::row_text(row, "database_name")},
              {"database_type", db::row_text(row, "database_type")},
              {"status", db::row_text(row, "status", "active")},
              {"metadata", std::move(metadata)},
              {"created_at", time("created_at")},
              {"updated_at", time("updated_at")}};
}

constexpr std::string_view kSelect =
    "SELECT id, service_name, datasource_id, database_name, database_type, status, metadata_json, created_at, "
    "updated_at FROM service_databases";

// Binds of every service take turns in this process, so a look-up and the insert it decides on
// are never interleaved with another's.
std::mutex& bind_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

// No dialect is given, so the statement is read under both and either reading can refuse it. The
// two differ in where literals end and in what is a name: `SELECT "dblink"` holds a string for
// MySQL but the name DBLINK for PostgreSQL, and is refused.
std::string always_forbidden_operation(std::string_view statement) {
  for (auto dialect : {SqlDialect::mysql, SqlDialect::postgresql}) {
    std::string op = forbidden_in(statement_words(statement, dialect));
    if (!op.empty()) return op;
  }
  return "";
}

// Narrower than always_forbidden_operation: it looks for a leading COPY and for the listed
// functions, under the one dialect given.
std::string server_reaching_operation(std::string_view statement, SqlDialect dialect) {
  const auto words = statement_words(statement, dialect);
  if (!words.empty() && words[0] == "COPY") return "COPY";
  for (const auto& word : words)
    for (auto f : kForbiddenFunctions)
      if (word == f) return word;
  return "";
}

Json SqlValidationReport::to_dict() const {
  return Json{{"valid", valid}, {"errors", errors}, {"warnings", warnings}, {"statements", statements}};
}

// The `error` key is present only if the step recorded one.
Json InstallStepResult::to_dict() const {
  Json out{{"sql_preview", sql_preview}, {"success", success}};
  if (error) out["error"] = *error;
  return out;
}

Json InstallResult::results_json() const {
  Json out = Json::array();
  for (const auto& r : results) out.push_back(r.to_dict());
  return out;
}

// Members are initialised in the order of their declaration, so config_ has to stay declared ahead
// of classifier_, which is built from it.
ServiceDatabaseManager::ServiceDatabaseManager(std::shared_ptr<db::DatabaseManager> db_manager, const Json& db_config)
    : db_(std::move(db_manager)), config_(db_config.is_object() ? db_config : Json::object()), classifier_(config_) {}

// Both are replaced together. A classifier left on the old settings would judge system databases
// by them while get_platform_database already reads the new ones.
void ServiceDatabaseManager::set_db_config(const Json& db_config) {
  config_ = db_config.is_object() ? db_config : Json::object();
  classifier_ = SystemDatabaseClassifier(config_);
}

// Gives "psql" or, in all other cases, "mysql": no manager, an unknown datasource or a look-up
// that throws included. Callers thus have an engine name to classify with and need no error path.
std::string ServiceDatabaseManager::engine(const std::string& datasource_id) const {
  if (!db_) return "mysql";
  try {
    if (!db_->get_driver(datasource_id)) return "mysql";
    return db_->get_driver_type(datasource_id) == "psql" ? "psql" : "mysql";
  } catch (const std::exception&) {
    return "mysql";
  }
}

// Returns the reason when changes are refused and nothing when they are allowed. The gate reports
// by exception; turning that into a value lets callers put the reason into their own result.
std::optional<std::string> ServiceDatabaseManager::check_mutating_allowed(const std::string& datasource_id,
                                                                          const std::string& database_name) const {
  const auto [is_system, reason] = classifier_.classify(datasource_id, database_name, engine(datasource_id));
  try {
    SystemDatabaseGate::assert_mutating_allowed(is_system, reason);
  } catch (const SystemDatabaseGateError& e) {
    return e.system_reason();
  }
  return std::nullopt;
}

// ---- bindings ----

Json ServiceDatabaseManager::list_service_databases(db::Session& session) const {
  Json out = Json::array();
  for (const auto& row : session.execute(std::string(kSelect) + " ORDER BY service_name, id").rows)
    out.push_back(record_of(row));
  return out;
}

// If a service has several rows, the one with the lowest id wins, the same row bind_service
// updates.
std::optional<Json> ServiceDatabaseManager::get_by_service(db::Session& session, const std::string& service_name) const {
  auto r = session.execute(std::string(kSelect) + " WHERE service_name = :name ORDER BY id LIMIT 1",
                           Json{{"name", service_name}});
  if (const Json* row = r.first()) return record_of(*row);
  return std::nullopt;
}

std::optional<Json> ServiceDatabaseManager::get_by_id(db::Session& session, int64_t id) const {
  auto r = session.execute(std::string(kSelect) + " WHERE id = :id", Json{{"id", id}});
  if (const Json* row = r.first()) return record_of(*row);
  return std::nullopt;
}

// Updates the service's binding or inserts the first one. Name and type are checked before the
// lock is taken and before the session is used, so bad input changes nothing. The update also sets
// the status back to active.
BindResult ServiceDatabaseManager::bind_service(db::Session& session, const std::string& service_name,
                                                const std::string& datasource_id, const std::string& database_name,
                                                const std::string& database_type, const Json& metadata) const {
  auto name = db::sanitize_database_name(database_name);
  if (!name) return {false, std::nullopt, kBadDatabaseName};
  std::string type = ascii_lower(trim(database_type));
  if (type.empty()) type = "mysql";
  if (type != "mysql" && type != "postgresql" && type != "psql")
    return {false, std::nullopt, "Тип БД должен быть mysql или postgresql"};
  // The driver spelling `psql` is folded into `postgresql`, so this method writes just two values
  // to the column; a blank type has already become mysql.
  if (type == "psql") type = "postgresql";
  // Empty or non-object metadata is stored as NULL, which record_of reads back as an empty object.
  const Json meta = metadata.is_object() && !metadata.empty() ? Json(py_json_dumps(metadata)) : Json(nullptr);
  const std::string now = db::sql_datetime(utc_now());
  Json params{{"service", service_name}, {"ds", datasource_id}, {"db", *name},
              {"type", type},            {"meta", meta},         {"now", now}};

  std::lock_guard lk(bind_mutex());
  auto found = session.execute("SELECT id FROM service_databases WHERE service_name = :service ORDER BY id LIMIT 1",
                               Json{{"service", service_name}});
  if (const Json* row = found.first()) {
    // The row is addressed by the id just found, so with several rows for one service only that
    // one changes.
    params["id"] = db::row_int(*row, "id");
    session.execute(
        "UPDATE service_databases SET datasource_id = :ds, database_name = :db, database_type = :type, "
        "status = 'active', metadata_json = :meta, updated_at = :now WHERE id = :id",
        params);
  } else {
    session.execute(
        "INSERT INTO service_databases (service_name, datasource_id, database_name, database_type, status, "
        "metadata_json, created_at, updated_at) VALUES (:service, :ds, :db, :type, 'active', :meta, :now, :now)",
        params);
  }
  // Committed while the lock is held: a bind that waits for it sees this row.
  session.commit();
  // Read back so that the reply shows the row as stored, including its id and the original
  // created_at.
  auto record = get_by_service(session, service_name);
  // The read-back may have opened a transaction of its own; this ends it before the session
  // returns to the caller.
  session.commit();
  if (!record) return {false, std::nullopt, "Привязка не найдена после записи"};
  return {true, std::move(record), std::nullopt};
}

// Removes all rows of the service, and finding none is not an error. Nothing is committed here, so
// the caller decides when the removal takes effect.
void ServiceDatabaseManager::unbind_service(db::Session& session, const std::string& service_name) const {
  session.execute("DELETE FROM service_databases WHERE service_name = :name", Json{{"name", service_name}});
}

std::pair<bool, std::optional<std::string>> ServiceDatabaseManager::delete_binding(db::Session& session,
                                                                                   int64_t id) const {
  auto r = session.execute("DELETE FROM service_databases WHERE id = :id", Json{{"id", id}});
  // The affected count tells an id that does not exist from a row that was deleted.
  if (r.affected_rows == 0) return {false, "Запись не найдена"};
  return {true, std::nullopt};
}

// ---- databases ----

std::optional<Json> ServiceDatabaseManager::get_platform_database(const std::string& datasource_id) const {
  return platform_database_map(config_, datasource_id, engine(datasource_id));
}

DatabaseListResult ServiceDatabaseManager::list_databases_on_datasource_rich(const std::string& datasource_id,
                                                                             bool include_system,
                                                                             bool include_platform) const {
  DatabaseListResult out;
  if (!db_) {
    out.error = kNoDatabaseManager;
    return out;
  }
  DbStudioAdapter adapter(db_, config_);
  auto list = adapter.list_databases_rich(datasource_id, include_system, include_platform);
  if (!list.success) {
    out.error = list.error.value_or("Ошибка");
    return out;
  }
  std::string platform;
  if (auto p = get_platform_database(datasource_id)) platform = ascii_lower(json_member(*p, "database_name").get<std::string>());
  for (const auto& item : list.items) {
    Json m = item.to_dict();
    // Names are compared in lower case, so a database listed as Core matches a configured core.
    // The emptiness test covers the case where no platform database is known.
    if (!platform.empty() && ascii_lower(item.name) == platform) m["is_platform"] = true;
    out.databases.push_back(std::move(m));
  }
  out.system_count = list.system_count;
  out.ok = true;
  return out;
}

// Checks the name, then the system-database rule, then the driver, and only after that builds SQL;
// problems come back as false with a message. The driver's own type decides whether a schema or a
// database is created.
std::pair<bool, std::optional<std::string>> ServiceDatabaseManager::create_database(
    const std::string& datasource_id, const std::string& database_name, const std::string& /*database_type*/,
    const std::optional<std::string>& charset, const std::optional<std::string>& collation) const {
  if (!db_) return {false, kNoDatabaseManager};
  auto name = db::sanitize_database_name(database_name);
  if (!name) return {false, kBadDatabaseName};
  if (auto reason = check_mutating_allowed(datasource_id, *name)) return {false, "Системная БД: " + *reason};
  std::shared_ptr<db::DatasourceDriver> driver;
  try {
    driver = db_->get_driver(datasource_id);
  } catch (const std::exception&) {
  }
  // A look-up that throws leaves the driver null, so it is reported like an unknown datasource.
  if (!driver) return {false, "Источник данных '" + datasource_id + "' не найден"};
  std::string sql;
  if (driver->driver_type() == "psql") {
    // The install runs in the datasource's database with the search path set to this name.
    sql = "CREATE SCHEMA " + db::quote_pg_identifier(*name);
  } else {
    // An empty string counts as not given, so a blank form field adds no clause.
    auto given = [](const std::optional<std::string>& v) -> std::optional<std::string> {
      if (!v || v->empty()) return std::nullopt;
      return v;
    };
    const auto cs = given(charset), co = given(collation);
    if (cs || co) {
      // Both values go into the statement unquoted, so they have to pass this check before the
      // text is built.
      auto check = validate_mysql_charset_collation(cs, co);
      if (!check.ok) return {false, check.message.value_or("Недопустимый charset")};
    }
    sql = "CREATE DATABASE " + db::quote_mysql_identifier(*name);
    if (cs) sql += " CHARACTER SET " + trim(*cs);
    if (co) sql += " COLLATE " + trim(*co);
  }
  try {
    auto r = driver->execute(sql);
    // Only a literal true counts as success; a result without the key is treated as failed and its
    // message, if it is a string, is passed on.
    if (json_member(r, "success") == true) return {true, std::nullopt};
    const Json& m = json_member(r, "message");
    return {false, m.is_string() ? m.get<std::string>() : std::string("Ошибка")};
  } catch (const std::exception& e) {
    log().debug("create_database error: %s", std::string(e.what()));
    return {false, e.what()};
  }
}

// ---- SQL ----

SqlValidationReport ServiceDatabaseManager::validate_sql_against_rules(std::string_view sql_content,
                                                                       const std::vector<std::string>& allowed_in,
                                                                       const std::vector<std::string>& forbidden_in_list) {
  const auto allowed = upper_all(allowed_in);
  const auto forbidden = upper_all(forbidden_in_list);
  SqlValidationReport report;
  std::size_t index = 0;
  std::size_t start = 0;
  while (start <= sql_content.size()) {
    const auto semi = sql_content.find(';', start);
    const std::string piece = trim(sql_content.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    // Setting start to size + 1 ends the loop after the last piece. `A;B;` gives A, then B, then
    // an empty piece, which is skipped without taking a number.
    start = semi == std::string_view::npos ? sql_content.size() + 1 : semi + 1;
    if (piece.empty()) continue;
    const std::string i = std::to_string(++index);
    const std::string prefix = "Предложение " + i + ": ";
    // A piece refused here or by the DROP test below uses up its number but gets no entry in
    // `statements`, so the entries' indexes can have gaps.
    if (auto check = assert_single_statement(piece); !check.ok) {
      report.errors.push_back(prefix + check.message.value_or("Пустой SQL"));
      continue;
    }
    if (blocked_statement_word(piece) == "DROP DATABASE/SCHEMA") {
      report.errors.push_back(prefix + "запрещённая операция");
      continue;
    }
    const std::string stripped = strip_sql_comments(piece);
    const auto ws = stripped.find_first_not_of(" \t\r\n\f\v");
    std::string word;
    // Takes the first word only: `create table t` gives CREATE. If no whitespace follows, npos -
    // ws still reaches past the end, and substr takes the rest.
    if (ws != std::string::npos) word = ascii_upper(stripped.substr(ws, stripped.find_first_of(" \t\r\n\f\v", ws) - ws));
    // A WITH rated as ddl is judged by an operation inside it: the first entry of the allowed list
    // that occurs among its words becomes its type. The order of that list decides, not the order
    // in the statement; without a match the type stays WITH.
    if (word == "WITH" && classify_sql(piece) == "ddl") {
      const auto words = statement_words(piece, SqlDialect::mysql);
      for (const auto& a : allowed)
        if (contains_phrase(words, a)) {
          word = a;
          break;
        }
    }
    Json entry{{"index", index}, {"type", word}, {"valid", true}};
    // The fixed prohibitions come first, so an entry in the allowed list cannot lift them. Those
    // and the forbidden list give errors; a word merely absent from a non-empty allowed list gives
    // a warning, and its entry stays valid.
    const std::string always = always_forbidden_operation(piece);
    if (!always.empty()) {
      report.errors.push_back(prefix + "операция " + always + " запрещена");
      entry["valid"] = false;
    } else if (holds(forbidden, word)) {
      report.errors.push_back(prefix + "операция " + word + " запрещена");
      entry["valid"] = false;
    } else if (!allowed.empty() && !holds(allowed, word)) {
      report.warnings.push_back(prefix + "операция " + word + " не в списке разрешённых");
    }
    report.statements.push_back(std::move(entry));
  }
  // Warnings do not affect the verdict, and neither does an empty script, which comes out valid
  // with no statements.
  report.valid = report.errors.empty();
  return report;
}

// Runs the statements in the named database, all or none as far as the engine's transactions
// allow. Refusals before the first statement leave `results` empty; later ones keep the steps done
// so far, the last being the one that failed.
InstallResult ServiceDatabaseManager::run_sql_in_database(const std::string& datasource_id,
                                                          const std::string& database_name,
                                                          const std::vector<std::string>& sql_statements,
                                                          const std::vector<std::string>& allowed_statements,
                                                          const std::vector<std::string>& forbidden_statements) const {
  InstallResult out;
  // Returns a copy of `out` with the step results gathered up to that moment, so callers can see
  // how far the run got.
  auto fail = [&out](std::string error) {
    out.ok = false;
    out.error = std::move(error);
    return out;
  };
  if (!db_) return fail(kNoDatabaseManager);
  auto name = db::sanitize_database_name(database_name);
  if (!name) return fail(kBadDatabaseName);
  if (auto reason = check_mutating_allowed(datasource_id, *name)) return fail("Системная БД: " + *reason);
  std::shared_ptr<db::DatasourceDriver> driver;
  try {
    driver = db_->get_driver(datasource_id);
  } catch (const std::exception&) {
  }
  if (!driver) return fail("Источник данных '" + datasource_id + "' не найден");
  const bool pg = driver->driver_type() == "psql";
  const std::string eng = pg ? "psql" : "mysql";
  const SqlDialect dialect = pg ? SqlDialect::postgresql : SqlDialect::mysql;
  // An empty list means the defaults, not that nothing is allowed or nothing forbidden.
  const auto& allowed = allowed_statements.empty() ? DEFAULT_INSTALL_ALLOWED : allowed_statements;
  const auto& forbidden = forbidden_statements.empty() ? DEFAULT_INSTALL_FORBIDDEN : forbidden_statements;

  // Every statement is checked before any runs.
  std::vector<std::string> statements;
  for (const auto& raw : sql_statements) {
    std::string sql = trim(raw);
    if (sql.empty()) continue;
    // Here the datasource's dialect is known, so quotes and comments are read by its rules;
    // validate_sql_against_rules takes no dialect and its verdict comes on top.
    if (auto check = assert_single_statement(sql, dialect); !check.ok) return fail(check.message.value_or("Пустой SQL"));
    if (blocked_statement_word(sql, dialect) == "DROP DATABASE/SCHEMA") return fail("Запрещённый SQL (DROP DATABASE/SCHEMA)");
    auto report = validate_sql_against_rules(sql, allowed, forbidden);
    if (!report.valid) {
      std::string joined;
      for (const auto& e : report.errors) joined += (joined.empty() ? "" : "; ") + e;
      return fail(joined);
    }
    // A database (schema) the statement names by qualification passes the same check as the target.
    for (const auto& q : sql_qualified_names(sql, dialect)) {
      const auto [is_system, reason] = classifier_.classify(datasource_id, q, eng);
      if (is_system) return fail("Системная БД: " + reason.value_or("unknown"));
    }
    statements.push_back(std::move(sql));
  }
  // Blank entries were skipped above, so a list holding only those is reported as an error, not as
  // a successful empty install.
  if (statements.empty()) return fail("Нет SQL для выполнения");

  // Both live outside the try block because its handler needs them to roll back.
  db::LeasedConnection conn;
  bool started = false;
  try {
    // A transaction belongs to one connection, so BEGIN, the statements and COMMIT all have to go
    // through this lease.
    conn = driver->lease(*name);
    // `started` records whether there is a transaction to end; ROLLBACK and COMMIT are sent only
    // if it is true. PostgreSQL undoes CREATE TABLE on rollback, while MySQL commits implicitly at
    // such a statement, so there a later ROLLBACK takes back only the work done since the last
    // one.
    started = json_member(conn.execute(pg ? "BEGIN" : "START TRANSACTION"), "success") == true;
    for (const auto& sql : statements) {
      InstallStepResult step{preview(sql), false, std::nullopt};
      db::QueryResult r;
      try {
        // The MySQL driver fills %s placeholders in every statement: a literal % is doubled.
        std::string text = sql;
        if (!pg) {
          // `LIKE 'a%'` is sent as `LIKE 'a%%'` and reaches the server with one sign again. The
          // preview was taken from the original text and shows it undoubled.
          std::string doubled;
          for (char c : text) {
            doubled += c;
            if (c == '%') doubled += '%';
          }
          text = std::move(doubled);
        }
        r = conn.execute(text);
      } catch (const std::exception& e) {
        // The step carries a general message; the exception's own text goes into the overall
        // error.
        step.error = "Ошибка выполнения SQL";
        out.results.push_back(std::move(step));
        if (started) conn.execute("ROLLBACK");
        return fail(e.what());
      }
      step.success = json_member(r, "success") == true;
      // Added before the check so that a failed step appears in the results too. It is copied, not
      // moved, because its success flag is read on the next line.
      out.results.push_back(step);
      if (!step.success) {
        if (started) conn.execute("ROLLBACK");
        const Json& m = json_member(r, "message");
        return fail(m.is_string() ? m.get<std::string>() : "Ошибка выполнения SQL");
      }
    }
    if (started) {
      // A commit that fails turns the whole install into a failure, even though each step in the
      // results is marked successful.
      auto c = conn.execute("COMMIT");
      if (json_member(c, "success") != true) {
        conn.execute("ROLLBACK");
        const Json& m = json_member(c, "message");
        return fail(m.is_string() ? m.get<std::string>() : "Ошибка фиксации транзакции");
      }
    }
  } catch (const std::exception& e) {
    // Reached when the lease, the opening statement, a ROLLBACK or the COMMIT throws. The inner
    // catch keeps a second failure during this ROLLBACK from replacing the first error, which is
    // the one reported.
    if (started && conn) {
      try {
        conn.execute("ROLLBACK");
      } catch (const std::exception&) {
      }
    }
    return fail(e.what());
  }
  out.ok = true;
  out.error.reset();
  return out;
}

}  // namespace qv::ops
