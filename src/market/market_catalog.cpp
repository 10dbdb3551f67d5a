/*
 * Turns an update check's result into cards, adds publisher trust and source policy, stores them
 * per channel and serves requests from the stored copy. A read first goes through
 * ensure_catalog_cache, which finds the channel fresh, waits for a refresh another request is
 * running, or leads one itself through build_catalog, enrich_market_cards and the store's upserts.
 * Job state is laid over the cards after they are read, so it does not reach the cache. Concurrent
 * requests share the map of running refreshes, guarded by its mutex.
 */
#include "market/market_catalog.hpp"

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "kernel/ascii_text.hpp"
#include "kernel/clock.hpp"
#include "kernel/time_util.hpp"
#include "kernel/utf8.hpp"
#include "market/json_fields.hpp"
#include "market/market_db_store.hpp"
#include "market/market_metrics.hpp"
#include "market/market_trust.hpp"
#include "market/update_job_manager.hpp"

namespace qv::market {

namespace {

// Unlike as_text, this keeps falsy values: false gives "false" and 0 gives "0", while null gives
// "". The replace handler substitutes invalid UTF-8 where dump would otherwise throw.
std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string trimmed(const Json& v) { return std::string(strip_ascii_space(text_of(v))); }

// The value when it is set (not null, false, empty), else the fallback.
Json or_default(const Json& v, Json fallback) { return json_truthy(v) ? v : fallback; }

// Type "module" and id "a.b" give "module:a.b". build_catalog writes its decisions under this key
// and the card lookups read them by it, so both must keep the same form.
std::string decision_key(const std::string& type, const std::string& id) { return type + ":" + id; }

bool is_active_status(const std::string& status) {
  std::string s = ascii_lower(strip_ascii_space(status));
  return s == "queued" || s == "pending" || s == "running" || s == "in_progress";
}

Json updates_config_of(const MarketCatalogEnv& env) { return env.updates_config ? env.updates_config() : Json::object(); }

std::vector<UpdateJobRecord> all_jobs(const MarketCatalogEnv& env) {
  if (!env.job_manager) return {};
  auto manager = env.job_manager();
  return manager ? manager->list_jobs() : std::vector<UpdateJobRecord>{};
}

// The clamp comes before the cast so that a huge setting cannot overflow int: 40000000 becomes
// 31536000. Zero and -1 pass through, and the store then raises them to one second.
int cache_ttl(const Json& updates_config) {
  auto v = json_whole_number(json_member(updates_config, "market_catalog_cache_ttl_seconds"));
  if (!v) return RefreshMarketCatalogCache::DEFAULT_TTL_SECONDS;
  return static_cast<int>(std::clamp<std::int64_t>(*v, -1, 365LL * 86400));
}

// One card of a catalogue item.
Json build_card(const Json& item, const Json& installed_map, const Json& decisions) {
  const std::string type = text_of(json_member(item, "artifact_type"));
  const std::string id = text_of(json_member(item, "artifact_id"));
  const Json& installed_entry = json_member(installed_map, id);
  auto found = decisions.find(decision_key(type, id));
  // A null is not an object, so object_or_empty hands back its static empty map here and the
  // reference does not point at the temporary.
  const Json& decision = found != decisions.end() ? *found : object_or_empty(Json());
  // The contains test has to come first: operator[] on a const object with an absent key is
  // undefined behaviour in nlohmann::json.
  Json installed_version = installed_entry.is_object() && installed_entry.contains("version")
                               ? installed_entry["version"]
                               : Json();
  const Json& block_reason = json_member(decision, "block_reason");
  const Json& screenshots = json_member(item, "screenshots");

  Json card = Json::object();
  card["artifact_id"] = id;
  card["artifact_type"] = type;
  card["title"] = or_default(json_member(item, "title"), id);
  card["description"] = or_default(json_member(item, "description"), "");
  card["publisher_id"] = or_default(json_member(item, "publisher_id"), "");
  card["pricing_model"] = or_default(json_member(item, "pricing_model"), "free");
  card["screenshots"] = screenshots.is_array() ? screenshots : Json::array();
  card["changelog"] = or_default(json_member(item, "changelog"), "");
  card["latest_version"] = or_default(json_member(item, "latest_version"), "");
  card["installed_version"] = installed_version;
  // The boolean true is required: 1, "true" or an absent decision give false.
  card["compatibility"] = Json{{"is_compatible", json_member(decision, "is_compatible") == Json(true)},
                               {"block_reason", block_reason}};
  card["target_version"] = json_member(decision, "target_version");
  card["download_url"] = or_default(json_member(decision, "download_url"), "");
  card["metadata"] = object_or_empty(json_member(decision, "metadata"));
  card["install_status"] = compute_install_status(type, id, installed_map, decisions);
  return card;
}

}  // namespace

// No versions are compared here. Installed "1.2.0" with a decision naming any non-blank target
// gives "update_available", so the decision map must hold just the releases worth offering. A
// blank installed version counts as not installed.
std::string compute_install_status(const std::string& artifact_type, const std::string& artifact_id,
                                   const Json& installed_map, const Json& decisions_map) {
  std::string installed = trimmed(json_member(json_member(installed_map, artifact_id), "version"));
  if (installed.empty()) return "not_installed";
  const Json& decision = json_member(decisions_map, decision_key(artifact_type, artifact_id));
  return trimmed(json_member(decision, "target_version")).empty() ? "installed" : "update_available";
}

Json build_catalog(const MarketCatalogEnv& env, const std::string& channel) {
  Json result = env.check_updates ? env.check_updates(channel) : Json::object();
  if (!result.is_object()) result = Json::object();
  // The references taken from here on may point into result, so it must stay alive and unchanged
  // until the reply has been built.
  const Json& installed = object_or_empty(json_member(result, "installed"));
  const Json& modules = object_or_empty(json_member(installed, "modules"));
  const Json& plugins = object_or_empty(json_member(installed, "plugins"));
  const Json& catalog = list_or_empty(json_member(result, "catalog"));
  const Json& decisions = object_or_empty(json_member(result, "decisions"));

  // The newest compatible release of each artifact: the check lists them newest first.
  Json compatible = Json::object();
  for (const auto& entry : list_or_empty(json_member(decisions, "compatible_updates"))) {
    std::string key = decision_key(text_of(json_member(entry, "artifact_type")), text_of(json_member(entry, "artifact_id")));
    // The first entry for a key wins: with 1.4 listed before 1.3 for "module:a", the card offers
    // 1.4.
    if (!compatible.contains(key)) compatible[key] = entry;
  }

  // The core is installed at the running version, whether or not a module bears its id.
  const Json current_core = json_member(result, "current_core_version");
  Json cards = Json::array();
  for (const auto& item : catalog) {
    if (!item.is_object()) continue;
    const std::string type = text_of(json_member(item, "artifact_type"));
    if (type == "core") {
      // A one-entry map under the item's own id lets build_card treat the core like other
      // artifacts. When the running version is blank the map stays empty and the card reads
      // "not_installed".
      Json core_map = Json::object();
      if (!trimmed(current_core).empty())
        core_map[text_of(json_member(item, "artifact_id"))] = Json{{"version", current_core}};
      cards.push_back(build_card(item, core_map, compatible));
    } else {
      // Types other than "core" and "plugin" are looked up among the modules.
      cards.push_back(build_card(item, type == "plugin" ? plugins : modules, compatible));
    }
  }

  return Json{{"success", json_member(result, "success") == Json(true)},
              {"registry_url", json_member(result, "registry_url")},
              {"channel", json_member(result, "channel")},
              {"current_core_version", current_core},
              {"cards", std::move(cards)},
              {"decisions", decisions},
              {"installed", installed}};
}

Json enrich_market_cards(const MarketCatalogEnv& env, const Json& cards) {
  const std::set<std::string> first_party = collect_first_party_hosts(updates_config_of(env));
  MarketDbStore store(env.engine, env.clock);
  Json out = Json::array();
  for (const auto& original : list_or_empty(cards)) {
    // Each card must be a map, as build_catalog makes them: assigning by key into a text or number
    // throws.
    Json card = original;
    const std::string publisher_id = text_of(json_member(card, "publisher_id"));
    Publisher publisher = store.get_publisher_info(publisher_id);
    const std::string trust = resolve_trust_profile(publisher.trust_profile);
    const std::string host = extract_host(text_of(json_member(card, "download_url")));
    // An empty host cannot count as first party, even if the configured set held an empty entry.
    const bool is_first_party = !host.empty() && first_party.count(host) != 0;
    const std::string source_type(is_first_party ? SOURCE_FIRST_PARTY : SOURCE_THIRD_PARTY);
    PolicyResult policy = evaluate_card_policy(store, card, source_type, host, trust);

    card["publisher"] = Json{{"id", publisher_id},
                             {"trust_profile", trust},
                             {"last_checked_at", publisher.last_checked_at ? Json(*publisher.last_checked_at) : Json()}};
    card["source"] = Json{{"host", host}, {"source_type", source_type}, {"is_first_party", is_first_party}};
    // Refusal outranks confirmation: a policy that is both refused and in need of confirmation
    // shows "blocked".
    card["security_status"] = !policy.allowed ? "blocked" : policy.requires_explicit_confirm ? "warning" : "ok";
    card["policy"] = Json{{"allowed", policy.allowed},
                          {"reason", policy.reason},
                          {"requires_explicit_confirm", policy.requires_explicit_confirm}};
    // This replaces the status build_card computed. The refresh stores the card afterwards, so
    // filtering the cache by install_status finds "blocked" as well.
    if (!policy.allowed) card["install_status"] = "blocked";
    out.push_back(std::move(card));
  }
  return out;
}

std::vector<std::string> in_progress_artifact_ids(const std::vector<UpdateJobRecord>& jobs) {
  std::vector<std::string> ids;
  for (const auto& job : jobs) {
    if (!is_active_status(job.status)) continue;
    std::string id(strip_ascii_space(job.artifact_id));
    if (!id.empty()) ids.push_back(std::move(id));
  }
  return ids;
}

Json apply_in_progress_status(const Json& cards, const std::vector<UpdateJobRecord>& jobs) {
  // Keyed by type and id together, so a job for plugin "a" does not mark module "a". Both sides
  // are trimmed, but case must match.
  std::set<std::pair<std::string, std::string>> active;
  for (const auto& job : jobs)
    if (is_active_status(job.status))
      active.emplace(std::string(strip_ascii_space(job.artifact_type)), std::string(strip_ascii_space(job.artifact_id)));
  Json out = Json::array();
  for (const auto& original : list_or_empty(cards)) {
    Json card = original;
    if (card.is_object() &&
        active.count({trimmed(json_member(card, "artifact_type")), trimmed(json_member(card, "artifact_id"))}))
      card["install_status"] = "in_progress";
    out.push_back(std::move(card));
  }
  return out;
}

// store_ is built from the member env_, since the parameter has been moved from by then; env_ must
// therefore stay declared before store_.
RefreshMarketCatalogCache::RefreshMarketCatalogCache(MarketCatalogEnv env, EnrichFn enrich)
    : env_(std::move(env)), enrich_(std::move(enrich)), store_(std::make_shared<MarketDbStore>(env_.engine, env_.clock)) {}

RefreshMarketCatalogCache::~RefreshMarketCatalogCache() = default;

Json RefreshMarketCatalogCache::execute(const std::string& channel) {
  Json built = build_catalog(env_, channel);
  Json cards = built["cards"];
  if (enrich_) cards = enrich_(cards, channel);
  std::int64_t written = 0;
  // A failed write does not stop the loop: with three cards and one failure, count is 2 and the
  // channel stays unmarked. With no cards this stays true and the channel is marked, but while the
  // table holds none for it, ensure_fresh refreshes again on the next call.
  bool all_written = true;
  for (const auto& card : list_or_empty(cards)) {
    if (store_->upsert_catalog_entry(text_of(json_member(card, "artifact_id")),
                                     text_of(json_member(card, "artifact_type")), channel, card))
      ++written;
    else
      all_written = false;
  }
  // A channel whose cards could not all be written stays stale, so the next request tries again.
  if (all_written) store_->touch_cache_channel(channel);
  const auto clock = env_.clock ? env_.clock : Clock::system();
  return Json{{"success", true},
              {"channel", channel},
              {"count", written},
              {"refreshed_at", isoformat(utc_now(*clock)) + "Z"},
              {"registry_url", built["registry_url"]}};
}

// True means a refresh was run, even if some of its cards could not be written.
bool RefreshMarketCatalogCache::ensure_fresh(const std::string& channel, std::optional<int> ttl_seconds) {
  const int ttl = ttl_seconds.value_or(DEFAULT_TTL_SECONDS);
  if (!store_->is_cache_stale(channel, ttl) && store_->count_catalog_entries(channel) > 0) return false;
  execute(channel);
  return true;
}

// The refreshes under way, one per channel; a request that finds one waits for its end.
struct MarketCatalog::Flights {
  // Guards both members below. It is released during a refresh and during a wait.
  std::mutex mu;
  std::map<std::string, std::shared_future<void>> running;
  std::size_t waiters = 0;
};

std::size_t MarketCatalog::refresh_waiters() const {
  std::lock_guard lk(flights_->mu);
  return flights_->waiters;
}

MarketCatalog::MarketCatalog(MarketCatalogEnv env) : env_(std::move(env)), flights_(std::make_shared<Flights>()) {}

MarketCatalog::~MarketCatalog() = default;

bool MarketCatalog::ensure_catalog_cache(const std::string& channel) {
  MarketDbStore store(env_.engine, env_.clock);
  return ensure_catalog_cache(store, channel);
}

bool MarketCatalog::ensure_catalog_cache(MarketDbStore& store, const std::string& channel) {
  const int ttl = cache_ttl(updates_config_of(env_));
  if (!store.is_cache_stale(channel, ttl) && store.count_catalog_entries(channel) > 0) return false;

  std::promise<void> done;
  {
    std::unique_lock lk(flights_->mu);
    auto it = flights_->running.find(channel);
    if (it != flights_->running.end()) {
      // The copy keeps the shared state alive after the leading request erases its map entry.
      auto other = it->second;
      ++flights_->waiters;
      // The leader needs this mutex to erase its entry, so waiting with it held would deadlock.
      lk.unlock();
      other.wait();  // the cache as that refresh left it
      lk.lock();
      --flights_->waiters;
      return false;
    }
    // The entry must be in the map before the lock is dropped, so that later requests for the
    // channel find it and wait.
    flights_->running.emplace(channel, done.get_future().share());
  }
  // Whatever happens, the waiters are released and the next stale request leads a new refresh.
  struct Release {
    Flights& f;
    const std::string& channel;
    std::promise<void>& done;
    ~Release() {
      {
        std::lock_guard lk(f.mu);
        // Erasing comes before set_value: otherwise a new stale request could pick up a flight
        // that has already ended and return without refreshing.
        f.running.erase(channel);
      }
      // Done outside the lock, so woken waiters can take the mutex at once. The promise is
      // declared before release and therefore outlives it.
      done.set_value();
    }
  } release{*flights_, channel, done};

  MarketCatalogEnv env = env_;
  RefreshMarketCatalogCache refresher(env_, [env](const Json& cards, const std::string&) {
    return enrich_market_cards(env, cards);
  });
  // ensure_fresh checks staleness again because another leader may have finished between this
  // request's first check and its entry in the map. In that case it returns false and the registry
  // is not asked twice.
  return refresher.ensure_fresh(channel, ttl);
}

Json MarketCatalog::read_page(const CatalogPageQuery& q) {
  // Started before the cache check, so the recorded latency includes a refresh or the wait for
  // one.
  const auto started = std::chrono::steady_clock::now();
  MarketDbStore store(env_.engine, env_.clock);
  ensure_catalog_cache(store, q.channel);
  // One job list serves both the filter and the overlay, so the two cannot disagree within a
  // reply.
  const auto jobs = all_jobs(env_);

  CatalogListFilter filter;
  filter.query = q.query;
  filter.artifact_type = q.artifact_type;
  filter.install_status = q.install_status;
  filter.publisher_id = q.publisher_id;
  filter.pricing_model = q.pricing_model;
  filter.compatibility = q.compatibility;
  // The overlay is not written back to the table, so the status column cannot answer this filter;
  // the store selects by the active jobs' ids instead.
  if (q.install_status == "in_progress") filter.in_progress_ids = in_progress_artifact_ids(jobs);
  filter.page = q.page;
  filter.per_page = q.per_page;
  CatalogPage page = store.list_catalog_entries(q.channel, filter);
  Json items = apply_in_progress_status(page.items, jobs);
  observe_market_catalog_latency(
      env_.metrics, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());

  // Only the check's registry URL and core version, without asking the registry again.
  const Json origin = env_.check_origin ? env_.check_origin() : Json::object();
  const std::int64_t per_page = std::max(1, q.per_page);
  // Rounds up: 41 cards at 20 per page give (41 + 19) / 20 = 3 pages. The minimum of 1 above
  // prevents a division by zero.
  const std::int64_t pages = page.total <= 0 ? 0 : (page.total + per_page - 1) / per_page;
  return Json{{"success", true},
              {"registry_url", json_member(origin, "registry_url")},
              {"channel", q.channel},
              {"current_core_version", json_member(origin, "current_core_version")},
              {"items", std::move(items)},
              {"pagination", Json{{"page", q.page}, {"per_page", q.per_page}, {"total", page.total}, {"pages", pages}}}};
}

std::optional<Json> MarketCatalog::read_item(const std::string& artifact_id, const std::string& channel) {
  MarketDbStore store(env_.engine, env_.clock);
  ensure_catalog_cache(store, channel);
  const auto jobs = all_jobs(env_);
  CatalogListFilter filter;
  filter.page = 1;
  // The search covers the 10000 most recently written cards of the channel.
  filter.per_page = 10000;
  Json cards = apply_in_progress_status(store.list_catalog_entries(channel, filter).items, jobs);
  // get_ref throws on a value of another type, hence the is_string test before it. Ids compare
  // exactly, case included.
  for (auto& card : cards)
    if (json_member(card, "artifact_id").is_string() && card["artifact_id"].get_ref<const std::string&>() == artifact_id)
      return std::move(card);
  return std::nullopt;
}

}  // namespace qv::market
