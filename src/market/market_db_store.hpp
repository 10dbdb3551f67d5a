// The market's own data in the core database: cached catalogue cards per channel and each
// channel's refresh time, the publishers' trust levels and the source policies (MySQL tables that
// every store object makes at its first operation), and the market's security events read back
// from `audit_log`. Calls block: run them on the worker pool. Reads never throw and give their
// fallbacks; the trust and policy writes throw on a failed statement so that routes report it.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernel/json.hpp"

namespace qv::db {
class OrmEngine;
}

namespace qv {
class Clock;
}

namespace qv::market {

// Filters of a catalogue listing; empty texts filter nothing.
struct CatalogListFilter {
  std::string query;           // part of the title or the artifact id, any case ("%", "_" are wildcards)
  std::string artifact_type;
  std::string install_status;  // "in_progress" selects the cards of `in_progress_ids` (any type)
  std::string publisher_id;
  std::string pricing_model;   // compared in lower case
  std::string compatibility;   // "compatible" or "blocked"; anything else filters nothing
  std::optional<std::vector<std::string>> in_progress_ids;
  std::int64_t page = 1;
  std::int64_t per_page = 20;
};

// One page of cached cards (newest write first) and the number of rows matching the filters; a
// stored payload that does not parse is counted but not listed.
struct CatalogPage {
  Json items = Json::array();
  std::int64_t total = 0;
};

struct Publisher {
  std::string publisher_id;
  std::string trust_profile = "unverified";
  std::optional<std::string> last_checked_at;  // ISO text to the second, no zone
  // {publisher_id, trust_profile, last_checked_at}
  Json to_json() const;
};

struct SourcePolicy {
  std::string host;
  std::string artifact_type = "module";
  std::string action = "allow";
  bool enabled = true;
  std::optional<std::string> updated_at;  // ISO text to the second, no zone
  // {host, artifact_type, action, enabled, updated_at}
  Json to_json() const;
};

struct MarketSecurityEvent {
  std::int64_t id = 0;
  std::string action;
  std::string result;
  std::optional<std::int64_t> user_id;
  std::optional<std::string> username;
  std::optional<std::string> artifact_id;  // the audit row's resource_id
  std::optional<std::string> details;
  Json metadata = Json::object();
  std::optional<std::string> created_at;  // ISO text to the second, no zone
  // {id, action, result, user_id, username, artifact_id, details, metadata, created_at}
  Json to_json() const;
};

struct SecurityEventFilter {
  std::string artifact_id;
  std::string publisher_id;  // applied to the page read: the total ignores it
  std::string result;
  std::optional<std::string> date_from;  // compared by the database as given
  std::optional<std::string> date_to;
  std::int64_t page = 1;
  std::int64_t per_page = 50;
};

struct SecurityEventPage {
  std::vector<MarketSecurityEvent> items;
  std::int64_t total = 0;
};

// The catalogue cache as its users see it.
class MarketCatalogPort {
 public:
  virtual ~MarketCatalogPort() = default;
  // Insert or replace the card of (artifact, type, channel); false when the write failed.
  virtual bool upsert_catalog_entry(const std::string& artifact_id, const std::string& artifact_type,
                                    const std::string& channel, const Json& payload) = 0;
  // The channel's refresh time = now; false when the write failed.
  virtual bool touch_cache_channel(const std::string& channel) = 0;
  // No refresh time, an unreadable one, or one more than max(1, ttl) seconds ago; failure: stale.
  virtual bool is_cache_stale(const std::string& channel, std::int64_t ttl_seconds) = 0;
  virtual std::int64_t count_catalog_entries(const std::string& channel) = 0;
  virtual CatalogPage list_catalog_entries(const std::string& channel, const CatalogListFilter& filter) = 0;
};

// Publishers, source policies, security events and the table probe.
class MarketPolicyPort {
 public:
  virtual ~MarketPolicyPort() = default;
  // Never written or failed: "unverified", no check time.
  virtual Publisher get_publisher_info(const std::string& publisher_id) = 0;
  // The stored text as it is; "unverified" when none or on failure.
  virtual std::string get_publisher_trust(const std::string& publisher_id) = 0;
  // Stores the value unchanged (callers normalise), last check = now. Throws on failure.
  virtual void upsert_publisher_trust(const std::string& publisher_id, const std::string& trust_profile) = 0;
  // The newest rule for the host and the type or "any": allowed when enabled and "allow".
  virtual bool is_third_party_host_allowed(const std::string& host, const std::string& artifact_type) = 0;
  // Newest first.
  virtual std::vector<SourcePolicy> list_source_policies() = 0;
  // A new (host, type, action) rule, or only `enabled` and the write time of the existing one.
  // `enabled` is read as a request flag (the text "false" is false). Throws on failure.
  virtual void upsert_source_policy(const std::string& host, const std::string& artifact_type,
                                    const std::string& action, const Json& enabled) = 0;
  // Audit rows whose action begins with "market.", newest first; makes `audit_log` when missing.
  virtual SecurityEventPage list_security_events(const SecurityEventFilter& filter) = 0;
  // One row read from the cache, publisher and policy tables: (true, "") or (false, error text).
  virtual std::pair<bool, std::string> probe_market_tables() = 0;
};

class MarketDbStore final : public MarketCatalogPort, public MarketPolicyPort {
 public:
  // `engine` null: the process's core database engine. `clock`: the times written and compared.
  explicit MarketDbStore(std::shared_ptr<db::OrmEngine> engine = nullptr, std::shared_ptr<Clock> clock = nullptr);
  MarketDbStore(const MarketDbStore&) = delete;
  MarketDbStore& operator=(const MarketDbStore&) = delete;

  // Makes the four tables once per object; a failure is logged and retried by the next operation.
  void ensure_schema();
  bool schema_ready() const;

  bool upsert_catalog_entry(const std::string& artifact_id, const std::string& artifact_type,
                            const std::string& channel, const Json& payload) override;
  bool touch_cache_channel(const std::string& channel) override;
  bool is_cache_stale(const std::string& channel, std::int64_t ttl_seconds) override;
  std::int64_t count_catalog_entries(const std::string& channel) override;
  CatalogPage list_catalog_entries(const std::string& channel, const CatalogListFilter& filter) override;

  Publisher get_publisher_info(const std::string& publisher_id) override;
  std::string get_publisher_trust(const std::string& publisher_id) override;
  void upsert_publisher_trust(const std::string& publisher_id, const std::string& trust_profile) override;
  bool is_third_party_host_allowed(const std::string& host, const std::string& artifact_type) override;
  std::vector<SourcePolicy> list_source_policies() override;
  void upsert_source_policy(const std::string& host, const std::string& artifact_type, const std::string& action,
                            const Json& enabled) override;
  SecurityEventPage list_security_events(const SecurityEventFilter& filter) override;
  std::pair<bool, std::string> probe_market_tables() override;

 private:
  // The clock's current UTC time as a DATETIME(6) literal.
  std::string now_column() const;

  std::shared_ptr<db::OrmEngine> engine_;
  std::shared_ptr<Clock> clock_;
  bool schema_ready_ = false;
  mutable std::mutex schema_mu_;
};

}  // namespace qv::market
