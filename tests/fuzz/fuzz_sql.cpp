// The SQL safety classifier and the identifier checks: a statement text read in each dialect
// (with the console's blocked word, first word and qualified names), and the same bytes as names,
// quoted names and a template with named parameters.
#include <cstdint>
#include <string>

#include "db/query_result.hpp"
#include "db/sql_text.hpp"
#include "fuzz_input.hpp"
#include "kernel/sql_safety.hpp"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::string_view text = in.rest();
  for (SqlDialect d : {SqlDialect::mysql, SqlDialect::postgresql, SqlDialect::any}) {
    (void)classify_sql(text, d);
    (void)strip_sql_comments(text, d);
    (void)assert_single_statement(text, d);
    // A blocked statement always names its word, any other none.
    if (blocked_statement_word(text, d).empty() != (classify_sql(text, d) != "blocked")) __builtin_trap();
    const std::string first = sql_first_word(text, d);
    if (first.size() > text.size()) __builtin_trap();
    const std::string into = sql_read_into(text, d);
    if (!into.empty() && !into.starts_with("INTO")) __builtin_trap();
    // Each name is a distinct piece of one reading of the text.
    std::size_t total = 0;
    for (const auto& name : sql_qualified_names(text, d)) total += name.size();
    if (total > 2 * text.size()) __builtin_trap();
  }
  const bool sql_id = is_sql_identifier(text);
  const bool plain_id = is_plain_identifier(text);
  if (plain_id && !sql_id) __builtin_trap();  // every plain identifier is an SQL identifier
  (void)validate_mysql_charset_collation(std::string(text), std::nullopt);
  (void)db::sanitize_database_name(text);
  if (db::is_acceptable_object_name(text, 64)) {
    (void)db::quote_mysql_identifier(text);
    (void)db::quote_pg_identifier(text);
  }
  (void)db::contains_whole_word(text, "DROP");
  const Json named{{"a", 1}, {"name", "x"}};
  for (auto style : {db::PlaceholderStyle::mysql_format, db::PlaceholderStyle::postgres_numbered}) {
    try {
      (void)db::bind_named_params(text, named, style);
    } catch (const db::DbError&) {
    }
  }
  return 0;
}
