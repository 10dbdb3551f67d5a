/*
 * Pins down the SQL text helpers with tables of input and expected output. Named parameters are
 * translated first, and the MySQL result is itself a format string for the %s filler, so the
 * percent rules of the two have to agree. The other tests fix word search, name checks and
 * identifier quoting. No test opens a database connection.
 */
#include <gtest/gtest.h>

#include "db/query_result.hpp"
#include "db/sql_text.hpp"

using namespace qv;
using namespace qv::db;

namespace {

// Uses the plain JSON dump in place of engine escaping: 1 stays bare, a gains double quotes, and
// no connection is needed.
std::string dump_literal(const Json& v) { return v.dump(); }

TEST(MysqlFormat, FillsPlaceholdersAndDoubledPercent) {
  struct Case {
    std::string tmpl;
    SqlParams params;
    std::string want;
  };
  const Case cases[] = {
      {"SELECT %s, %s", {1, "a"}, "SELECT 1, \"a\""},
      {"SELECT '50%%'", {}, "SELECT '50%'"},
      {"LIKE %s", {"a%b"}, "LIKE \"a%b\""},  // a percent inside a value is not a placeholder
      {"%%s", {}, "%s"},
      {"plain", {}, "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_mysql_statement(c.tmpl, c.params, dump_literal), c.want) << c.tmpl;
}

TEST(MysqlFormat, RefusesMismatches) {
  struct Case {
    std::string tmpl;
    SqlParams params;
    std::string error;
  };
  // Quotes in the SQL do not shield a percent: in '50%' the character after it is the closing
  // quote, which the error names, while the bare 50% has nothing after it.
  const Case cases[] = {
      {"SELECT '50%'", {}, "unsupported format character '''"},
      {"SELECT 50%", {}, "incomplete format"},
      {"SELECT %s, %s", {1}, "not enough arguments for format string"},
      {"SELECT 1", {1}, "not all arguments converted during string formatting"},
      {"SELECT %d", {1}, "unsupported format character 'd'"},
  };
  for (const auto& c : cases) {
    try {
      format_mysql_statement(c.tmpl, c.params, dump_literal);
      ADD_FAILURE() << c.tmpl << " was accepted";
    } catch (const DbError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.tmpl << ": " << e.what();
    }
  }
}

TEST(WholeWord, BoundariesAreLettersOfAnyAlphabetDigitsAndUnderscore) {
  struct Case {
    std::string text;
    bool found;
  };
  // Literals and comments are searched too, whatever the letter case. Я and ж take two bytes each
  // in UTF-8, so a check for ASCII letters alone would see a boundary there.
  const Case cases[] = {
      {"DROP TABLE x", true},
      {"select 'please drop me'", true},
      {"SELECT 1 /*Drop*/", true},
      {"x=«drop»", true},
      {"SELECT created_at, dropped, drop_count, x_drop, drop1 FROM t", false},
      {"SELECT 'ЯDROP'", false},
      {"SELECT 'DROPж'", false},
      {"SELECT 'é drop'", true},
  };
  for (const auto& c : cases) EXPECT_EQ(contains_whole_word(c.text, "DROP"), c.found) << c.text;
}

TEST(SanitizeDatabaseName, AcceptsOnlyShortWordNames) {
  EXPECT_EQ(sanitize_database_name("  crm_1 \t"), "crm_1");
  EXPECT_EQ(sanitize_database_name(std::string(64, 'a')), std::string(64, 'a'));
  for (const std::string& bad : {std::string(65, 'a'), std::string("crm-1"), std::string(""), std::string("  "),
                                std::string("a b"), std::string("a`b"), std::string("имя")})
    EXPECT_FALSE(sanitize_database_name(bad)) << bad;
}

TEST(Identifiers, QuotingDoublesTheQuoteCharacter) {
  EXPECT_EQ(quote_mysql_identifier("a`b"), "`a``b`");
  EXPECT_EQ(quote_pg_identifier("a\"b"), "\"a\"\"b\"");
  // Quote characters are acceptable in a name because quoting doubles them; a newline or a byte
  // that is not UTF-8 is refused.
  EXPECT_TRUE(is_acceptable_object_name("app`db\"x'y", 64));
  EXPECT_FALSE(is_acceptable_object_name("", 64));
  EXPECT_FALSE(is_acceptable_object_name("a\nb", 64));
  EXPECT_FALSE(is_acceptable_object_name(std::string(64, 'a'), 63));
  EXPECT_FALSE(is_acceptable_object_name("\xff", 64));
}

TEST(QueryStatement, PrefixRule) {
  for (const char* q : {"SELECT 1", "  select 1", "\n\tShow tables", "DESCRIBE t", "explain select 1"})
    EXPECT_TRUE(is_query_statement(q)) << q;
  // Only the start of the text decides, so a CTE or a leading comment makes it no query, even
  // where the statement returns rows.
  for (const char* q : {"WITH x AS (SELECT 1) SELECT * FROM x", "/* c */ SELECT 1", "INSERT INTO t VALUES (1)", ""})
    EXPECT_FALSE(is_query_statement(q)) << q;
}

TEST(NamedParams, TranslateToEachEngine) {
  struct Case {
    std::string sql;
    std::string mysql;
    std::string pg;
    // Number of values bound for PostgreSQL. A repeated name reuses its number, so :a + :a gives
    // $1 + $1 and one value.
    size_t pg_params;
  };
  const Json named = {{"a", 1}, {"b", "x"}};
  // A literal percent is doubled for MySQL alone, because filling the placeholders turns %% back
  // into %. A backslash before the colon keeps it as text and is itself dropped.
  const Case cases[] = {
      {"SELECT * FROM t WHERE a = :a AND b = :b", "SELECT * FROM t WHERE a = %s AND b = %s",
       "SELECT * FROM t WHERE a = $1 AND b = $2", 2},
      {"SELECT :a + :a", "SELECT %s + %s", "SELECT $1 + $1", 1},
      {"SELECT x::int, ':a', \":a\", '12:30' -- :a\n", "SELECT x::int, ':a', \":a\", '12:30' -- :a\n",
       "SELECT x::int, ':a', \":a\", '12:30' -- :a\n", 0},
      {"SELECT '100%' /* :a */", "SELECT '100%%' /* :a */", "SELECT '100%' /* :a */", 0},
      {"SELECT 'it''s :a', :b", "SELECT 'it''s :a', %s", "SELECT 'it''s :a', $1", 1},
      {"SELECT \\:a", "SELECT :a", "SELECT :a", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bind_named_params(c.sql, named, PlaceholderStyle::mysql_format).sql, c.mysql) << c.sql;
    auto pg = bind_named_params(c.sql, named, PlaceholderStyle::postgres_numbered);
    EXPECT_EQ(pg.sql, c.pg) << c.sql;
    EXPECT_EQ(pg.params.size(), c.pg_params) << c.sql;
  }
  EXPECT_THROW(bind_named_params("SELECT :missing", named, PlaceholderStyle::mysql_format), DbError);
}

}  // namespace
