// The market catalogue: cards from an update check (scripted here, so that every registry
// question is one counted call), the install status and job overlay, and, over a scratch MariaDB,
// the cache per channel with its refresh, enrichment, filters, page and item reads.
#include "market/market_catalog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "db/orm_session.hpp"
#include "db/schema_test_db.hpp"
#include "http/runtime.hpp"
#include "kernel/clock.hpp"
#include "market/market_db_store.hpp"
#include "market/update_job_manager.hpp"
#include "market/updates_config.hpp"
#include "monitoring/metrics_collector.hpp"
#include "support/fake_update_agent.hpp"
#include "support/test_env.hpp"

namespace qv::market {
namespace {

using namespace std::chrono_literals;

// Builds one decision record as the check lists it. The blocked flag flips is_compatible,
// is_blocked and block_reason together, so an entry cannot contradict itself. metadata.v repeats
// the version, which lets a test see which release a card took its metadata from.
Json entry(const std::string& type, const std::string& id, const std::string& version, const std::string& url,
           bool blocked = false) {
  return Json{{"artifact_id", id},
              {"artifact_type", type},
              {"installed_version", nullptr},
              {"target_version", version},
              {"is_compatible", !blocked},
              {"is_blocked", blocked},
              {"compatibility_reason", "x"},
              {"block_reason", blocked ? Json("Требуется ядро >= 9.0.0") : Json()},
              {"channel", "stable"},
              {"download_url", url},
              {"metadata", {{"publisher_id", "acme"}, {"v", version}}}};
}

// latest_version is 9.9.9, unlike any version in the decisions, so a card showing 1.2.0 as its
// target can only have read it from a decision and not from the catalogue item.
Json item(const std::string& type, const std::string& id, const std::string& publisher = "acme") {
  return Json{{"artifact_id", id}, {"artifact_type", type}, {"title", "Title " + id},
              {"description", "d"}, {"publisher_id", publisher}, {"latest_version", "9.9.9"}};
}

// What the update check answers: the core at 1.0.13, "seo" 1.0.0 and "stale" 2.0.0 installed as
// modules, the plugin "auth" 0.9.0; "seo" offered 1.2.0 then 1.1.0, "fresh" only blocked, the
// core 1.1.0, the plugin from another host.
Json check_result(const std::string& channel) {
  // The order of the catalog array matters: the card tests address cards by index. The last two
  // entries probe the edges: a plain string, which gives no card, and an item with nothing but id
  // and type, which gets the defaults. "blank" is installed but absent from the catalogue, so it
  // gives no card either.
  return Json{
      {"success", true},
      {"registry_url", "https://reg.example/registry"},
      {"channel", channel},
      {"current_core_version", "1.0.13"},
      {"installed",
       {{"modules", {{"seo", {{"version", "1.0.0"}}}, {"stale", {{"version", " 2.0.0 "}}}, {"blank", {{"version", " "}}}}},
        {"plugins", {{"auth", {{"version", "0.9.0"}}}}}}},
      {"catalog",
       Json::array({item("core", "quillvane-core"), item("module", "seo"), item("module", "stale"),
                    item("plugin", "auth"), item("module", "fresh", "evil"), Json("not a map"),
                    Json{{"artifact_id", "bare"}, {"artifact_type", "module"}}})},
      {"decisions",
       {{"compatible_updates",
         Json::array({entry("core", "quillvane-core", "1.1.0", "https://dl.example/downloads/core-1.1.0.tgz"),
                      entry("module", "seo", "1.2.0", "https://dl.example/downloads/seo-1.2.0.tgz"),
                      entry("module", "seo", "1.1.0", "https://dl.example/downloads/seo-1.1.0.tgz"),
                      entry("plugin", "auth", "1.0.0", "https://cdn.elsewhere.example/auth.tgz")})},
        {"blocked_updates", Json::array({entry("module", "fresh", "3.0.0", "https://dl.example/f.tgz", true)})}}}};
}

Json updates_config() {
  // The host is written DL.example here and dl.example in the download URLs. The first_party
  // result expected for the core therefore also proves that hosts are compared without regard to
  // case.
  return resolved_updates_config(
      Json{{"registry_url", "https://reg.example/registry"}, {"download_base_url", "https://DL.example/downloads"}});
}

// Sets only the two hooks the card tests supply. The cache fixture starts from the same
// environment and adds the engine, clock, metrics and origin itself.
MarketCatalogEnv scripted_env(std::function<Json(const std::string&)> check) {
  MarketCatalogEnv env;
  env.check_updates = std::move(check);
  env.updates_config = [] { return updates_config(); };
  return env;
}

TEST(MarketCatalogCards, InstallStatusTable) {
  // One installed map serves both types, while decisions are keyed "type:id". So module a (1.0,
  // target 2.0) has an update, but plugin a finds no "plugin:a" key and is merely installed. A
  // version of only blanks (b) or an entry that is not an object (d) counts as not installed,
  // while the number 2 (c) counts as a version. The blank target of plugin:c is no update.
  const Json installed{{"a", {{"version", "1.0"}}}, {"b", {{"version", "  "}}}, {"c", {{"version", 2}}}, {"d", "1.0"}};
  const Json decisions{{"module:a", {{"target_version", "2.0"}}}, {"plugin:c", {{"target_version", " "}}},
                       {"module:c", {{"target_version", "3"}}}};
  struct Case {
    const char *type, *id, *status;
  } cases[] = {
      {"module", "a", "update_available"}, {"plugin", "a", "installed"},   {"module", "b", "not_installed"},
      {"module", "c", "update_available"}, {"plugin", "c", "installed"},   {"module", "d", "not_installed"},
      {"module", "zz", "not_installed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compute_install_status(c.type, c.id, installed, decisions), c.status) << c.type << " " << c.id;
}

TEST(MarketCatalogCards, CardsFromTheCheck) {
  Json built = build_catalog(scripted_env(check_result), "beta");
  EXPECT_EQ(built["success"], true);
  EXPECT_EQ(built["channel"], "beta");
  EXPECT_EQ(built["registry_url"], "https://reg.example/registry");
  EXPECT_EQ(built["current_core_version"], "1.0.13");
  // The installed and decisions blocks pass through untouched, including the padded " 2.0.0 ".
  EXPECT_EQ(built["installed"], check_result("beta")["installed"]);
  EXPECT_EQ(built["decisions"], check_result("beta")["decisions"]);
  const Json& cards = built["cards"];
  // Seven catalogue entries less the string leave six. The assertion is fatal because the checks
  // below index up to cards[5].
  ASSERT_EQ(cards.size(), 6u) << "the non-map entry is skipped";

  std::vector<std::string> keys;
  // Walks the keys in stored order, so the comparison pins the order in which a card is serialised
  // as well as the set of its fields.
  for (const auto& [k, v] : cards[1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"artifact_id", "artifact_type", "title", "description", "publisher_id",
                                            "pricing_model", "screenshots", "changelog", "latest_version",
                                            "installed_version", "compatibility", "target_version", "download_url",
                                            "metadata", "install_status"}));

  // The core is installed at the running version.
  EXPECT_EQ(cards[0]["installed_version"], "1.0.13");
  // The core is in neither the modules nor the plugins map; its installed version is taken from
  // current_core_version, and the 1.1.0 decision makes it an update.
  EXPECT_EQ(cards[0]["install_status"], "update_available");
  // The first (newest) compatible release of seo.
  EXPECT_EQ(cards[1]["target_version"], "1.2.0");
  // URL, metadata and target version have to come from the same decision. If the later 1.1.0 entry
  // overwrote any of them, one of these three checks would fail.
  EXPECT_EQ(cards[1]["download_url"], "https://dl.example/downloads/seo-1.2.0.tgz");
  EXPECT_EQ(cards[1]["metadata"]["v"], "1.2.0");
  EXPECT_EQ(cards[1]["compatibility"], (Json{{"is_compatible", true}, {"block_reason", nullptr}}));
  EXPECT_EQ(cards[1]["install_status"], "update_available");
  // Installed without a newer release.
  EXPECT_EQ(cards[2]["installed_version"], " 2.0.0 ");
  // The card keeps the version as reported, blanks included, because trimming only serves the
  // question whether anything is installed.
  EXPECT_EQ(cards[2]["install_status"], "installed");
  // is_compatible is false with no block reason when there is simply no compatible release on
  // offer; it does not mean the installed module is broken.
  EXPECT_EQ(cards[2]["compatibility"], (Json{{"is_compatible", false}, {"block_reason", nullptr}}));
  EXPECT_TRUE(cards[2]["target_version"].is_null());
  EXPECT_EQ(cards[2]["download_url"], "");
  EXPECT_EQ(cards[2]["metadata"], Json::object());
  // A plugin reads the plugins map.
  EXPECT_EQ(cards[3]["installed_version"], "0.9.0");
  // The foreign download host plays no part at this stage. The same plugin turns "blocked" only
  // when a page is read through the cache and the source policy is applied.
  EXPECT_EQ(cards[3]["install_status"], "update_available");
  // Blocked decisions never reach a card.
  EXPECT_EQ(cards[4]["install_status"], "not_installed");
  // The 3.0.0 offered in blocked_updates must not show as a target, or the card would advertise a
  // release that cannot be installed.
  EXPECT_TRUE(cards[4]["target_version"].is_null());
  EXPECT_TRUE(cards[4]["installed_version"].is_null());
  // Defaults of a bare item.
  EXPECT_EQ(cards[5], (Json{{"artifact_id", "bare"}, {"artifact_type", "module"}, {"title", "bare"},
                            {"description", ""}, {"publisher_id", ""}, {"pricing_model", "free"},
                            {"screenshots", Json::array()}, {"changelog", ""}, {"latest_version", ""},
                            {"installed_version", nullptr},
                            {"compatibility", {{"is_compatible", false}, {"block_reason", nullptr}}},
                            {"target_version", nullptr}, {"download_url", ""}, {"metadata", Json::object()},
                            {"install_status", "not_installed"}}));

  // The core without a newer release stays "installed", not "not_installed".
  Json no_core_update = build_catalog(scripted_env([](const std::string& ch) {
    Json r = check_result(ch);
    // The core is the first compatible update, so index 0 removes its decision and leaves the
    // others alone.
    r["decisions"]["compatible_updates"].erase(0);
    return r;
  }));
  EXPECT_EQ(no_core_update["cards"][0]["install_status"], "installed");

  // A check that gives nothing usable: no cards, success false.
  Json empty = build_catalog(scripted_env([](const std::string&) { return Json("down"); }));
  // The check returned a JSON string instead of an object. The builder has to answer with a
  // well-formed empty reply and not throw on the missing fields.
  EXPECT_EQ(empty["success"], false);
  EXPECT_EQ(empty["cards"], Json::array());
}

// Fills just the three fields the overlay tests vary; the rest of the record keeps its defaults.
UpdateJobRecord job(std::string type, std::string id, std::string status) {
  UpdateJobRecord r;
  r.artifact_type = std::move(type);
  r.artifact_id = std::move(id);
  r.status = std::move(status);
  return r;
}

TEST(MarketCatalogCards, ActiveJobsOverlayTheirCards) {
  std::vector<UpdateJobRecord> jobs = {job("module", "seo", "queued"),    job("plugin", "auth", "completed"),
                                       job("module", " seo ", "running"), job("plugin", "x", "pending"),
                                       job("module", "", "in_progress"),  job("module", "stale", "failed")};
  // Queued, running and pending jobs count, completed and failed ones do not. Ids are trimmed, and
  // the job with an empty id is dropped whatever its status. The list keeps job order and
  // duplicates: "seo" appears twice because two jobs name it.
  EXPECT_EQ(in_progress_artifact_ids(jobs), (std::vector<std::string>{"seo", "seo", "x"}));
  // The cards cover the match on type and id together: the module seo is overlaid while the plugin
  // of the same id is not. For x, the active job wins even over "blocked".
  Json cards = Json::array({Json{{"artifact_id", "seo"}, {"artifact_type", "module"}, {"install_status", "installed"}},
                            Json{{"artifact_id", "seo"}, {"artifact_type", "plugin"}, {"install_status", "installed"}},
                            Json{{"artifact_id", "auth"}, {"artifact_type", "plugin"}, {"install_status", "installed"}},
                            Json{{"artifact_id", "x"}, {"artifact_type", "plugin"}, {"install_status", "blocked"}}});
  Json out = apply_in_progress_status(cards, jobs);
  std::vector<std::string> statuses;
  for (const auto& c : out) statuses.push_back(c["install_status"]);
  EXPECT_EQ(statuses, (std::vector<std::string>{"in_progress", "installed", "installed", "in_progress"}));
  EXPECT_EQ(cards[0]["install_status"], "installed") << "the input is not changed";
}

// Runs the catalogue over a scratch database with a manual clock and a counted check. A test that
// needs a different environment must change env_ before its first page() or catalog() call,
// because the catalogue is built from env_ at that moment.
class MarketCatalogCache : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    db_ = std::make_unique<test::ScratchDatabase>("mkt_catalog");
    engine_ = db::OrmEngine::from_section(db_->section());
    // Each registry question passes through this lambda, so checks_ tells a cache hit (unchanged)
    // from a refresh (one more).
    env_ = scripted_env([this](const std::string& ch) {
      ++checks_;
      return check_result(ch);
    });
    // The trailing slash differs from the URL in check_result, so a page reply shows which of the
    // two sources it used. Calls to this hook are not counted in checks_.
    env_.check_origin = [] { return Json{{"registry_url", "https://reg.example/registry/"}, {"current_core_version", "1.0.13"}}; };
    env_.updates_config = [this] { return config_; };
    env_.engine = engine_;
    env_.clock = clock_;
    env_.metrics = &metrics_;
  }

  Json page(CatalogPageQuery q = {}) { return catalog().read_page(q); }
  // The lazy construction has no lock. A test with several threads must let one call finish
  // building the catalogue before another thread enters here.
  MarketCatalog& catalog() {
    if (!catalog_) catalog_ = std::make_unique<MarketCatalog>(env_);
    return *catalog_;
  }
  // Sorted, so that expectations state which cards are on a page without depending on their order.
  static std::vector<std::string> ids(const Json& reply) {
    std::vector<std::string> out;
    for (const auto& c : reply["items"]) out.push_back(c["artifact_id"]);
    std::sort(out.begin(), out.end());
    return out;
  }
  // The pointer refers into the reply and is valid only as long as that reply lives. With a
  // temporary reply it must be used within the same expression, as the callers below do.
  static const Json* card(const Json& reply, const std::string& id) {
    for (const auto& c : reply["items"])
      if (c["artifact_id"] == id) return &c;
    return nullptr;
  }

  // Declaration order matters for teardown: members are destroyed in reverse, so catalog_ goes
  // first, while the metrics, clock, engine and finally the database it works with still exist.
  std::unique_ptr<test::ScratchDatabase> db_;
  std::shared_ptr<db::OrmEngine> engine_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  monitoring::MetricsCollector metrics_;
  Json config_ = [] {
    Json c = updates_config();
    c["market_catalog_cache_ttl_seconds"] = 60;
    return c;
  }();
  // Atomic because the refresh test raises it from other threads while the test thread polls it.
  std::atomic<int> checks_{0};
  MarketCatalogEnv env_;
  std::unique_ptr<MarketCatalog> catalog_;
};

TEST_F(MarketCatalogCache, FirstPageFillsTheCacheAndTheNextWithinTheTtlAsksNothing) {
  Json first = page();
  EXPECT_EQ(checks_, 1);
  // One row per card: the entry that was not a map is not stored.
  EXPECT_EQ(db_->rows("SELECT COUNT(*) AS n FROM market_catalog_cache WHERE channel = 'stable'")[0]["n"], 6);
  EXPECT_EQ(first["success"], true);
  EXPECT_EQ(first["registry_url"], "https://reg.example/registry/") << "as the check finds it";
  EXPECT_EQ(first["current_core_version"], "1.0.13");
  EXPECT_EQ(first["channel"], "stable");
  EXPECT_EQ(first["pagination"], (Json{{"page", 1}, {"per_page", 20}, {"total", 6}, {"pages", 1}}));

  // The age is now exactly the TTL of 60 seconds and must still count as fresh; the further 2
  // seconds below make it 62 and force a refresh.
  clock_->advance(60s);
  Json second = page();
  EXPECT_EQ(checks_, 1) << "fresh within the TTL: the registry is not asked";
  EXPECT_EQ(ids(second), ids(first));
  // Item reads share the cache with pages, so this one costs no check either.
  EXPECT_EQ(catalog().read_item("seo")->at("target_version"), "1.2.0");
  EXPECT_EQ(checks_, 1);

  clock_->advance(2s);
  page();
  EXPECT_EQ(checks_, 2) << "stale past the TTL";
  page(CatalogPageQuery{.channel = "beta"});
  EXPECT_EQ(checks_, 3) << "channels are cached apart";

  std::string text = metrics_.get_metrics_prometheus();
  // Four page reads have run: the first, the fresh one, the stale one and the beta one. The item
  // read in between is not counted in this metric.
  EXPECT_NE(text.find("quillvane_custom_market_catalog_latency_ms_count 4"), std::string::npos);
}

TEST_F(MarketCatalogCache, CardsAreEnrichedFilteredAndPaged) {
  // Stored padded and in capitals on purpose: the card of "fresh", whose publisher is "evil", must
  // show the normalised "blocked".
  MarketDbStore(engine_, clock_).upsert_publisher_trust("evil", " BLOCKED ");
  Json all = page(CatalogPageQuery{.per_page = 100});
  ASSERT_EQ(all["items"].size(), 6u);

  const Json& core = *card(all, "quillvane-core");
  EXPECT_EQ(core["install_status"], "update_available");
  EXPECT_EQ(core["source"], (Json{{"host", "dl.example"}, {"source_type", "first_party"}, {"is_first_party", true}}));
  EXPECT_EQ(core["security_status"], "ok");
  // No trust row exists for acme, so the profile falls back to "unverified" with no check time.
  // That alone does not block a first-party download, as the policy below shows.
  EXPECT_EQ(core["publisher"], (Json{{"id", "acme"}, {"trust_profile", "unverified"}, {"last_checked_at", nullptr}}));
  EXPECT_EQ(core["policy"], (Json{{"allowed", true}, {"reason", "ok"}, {"requires_explicit_confirm", false}}));

  // Installed without an update: no download URL, so no allowed source.
  const Json& stale = *card(all, "stale");
  // The check gave this card "installed"; the policy verdict replaces it when the page is read.
  EXPECT_EQ(stale["install_status"], "blocked");
  EXPECT_EQ(stale["security_status"], "blocked");
  EXPECT_EQ(stale["policy"]["reason"], "third_party_host_not_allowed");
  EXPECT_EQ(stale["source"]["source_type"], "third_party");
  // A plugin from a foreign host gets its own reason, distinct from the general one for a host
  // that is not allowed.
  EXPECT_EQ(card(all, "auth")->at("policy")["reason"], "plugin_third_party_forbidden");
  const Json& fresh = *card(all, "fresh");
  EXPECT_EQ(fresh["publisher"]["trust_profile"], "blocked");
  EXPECT_TRUE(fresh["publisher"]["last_checked_at"].is_string());

  // Each case is one query with the ids expected on the page and the total after filtering. The
  // text search ignores case. Compatibility and install status are separate questions: auth is
  // compatible yet blocked by policy, so it appears under both. The status filter sees the final
  // status, which is why "stale" is found under "blocked".
  struct Case {
    CatalogPageQuery q;
    std::vector<std::string> ids;
    std::int64_t total;
  } cases[] = {
      {{.query = "SE"}, {"seo"}, 1},
      {{.query = "title s"}, {"seo", "stale"}, 2},
      {{.artifact_type = "plugin"}, {"auth"}, 1},
      {{.compatibility = "blocked"}, {"bare", "fresh", "stale"}, 3},
      {{.compatibility = "compatible"}, {"auth", "quillvane-core", "seo"}, 3},
      {{.install_status = "blocked"}, {"auth", "bare", "fresh", "stale"}, 4},
      {{.install_status = "in_progress"}, {}, 0},
      {{.publisher_id = "evil"}, {"fresh"}, 1},
      {{.per_page = 4}, {}, 6},
  };
  for (auto& c : cases) {
    Json r = page(c.q);
    EXPECT_EQ(r["pagination"]["total"], c.total) << c.q.query << c.q.compatibility << c.q.install_status;
    // The paging case is recognised by its page size and compares counts instead of ids, since the
    // table does not say which cards fall on which page. Six cards at four per page give two
    // pages, of four and two.
    if (c.q.per_page == 4) {
      EXPECT_EQ(r["items"].size(), 4u);
      EXPECT_EQ(r["pagination"]["pages"], 2);
      CatalogPageQuery second = c.q;
      second.page = 2;
      EXPECT_EQ(page(second)["items"].size(), 2u);
    } else {
      EXPECT_EQ(ids(r), c.ids) << c.q.query << c.q.compatibility << c.q.install_status;
    }
  }
  // The clock never moved, so all these queries are answered from the rows of the first refresh.
  EXPECT_EQ(checks_, 1);
}

TEST_F(MarketCatalogCache, ItemReadFindsAnyTypeAndNothingForAnUnknownId) {
  // The cache is still empty here, so an item read must fill it just as a page read does.
  auto plugin = catalog().read_item("auth");
  ASSERT_TRUE(plugin);
  EXPECT_EQ((*plugin)["artifact_type"], "plugin");
  EXPECT_EQ((*plugin)["installed_version"], "0.9.0");
  EXPECT_FALSE(catalog().read_item("nope"));
  // Database collations are often case-insensitive, and a plain lookup under one of those would
  // return "seo" for this id.
  EXPECT_FALSE(catalog().read_item("SEO")) << "ids compare exactly";
  EXPECT_EQ(checks_, 1);
}

TEST_F(MarketCatalogCache, AJobTheAgentHoldsRunningShowsInProgress) {
  test::TempDir dir;
  test::FakeUpdateAgent agent(dir.file("agent.sock"));
  // The agent keeps reporting "running" until the replies are replaced, which holds the job active
  // for as long as the page checks need.
  agent.set_job_replies({test::FakeUpdateAgent::job_state("running")});
  http::Runtime rt{http::RuntimeOptions{2, 2}};
  UpdateJobManagerOptions o;
  o.mode = "agent";
  o.executor_config = {{"agent_socket", agent.socket_path()}, {"agent_poll_interval_seconds", 0.01}};
  o.engine = engine_;
  auto manager = UpdateJobManager::create(std::move(o));
  // Must be set before the first page read below, which builds the catalogue from env_.
  env_.job_manager = [manager] { return manager; };

  auto id = manager->create_job({"install", "seo", "module", "1.2.0", 1, {{"market", Json::object()}}}, rt).id;
  // The job is "running" before the executor first calls the agent.
  while (agent.seen().empty()) std::this_thread::sleep_for(5ms);

  // The overlay has to run before the filter and the count, because the check itself never yields
  // "in_progress"; filtering first would find nothing.
  Json r = page(CatalogPageQuery{.install_status = "in_progress"});
  EXPECT_EQ(ids(r), std::vector<std::string>{"seo"});
  EXPECT_EQ(r["items"][0]["install_status"], "in_progress");
  EXPECT_EQ(r["pagination"]["total"], 1);
  EXPECT_EQ(card(page(CatalogPageQuery{.per_page = 100}), "seo")->at("install_status"), "in_progress");
  EXPECT_EQ(catalog().read_item("seo")->at("install_status"), "in_progress");
  // A job affects only its own card; the others keep the status the policy gave them.
  EXPECT_EQ(card(page(CatalogPageQuery{.per_page = 100}), "stale")->at("install_status"), "blocked");

  agent.set_job_replies({test::FakeUpdateAgent::job_state("completed")});
  // Waits for the end of the job, both for the check below and because the runtime and the agent
  // are locals that go away with this test body while env_ still holds the manager.
  for (;;) {
    auto j = manager->get_job(id);
    if (j && j->finished()) break;
    std::this_thread::sleep_for(5ms);
  }
  // The clock has not moved and the cached rows are still fresh, so the status drops only because
  // jobs are consulted on each read and not stored with the cards.
  EXPECT_EQ(ids(page(CatalogPageQuery{.install_status = "in_progress"})), std::vector<std::string>{});
}

TEST_F(MarketCatalogCache, OneRefreshPerChannelTheOthersWaitForIt) {
  std::promise<void> release;
  // Shared because the lambda is kept in a std::function, which needs a copyable callable; a plain
  // future can only be moved.
  std::shared_future<void> released = release.get_future().share();
  env_.check_updates = [this, released](const std::string& ch) {
    // Only the first check blocks. A second one, if it were made, would return at once and show up
    // as a count of 2 instead of hanging the test.
    if (++checks_ == 1) released.wait();  // the first refresh holds until the test lets it go
    return check_result(ch);
  };
  // The async policy is required: a deferred call would not start until get(), and the loop below
  // would wait for a check that never begins.
  auto first = std::async(std::launch::async, [this] { return page(); });
  while (checks_ == 0) std::this_thread::sleep_for(1ms);
  // Started only once the first request is inside its check, so the catalogue already exists and
  // its refresh is under way.
  auto second = std::async(std::launch::async, [this] { return page(); });
  // The second request either waits for the first refresh or (the fault) runs its own check.
  while (catalog().refresh_waiters() == 0 && checks_ < 2) std::this_thread::sleep_for(1ms);
  release.set_value();
  Json a = first.get(), b = second.get();
  EXPECT_EQ(checks_, 1);
  EXPECT_EQ(ids(a), ids(b));
  EXPECT_EQ(b["items"].size(), 6u) << "the waiter reads what the refresh wrote";
}

TEST_F(MarketCatalogCache, WithoutADatabaseEveryRequestRefreshesAndAnswersEmpty) {
  Json section = db_->section();
  // The settings stay the same except for a port where nothing listens, so every connection
  // attempt fails.
  section["port"] = test::free_tcp_port();
  env_.engine = db::OrmEngine::from_section(section);
  for (int i = 1; i <= 2; ++i) {
    Json r = page();
    EXPECT_EQ(r["items"], Json::array());
    EXPECT_EQ(r["pagination"], (Json{{"page", 1}, {"per_page", 20}, {"total", 0}, {"pages", 0}}));
    // Nothing could be stored, so the second request finds no fresh cache and has to ask again.
    EXPECT_EQ(checks_, i);
  }
  // An item read without the database reports "not found" and does not throw.
  EXPECT_FALSE(catalog().read_item("seo"));
}

}  // namespace
}  // namespace qv::market
