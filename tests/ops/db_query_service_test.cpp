// The external data API's statement builder on both engines without a server (statement text,
// values in order, every refusal with its label), and the per-key transaction records (one id
// registered once, also when begun from several threads at once).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db/database_manager.hpp"
#include "db/orm_session.hpp"
#include "ops/db_query_service.hpp"

namespace qv::ops {
namespace {

// Two datasources nobody connects to: the builder only asks for their drivers' types.
Json section() {
  // The tests lean on the names used here: "core" is the MySQL source and "pg" the PostgreSQL one,
  // so one request can be built for both dialects. "gateway" is also the database that later tests
  // name when they expect a system database refusal.
  return Json{{"driver", "mysql"},
              {"database", "gateway"},
              {"connections",
               {{"core", {{"driver", "mysql"}, {"host", "127.0.0.1"}, {"port", 1}, {"database", "gateway"}}},
                {"pg", {{"driver", "psql"}, {"host", "127.0.0.1"}, {"port", 1}, {"database", "postgres"}}}}}};
}

// GoogleTest constructs the fixture anew for each test, so no test sees a service that another one
// has used.
class DbQueryBuilder : public ::testing::Test {
 protected:
  // The default database is "shop" because writes to "gateway" are refused. A case that is about
  // something else must not stop at that check.
  std::variant<PreparedQuery, Json> prepare(const Json& request, const std::string& ds = "core",
                                            const std::string& database = "shop") {
    return service_.prepare(request, ds, database);
  }
  // The statement and its values, or the refusal's text.
  std::pair<std::string, Json> built(const Json& request, const std::string& ds = "core",
                                     const std::string& database = "shop") {
    auto r = prepare(request, ds, database);
    // get_if gives null when the variant holds a PreparedQuery, so the refusal branch runs only
    // for a Json result.
    if (auto* refusal = std::get_if<Json>(&r)) {
      // This has to be an EXPECT: the ASSERT macros return without a value and do not compile in a
      // function that returns one.
      EXPECT_EQ((*refusal)["success"], false);
      // The prefix keeps a refusal from being taken for a statement. When a request that should
      // build is refused, the failed comparison shows the refusal's text in place of the SQL.
      return {"refused: " + (*refusal)["error"].get<std::string>(), Json()};
    }
    const auto& q = std::get<PreparedQuery>(r);
    // Held as one Json, the values are checked for number and order by a single comparison with
    // the expected list.
    return {q.sql, Json(q.params)};
  }

  // No session factory is passed here, since the builder tests call nothing but prepare.
  DBQueryService service_{std::make_shared<db::DatabaseManager>(section())};
};

TEST_F(DbQueryBuilder, StatementsOnBothEngines) {
  // The first filter has neither op nor boolean and comes out as a plain "=". A boolean joins its
  // filter to the one before it: "or" stands between a and b, "AND" between b and c. No
  // parentheses are written, so by SQL precedence the result reads as a OR (b AND c). The mixed
  // case of "GTE", "or" and "AND" checks that case does not matter.
  const Json filters = Json::array({{{"field", "a"}, {"value", 1}},
                                    {{"field", "b"}, {"value", "x"}, {"boolean", "or"}},
                                    {{"field", "c"}, {"op", "GTE"}, {"value", 3}, {"boolean", "AND"}}});
  // One list of values serves both engines, because only the quoting and the placeholders differ
  // between the two texts.
  struct Case {
    // Printed with a failed expectation to tell which row of the table it came from.
    const char* what;
    Json request;
    std::string mysql, pg;
    Json values;
  };
  // Limit and offset are bound as the last two values, after being brought into range: a missing
  // limit becomes 100, 0 becomes 1, 5000 becomes 1000, and offset -3 becomes 0. The numbering on
  // PostgreSQL follows the values, not the filters. In "the other operators" the first list takes
  // $1 and $2, not_in takes $3, the two null checks take none (the 9 given to is_null is dropped),
  // e, f and g take $4 to $6, and limit and offset take $7 and $8. In the insert, z stays ahead of
  // a, so sorting the keys would fail the case.
  const Case cases[] = {
      {"select, defaults", {{"entity", "items"}, {"action", "SELECT"}},
       "SELECT * FROM `items` LIMIT %s OFFSET %s", R"(SELECT * FROM "items" LIMIT $1 OFFSET $2)", {100, 0}},
      {"select with fields, OR/AND filters, sort, limit, offset",
       {{"entity", "items"}, {"action", "select"}, {"fields", {"id", "*", "name"}}, {"filters", filters},
        {"sort", {{{"field", "name"}, {"direction", "DESC"}}, {{"field", "id"}}}}, {"limit", 5}, {"offset", 2}},
       "SELECT `id`, *, `name` FROM `items` WHERE `a` = %s OR `b` = %s AND `c` >= %s ORDER BY `name` DESC, `id` ASC "
       "LIMIT %s OFFSET %s",
       R"(SELECT "id", *, "name" FROM "items" WHERE "a" = $1 OR "b" = $2 AND "c" >= $3 ORDER BY "name" DESC, "id" ASC LIMIT $4 OFFSET $5)",
       {1, "x", 3, 5, 2}},
      {"two filters: $1, $2, then limit and offset",
       {{"entity", "t"}, {"action", "select"}, {"filters", {{{"field", "a"}, {"op", "like"}, {"value", "%z"}},
                                                            {{"field", "b"}, {"op", "ne"}, {"value", nullptr}}}}},
       "SELECT * FROM `t` WHERE `a` LIKE %s AND `b` != %s LIMIT %s OFFSET %s",
       R"(SELECT * FROM "t" WHERE "a" LIKE $1 AND "b" != $2 LIMIT $3 OFFSET $4)", {"%z", nullptr, 100, 0}},
      {"the other operators",
       {{"entity", "t"}, {"action", "select"},
        {"filters", {{{"field", "a"}, {"op", "in"}, {"value", {1, 2}}}, {{"field", "b"}, {"op", "not_in"}, {"value", {3}}},
                     {{"field", "c"}, {"op", "is_null"}, {"value", 9}}, {{"field", "d"}, {"op", "is_not_null"}},
                     {{"field", "e"}, {"op", "gt"}, {"value", 1}}, {{"field", "f"}, {"op", "lt"}, {"value", 2}},
                     {{"field", "g"}, {"op", "lte"}, {"value", 3}}}}},
       "SELECT * FROM `t` WHERE `a` IN (%s, %s) AND `b` NOT IN (%s) AND `c` IS NULL AND `d` IS NOT NULL AND `e` > %s "
       "AND `f` < %s AND `g` <= %s LIMIT %s OFFSET %s",
       R"(SELECT * FROM "t" WHERE "a" IN ($1, $2) AND "b" NOT IN ($3) AND "c" IS NULL AND "d" IS NOT NULL AND "e" > $4 AND "f" < $5 AND "g" <= $6 LIMIT $7 OFFSET $8)",
       {1, 2, 3, 1, 2, 3, 100, 0}},
      {"limit 0 and offset -3", {{"entity", "t"}, {"action", "select"}, {"limit", 0}, {"offset", -3}},
       "SELECT * FROM `t` LIMIT %s OFFSET %s", R"(SELECT * FROM "t" LIMIT $1 OFFSET $2)", {1, 0}},
      {"limit 5000", {{"entity", "t"}, {"action", "select"}, {"limit", 5000}},
       "SELECT * FROM `t` LIMIT %s OFFSET %s", R"(SELECT * FROM "t" LIMIT $1 OFFSET $2)", {1000, 0}},
      {"insert in the order of data", {{"entity", "t"}, {"action", "insert"}, {"data", {{"z", 1}, {"a", "два"}}}},
       "INSERT INTO `t` (`z`, `a`) VALUES (%s, %s)", R"(INSERT INTO "t" ("z", "a") VALUES ($1, $2))", {1, "два"}},
      {"update: data values, then filter values",
       {{"entity", "t"}, {"action", "Update"}, {"data", {{"name", "n"}}}, {"filters", {{{"field", "id"}, {"value", 4}}}}},
       "UPDATE `t` SET `name` = %s WHERE `id` = %s", R"(UPDATE "t" SET "name" = $1 WHERE "id" = $2)", Json::array({"n", 4})},
      {"delete", {{"entity", "t"}, {"action", "delete"}, {"filters", {{{"field", "id"}, {"op", "in"}, {"value", {4, 5}}}}}},
       "DELETE FROM `t` WHERE `id` IN (%s, %s)", R"(DELETE FROM "t" WHERE "id" IN ($1, $2))", {4, 5}},
  };
  // Each request is built twice, and the request itself never names the engine: the datasource
  // alone picks the dialect.
  for (const auto& c : cases) {
    auto [mysql, mysql_values] = built(c.request, "core");
    EXPECT_EQ(mysql, c.mysql) << c.what;
    EXPECT_EQ(mysql_values, c.values) << c.what;
    auto [pg, pg_values] = built(c.request, "pg");
    EXPECT_EQ(pg, c.pg) << c.what;
    EXPECT_EQ(pg_values, c.values) << c.what;
  }
  // The database name is trimmed, so " shop " comes back as "shop". The driver type travels with
  // the statement, and the result can be used without looking up the datasource again.
  auto q = std::get<PreparedQuery>(prepare({{"entity", "t"}, {"action", "select"}}, "pg", " shop "));
  EXPECT_EQ(q.database, "shop");
  EXPECT_EQ(q.driver_type, "psql");
}

// The whole text is compared, because the label inside it tells the caller which part of the
// request to mend. Labels count from zero: the second field is fields[1], the first filter
// filters[0].
TEST_F(DbQueryBuilder, RefusalsWithTheirLabels) {
  // The smallest select that passes. Cases built on it differ in one key, so the refusal can only
  // come from that key.
  const Json sel{{"entity", "t"}, {"action", "select"}};
  // base is taken by value, so each call changes its own copy and sel stays valid for the cases
  // after it.
  auto with = [&](Json base, const char* key, Json value) {
    base[key] = std::move(value);
    return base;
  };
  // Most rows give only the request and the error. The datasource and database have defaults and
  // are spelled out just where the refusal depends on them.
  struct Case {
    Json request;
    std::string error;
    std::string ds = "core";
    std::string database = "shop";
  };
  // Identifiers are refused rather than escaped: a space, a quote, a semicolon, a hyphen, a
  // leading digit or a Cyrillic letter is enough. An empty string, a number and a missing name
  // share one text, that of a non-empty string being required. The echoed value is the normalized
  // one: op "Between" is reported as between, direction "Up" as up, boolean "xor" as XOR. Update
  // and delete need filters, and an empty array counts as none, so neither can be built for a
  // whole table by leaving them out.
  const Case cases[] = {
      {{{"entity", "t"}, {"action", "merge"}}, "Недопустимое действие action: merge"},
      {{{"entity", ""}, {"action", "select"}}, "Поле entity должно быть непустой строкой"},
      {{{"entity", "t;drop"}, {"action", "select"}}, "Недопустимый идентификатор в поле entity: t;drop"},
      {{{"entity", "1t"}, {"action", "select"}}, "Недопустимый идентификатор в поле entity: 1t"},
      {{{"entity", "таблица"}, {"action", "select"}}, "Недопустимый идентификатор в поле entity: таблица"},
      {with(sel, "fields", Json::array({"a", ""})), "Поле fields[1] должно быть непустой строкой"},
      {with(sel, "fields", Json::array({"a", 5})), "Поле fields[1] должно быть непустой строкой"},
      {with(sel, "fields", Json::array({"a", "b c"})), "Недопустимый идентификатор в поле fields[1]: b c"},
      {with(sel, "filters", {{{"field", "a`b"}, {"value", 1}}}), "Недопустимый идентификатор в поле filters[0].field: a`b"},
      {with(sel, "filters", {{{"value", 1}}}), "Поле filters[0].field должно быть непустой строкой"},
      {with(sel, "sort", {{{"field", "a"}}, {{"field", "x\"y"}}}), "Недопустимый идентификатор в поле sort[1].field: x\"y"},
      {{{"entity", "t"}, {"action", "insert"}, {"data", {{"ok", 1}, {"x-y", 2}}}}, "Недопустимый идентификатор в поле data.x-y: x-y"},
      {sel, "Источник данных \"nowhere\" не найден", "nowhere"},
      {{{"entity", "t"}, {"action", "delete"}, {"filters", {{{"field", "id"}, {"value", 1}}}}},
       "Операция запрещена на системной базе данных", "core", "gateway"},
      {{{"entity", "t"}, {"action", "insert"}, {"data", {{"a", 1}}}}, "Операция запрещена на системной базе данных", "core",
       "mysql"},
      {sel, "Недопустимое имя базы данных", "core", "shop-1"},
      {with(sel, "filters", {1}), "Элемент filters[0] должен быть объектом"},
      {with(sel, "filters", {{{"field", "a"}, {"op", "Between"}}}), "Недопустимый оператор filters[0].op: between"},
      {with(sel, "filters", {{{"field", "a"}}, {{"field", "b"}, {"boolean", "xor"}}}),
       "Недопустимый boolean filters[1].boolean: XOR"},
      {with(sel, "filters", {{{"field", "a"}, {"op", "in"}, {"value", Json::array()}}}),
       "filters[0].value для оператора in должен быть непустым списком"},
      {with(sel, "filters", {{{"field", "a"}, {"op", "not_in"}, {"value", 3}}}),
       "filters[0].value для оператора not_in должен быть непустым списком"},
      {with(sel, "sort", {"a"}), "Элемент sort[0] должен быть объектом"},
      {with(sel, "sort", {{{"field", "a"}, {"direction", "Up"}}}), "Недопустимое направление sort[0].direction: up"},
      {{{"entity", "t"}, {"action", "insert"}}, "Для action=insert поле data должно быть непустым объектом"},
      {{{"entity", "t"}, {"action", "update"}, {"filters", {{{"field", "a"}}}}},
       "Для action=update поле data должно быть непустым объектом"},
      {{{"entity", "t"}, {"action", "update"}, {"data", {{"a", 1}}}}, "Для action=update обязательны filters"},
      {{{"entity", "t"}, {"action", "delete"}, {"filters", Json::array()}}, "Для action=delete обязательны filters"},
  };
  for (const auto& c : cases) {
    // The request is printed on failure, since these rows carry no description of their own.
    EXPECT_EQ(built(c.request, c.ds, c.database).first, "refused: " + c.error) << c.request;
  }
  // Reads are not gated; the connection's own database is kept when none is named.
  EXPECT_TRUE(std::holds_alternative<PreparedQuery>(prepare(sel, "core", "gateway")));
  // An empty name skips the check that refuses "shop-1" and is handed on as empty.
  EXPECT_EQ(std::get<PreparedQuery>(prepare(sel, "core", "")).database, "");
}

TEST_F(DbQueryBuilder, SecretColumnsOfTheGatewaysOwnDatabase) {
  // No fields are named, so this select asks for all columns. It is not refused; the result lists
  // the columns to be dropped instead.
  const Json users{{"entity", "users"}, {"action", "select"}};
  auto q = std::get<PreparedQuery>(prepare(users, "core", "gateway"));
  // Vectors compare element by element, so the order of the two names is checked too.
  EXPECT_EQ(q.dropped_columns, (std::vector<std::string>{"password", "mfa_secret"}));
  EXPECT_TRUE(std::get<PreparedQuery>(prepare(users, "core", "shop")).dropped_columns.empty())
      << "another database's users table is the service's own";
  // Naming a secret column is refused in all three places a select can name one: fields, filters
  // and sort. A filter or a sort would tell something about the value even if the column were
  // never returned. "Password" and "USERS" check that neither the column nor the table gets past
  // by its case.
  for (const Json& request : {Json{{"entity", "users"}, {"action", "select"}, {"fields", Json::array({"id", "Password"})}},
                              Json{{"entity", "USERS"}, {"action", "select"}, {"filters", {{{"field", "password"}, {"value", "x"}}}}},
                              Json{{"entity", "users"}, {"action", "select"}, {"sort", {{{"field", "mfa_secret"}}}}}}) {
    auto r = prepare(request, "core", "gateway");
    // An ASSERT, because std::get on the next line would throw if the variant held a statement.
    ASSERT_TRUE(std::holds_alternative<Json>(r)) << request;
    const Json& refusal = std::get<Json>(r);
    // The code is what a program can test for; the text names the field and is meant for people.
    EXPECT_EQ(refusal["code"], "entity_not_allowed");
    EXPECT_TRUE(refusal["error"].get<std::string>().starts_with("Поле '")) << refusal;
  }
  // The list of secret columns goes by table: in sessions it is session_id that may not be read.
  // Here the whole text is compared, where the loop above looks only at its beginning.
  EXPECT_EQ(std::get<Json>(prepare({{"entity", "sessions"}, {"action", "select"}, {"fields", {"session_id"}}}, "core",
                                   "gateway"))["error"],
            "Поле 'session_id' недоступно для этого ключа");
}

// ---- transactions ----

class DbQueryTransactions : public ::testing::Test {
 protected:
  // Sessions over no engine: a record never takes a connection.
  DBQueryService service_{std::make_shared<db::DatabaseManager>(section()), [] { return db::Session(nullptr); }};
};

// The steps build on each other. Every count below depends on the records begun and ended before
// it, so adding or moving a begin changes the numbers that follow.
TEST_F(DbQueryTransactions, BeginCommitRollbackList) {
  auto begun = service_.begin_transaction(std::nullopt, 1);
  ASSERT_EQ(begun["success"], true) << begun;
  const std::string generated = begun["transaction_id"];
  // 32 hexadecimal digits and 4 hyphens make 36. The version digit opens the third group, at index
  // 8 + 1 + 4 + 1 = 14.
  EXPECT_EQ(generated.size(), 36u);
  EXPECT_EQ(generated[14], '4') << "a version 4 UUID";
  EXPECT_EQ(begun["message"], "Транзакция начата");
  EXPECT_EQ(service_.begin_transaction("mine", 1)["transaction_id"], "mine");
  // Comparing the whole reply also shows that a refusal carries no transaction_id.
  EXPECT_EQ(service_.begin_transaction("mine", 1), (Json{{"success", false}, {"error", "Транзакция mine уже существует"}}));
  // Ids are unique over all keys, not per key: key 2 cannot begin "mine" while key 1 holds it.
  EXPECT_EQ(service_.begin_transaction("mine", 2)["error"], "Транзакция mine уже существует");
  EXPECT_EQ(service_.begin_transaction("", 2)["success"], true) << "an empty id gets a new one";
  ASSERT_EQ(service_.begin_transaction("theirs", 2)["success"], true);

  // Key 1 holds two records here, the generated one and "mine". The order of the list is not
  // relied on, hence the searches.
  auto mine = service_.get_active_transactions(1);
  EXPECT_EQ(mine.size(), 2u);
  EXPECT_NE(std::find(mine.begin(), mine.end(), "mine"), mine.end());
  EXPECT_EQ(std::find(mine.begin(), mine.end(), "theirs"), mine.end());
  // Without a key the list covers all of them: two records of key 1, and two of key 2, the one
  // begun with an empty id and "theirs".
  EXPECT_EQ(service_.get_active_transactions(std::nullopt).size(), 4u);

  // Another key's commit or rollback is refused and leaves the record to its owner.
  EXPECT_EQ(service_.commit_transaction("theirs", 1),
            (Json{{"success", false}, {"error", "Транзакция принадлежит другому API-ключу"}}));
  EXPECT_EQ(service_.rollback_transaction("theirs", 1)["error"], "Транзакция принадлежит другому API-ключу");
  // Still two after both refusals, so neither attempt by key 1 removed the record.
  EXPECT_EQ(service_.get_active_transactions(2).size(), 2u);
  EXPECT_EQ(service_.commit_transaction("theirs", 2),
            (Json{{"success", true}, {"message", "Транзакция успешно зафиксирована"}}));
  EXPECT_EQ(service_.rollback_transaction("mine", 1), (Json{{"success", true}, {"message", "Транзакция успешно откачена"}}));
  // Ending a transaction removes its record, so a second attempt finds nothing, even for the
  // owner.
  EXPECT_EQ(service_.rollback_transaction("mine", 1)["error"], "Транзакция mine не найдена");
  EXPECT_EQ(service_.commit_transaction("theirs", 2)["error"], "Транзакция theirs не найдена");
  // "mine" is gone, and only the transaction with the generated id is left to key 1.
  EXPECT_EQ(service_.get_active_transactions(1), (std::vector<std::string>{generated}));
  EXPECT_EQ(service_.begin_transaction("mine", 1)["success"], true) << "an ended id may be begun again";
}

// Ids are left to the service here, so no begin can fail as a duplicate and the count alone
// decides.
TEST_F(DbQueryTransactions, AtMost32OpenPerKey) {
  for (int i = 0; i < 32; ++i) ASSERT_EQ(service_.begin_transaction(std::nullopt, 7)["success"], true) << i;
  EXPECT_EQ(service_.begin_transaction(std::nullopt, 7),
            (Json{{"success", false}, {"error", "Превышено число открытых транзакций (32)"}}));
  EXPECT_EQ(service_.begin_transaction(std::nullopt, 8)["success"], true) << "another key has its own 32";
  // Any of the 32 would do; the test does not depend on which one is listed first.
  const std::string first = service_.get_active_transactions(7).front();
  ASSERT_EQ(service_.commit_transaction(first, 7)["success"], true);
  // The commit freed one place: 32 - 1 + 1 is 32 again, which is still allowed.
  EXPECT_EQ(service_.begin_transaction(std::nullopt, 7)["success"], true);
}

TEST_F(DbQueryTransactions, ParallelBeginsOfOneIdRegisterItOnce) {
  // Repeating the race gives a rare interleaving more chances to show. The records stay open, and
  // even if one key won all 20 rounds it would remain under the limit of 32.
  for (int round = 0; round < 20; ++round) {
    // A new id for each round, because the id of the round before is still registered.
    const std::string id = "tx-" + std::to_string(round);
    std::atomic<int> ok{0}, exists{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < 8; ++k)
      threads.emplace_back([&, k] {
        // Each thread uses its own key, so the race is also one between different owners.
        Json r = service_.begin_transaction(id, k);
        // An unexpected error is counted in neither variable and leaves exists short of 7, so it
        // cannot pass unnoticed.
        if (r["success"] == true) ++ok;
        else if (r["error"] == "Транзакция " + id + " уже существует") ++exists;
      });
    // The threads hold references to id and the counters, so they must be joined before those are
    // read and before the round's scope ends.
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 1) << id;
    EXPECT_EQ(exists.load(), 7) << id;
  }
  // Commits of one id from its owner and from others at once: it ends once.
  ASSERT_EQ(service_.begin_transaction("shared", 1)["success"], true);
  std::atomic<int> ended{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 8; ++k)
    threads.emplace_back([&, k] {
      // Odd k commits as the owner, key 1, and even k as key 0. The four commits of key 0 are
      // refused whether they come before the end or after it, and of the owner's four only the
      // first finds the record.
      if (service_.commit_transaction("shared", k % 2)["success"] == true) ++ended;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ended.load(), 1);
}

TEST_F(DbQueryTransactions, AFailedBeginRegistersNothing) {
  // The session factory throws as if the database were out of reach. begin_transaction must turn
  // the exception into an ordinary refusal with the same text and not let it reach the caller.
  DBQueryService failing(std::make_shared<db::DatabaseManager>(section()),
                         []() -> db::Session { throw db::DbError("Нет соединения с базой данных"); });
  EXPECT_EQ(failing.begin_transaction("x", 1), (Json{{"success", false}, {"error", "Нет соединения с базой данных"}}));
  // The id must not stay taken after the failure, or a later begin of "x" would be refused as a
  // duplicate.
  EXPECT_TRUE(failing.get_active_transactions(std::nullopt).empty());
}

}  // namespace
}  // namespace qv::ops
