// The API-key store on a scratch MariaDB with a manual clock: keys kept only as digests, the
// field rules, listings, updates, the shared cache (disable, delete and expiry seen at once,
// also through another store), last uses, the entity whitelist and the target database.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "db/core_schema.hpp"
#include "db/orm_session.hpp"
#include "db/row_values.hpp"
#include "db/schema_test_db.hpp"
#include "kernel/digest.hpp"
#include "ops/api_key_manager.hpp"
#include "support/log_capture.hpp"

namespace qv::ops {
namespace {

using namespace std::chrono_literals;

// Fixture with a scratch database, engine, clock and cache of its own for each test. The manual
// clock stands at 2023-11-14T22:13:20 until a test advances it, so the tests can compare stored
// times exactly.
class ApiKeyStoreTest : public ::testing::Test {
 protected:
  // The tables come first, then the engine on them, and the store last, because make_store() reads
  // engine_, clock_ and cache_.
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    db_ = std::make_unique<test::ScratchDatabase>("apikeys");
    for (const char* t : {"roles", "users", "api_keys", "service_databases"}) db_->sql(std::string(db::core_table_ddl(t)));
    engine_ = db::OrmEngine::from_section(db_->section());
    clock_ = std::make_shared<ManualClock>();
    cache_ = std::make_shared<ApiKeyCache>();
    store_ = make_store();
  }
  // Each call builds a separate manager over the same engine, clock and cache. A test can
  // therefore change a key through one store and check it through another.
  std::unique_ptr<APIKeyManager> make_store() { return std::make_unique<APIKeyManager>(engine_, clock_, nullptr, cache_); }

  // A created key's (id, key); fails the test when creation fails.
  std::pair<int64_t, std::string> create(ApiKeyCreateRequest r) {
    // A request without a name is refused, so one is filled in for tests that don't care about it.
    if (!r.name) r.name = "key";
    Json res = store_->create_api_key(r);
    // EXPECT rather than ASSERT, since ASSERT needs a void function. The defaults in the next line
    // turn a failed creation into id 0 and an empty key instead of an exception.
    EXPECT_TRUE(result_succeeded(res)) << res;
    return {res.value("id", int64_t{0}), res.value("key", std::string())};
  }
  // A request that passes the field rules as it stands: the type is left unset and comes out as
  // "service", which needs a linked service. A caller that passes a db: permission must fill
  // allowed_entities too.
  ApiKeyCreateRequest service_key(std::vector<std::string> permissions = {"mail:send"}) {
    ApiKeyCreateRequest r;
    r.name = "svc";
    r.linked_service_name = "orders";
    r.permissions = std::move(permissions);
    return r;
  }
  // The whole row as stored; at(0) throws when the id has no row, so a missing key fails the test.
  Json row(int64_t id) { return db_->rows("SELECT * FROM api_keys WHERE id = %s", {id}).at(0); }

  // Members are destroyed in reverse order, so the store goes before the engine and the engine
  // before the scratch database. Keep db_ first.
  std::unique_ptr<test::ScratchDatabase> db_;
  std::shared_ptr<db::OrmEngine> engine_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<ApiKeyCache> cache_;
  std::unique_ptr<APIKeyManager> store_;
};

TEST_F(ApiKeyStoreTest, KeysAreShownOnceAndKeptOnlyAsDigests) {
  // Capturing starts before the creation and at DEBUG, so the search for the key further down
  // covers both creating and checking it.
  test::LogCapture log("DEBUG");
  ApiKeyCreateRequest r = service_key();
  r.description = "для рассылки";
  Json res = store_->create_api_key(r);
  ASSERT_TRUE(result_succeeded(res)) << res;
  const std::string key = res["key"];
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  EXPECT_EQ(res["prefix"], key.substr(0, 8));
  EXPECT_EQ(res["key_type"], "service");
  EXPECT_EQ(res["message"], "Сохраните ключ - он больше не будет показан");

  const Json stored = row(res["id"]);
  // The digest is taken over the 64-character text of the key, not over the bytes that the hex
  // digits spell.
  EXPECT_EQ(stored["key_hash"], sha256_hex(key));
  EXPECT_EQ(stored["key_prefix"], key.substr(0, 8));
  // The table holds the lists as JSON text, hence the comparison with strings; the listing below
  // gives them back as arrays.
  EXPECT_EQ(stored["permissions"], "[\"mail:send\"]");
  EXPECT_EQ(stored["allowed_entities"], "[]");
  EXPECT_EQ(stored["created_at"], "2023-11-14T22:13:20");
  ASSERT_TRUE(store_->check_api_key(key));
  // Searched after a successful check, so a key written to any column by the creation or by the
  // check would be found.
  for (const auto& r2 : db_->rows("SELECT * FROM api_keys")) EXPECT_EQ(r2.dump().find(key), std::string::npos);
  EXPECT_FALSE(log.contains(key));

  // Waits for pending last-use writes, so that the listing can show last_used for this key.
  store_->flush_last_used();
  // The listing: newest first, without digests.
  clock_->advance(5s);
  ApiKeyCreateRequest pub;
  pub.name = "public";
  pub.key_type = "public";
  const auto [pub_id, pub_key] = create(pub);
  Json listing = store_->get_api_keys();
  ASSERT_EQ(listing["keys"].size(), 2u);
  // The public key was created 5 s after the service key, so it takes index 0 and the service key
  // index 1.
  EXPECT_EQ(listing["keys"][0]["id"], pub_id);
  const Json& first = listing["keys"][1];
  EXPECT_EQ(first["description"], "для рассылки");
  EXPECT_EQ(first["permissions"], Json::array({"mail:send"}));
  EXPECT_EQ(first["linked_service_name"], "orders");
  EXPECT_EQ(first["created_at"], "2023-11-14T22:13:20");
  EXPECT_FALSE(first["last_used"].is_null()) << "the first check recorded the use";
  // Neither the digest itself nor the name of its column may appear anywhere in the listing.
  EXPECT_EQ(listing.dump().find(sha256_hex(key)), std::string::npos);
  EXPECT_EQ(listing.dump().find("key_hash"), std::string::npos);

  // Only the public key's id gives a prefix; a service key, id 0 and no id at all give nullopt
  // instead of an error.
  EXPECT_EQ(store_->get_public_key_prefix(pub_id), pub_key.substr(0, 8));
  EXPECT_EQ(store_->get_public_key_prefix(res["id"].get<int64_t>()), std::nullopt);
  EXPECT_EQ(store_->get_public_key_prefix(0), std::nullopt);
  EXPECT_EQ(store_->get_public_key_prefix(std::nullopt), std::nullopt);
}

TEST_F(ApiKeyStoreTest, FieldRulesOnCreate) {
  auto make = [](std::string type, std::optional<std::string> linked, std::vector<std::string> perms,
                 std::vector<std::string> allowed) {
    ApiKeyCreateRequest r;
    r.name = "k";
    r.key_type = std::move(type);
    r.linked_service_name = std::move(linked);
    r.permissions = std::move(perms);
    r.allowed_entities = std::move(allowed);
    return r;
  };
  // The rules in the table: a service key needs a non-empty service, a public key must have none,
  // and db:query or db:* needs at least one allowed entity. The error texts are compared word for
  // word, so rewording one in the store breaks this test.
  struct Case {
    ApiKeyCreateRequest request;
    std::string error;  // "" when created
  } cases[] = {
      {make("service", "orders", {"mail:send"}, {}), ""},
      {make("", "orders", {}, {}), ""},  // an empty type counts as "service"
      {make("public", std::nullopt, {"db:query"}, {"orders_*"}), ""},
      {make("service", std::nullopt, {}, {}), "linked_service_name обязателен для service key"},
      {make("service", "", {}, {}), "linked_service_name обязателен для service key"},
      {make("public", "orders", {}, {}), "linked_service_name должен быть null для public key"},
      {make("public", std::nullopt, {"db:query"}, {}), "allowed_entities обязателен (непустой) при permission db:query/db:*"},
      {make("service", "orders", {"db:*"}, {}), "allowed_entities обязателен (непустой) при permission db:query/db:*"},
      {make("robot", "orders", {}, {}), "key_type должен быть public или service, получено: robot"},
  };
  for (const auto& c : cases) {
    Json res = store_->create_api_key(c.request);
    EXPECT_EQ(result_succeeded(res), c.error.empty()) << res;
    if (!c.error.empty()) {
      EXPECT_EQ(res["error"], c.error);
    }
  }
  // Of the nine requests only the first three are accepted, which leaves three rows.
  EXPECT_EQ(db_->rows("SELECT id FROM api_keys").size(), 3u) << "refused keys store nothing";

  // The requests in the table all carry a name, so its absence is tried separately. Only the word
  // "name" is looked for, which leaves the rest of the message free to change.
  ApiKeyCreateRequest nameless = service_key();
  nameless.name.reset();
  Json res = store_->create_api_key(nameless);
  EXPECT_FALSE(result_succeeded(res));
  EXPECT_NE(result_error_text(res).find("name"), std::string::npos) << res;
}

TEST_F(ApiKeyStoreTest, UpdatesMergeCheckAndWriteOnlyChangeableFields) {
  const auto [id, key] = create(service_key());
  const Json before = row(id);
  // The cases run in order against one row, so what a successful case writes is still there for
  // the later ones. Rules are checked on the stored row merged with the request: {"permissions":
  // ["db:query"]} alone fails because the stored allowed_entities is still empty. Lists may come
  // as arrays or as JSON text, and an explicit null key_type is an error, not a field left out.
  struct Case {
    Json fields;
    std::string error;  // "" when it succeeds
  } cases[] = {
      {Json{{"key_type", "robot"}}, "key_type должен быть public или service, получено: robot"},
      {Json{{"key_type", nullptr}}, "key_type должен быть public или service, получено: None"},
      {Json{{"permissions", {"db:query"}}}, "allowed_entities обязателен (непустой) при permission db:query/db:*"},
      {Json{{"permissions", "[\"db:*\"]"}, {"allowed_entities", "[]"}}, "allowed_entities обязателен (непустой) при permission db:query/db:*"},
      {Json{{"linked_service_name", nullptr}}, ""},  // a service key may lose its service on update
      {Json{{"permissions", "[\"db:query\", \"mail:*\"]"}, {"allowed_entities", {"orders_*"}}}, ""},
      {Json{{"key_hash", "x"}, {"key_prefix", "y"}, {"id", 999}, {"created_at", "2000-01-01T00:00:00"}, {"last_used", "2000-01-01T00:00:00"}}, ""},
      {Json{{"expires_at", "not a time"}}, "Invalid isoformat string: 'not a time'"},
  };
  for (const auto& c : cases) {
    Json res = store_->update_api_key(id, c.fields);
    EXPECT_EQ(result_succeeded(res), c.error.empty()) << c.fields << res;
    if (!c.error.empty()) {
      EXPECT_EQ(res["error"], c.error) << c.fields;
    }
  }
  const Json after = row(id);
  // The case that sent these columns reported success, so unchangeable fields are ignored rather
  // than refused. last_used can be compared too, because no check of the key ran in between.
  for (const char* col : {"key_hash", "key_prefix", "id", "created_at", "last_used"}) EXPECT_EQ(after[col], before[col]) << col;
  EXPECT_TRUE(after["linked_service_name"].is_null());
  EXPECT_EQ(after["permissions"], "[\"db:query\", \"mail:*\"]");
  EXPECT_EQ(after["allowed_entities"], "[\"orders_*\"]");

  // Turning it into a public key clears its service whatever the request says.
  ASSERT_TRUE(result_succeeded(store_->update_api_key(id, Json{{"linked_service_name", "billing"}})));
  // The cases above left the key without a service, so the line before gives it one first;
  // otherwise the null below would prove nothing. Creation is stricter and refuses a public key
  // that names a service.
  ASSERT_TRUE(result_succeeded(store_->update_api_key(id, Json{{"key_type", "public"}, {"linked_service_name", "billing"}})));
  EXPECT_TRUE(row(id)["linked_service_name"].is_null());
  EXPECT_EQ(row(id)["key_type"], "public");

  // An offset is turned into UTC; an empty value clears the expiry.
  ASSERT_TRUE(result_succeeded(store_->update_api_key(id, Json{{"expires_at", "2030-01-01T03:00:00+03:00"}, {"name", "renamed"}})));
  // 03:00 at +03:00 is 00:00 UTC on the same day; the column holds the time without an offset.
  EXPECT_EQ(row(id)["expires_at"], "2030-01-01T00:00:00");
  EXPECT_EQ(row(id)["name"], "renamed");
  ASSERT_TRUE(result_succeeded(store_->update_api_key(id, Json{{"expires_at", ""}})));
  EXPECT_TRUE(row(id)["expires_at"].is_null());

  // The table holds a single key, so id + 100 has no row. Even an update with no fields reports
  // the missing key instead of succeeding.
  EXPECT_EQ(store_->update_api_key(id + 100, Json::object()), (Json{{"success", false}, {"error", "API ключ не найден"}}));
  EXPECT_EQ(store_->delete_api_key(id + 100), (Json{{"success", false}, {"error", "API ключ не найден"}}));
}

TEST_F(ApiKeyStoreTest, DisableDeleteAndExpiryRefuseTheNextCheckThroughEveryStore) {
  auto other = make_store();  // a second store object shares the cache
  const auto [a, key_a] = create(service_key());
  const auto [b, key_b] = create(service_key());
  ApiKeyCreateRequest expiring = service_key();
  // The expiry is stored as UTC without an offset: 22:13:20 plus one hour is 23:13:20.
  expiring.expires_at = DateTime::naive(utc_now(*clock_) + 1h);
  const auto [c, key_c] = create(expiring);
  // Every key is accepted through both stores before anything changes. The refusals below then
  // show that the earlier acceptance does not outlive the change.
  for (const auto* k : {&key_a, &key_b, &key_c}) {
    ASSERT_TRUE(store_->check_api_key(*k));
    ASSERT_TRUE(other->check_api_key(*k));
  }
  EXPECT_EQ(other->validate_api_key(key_a)->at("id"), a);

  // Changed through one store and checked first through the other: the update has to reach the
  // shared cache, not just the store that made it.
  ASSERT_TRUE(result_succeeded(other->update_api_key(a, Json{{"enabled", false}})));
  EXPECT_FALSE(store_->check_api_key(key_a));
  EXPECT_FALSE(other->check_api_key(key_a));
  // A refusal must not stick either; enabling the key again makes the next check pass.
  ASSERT_TRUE(result_succeeded(other->update_api_key(a, Json{{"enabled", true}})));
  EXPECT_TRUE(store_->check_api_key(key_a));

  // The same in the other direction, with the delete made through store_ and seen first through
  // the other store.
  ASSERT_TRUE(result_succeeded(store_->delete_api_key(b)));
  EXPECT_FALSE(other->check_api_key(key_b));
  EXPECT_FALSE(store_->check_api_key(key_b));

  // The clock now reads 23:13:20, equal to the expiry, and the key passes. One second later, at
  // 23:13:21, it is refused, so the limit is inclusive.
  clock_->advance(1h);
  EXPECT_TRUE(store_->check_api_key(key_c)) << "exactly at the expiry it still counts";
  clock_->advance(1s);
  EXPECT_FALSE(store_->check_api_key(key_c));
  EXPECT_FALSE(make_store()->check_api_key(key_c));
  // Emptying the cache makes the next check go to the table, which must apply the same expiry rule
  // as a cached entry.
  cache_->invalidate();
  EXPECT_FALSE(store_->check_api_key(key_c)) << "from the table too";
  EXPECT_FALSE(store_->check_api_key("no such key"));
  EXPECT_FALSE(store_->check_api_key(""));
}

TEST_F(ApiKeyStoreTest, AFillThatStartedBeforeAChangeIsDropped) {
  const auto [id, key] = create(service_key());
  cache_->invalidate();
  // begin_fill() marks the moment a load starts, and fill() must hand the mark back. The cache can
  // then tell whether something was invalidated while the loader was reading.
  const uint64_t started = cache_->begin_fill();
  ApiKeyInfo stale;
  stale.id = id;
  cache_->invalidate(sha256_hex(key));  // a change stored meanwhile
  // This plays a loader that read the row before the change and delivers it afterwards. If the
  // cache took it, a key disabled in between would be accepted again from the old copy.
  cache_->fill(started, sha256_hex(key), stale);
  EXPECT_EQ(cache_->size(), 0u);
  // A mark taken after the change is good again, so an invalidation holds back only the fills that
  // began before it.
  const uint64_t fresh = cache_->begin_fill();
  cache_->fill(fresh, sha256_hex(key), stale);
  EXPECT_EQ(cache_->size(), 1u);
  // The replacement is empty, so had the cache accepted it, the size would have dropped to 0.
  cache_->replace(started, {});
  EXPECT_EQ(cache_->size(), 1u) << "a reload that started before a change keeps out too";
}

TEST_F(ApiKeyStoreTest, LastUseAfterCacheHitsIsWrittenInTheBackgroundNewestFirst) {
  const auto [id, key] = create(service_key());
  // Makes the first check read the table, whatever the creation may have left in the cache.
  cache_->invalidate();
  ASSERT_TRUE(store_->check_api_key(key));  // from the table: written at once
  // Read without a flush on purpose: after a check answered from the table, the time must already
  // be stored.
  EXPECT_EQ(row(id)["last_used"], "2023-11-14T22:13:20");
  clock_->advance(1s);
  ASSERT_TRUE(store_->check_api_key(key));  // now from the cache: written in the background
  // The write happens in the background, so the row may be read only after the flush has waited
  // for it.
  store_->flush_last_used();
  EXPECT_EQ(row(id)["last_used"], "2023-11-14T22:13:21");
  // Five checks 10 s apart move the clock from 22:13:21 to 22:14:11. Only the last time is
  // compared, as the writer may or may not store the ones in between.
  for (int i = 0; i < 5; ++i) {
    clock_->advance(10s);
    ASSERT_TRUE(store_->check_api_key(key));
  }
  store_->flush_last_used();
  EXPECT_EQ(row(id)["last_used"], "2023-11-14T22:14:11");

  // An older time never overwrites a newer one written by someone else.
  db_->sql("UPDATE api_keys SET last_used = '2030-01-01 00:00:00' WHERE id = %s", {id});
  // The clock still reads 22:14:11 in 2023, so this check offers a time older than the one in the
  // row.
  ASSERT_TRUE(store_->check_api_key(key));
  store_->flush_last_used();
  EXPECT_EQ(row(id)["last_used"], "2030-01-01T00:00:00");
}

// Checks from several threads at once hand their last uses to the one background writer, while
// another thread waits for it; every key ends with the time of its latest check.
TEST_F(ApiKeyStoreTest, ParallelChecksShareTheBackgroundWriter) {
  const auto [id1, key1] = create(service_key());
  const auto [id2, key2] = create(service_key());
  // One check of each key beforehand stores 22:13:20 and leaves the threads to work from the
  // cache. After the 5 s step, 22:13:25 in a row can only come from the threads.
  ASSERT_TRUE(store_->check_api_key(key1));
  ASSERT_TRUE(store_->check_api_key(key2));
  clock_->advance(5s);
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Even threads start with key1 and odd ones with key2, then alternate, so both keys are in
      // use at the same time. Over the 4 threads and 25 rounds each key gets 50 checks. Failures
      // are counted in an atomic and compared after the join.
      for (int i = 0; i < 25; ++i)
        if (!store_->check_api_key(i % 2 == t % 2 ? key1 : key2)) ++refused;
    });
  threads.emplace_back([&] {
    for (int i = 0; i < 5; ++i) store_->flush_last_used();
  });
  for (auto& th : threads) th.join();
  // The flushing thread may have finished before the last checks, so one more flush is needed
  // after the join, before the rows are read.
  store_->flush_last_used();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(row(id1)["last_used"], "2023-11-14T22:13:25");
  EXPECT_EQ(row(id2)["last_used"], "2023-11-14T22:13:25");
}

// Free functions only, so this test uses neither the fixture nor a database.
TEST(ApiKeyHelpers, CatalogNormalisersAndWhitelist) {
  const Json& catalog = api_key_permissions_catalog();
  ASSERT_EQ(catalog.size(), 5u);
  std::vector<std::string> ids;
  for (const auto& e : catalog) {
    ids.push_back(e["id"]);
    EXPECT_EQ(e["group"], "public_api");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"db:query", "db:*", "mail:send", "files:read", "files:write"}));
  EXPECT_EQ(catalog[1]["key_types"], Json::array({"service"}));

  // Only the exact text "public" makes a public key. Another letter case, null, a number or a
  // missing field all fall back to "service".
  EXPECT_EQ(normalize_key_type(Json{{"key_type", "public"}}), "public");
  for (const Json& info : {Json{{"key_type", "PUBLIC"}}, Json{{"key_type", nullptr}}, Json::object(), Json{{"key_type", 1}}})
    EXPECT_EQ(normalize_key_type(info), "service") << info;
  using V = std::vector<std::string>;
  // Elements become strings, so 1 turns into "1", and a list given as JSON text is parsed.
  // Anything that is not a list gives an empty one, which for a db:query key means that no entity
  // is allowed.
  EXPECT_EQ(normalize_allowed_entities(Json{{"allowed_entities", {"a", 1}}}), (V{"a", "1"}));
  EXPECT_EQ(normalize_allowed_entities(Json{{"allowed_entities", "[\"a\", \"b\"]"}}), (V{"a", "b"}));
  for (const Json& info : {Json::object(), Json{{"allowed_entities", "{}"}}, Json{{"allowed_entities", "nope"}},
                           Json{{"allowed_entities", 5}}})
    EXPECT_EQ(normalize_allowed_entities(info), V{}) << info;

  auto key = [](V perms, V allowed) {
    ApiKeyInfo i;
    i.permissions = std::move(perms);
    i.allowed_entities = std::move(allowed);
    return i;
  };
  // The whitelist matters only for db:query: a key without it passes even with no entity, and db:*
  // passes although its list is empty. A pattern ending in * matches by prefix, so "ord_*" allows
  // "ord_" and "ord_items" but not "ord", and "*" allows everything.
  struct Case {
    ApiKeyInfo info;
    std::optional<std::string> entity;
    std::optional<std::string> refusal;
  } cases[] = {
      {key({"mail:send"}, {}), std::nullopt, std::nullopt},
      {key({"db:*", "db:query"}, {}), "anything", std::nullopt},
      {key({"db:query"}, {"orders"}), std::nullopt, "entity обязателен для db:query"},
      {key({"db:query"}, {}), "orders", "entity не в whitelist (список пуст — deny-by-default)"},
      {key({"db:query"}, {"orders"}), "orders", std::nullopt},
      {key({"db:query"}, {"ord_*"}), "ord_", std::nullopt},
      {key({"db:query"}, {"ord_*"}), "ord_items", std::nullopt},
      {key({"db:query"}, {"ord_*"}), "ord", "entity 'ord' не разрешён для этого ключа"},
      {key({"db:query"}, {"ord_*"}), "users", "entity 'users' не разрешён для этого ключа"},
      {key({"db:query"}, {"*"}), "users", std::nullopt},
  };
  for (const auto& c : cases) {
    auto [ok, why] = check_entity_whitelist(c.info, c.entity);
    // The two results must agree: the check passes exactly when there is no reason for a refusal.
    EXPECT_EQ(ok, !c.refusal) << c.entity.value_or("<none>");
    EXPECT_EQ(why, c.refusal) << c.entity.value_or("<none>");
  }
}

TEST_F(ApiKeyStoreTest, TargetDatabaseOfAKey) {
  db_->sql("INSERT INTO service_databases (service_name, datasource_id, database_name, database_type) VALUES "
           "('orders', 'pg-main', 'orders_db', 'postgresql'), ('billing', '', '', 'mysql')");
  // The database name in this section is the fallback when a key has no usable binding.
  const Json section{{"database", "platform_db"}};
  auto info = [](std::string type, std::optional<std::string> linked) {
    ApiKeyInfo i;
    i.key_type = std::move(type);
    i.linked_service_name = std::move(linked);
    return i;
  };
  using P = std::pair<std::string, std::string>;
  // A public key goes to the core database even when it names a service that has a binding.
  EXPECT_EQ(resolve_db_for_api_key(info("public", "orders"), section, engine_), (P{"core", "platform_db"}));
  EXPECT_EQ(resolve_db_for_api_key(info("service", std::nullopt), section, engine_), (P{"core", "platform_db"}));
  EXPECT_EQ(resolve_db_for_api_key(info("service", "orders"), section, engine_), (P{"pg-main", "orders_db"}));
  // The row for "billing" exists but has an empty datasource and database, which counts the same
  // as having no row, as for "unbound" below.
  EXPECT_EQ(resolve_db_for_api_key(info("service", "billing"), section, engine_), (P{"core", "platform_db"}));
  EXPECT_EQ(resolve_db_for_api_key(info("service", "unbound"), section, engine_), (P{"core", "platform_db"}));
  // With no database name in the section either, the name comes back empty and the datasource is
  // still "core".
  EXPECT_EQ(resolve_db_for_api_key(info("service", "unbound"), Json::object(), engine_), (P{"core", ""}));
}

}  // namespace
}  // namespace qv::ops
