// The market catalogue: cards of what the registry offers (from the update check), enriched with
// the publisher's trust and the source policy, cached per channel in the market tables and
// refreshed inside the request that finds a channel stale or empty (one refresh per channel at a
// time; the others wait for it). Blocking throughout: call from the worker pool.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/json.hpp"
#include "market/update_job_record.hpp"

namespace qv {
class Clock;
}
namespace qv::db {
class OrmEngine;
}
namespace qv::monitoring {
class MetricsCollector;
}

namespace qv::market {

class MarketDbStore;
class UpdateJobManager;

// What the catalogue reads from the web server; every member may be left empty.
struct MarketCatalogEnv {
  // The update check of one channel: the UpdateCheckResult map. Empty: no catalogue.
  std::function<Json(const std::string& channel)> check_updates;
  // {registry_url, current_core_version} as the check finds them, without asking the registry.
  std::function<Json()> check_origin;
  // The resolved `updates` section, read at each use.
  std::function<Json()> updates_config;
  // The web server's job manager (its jobs overlay the cards); empty or null: no jobs.
  std::function<std::shared_ptr<UpdateJobManager>()> job_manager;
  // The market tables' database (null: the process's core database) and the clock of the store.
  std::shared_ptr<db::OrmEngine> engine;
  std::shared_ptr<Clock> clock;
  // The latency histogram's collector (null: not recorded).
  monitoring::MetricsCollector* metrics = nullptr;
};

// A card's install status: "not_installed" without an installed version, "update_available"
// when a decision for (type, id) names a target version, else "installed". `installed_map`: id ->
// {version}; `decisions_map`: "<type>:<id>" -> decision entry.
std::string compute_install_status(const std::string& artifact_type, const std::string& artifact_id,
                                   const Json& installed_map, const Json& decisions_map);

// Cards from the update check: {success, registry_url, channel, current_core_version, cards,
// decisions, installed}. A core card's installed version is the running core version.
Json build_catalog(const MarketCatalogEnv& env, const std::string& channel = "stable");

// The cards with `publisher`, `source`, `security_status` and `policy` added (install_status
// "blocked" when the card decision refuses), in the order given.
Json enrich_market_cards(const MarketCatalogEnv& env, const Json& cards);

// Active jobs ("queued", "pending", "running", "in_progress"): their trimmed non-empty artifact
// ids in job order (duplicates kept), and the cards with install_status "in_progress" where an
// active job has the card's (type, id).
std::vector<std::string> in_progress_artifact_ids(const std::vector<UpdateJobRecord>& jobs);
Json apply_in_progress_status(const Json& cards, const std::vector<UpdateJobRecord>& jobs);

// The cache refresh of one channel.
class RefreshMarketCatalogCache {
 public:
  static constexpr int DEFAULT_TTL_SECONDS = 300;
  using EnrichFn = std::function<Json(const Json& cards, const std::string& channel)>;

  explicit RefreshMarketCatalogCache(MarketCatalogEnv env, EnrichFn enrich = nullptr);
  ~RefreshMarketCatalogCache();

  // Builds, enriches and writes every card, then marks the channel refreshed (only when every
  // write went through): {success, channel, count, refreshed_at ("...Z"), registry_url}.
  Json execute(const std::string& channel = "stable");
  // Refreshes when the channel is stale (max(1, ttl) seconds) or holds no card; true when it
  // refreshed.
  bool ensure_fresh(const std::string& channel = "stable", std::optional<int> ttl_seconds = std::nullopt);

 private:
  MarketCatalogEnv env_;
  EnrichFn enrich_;
  std::shared_ptr<MarketDbStore> store_;
};

// A catalogue page request, values already clamped and trimmed by the route.
struct CatalogPageQuery {
  std::string channel = "stable";
  int page = 1;
  int per_page = 20;
  std::string query, artifact_type, install_status, publisher_id, pricing_model, compatibility;
};

// The web server's catalogue: one per server, shared by its requests (it holds the one-refresh-
// per-channel guard).
class MarketCatalog {
 public:
  explicit MarketCatalog(MarketCatalogEnv env);
  ~MarketCatalog();

  const MarketCatalogEnv& env() const { return env_; }

  // Refreshes the channel's cache (enriched, TTL `market_catalog_cache_ttl_seconds`) when stale
  // or empty; a request that finds a refresh of the channel under way waits for it instead.
  // True when this call refreshed.
  bool ensure_catalog_cache(const std::string& channel);

  // The catalogue route's reply: {success true, registry_url, channel, current_core_version,
  // items, pagination {page, per_page, total, pages}}. Records the cache path's latency.
  Json read_page(const CatalogPageQuery& query);

  // The first cached card of the channel (newest first, any type) with this artifact id, with
  // the job overlay; nothing when none.
  std::optional<Json> read_item(const std::string& artifact_id, const std::string& channel = "stable");

  // Requests now waiting for another's refresh (tests observe the wait with it).
  std::size_t refresh_waiters() const;

  struct Flights;

 private:
  bool ensure_catalog_cache(MarketDbStore& store, const std::string& channel);

  MarketCatalogEnv env_;
  std::shared_ptr<Flights> flights_;
};

}  // namespace qv::market
