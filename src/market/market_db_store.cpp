#include "market/market_db_store.hpp"

#include "kernel/clock.hpp"

namespace qv::market {

Json Publisher::to_json() const {
  return {{"publisher_id", publisher_id},
          {"trust_profile", trust_profile},
          {"last_checked_at", last_checked_at ? Json(*last_checked_at) : Json(nullptr)}};
}

Json SourcePolicy::to_json() const {
  return {{"host", host},
          {"artifact_type", artifact_type},
          {"action", action},
          {"enabled", enabled},
          {"updated_at", updated_at ? Json(*updated_at) : Json(nullptr)}};
}

Json MarketSecurityEvent::to_json() const {
  auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  return {{"id", id},           {"action", action},       {"result", result},
          {"user_id", opt(user_id)}, {"username", opt(username)}, {"artifact_id", opt(artifact_id)},
          {"details", opt(details)}, {"metadata", metadata},  {"created_at", opt(created_at)}};
}

MarketDbStore::MarketDbStore(std::shared_ptr<db::OrmEngine> engine, std::shared_ptr<Clock> clock)
    : engine_(std::move(engine)), clock_(clock ? std::move(clock) : Clock::system()) {}

void MarketDbStore::ensure_schema() {}
bool MarketDbStore::schema_ready() const {
  std::lock_guard lk(schema_mu_);
  return schema_ready_;
}
bool MarketDbStore::upsert_catalog_entry(const std::string&, const std::string&, const std::string&, const Json&) {
  return false;
}
bool MarketDbStore::touch_cache_channel(const std::string&) { return false; }
bool MarketDbStore::is_cache_stale(const std::string&, std::int64_t) { return true; }
std::int64_t MarketDbStore::count_catalog_entries(const std::string&) { return 0; }
CatalogPage MarketDbStore::list_catalog_entries(const std::string&, const CatalogListFilter&) { return {}; }
Publisher MarketDbStore::get_publisher_info(const std::string& publisher_id) {
  Publisher p;
  p.publisher_id = publisher_id;
  return p;
}
std::string MarketDbStore::get_publisher_trust(const std::string&) { return "unverified"; }
void MarketDbStore::upsert_publisher_trust(const std::string&, const std::string&) {}
bool MarketDbStore::is_third_party_host_allowed(const std::string&, const std::string&) { return false; }
std::vector<SourcePolicy> MarketDbStore::list_source_policies() { return {}; }
void MarketDbStore::upsert_source_policy(const std::string&, const std::string&, const std::string&, const Json&) {}
SecurityEventPage MarketDbStore::list_security_events(const SecurityEventFilter&) { return {}; }
std::pair<bool, std::string> MarketDbStore::probe_market_tables() { return {false, "not built yet"}; }

}  // namespace qv::market
