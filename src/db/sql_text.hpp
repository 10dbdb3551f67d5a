#pragma once
// Text-level helpers shared by the drivers, the manager's guard, the bootstrap and the ORM
// session: placeholder filling, identifier checks and quoting, whole-word search.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/query_result.hpp"

namespace qv::db {

// A database or schema name a caller passes to execute: trimmed, 1..64 of [A-Za-z0-9_].
std::optional<std::string> sanitize_database_name(std::string_view name);

// Names the bootstrap writes into SQL text (database, user, role). Accepted when non-empty,
// valid UTF-8, free of control characters and at most max_bytes long; quoting then makes any
// other character (quotes and backticks included) part of the name.
bool is_acceptable_object_name(std::string_view name, std::size_t max_bytes);

// `name` with every backtick doubled.
std::string quote_mysql_identifier(std::string_view name);
// "name" with every double quote doubled.
std::string quote_pg_identifier(std::string_view name);

// Fills MySQL %s placeholders with SQL literals made by `literal`; %% gives one percent sign.
// Every statement goes through this, also without parameters, so a lone % is an error.
// Throws DbError on a placeholder/argument mismatch or an unknown %-sequence.
std::string format_mysql_statement(std::string_view tmpl, const SqlParams& params,
                                   const std::function<std::string(const Json&)>& literal);

// `text` as format_mysql_statement passes it through unchanged: every percent sign doubled.
std::string double_percent_signs(std::string_view text);

// Whether `word` (ASCII) occurs in `text` in any letter case as a whole word: bounded on each
// side by the text's edge or a character that is not a letter of any alphabet, a digit or "_".
bool contains_whole_word(std::string_view text, std::string_view word);

enum class PlaceholderStyle { mysql_format, postgres_numbered };

// A statement with :name parameters turned into the engine's positional form.
struct PositionalStatement {
  std::string sql;
  SqlParams params;
};
// Replaces :name (not after a word character, ':' or '\', not followed by ':') with %s or $n,
// outside quoted text and comments; "\:" gives a literal colon. For the MySQL form every other
// percent sign is doubled. Throws DbError when `named` lacks a name the text uses.
PositionalStatement bind_named_params(std::string_view sql, const Json& named, PlaceholderStyle style);

}  // namespace qv::db
