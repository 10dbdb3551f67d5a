#pragma once
// The IP allow and deny lists, the WAF rules, the security events and the temporary blocks of
// addresses. The request-time checks read one immutable snapshot (ranges parsed and rules
// compiled once per refresh) and the persistent block table: no database, no lock, no
// allocation. Events of refused requests go to one background writer through a bounded queue;
// the operations of the admin routes block on the database.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"
#include "kernel/result_map.hpp"
#include "kernel/snapshot_cell.hpp"
#include "kernel/time_util.hpp"
#include "security/security_rules.hpp"

namespace qv::db {
class OrmEngine;
}
namespace qv::http {
class Runtime;
}

namespace qv::security {

struct SecurityEventInput {
  std::string event_type, ip_address, severity;
  std::optional<std::string> description, user_agent, request_path, request_method;
  Json metadata;  // null or an object
};

class SecurityManager {
 public:
  static constexpr int kAutoBlockSeconds = 3600;
  static constexpr std::size_t kEventQueue = 8192;

  explicit SecurityManager(std::shared_ptr<Clock> clock = nullptr, std::shared_ptr<db::OrmEngine> engine = nullptr,
                           std::size_t event_queue = kEventQueue);
  ~SecurityManager();
  SecurityManager(const SecurityManager&) = delete;
  SecurityManager& operator=(const SecurityManager&) = delete;

  // Loads the lists and rules; a database failure propagates.
  void initialize();
  // Reloads the snapshot now; a failure throws and keeps the last good one.
  void refresh();
  // The refresh loop (300 s) and the block sweep (60 s) on the runtime; stop() ends them.
  void start(http::Runtime& rt);
  void stop();
  // Publishes lists and rules built elsewhere (tools and tests without a database).
  void publish(std::shared_ptr<const SecuritySnapshot> snapshot);
  // One sweep of expired temporary blocks.
  void sweep_blocks();

  // ---- request-time checks: no database, no lock, no allocation ----
  // False while no entry, rule or block is there: every check below would pass.
  bool anything_in_force() const;
  bool is_ip_blocked(std::string_view address) const;
  AccessVerdict check_ip_access(std::string_view address) const;
  // Views valid until this thread reads the snapshot again.
  std::optional<WafMatch> check_waf_rules(std::string_view path, const HeaderSource& headers,
                                          std::optional<std::string_view> body) const;
  // Queues the event for the writer (full: dropped and counted); a critical one blocks the
  // address at once.
  void report_event(SecurityEventInput event);
  std::uint64_t dropped_events() const { return dropped_.load(std::memory_order_relaxed); }
  // Waits until every event queued so far is written (tests, shut-down).
  void flush_events();

  // ---- operations: block on the database ----
  ResultMap log_security_event(const SecurityEventInput& event);
  ResultMap add_ip_to_list(const std::string& ip_address, const std::string& list_type,
                           const std::optional<std::string>& description, const std::optional<std::string>& ip_range,
                           const std::optional<UtcTime>& expires_at, const std::optional<int64_t>& created_by);
  ResultMap remove_ip_from_list(int64_t ip_id);
  ResultMap get_ip_lists(const std::optional<std::string>& list_type);
  ResultMap create_waf_rule(const Json& fields, const std::optional<int64_t>& created_by);
  ResultMap get_waf_rules();
  ResultMap update_waf_rule(int64_t rule_id, const Json& fields);
  ResultMap delete_waf_rule(int64_t rule_id);
  struct EventFilter {
    int64_t limit = 100, offset = 0;
    std::optional<std::string> event_type, severity, ip_address;
    std::optional<bool> resolved;
  };
  ResultMap get_security_events(const EventFilter& f);
  ResultMap resolve_security_event(int64_t event_id, const std::optional<int64_t>& resolved_by);
  ResultMap block_ip_temporarily(const std::string& ip_address, double duration_seconds = 3600);
  ResultMap unblock_ip(const std::string& ip_address);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace qv::security
