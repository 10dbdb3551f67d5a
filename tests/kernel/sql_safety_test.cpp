/*
 * Checks the text-level SQL checks: comment stripping, the single-statement rule, classification,
 * blocked words, INTO targets, qualified names and MySQL charset names. Nearly every test is a
 * table of SQL text, dialect and expected answer. What decides most rows is where a literal or
 * comment ends, which MySQL and PostgreSQL judge differently for the same text. The dialect "any"
 * stands for an unknown server, and its rows expect the stricter answer when the two readings
 * disagree.
 */
#include <gtest/gtest.h>

#include "kernel/sql_safety.hpp"

using qv::SqlDialect;

namespace {
// These two refusals, "Empty SQL" and "Multiple SQL queries are forbidden", are compared exactly,
// so a change of wording must be made here too.
const std::string kEmpty = "Пустой SQL";
const std::string kMultiple = "Множественные SQL-запросы запрещены";
}  // namespace

TEST(SqlSafety, StripComments) {
  struct Case {
    std::string sql;
    SqlDialect dialect;
    std::string expected;
  };
  // An executable comment keeps its body, because MySQL runs it. Its opening mark with the version
  // number and its closing mark each become one space, which together with the original blanks
  // makes three spaces on each side of SQL_NO_CACHE.
  const auto my = SqlDialect::mysql, pg = SqlDialect::postgresql;
  // A block comment becomes one space, so that SELECT and 1 with only a comment between them do
  // not fuse into one word. A line comment goes entirely but its newline stays. An unclosed block
  // comment runs to the end of the text and also leaves one space.
  const std::vector<Case> cases = {
      {"SELECT 1 -- x\nFROM t", my, "SELECT 1 \nFROM t"},
      {"SELECT '--' AS a", my, "SELECT '--' AS a"},
      {"SELECT/**/1", my, "SELECT 1"},
      {"", my, ""},
      {"SELECT 1 -- x", my, "SELECT 1 "},
      {"SELECT 'a''b -- c' /* d */", my, "SELECT 'a''b -- c'  "},
      {"SELECT 1 /* never closed", my, "SELECT 1  "},
      {"SELECT \"/* x */\"", my, "SELECT \"/* x */\""},
      // MySQL: backslash escapes, '#' comments, "--" needs a blank after it, executable comments, backticks.
      {"SELECT 'it\\'s -- no' # gone\nFROM t", my, "SELECT 'it\\'s -- no' \nFROM t"},
      {"SELECT 1--1", my, "SELECT 1--1"},
      {"SELECT 1 --\tx\n", my, "SELECT 1 \n"},
      {"SELECT /*!50000 SQL_NO_CACHE */ 1", my, "SELECT   SQL_NO_CACHE   1"},
      {"SELECT /*M!100100 1 */", my, "SELECT   1  "},
      {"SELECT `a#b` FROM t", my, "SELECT `a#b` FROM t"},
      // PostgreSQL: standard literals, dollar quotes, "--" always a comment, '#' is an operator.
      {"SELECT 'a\\' -- x", pg, "SELECT 'a\\' "},
      {"SELECT $$ -- kept $$, $f$ /* kept */ $f$ -- gone", pg, "SELECT $$ -- kept $$, $f$ /* kept */ $f$ "},
      {"SELECT 1 # 2", pg, "SELECT 1 # 2"},
      {"SELECT 1--1", pg, "SELECT 1"},
      // PostgreSQL nests block comments (MySQL ends one at the first "*/").
      {"SELECT /* a /* b */ c */ 1", pg, "SELECT   1"},
      {"SELECT /* /* */ ' */ f() -- '", pg, "SELECT   f() "},
      {"SELECT /* a /* b */ c */ 1", my, "SELECT   c */ 1"},
      {"SELECT /* /* never closed */ 1", pg, "SELECT  "},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::strip_sql_comments(c.sql, c.dialect), c.expected) << c.sql;
}

TEST(SqlSafety, SingleStatement) {
  struct Case {
    std::string sql;
    SqlDialect dialect;
    std::string refusal;  // empty: accepted
  };
  // With "any", a text is refused when either engine would see a second statement. "SELECT 1 --x;
  // DELETE FROM t" is one statement with a comment in PostgreSQL, but two statements in MySQL,
  // where the dashes need a blank after them, so "any" refuses it.
  const auto my = SqlDialect::mysql, pg = SqlDialect::postgresql, any = SqlDialect::any;
  // Semicolons at the end do not start a new statement, even several with blanks between them or a
  // comment after them. Text that holds only blanks or comments is refused as empty, not accepted
  // as harmless.
  const std::vector<Case> cases = {
      {"SELECT 1;", any, ""},
      {"SELECT ';'", any, ""},
      {"SELECT 1; SELECT 2", any, kMultiple},
      {"-- x", any, kEmpty},
      {"", any, kEmpty},
      {"  \n\t ", any, kEmpty},
      {"/* a */ -- b\n", any, kEmpty},
      {"SELECT 1;; ;", any, ""},
      {"SELECT \"a;\" FROM t -- ; x", any, ""},
      {"SELECT 'x'';'", any, ""},
      {"SELECT 1; -- SELECT 2", any, ""},
      // MySQL reads \' as a quote inside the literal, so the literal closes later than the
      // standard reading thinks: the DELETE is a second statement there.
      {"SELECT 'a\\''; DELETE FROM t; -- '", my, kMultiple},
      {"SELECT 'a\\''; DELETE FROM t; -- '", any, kMultiple},
      {"SELECT 'it\\'s; fine'", my, ""},
      {"# note; more\nSELECT 1", my, ""},
      {"# only a note", my, kEmpty},
      {"SELECT `a;b` FROM t", my, ""},
      {"SELECT 1 --x; DELETE FROM t", my, kMultiple},
      // PostgreSQL: dollar quotes hide semicolons; a quote inside them does not open a literal.
      {"SELECT $$a;b$$", pg, ""},
      {"SELECT $$'$$; DELETE FROM t; SELECT $$'$$", pg, kMultiple},
      {"SELECT $$'$$; DELETE FROM t; SELECT $$'$$", any, kMultiple},
      {"SELECT 1 --x; DELETE FROM t", pg, ""},
      {"SELECT 1 --x; DELETE FROM t", any, kMultiple},
  };
  for (const auto& c : cases) {
    const auto r = qv::assert_single_statement(c.sql, c.dialect);
    EXPECT_EQ(r.ok, c.refusal.empty()) << c.sql;
    // A missing message reads as empty text here, so an accepted statement must carry no message.
    EXPECT_EQ(r.message.value_or(""), c.refusal) << c.sql;
  }
}

// The answer is one of read, dml, ddl or blocked. Words inside string literals count as well, so
// 'please delete' makes a plain SELECT dml: the check errs towards the stricter class. Words must
// match whole, which keeps created_at and deleted_rows from counting as CREATE and DELETE.
TEST(SqlSafety, Classify) {
  struct Case {
    std::string sql;
    SqlDialect dialect;
    std::string expected;
  };
  // Under "any" the stricter reading wins. In "WITH x AS (SELECT 1 # 1), y AS (DELETE ...) SELECT
  // 1", PostgreSQL takes # as an operator and finds a DELETE, so dml. MySQL drops everything after
  // #, which leaves an open bracket and no main statement, so blocked, and that is the answer for
  // "any".
  const auto my = SqlDialect::mysql, pg = SqlDialect::postgresql, any = SqlDialect::any;
  // Empty or comment-only text classifies as read, although assert_single_statement refuses it, so
  // a read answer alone does not prove there is a statement to run. A WITH whose main statement
  // cannot be found is blocked, not guessed to be a read.
  const std::vector<Case> cases = {
      {"select * from t", any, "read"},
      {"WITH x AS (DELETE FROM t RETURNING *) SELECT * FROM x", any, "dml"},
      {"drop database shop", any, "blocked"},
      {"DROP/**/DATABASE shop", any, "blocked"},
      {"DROP\nSCHEMA shop", any, "blocked"},
      {"DROP TABLE t", any, "ddl"},
      {"SELECT created_at FROM t", any, "read"},
      {"SELECT 'please delete' FROM t", any, "dml"},
      {"", any, "read"},
      {"-- only a comment", any, "read"},
      {"INSERT INTO t SELECT * FROM u", any, "dml"},
      {"SELECT 1 -- DROP TABLE t", any, "read"},
      {"CREATE TABLE deleted_rows (id INT)", any, "ddl"},
      {"UPDATE t SET a = 1 WHERE b IN (SELECT 1)", any, "dml"},
      {"truncate t", any, "ddl"},
      {"DROP\t \r\nDATABASE x", any, "blocked"},
      // WITH is a read when its main statement is a SELECT.
      {"WITH x AS (SELECT 1) SELECT * FROM x", any, "read"},
      {"with recursive r(n) as (select 1 union all select n + 1 from r where n < 5), s AS NOT MATERIALIZED (SELECT 2) "
       "(SELECT n FROM r)",
       any, "read"},
      {"WITH x AS (SELECT 1) UPDATE t SET a = 1", any, "dml"},
      {"WITH x AS (SELECT ')' AS p) SELECT * FROM x", any, "read"},
      {"WITH x AS (SELECT 1) REPLACE INTO t SELECT * FROM x", any, "blocked"},
      {"WITH x AS (SELECT 1)", any, "blocked"},
      {"WITH", any, "blocked"},
      // Never reads.
      {"GRANT ALL ON *.* TO 'u'@'%'", any, "blocked"},
      {"revoke select on t from u", any, "blocked"},
      {"SET GLOBAL general_log = 1", any, "blocked"},
      {"CALL purge_all()", any, "blocked"},
      {"LOAD DATA INFILE '/etc/passwd' INTO TABLE t", any, "blocked"},
      {"HANDLER t OPEN", any, "blocked"},
      {"REPLACE INTO t VALUES (1)", any, "blocked"},
      {"LOCK TABLES t WRITE", any, "blocked"},
      {"  (unlock tables)", any, "blocked"},
      {"/* x */ SET @a = 1", any, "blocked"},
      // Only as the leading word: these are ordinary words elsewhere.
      {"SELECT REPLACE(name, 'a', 'b') FROM t", any, "read"},
      {"SELECT * FROM t LOCK IN SHARE MODE", any, "read"},
      {"SELECT settings, grants FROM t", any, "read"},
      // Text that one engine runs as code is classified as code.
      {"SELECT 1 # DELETE FROM t", my, "read"},
      {"SELECT 1 # DELETE FROM t", any, "dml"},
      {"WITH x AS (SELECT 1 # 1), y AS (DELETE FROM t RETURNING *) SELECT 1", pg, "dml"},
      {"WITH x AS (SELECT 1 # 1), y AS (DELETE FROM t RETURNING *) SELECT 1", any, "blocked"},
      {"SELECT /*! 1; DROP TABLE t */", my, "ddl"},
      {"SELECT 1 --1, (DELETE FROM t)", my, "dml"},
      {"SELECT 1 --1, (DELETE FROM t)", pg, "read"},
      {"SELECT $$ delete $$", pg, "dml"},
      {"SELECT 'a\\' -- ', 1 DROP DATABASE x", any, "blocked"},
      {"/* /* */ ' */ GRANT ALL ON t TO u -- '", pg, "blocked"},
      {"DO $$BEGIN PERFORM pg_read_file('/etc/hostname'); END$$", pg, "blocked"},
      {"do language plpgsql $x$ BEGIN NULL; END $x$", any, "blocked"},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::classify_sql(c.sql, c.dialect), c.expected) << c.sql;
}

TEST(SqlSafety, CharsetCollationAndIdentifiers) {
  struct Case {
    std::optional<std::string> charset, collation;
    std::string refusal;  // empty: accepted
  };
  // Outer blanks are trimmed before the check and before the name is quoted in the refusal. A
  // value that is blank after trimming is refused without a quoted name, while an absent one is
  // accepted. When both are bad, only the charset is reported, because it is checked first.
  const std::vector<Case> cases = {
      {"UTF8MB4", std::nullopt, ""},
      {"utf-8", std::nullopt, "Недопустимый charset: utf-8"},
      {"   ", std::nullopt, "Недопустимый charset"},
      {std::nullopt, std::nullopt, ""},
      {" latin1 ", "latin1_swedish_ci", ""},
      {"koi8r", "koi8r_general_ci", ""},
      {"utf8", "", "Недопустимый collation"},
      {"utf8", "utf8;DROP", "Недопустимый collation: utf8;DROP"},
      {std::nullopt, " utf8 bin ", "Недопустимый collation: utf8 bin"},
      {"bad name", "also bad", "Недопустимый charset: bad name"},
  };
  for (const auto& c : cases) {
    const auto r = qv::validate_mysql_charset_collation(c.charset, c.collation);
    EXPECT_EQ(r.ok, c.refusal.empty()) << c.charset.value_or("-") << "/" << c.collation.value_or("-");
    EXPECT_EQ(r.message.value_or(""), c.refusal);
  }
  EXPECT_TRUE(qv::is_sql_identifier("shop_2024"));
  // The last entry guards against patterns whose end mark also matches just before a final
  // newline. The Cyrillic word shows that letters outside ASCII are refused.
  for (const char* bad : {"", "a-b", "a b", "a`b", "таблица", "a\n"}) EXPECT_FALSE(qv::is_sql_identifier(bad)) << bad;
}

// An escape string of PostgreSQL ends where the server ends it, so nothing hides behind it.
TEST(SqlSafety, PostgresEscapeStrings) {
  const auto pg = SqlDialect::postgresql;
  // In an E string the backslash escapes the quote, so the literal is E'\'' and the semicolon
  // after it separates two statements. Read as a standard literal, '\' would close early, and the
  // next quote would open a text that swallows the DROP.
  EXPECT_FALSE(qv::assert_single_statement("SELECT E'\\'', 1; DROP TABLE t", pg).ok);
  EXPECT_EQ(qv::classify_sql("SELECT e'\\'' FROM t WHERE 1 = 1; DELETE FROM t", pg), "dml");
  // Here the escaped quote keeps the literal open, so the semicolon is part of the text.
  EXPECT_TRUE(qv::assert_single_statement("SELECT E'a\\'; b'", pg).ok);
  // A name ending in E is no escape-string prefix.
  EXPECT_TRUE(qv::assert_single_statement("SELECT name'\\' AS x", pg).ok);
}

TEST(SqlSafety, BlockedWordAndFirstWord) {
  const auto my = SqlDialect::mysql, pg = SqlDialect::postgresql;
  // The word comes back in upper case whatever the input's case, and empty text means nothing is
  // blocked.
  EXPECT_EQ(qv::blocked_statement_word("grant all on *.* to x", my), "GRANT");
  EXPECT_EQ(qv::blocked_statement_word("  /* c */ Replace INTO t VALUES (1)", my), "REPLACE");
  EXPECT_EQ(qv::blocked_statement_word("DROP   DATABASE x", pg), "DROP DATABASE/SCHEMA");
  EXPECT_EQ(qv::blocked_statement_word("SELECT 1", my), "");
  // A write such as DELETE is not a blocked word; classify_sql reports it as dml instead.
  EXPECT_EQ(qv::blocked_statement_word("DELETE FROM t", pg), "");
  EXPECT_EQ(qv::sql_first_word("-- note\n  /* x */ select 1", my), "SELECT");
  EXPECT_EQ(qv::sql_first_word("# note\nshow tables", my), "SHOW");
  // An opening bracket is not skipped, so there is no first word here, whereas classify_sql does
  // look past it and blocks "(unlock tables)".
  EXPECT_EQ(qv::sql_first_word("(SELECT 1)", pg), "");
  // The body of an executable comment is code to MySQL, so its word counts as the first one.
  EXPECT_EQ(qv::sql_first_word("/*!DELETE*/ FROM t", my), "DELETE");
  EXPECT_EQ(qv::sql_first_word("VALUES (1)", pg), "VALUES");
}

// A statement that reads by its words but writes through INTO.
TEST(SqlSafety, ReadIntoTargets) {
  const auto my = SqlDialect::mysql, pg = SqlDialect::postgresql;
  // For MySQL only the file targets are reported, and a variable after INTO gives empty text. For
  // PostgreSQL a bare INTO is enough, since SELECT INTO creates a table. Unlike in classify_sql,
  // words inside literals are ignored. In the last row the nested comment must end at its second
  // closing mark; ending at the first would expose the quote, which would open a literal reaching
  // to the final quote and hide the INTO.
  const struct {
    const char* sql;
    SqlDialect dialect;
    const char* into;
  } cases[] = {
      {"SELECT * FROM t INTO OUTFILE '/tmp/x'", my, "INTO OUTFILE"},
      {"select a into\n  dumpfile '/tmp/x' from t", my, "INTO DUMPFILE"},
      {"SELECT a FROM t /* c */ INTO /* c */ OUTFILE '/tmp/x'", my, "INTO OUTFILE"},
      {"SELECT a INTO @v FROM t", my, ""},
      {"SELECT 'into outfile' AS x", my, ""},
      {"SELECT a FROM t -- INTO OUTFILE 'x'", my, ""},
      {"SELECT * INTO copy_of_t FROM t", pg, "INTO"},
      {"SELECT 'into' AS x", pg, ""},
      {"SELECT 1", pg, ""},
      {"SELECT /* /* */ ' */ * INTO t2 FROM t -- '", pg, "INTO"},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::sql_read_into(c.sql, c.dialect), c.into) << c.sql;
}

TEST(SqlSafety, QualifiedNames) {
  using V = std::vector<std::string>;
  // With "any" the names found by each reading are put together, so a name that one reading hides
  // in a literal or comment is still reported.
  const auto my = SqlDialect::mysql, pg = SqlDialect::postgresql, any = SqlDialect::any;
  struct Case {
    std::string sql;
    SqlDialect dialect;
    V names;
  };
  // The result holds the names that stand before a dot, in lower case, without quotes, each once
  // and in order of first appearance. So db.sch.tbl gives db and sch but not tbl, and t.id, t.name
  // with shop.t gives t and then shop. Table aliases are reported like schemas, since the text
  // alone does not tell them apart. A doubled backtick stands for one, numbers such as 1.5 do not
  // count, and a dot inside a quoted identifier separates nothing.
  const std::vector<Case> cases = {
      {"SELECT * FROM mysql.user", my, {"mysql"}},
      {"SELECT * FROM `MySQL`.`user`", my, {"mysql"}},
      {"SELECT * FROM `my``db`.t", my, {"my`db"}},
      {"SELECT * FROM \"Core\".\"users\"", pg, {"core"}},
      {"SELECT * FROM core . users", my, {"core"}},
      {"SELECT * FROM core/* x */./* y */users", my, {"core"}},
      {"SELECT * FROM core -- x\n.users", pg, {"core"}},
      {"SELECT 'core.users', \"a.b\" FROM t", pg, {}},
      {"SELECT 'core.users' FROM t", my, {}},
      {"SELECT 1.5, .5, 2.e3 FROM t", my, {}},
      {"SELECT t.id, t.name FROM shop.t AS t", my, {"t", "shop"}},
      {"SELECT * FROM db.sch.tbl", pg, {"db", "sch"}},
      {"SELECT u.* FROM x.users u", my, {"u", "x"}},
      {"SELECT $$ core.users $$ FROM t", pg, {}},
      {"SELECT 'it\\'s', core.users FROM t", my, {"core"}},
      // Read both ways, a name either reading sees counts.
      {"SELECT E'\\'', core.users", any, {"core"}},
      {"SELECT 1 # x\n FROM core.t", any, {"core"}},
      {"", my, {}},
      {"SELECT a. FROM t", my, {"a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::sql_qualified_names(c.sql, c.dialect), c.names) << c.sql;
}
