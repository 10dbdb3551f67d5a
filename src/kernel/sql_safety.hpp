#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The system's single SQL policy, applied before any statement that a user or an API key
// supplies reaches a database. Callers decide from the class what may run.

// How a text is read. MySQL and MariaDB: backslash escapes in literals, backtick names, "#" and
// "-- " comments, executable /*! */ and /*M! */ comments. PostgreSQL: standard literals, dollar
// quotes, "--" comments. `any` reads the text both ways and keeps the stricter answer, so that
// neither server can see a statement or a keyword that the check did not; callers that know
// the engine should name it.
enum class SqlDialect { mysql, postgresql, any };

inline constexpr std::array<std::string_view, 2> BLOCKED_PHRASES = {"DROP DATABASE", "DROP SCHEMA"};
inline constexpr std::array<std::string_view, 4> DDL_KEYWORDS = {"CREATE", "ALTER", "DROP", "TRUNCATE"};
inline constexpr std::array<std::string_view, 3> DML_KEYWORDS = {"INSERT", "UPDATE", "DELETE"};
// Leading words that are never a read: they change rights, session state or data, or run
// stored or inline code (PostgreSQL's DO runs a block whose body is a literal to every check).
inline constexpr std::array<std::string_view, 10> BLOCKED_LEADING_WORDS = {
    "GRANT", "REVOKE", "SET", "CALL", "DO", "LOAD", "HANDLER", "REPLACE", "LOCK", "UNLOCK"};
inline constexpr std::array<std::string_view, 7> MYSQL_CHARSETS = {"utf8",  "ascii",  "utf16",  "utf32",
                                                                    "binary", "latin1", "utf8mb4"};
inline constexpr std::array<std::string_view, 6> MYSQL_COLLATIONS = {
    "utf8_general_ci",   "utf8_unicode_ci",    "ascii_general_ci",
    "latin1_swedish_ci", "utf8mb4_general_ci", "utf8mb4_unicode_ci"};

// (ok, message): ok with no message, or a refusal with a message for the user.
struct SqlCheck {
  bool ok = true;
  std::optional<std::string> message;
};

// The text without comments; quoted literals are kept, a line comment is dropped up to the line
// break (which stays), a block comment becomes one blank, and the body of an executable MySQL
// comment is kept as code. `any` reads it the MySQL way.
std::string strip_sql_comments(std::string_view sql, SqlDialect dialect = SqlDialect::mysql);

// Refuses an empty text ("Пустой SQL") and more than one statement
// ("Множественные SQL-запросы запрещены"); semicolons inside literals and trailing ones pass.
SqlCheck assert_single_statement(std::string_view sql, SqlDialect dialect = SqlDialect::any);

// "blocked" (DROP DATABASE/SCHEMA anywhere, or a leading word of BLOCKED_LEADING_WORDS, or a WITH
// whose main statement is neither a SELECT nor a data change), "ddl" or "dml" (the first whole-word
// keyword anywhere, literals included), else "read". A WITH statement is a read only when its main
// statement is a SELECT and no keyword appears.
std::string classify_sql(std::string_view sql, SqlDialect dialect = SqlDialect::any);

// Why a statement of class "blocked" is refused: "DROP DATABASE/SCHEMA" for the blocked phrases,
// else its leading word in upper case; empty when the statement is not blocked.
std::string blocked_statement_word(std::string_view sql, SqlDialect dialect = SqlDialect::any);

// The leading run of ASCII letters once comments and leading white space are gone, upper-cased.
std::string sql_first_word(std::string_view sql, SqlDialect dialect = SqlDialect::any);

// What the INTO of a statement that otherwise reads would write, outside literals and comments:
// "INTO OUTFILE" or "INTO DUMPFILE" (a file on the database server, MySQL), "INTO" (PostgreSQL's
// SELECT INTO makes a table), or empty (none; MySQL's INTO @variable writes nothing stored).
std::string sql_read_into(std::string_view sql, SqlDialect dialect = SqlDialect::any);

// Every name a statement uses as a qualifier (each part of a dotted name but the last: `a` of
// a.b, `a` and `b` of a.b.c), unquoted and lower-cased, each once, in order of appearance.
// Backquoted and double-quoted parts count, blanks and comments may surround the dot; literals
// and numbers never do. `any` gives the names of both readings.
std::vector<std::string> sql_qualified_names(std::string_view sql, SqlDialect dialect = SqlDialect::any);

// One or more ASCII letters, digits or underscores, nothing else.
bool is_sql_identifier(std::string_view text);
// An ASCII letter or "_", then ASCII letters, digits or "_" (names of extension tables and columns).
bool is_plain_identifier(std::string_view text);

// Each given value, trimmed, must be non-empty and either a known name (any case) or an identifier.
SqlCheck validate_mysql_charset_collation(const std::optional<std::string>& charset,
                                          const std::optional<std::string>& collation);

}  // namespace qv
