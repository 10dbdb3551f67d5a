// The market store on a scratch MariaDB with a manual clock: cards keyed by artifact, type and
// channel, the listing's filters and paging, cache freshness, the newest source rule deciding a
// host even within one second, publishers, the security events read from the audit table, and
// what a missing database does to reads (fallbacks) and to trust and policy writes (errors).
#include "market/market_db_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "db/database_manager.hpp"
#include "db/orm_session.hpp"
#include "db/row_values.hpp"
#include "db/schema_test_db.hpp"
#include "kernel/clock.hpp"
#include "kernel/utf8.hpp"
#include "support/log_capture.hpp"

namespace qv::market {
namespace {

using namespace std::chrono_literals;

// Builds a card payload with fixed publisher and pricing, so a test varies just what it passes in.
// The title key is left out when the title is empty instead of being stored as "", because a
// missing title and an empty one are different inputs to the store. block_reason stays null even
// for an incompatible card; the tests here look at is_compatible alone.
Json card(const std::string& id, const std::string& type, const std::string& title = "",
          const std::string& install_status = "not_installed", bool compatible = true) {
  Json c = {{"artifact_id", id}, {"artifact_type", type}};
  if (!title.empty()) c["title"] = title;
  c["publisher_id"] = "acme";
  // The capital F matters: the listing test filters with "FREE" and must still find these cards,
  // which shows that pricing is compared without regard to case.
  c["pricing_model"] = "Free";
  c["compatibility"] = {{"is_compatible", compatible}, {"block_reason", nullptr}};
  c["install_status"] = install_status;
  return c;
}

// Turns a page into "id/type" strings in page order, so one vector comparison checks both which
// cards came back and how they were sorted. A card lacking either key gives an empty half instead
// of throwing.
std::vector<std::string> ids_of(const CatalogPage& page) {
  std::vector<std::string> out;
  for (const Json& c : page.items) out.push_back(c.value("artifact_id", "") + "/" + c.value("artifact_type", ""));
  return out;
}

// Gives each test its own scratch database, engine, clock and store. Members are destroyed in
// reverse order of declaration, so the store and the fixture's hold on the engine go before the
// database they use; keep db_ declared first.
class MarketDbStoreTest : public ::testing::Test {
 protected:
  // The server check stands before the first object that needs a database. The engine is built
  // from the scratch database's own section, so the tables of one test are not seen by another.
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    db_ = std::make_unique<test::ScratchDatabase>("market");
    engine_ = db::OrmEngine::from_section(db_->section());
    // Half a second past a whole second: the written times carry fractions.
    clock_ = std::make_shared<ManualClock>(std::chrono::system_clock::time_point{1700000000s + 500ms});
    // The store shares the engine and the clock with the fixture. Advancing clock_ therefore moves
    // time for this store and for those made by another_store() alike, without any sleeping.
    store_ = std::make_unique<MarketDbStore>(engine_, clock_);
  }
  // A fresh store object on the same database, as each request makes one.
  MarketDbStore another_store() { return MarketDbStore(engine_, clock_); }

  std::unique_ptr<test::ScratchDatabase> db_;
  std::shared_ptr<db::OrmEngine> engine_;
  std::shared_ptr<ManualClock> clock_;
  std::unique_ptr<MarketDbStore> store_;
};

// Writes the same key twice, then varies the type and the channel one at a time. The first must
// replace a row and the other two must add one, which together pin down the three-part key.
TEST_F(MarketDbStoreTest, CardsAreKeyedByArtifactTypeAndChannelAndTheirColumnsCopyThePayload) {
  ASSERT_TRUE(store_->upsert_catalog_entry("seo", "module", "stable", card("seo", "module", "SEO v1")));
  // The first write's time has to be read before the second write, because the upsert overwrites
  // it in place.
  const Json first_time = db_->rows("SELECT updated_at FROM market_catalog_cache").at(0)["updated_at"];
  // The clock goes from .500 to .750 within the same second, so the later comparison of updated_at
  // can succeed only if fractions of a second reach the column.
  clock_->advance(250ms);
  Json second = card("seo", "module", "SEO v2", "installed", false);
  second["pricing_model"] = "paid";
  second["publisher_id"] = "other";
  ASSERT_TRUE(store_->upsert_catalog_entry("seo", "module", "stable", second));
  ASSERT_TRUE(store_->upsert_catalog_entry("seo", "plugin", "stable", card("seo", "plugin")));
  ASSERT_TRUE(store_->upsert_catalog_entry("seo", "module", "beta", card("seo", "module")));

  Json rows = db_->rows(
      "SELECT title, pricing_model, install_status, publisher_id, is_compatible, updated_at FROM "
      "market_catalog_cache WHERE artifact_id = 'seo' AND artifact_type = 'module' AND channel = 'stable'");
  // One row proves that the second write replaced the first. It is an ASSERT because the lines
  // below index rows[0] and would be meaningless on an empty result.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["title"], "SEO v2");
  EXPECT_EQ(rows[0]["pricing_model"], "paid");
  EXPECT_EQ(rows[0]["install_status"], "installed");
  EXPECT_EQ(rows[0]["publisher_id"], "other");
  // The fallback of -1 keeps a missing or unreadable column from passing as 0, which is the value
  // expected for an incompatible card.
  EXPECT_EQ(db::row_int(rows[0], "is_compatible", -1), 0);
  // Comparing as text works because both values come from the same column in the same year-first
  // format, where alphabetical order is time order.
  EXPECT_GT(rows[0]["updated_at"].get<std::string>(), first_time.get<std::string>());

  // Four writes left three rows: seo/module and seo/plugin in stable, and seo/module in beta.
  // Counts are taken per channel.
  EXPECT_EQ(store_->count_catalog_entries("stable"), 2);
  EXPECT_EQ(store_->count_catalog_entries("beta"), 1);
  auto page = store_->list_catalog_entries("stable", {});
  EXPECT_EQ(page.total, 2);
  // Both stable rows carry the same time, .750, since the clock did not move between them. The
  // order expected here thus also covers the tie: the plugin was written after the module and
  // comes first.
  EXPECT_EQ(ids_of(page), (std::vector<std::string>{"seo/plugin", "seo/module"}));  // latest write first
  // The listing returns the payload as it was written, nested compatibility included, and not a
  // card rebuilt from the copied columns.
  EXPECT_EQ(page.items[1], second);

  // A card without title, pricing or status takes the artifact id, "free" and "not_installed".
  ASSERT_TRUE(store_->upsert_catalog_entry("bare", "module", "stable", Json::object()));
  rows = db_->rows("SELECT title, pricing_model, install_status, publisher_id, is_compatible FROM "
                   "market_catalog_cache WHERE artifact_id = 'bare'");
  EXPECT_EQ(rows[0]["title"], "bare");
  EXPECT_EQ(rows[0]["pricing_model"], "free");
  EXPECT_EQ(rows[0]["install_status"], "not_installed");
  // The publisher falls back to an empty string, not to null, so code reading this column for such
  // a card gets text.
  EXPECT_EQ(rows[0]["publisher_id"], "");
}

// The clock stands still during the writes, so the order comes from the sequence of the calls:
// latest first gives busy, zeta, abc, long in stable. The expected lists and page numbers below
// depend on it, so moving a write changes them.
TEST_F(MarketDbStoreTest, ListingFiltersAndPages) {
  // The 512th character is Ё, which takes two bytes in UTF-8. A cut after 512 bytes would split
  // it, while a cut after 512 characters keeps 511 x and a whole Ё.
  const std::string long_title = std::string(511, 'x') + "Ёж" + std::string(87, 'y');  // 600 characters
  ASSERT_TRUE(store_->upsert_catalog_entry("long", "module", "stable", card("long", "module", long_title)));
  ASSERT_TRUE(store_->upsert_catalog_entry("abc", "module", "stable", card("abc", "module", "Alpha")));
  ASSERT_TRUE(store_->upsert_catalog_entry("zeta", "plugin", "stable", card("zeta", "plugin", "Zeta Tools", "installed", false)));
  // A stored status of "in_progress" is no job: the filter goes by the ids it is given.
  ASSERT_TRUE(store_->upsert_catalog_entry("busy", "module", "stable", card("busy", "module", "Busy", "in_progress")));
  // The same artifact in another channel: if the channel were not applied, abc would show up twice
  // and the unfiltered total would be 5 instead of 4.
  ASSERT_TRUE(store_->upsert_catalog_entry("abc", "module", "beta", card("abc", "module", "Alpha")));

  // The length is counted in characters, not bytes. The stored title is 513 bytes long here, so a
  // plain size() would not give 512.
  EXPECT_EQ(utf8_length(db_->rows("SELECT title FROM market_catalog_cache WHERE artifact_id = 'long'")
                               .at(0)["title"].get<std::string>()),
            512u);
  // The word "long" occurs in the artifact id but not in the title, so this row is found by its
  // id. The title that comes back has its 600 characters, because the shortening touches the
  // search column and not the payload.
  auto whole = store_->list_catalog_entries("stable", {.query = "long"});
  ASSERT_EQ(whole.items.size(), 1u);
  EXPECT_EQ(whole.items[0]["title"], long_title);

  // Cases use designated initializers, so a filter field that is not named keeps its default. The
  // total is kept apart from the ids because paging shortens the list but not the count.
  struct Case {
    const char* name;
    CatalogListFilter filter;
    std::vector<std::string> ids;
    std::int64_t total;
  };
  // Query text is trimmed, and its underscore matches any one character, so " a_c " finds abc. Ids
  // for in-progress cards replace the status test: abc and zeta are found although their stored
  // statuses differ, and they come in listing order, not in the order given. With three per page
  // the second page holds the fourth card alone, and a page past the end or a negative page size
  // still reports the total of 4.
  const Case cases[] = {
      {"wildcard in the query", {.query = " a_c "}, {"abc/module"}, 1},
      {"query in any case, title or id", {.query = "ZETA t"}, {"zeta/plugin"}, 1},
      {"search sees the title's first 512 characters only", {.query = "xЁ"}, {"long/module"}, 1},
      {"search past 512 characters", {.query = "yyy"}, {}, 0},
      {"type", {.artifact_type = "plugin"}, {"zeta/plugin"}, 1},
      {"stored status", {.install_status = "installed"}, {"zeta/plugin"}, 1},
      {"in progress without ids", {.install_status = "in_progress"}, {}, 0},
      {"in progress with no ids", {.install_status = "in_progress", .in_progress_ids = std::vector<std::string>{}}, {}, 0},
      {"in progress by id", {.install_status = "in_progress", .in_progress_ids = std::vector<std::string>{"abc", "zeta"}},
       {"zeta/plugin", "abc/module"}, 2},
      {"pricing in any case", {.pricing_model = "FREE", .compatibility = "blocked"}, {"zeta/plugin"}, 1},
      {"compatible", {.publisher_id = "acme", .compatibility = "compatible"}, {"busy/module", "abc/module", "long/module"}, 3},
      {"unknown publisher", {.publisher_id = "nobody"}, {}, 0},
      {"second page", {.page = 2, .per_page = 3}, {"long/module"}, 4},
      {"page past the end", {.page = 9, .per_page = 3}, {}, 4},
      {"page 0 reads the first", {.page = 0, .per_page = 1}, {"busy/module"}, 4},
      {"no rows per page", {.per_page = -5}, {}, 4},
  };
  for (const Case& c : cases) {
    auto page = store_->list_catalog_entries("stable", c.filter);
    EXPECT_EQ(ids_of(page), c.ids) << c.name;
    EXPECT_EQ(page.total, c.total) << c.name;
  }

  // A payload that no longer parses still counts.
  db_->sql("UPDATE market_catalog_cache SET payload_json = '{\"artifact_id\": ' WHERE artifact_id = 'busy'");
  auto page = store_->list_catalog_entries("stable", {});
  // The total counts rows while the items need a payload that parses, so the broken busy card
  // leaves a total of 4 with three items. Code that pages must not take the two numbers as equal.
  EXPECT_EQ(page.total, 4);
  EXPECT_EQ(ids_of(page), (std::vector<std::string>{"zeta/plugin", "abc/module", "long/module"}));
}

// Walks the clock across the edge of the lifetime, from both sides. A channel without a recorded
// refresh counts as stale, so a first use leads to a refresh.
TEST_F(MarketDbStoreTest, AChannelIsFreshForItsTtlAndTtlZeroForOneSecond) {
  EXPECT_TRUE(store_->is_cache_stale("stable", 300));  // never refreshed
  ASSERT_TRUE(store_->touch_cache_channel("stable"));
  clock_->advance(300s);
  // An age equal to the lifetime is still fresh: at 300 s the channel passes, and at 301 s it does
  // not.
  EXPECT_FALSE(store_->is_cache_stale("stable", 300));
  // Refresh times are kept per channel, so touching stable leaves beta stale.
  EXPECT_TRUE(store_->is_cache_stale("beta", 300));
  clock_->advance(1s);
  EXPECT_TRUE(store_->is_cache_stale("stable", 300));

  ASSERT_TRUE(store_->touch_cache_channel("stable"));
  // Zero and negative lifetimes act as one second. After a touch the age is 0.999 s, which is
  // fresh, then 1.001 s, which is stale. Measured from a time cut to the whole second, the first
  // check would see 1.499 s and fail, so the stored fraction matters here too.
  for (std::int64_t ttl : {0, -10}) {
    clock_->advance(999ms);
    EXPECT_FALSE(store_->is_cache_stale("stable", ttl)) << ttl;
    clock_->advance(2ms);
    EXPECT_TRUE(store_->is_cache_stale("stable", ttl)) << ttl;
    // Starts the next pass from a fresh channel; without it the second lifetime would be tested at
    // an age of 2 s.
    ASSERT_TRUE(store_->touch_cache_channel("stable"));
  }
  // A zero date cannot be used as a point in time. It must lead to a refresh, not to an error or
  // to a cache that looks fresh.
  db_->sql("UPDATE market_cache_meta SET refreshed_at = '0000-00-00 00:00:00'");
  EXPECT_TRUE(store_->is_cache_stale("stable", 300));
}

TEST_F(MarketDbStoreTest, TheNewestRuleDecidesAHostEvenWithinOneSecond) {
  // With no rule on record the answer is no: a third-party host has to be allowed explicitly.
  EXPECT_FALSE(store_->is_third_party_host_allowed("mirror.example", "module"));
  store_->upsert_source_policy("mirror.example", "module", "allow", true);
  EXPECT_TRUE(store_->is_third_party_host_allowed("mirror.example", "module"));
  // A rule for modules says nothing about plugins, and the host is compared together with its
  // port, so mirror.example:8443 needs a rule of its own.
  EXPECT_FALSE(store_->is_third_party_host_allowed("mirror.example", "plugin"));
  EXPECT_FALSE(store_->is_third_party_host_allowed("mirror.example:8443", "module"));

  clock_->advance(100ms);
  // The rule is written with enabled given as the text "false", which is read as off. Even a
  // switched-off deny refuses the host when it is the newest rule; the store does not fall back to
  // the older allow.
  store_->upsert_source_policy("mirror.example", "module", "deny", Json("false"));
  EXPECT_FALSE(store_->is_third_party_host_allowed("mirror.example", "module"));
  clock_->advance(100ms);
  // This updates the existing allow row and moves its time from .500 to .700, past the deny at
  // .600. The three times share one second, so they can be told apart by their fractions alone.
  // The text " TRUE " shows that case and outer spaces are ignored.
  store_->upsert_source_policy("mirror.example", "module", "allow", Json(" TRUE "));
  EXPECT_TRUE(store_->is_third_party_host_allowed("mirror.example", "module"));

  // "any" covers modules; one more row only for a new (host, type, action).
  store_->upsert_source_policy("other.example", "any", "allow", true);
  EXPECT_TRUE(store_->is_third_party_host_allowed("other.example", "module"));
  // Four writes gave three rows: mirror/module/allow, mirror/module/deny and other/any/allow. The
  // second allow for the mirror reused its row.
  EXPECT_EQ(db_->rows("SELECT COUNT(*) AS n FROM market_source_policies").at(0)["n"], 3);

  auto policies = store_->list_source_policies();
  ASSERT_EQ(policies.size(), 3u);
  // Policies are listed newest first. This one and the mirror's allow were both written at .700,
  // so the later write leads on a tie. The time is shown in whole seconds, although the fraction
  // is kept for ordering.
  EXPECT_EQ(policies[0].to_json(), Json({{"host", "other.example"},
                                         {"artifact_type", "any"},
                                         {"action", "allow"},
                                         {"enabled", true},
                                         {"updated_at", "2023-11-14T22:13:20"}}));
  EXPECT_EQ(policies[1].host + "/" + policies[1].action, "mirror.example/allow");
  EXPECT_EQ(policies[2].host + "/" + policies[2].action + "/" + (policies[2].enabled ? "on" : "off"),
            "mirror.example/deny/off");
}

TEST_F(MarketDbStoreTest, PublishersReadUnverifiedUntilWrittenAndKeepTheStoredText) {
  // An unknown publisher is answered with a complete default record, not an error. The null
  // last_checked_at tells it apart from a publisher that was written as unverified.
  EXPECT_EQ(store_->get_publisher_info("acme").to_json(),
            Json({{"publisher_id", "acme"}, {"trust_profile", "unverified"}, {"last_checked_at", nullptr}}));
  EXPECT_EQ(store_->get_publisher_trust("acme"), "unverified");
  store_->upsert_publisher_trust("acme", " Trusted ");
  clock_->advance(2s);
  store_->upsert_publisher_trust("acme", "blocked");
  // The clock started at 22:13:20.5 and moved by 2 s, so the second write is shown as 22:13:22.
  // Both the profile and the check time are replaced.
  EXPECT_EQ(store_->get_publisher_info("acme").to_json(),
            Json({{"publisher_id", "acme"}, {"trust_profile", "blocked"}, {"last_checked_at", "2023-11-14T22:13:22"}}));
  // A separate store object has to read the same value, which shows that the answer comes from the
  // database and not from state kept in the first object.
  EXPECT_EQ(another_store().get_publisher_trust("acme"), "blocked");
  EXPECT_EQ(db_->rows("SELECT COUNT(*) AS n FROM market_publishers").at(0)["n"], 1);
}

TEST_F(MarketDbStoreTest, SecurityEventsAreTheMarketRowsOfTheAuditTable) {
  // The audit table is made by the listing when it is missing.
  auto empty = store_->list_security_events({});
  EXPECT_TRUE(empty.items.empty());
  EXPECT_EQ(empty.total, 0);
  // Inserts audit rows by plain SQL, so the creation time is chosen by the test and not by a
  // clock. The metadata argument goes in unquoted: callers pass either the word NULL or a literal
  // that already has its quotes.
  auto add = [&](const char* action, const char* resource, const char* result, const char* created,
                 const char* metadata) {
    db_->sql(std::string("INSERT INTO audit_log (event_type, severity, user_id, username, resource_id, action, "
                         "result, details, metadata, created_at) VALUES ('security', 'high', 1, 'admin', '") +
             resource + "', '" + action + "', '" + result + "', 'd', " + metadata + ", '" + created + "')");
  };
  add("market.install", "seo", "blocked", "2026-01-01 10:00:00", "'{\"publisher_id\": \"acme\", \"mode\": \"x\"}'");
  add("market.update", "seo", "allowed", "2026-01-02 10:00:00", "'{\"publisher_id\": \"other\"}'");
  add("market.install", "crm", "blocked", "2026-01-03 10:00:00", "'[1, 2]'");
  add("market.install", "seo", "blocked", "2026-01-04 10:00:00", "NULL");
  add("updates.install", "seo", "blocked", "2026-01-05 10:00:00", "'{\"publisher_id\": \"acme\"}'");
  add("marketplace", "seo", "blocked", "2026-01-06 10:00:00", "NULL");

  auto all = store_->list_security_events({});
  // Six rows went in and four count. "updates.install" has another prefix, and "marketplace"
  // begins with the right letters but lacks the dot, so the match is on "market." and not on
  // "market".
  EXPECT_EQ(all.total, 4);
  ASSERT_EQ(all.items.size(), 4u);
  EXPECT_EQ(all.items[0].artifact_id, "seo");
  // The newest row has NULL metadata. It reads as an empty object, like the array in the next row,
  // so callers can look up keys without checking the type first.
  EXPECT_EQ(all.items[0].metadata, Json::object());
  EXPECT_EQ(all.items[1].metadata, Json::object());  // JSON that is no map
  Json oldest = all.items[3].to_json();
  // The id is assigned by the database, so it is removed before the exact comparison of the
  // remaining keys.
  oldest.erase("id");
  EXPECT_EQ(oldest, Json({{"action", "market.install"},
                          {"result", "blocked"},
                          {"user_id", 1},
                          {"username", "admin"},
                          {"artifact_id", "seo"},
                          {"details", "d"},
                          {"metadata", {{"publisher_id", "acme"}, {"mode", "x"}}},
                          {"created_at", "2026-01-01T10:00:00"}}));

  struct Case {
    const char* name;
    SecurityEventFilter filter;
    std::size_t listed;
    std::int64_t total;
  };
  // The publisher is looked for in the metadata of the rows already on the page, so it shortens
  // the list and leaves the total at 4. With two rows per page, page 1 holds the events of 4 and 3
  // January; the one for "other" is from 2 January, so nothing is listed.
  const Case cases[] = {
      {"artifact", {.artifact_id = "seo"}, 3, 3},
      {"result", {.result = "allowed"}, 1, 1},
      {"dates inclusive", {.date_from = "2026-01-02 10:00:00", .date_to = "2026-01-03 10:00:00"}, 2, 2},
      {"publisher filters the page, not the total", {.publisher_id = "acme"}, 1, 4},
      {"publisher on a short page", {.publisher_id = "other", .page = 1, .per_page = 2}, 0, 4},
      {"second page", {.page = 2, .per_page = 3}, 1, 4},
  };
  for (const Case& c : cases) {
    auto page = store_->list_security_events(c.filter);
    EXPECT_EQ(page.items.size(), c.listed) << c.name;
    EXPECT_EQ(page.total, c.total) << c.name;
  }

  db_->sql("DROP TABLE audit_log");
  // The table is dropped behind a store that has already used it, and a new store object on the
  // same engine has to make it again instead of failing.
  auto remade = another_store().list_security_events({});
  EXPECT_TRUE(remade.items.empty());
  EXPECT_EQ(remade.total, 0);
  // This query would fail if the table did not exist, so a count of 0 also proves that it was made
  // anew.
  EXPECT_EQ(db_->rows("SELECT COUNT(*) AS n FROM audit_log").at(0)["n"], 0);
  EXPECT_EQ(store_->probe_market_tables(), (std::pair<bool, std::string>{true, ""}));
}

TEST(MarketDbStoreOffline, ReadsFallBackCardWritesReportAndTrustAndPolicyWritesThrow) {
  QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
  // The process id in the name keeps test processes that run at the same time on one server from
  // dropping each other's database.
  const std::string name = "qv_market_late_" + std::to_string(::getpid());
  db::DatabaseManager admin(test::mysql_server_section());
  admin.get_driver()->execute("DROP DATABASE IF EXISTS `" + name + "`");
  // The engine names a database that does not exist yet. Building the engine and the store must
  // not fail; the error shows up when a call needs the tables.
  MarketDbStore store(db::OrmEngine::from_section(test::mysql_server_section(name)));
  {
    test::LogCapture log;
    EXPECT_FALSE(store.upsert_catalog_entry("seo", "module", "stable", card("seo", "module")));
    EXPECT_FALSE(store.touch_cache_channel("stable"));
    EXPECT_TRUE(store.is_cache_stale("stable", 300));
    EXPECT_EQ(store.count_catalog_entries("stable"), 0);
    EXPECT_EQ(store.list_catalog_entries("stable", {}).total, 0);
    EXPECT_EQ(store.get_publisher_info("acme").trust_profile, "unverified");
    EXPECT_EQ(store.get_publisher_trust("acme"), "unverified");
    // Without a database the host check answers no, so an outage cannot open a third-party source.
    // A wrong yes would be worse here than a refused host.
    EXPECT_FALSE(store.is_third_party_host_allowed("h", "module"));
    EXPECT_TRUE(store.list_source_policies().empty());
    EXPECT_TRUE(store.list_security_events({}).items.empty());
    // The probe reports failure as a value, with the error text in the second half, so a readiness
    // report can show it without catching anything.
    auto probe = store.probe_market_tables();
    EXPECT_FALSE(probe.first);
    EXPECT_FALSE(probe.second.empty());
    EXPECT_FALSE(store.schema_ready());
    EXPECT_TRUE(log.contains("Failed to ensure market schema: ")) << log.text();
  }
  // The unary plus turns each lambda into a plain function pointer. Without it the two lambdas
  // would have different types and could not share one braced list.
  for (auto write : {+[](MarketDbStore& s) { s.upsert_publisher_trust("acme", "trusted"); },
                     +[](MarketDbStore& s) { s.upsert_source_policy("h", "module", "allow", true); }}) {
    try {
      write(store);
      // ADD_FAILURE records the failure and carries on without throwing, so it does not land in
      // the catch below and the second write is still tried.
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_FALSE(std::string(e.what()).empty());
    }
  }
  // The database's default character set is no matter: the tables bring their own.
  admin.get_driver()->execute("CREATE DATABASE `" + name + "` CHARACTER SET latin1");
  // The same store object that failed above now works, so a failed attempt to make the tables is
  // not remembered for good. The Cyrillic id could not be stored in latin1 text, which is why the
  // tables' own character set matters.
  store.upsert_publisher_trust("Издатель", "trusted");
  EXPECT_TRUE(store.schema_ready());
  EXPECT_EQ(store.get_publisher_trust("Издатель"), "trusted");
  EXPECT_EQ(store.get_publisher_trust("издатель"), "unverified");  // ids compare exactly
  // A statement the server refuses reaches the caller with the server's text.
  try {
    // A host of 300 characters is refused by the server. The text that arrives must still mention
    // "host", so whoever called can tell which value was at fault.
    store.upsert_source_policy(std::string(300, 'h'), "module", "allow", true);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("host"), std::string::npos) << e.what();
  }
  // The refused write leaves no row behind, and the failure does not stop the store from answering
  // the next read.
  EXPECT_TRUE(store.list_source_policies().empty());
  admin.get_driver()->execute("DROP DATABASE IF EXISTS `" + name + "`");
}

}  // namespace
}  // namespace qv::market
