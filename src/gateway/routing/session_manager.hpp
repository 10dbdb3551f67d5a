#pragma once
// Sticky sessions: a client's session (cookie or X-Session-ID) bound per service to one
// endpoint "host:port" while the session lives. In memory only; thread-safe.
//
// Clients that keep no cookie get a fresh id on every request, so the number of records is
// capped: when a new record would pass the cap, the record that was created first goes.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"
#include "kernel/per_thread.hpp"

namespace qv::http {
class Request;
class CookieLayout;
}

namespace qv::gateway {

class SessionManager {
 public:
  static constexpr std::size_t kDefaultMaxSessions = 100000;
  static constexpr double kSweepInterval = 300.0;  // seconds

  struct CookieConfig {
    std::string name = "QUILLVANE_SESSION";
    std::string path = "/";
    std::optional<std::string> domain;
    bool secure = false;
    bool httponly = true;
    std::string samesite = "Lax";
  };

  // config: the `sessions` section (an empty map when absent).
  explicit SessionManager(const Json& config, std::shared_ptr<Clock> clock = nullptr,
                          std::shared_ptr<RandomSource> random = nullptr,
                          std::size_t max_sessions = kDefaultMaxSessions);
  ~SessionManager();

  // The settings map as given.
  const Json& config() const { return config_; }
  // `enabled`, true when absent.
  bool enabled() const { return enabled_; }

  // The cookie `cookie_name` when present and a valid id, else the header X-Session-ID when it is
  // one, else none.
  std::optional<std::string> get_session_id(const http::Request& request) const;
  // The same as a view into the request, "" when there is none.
  std::string_view session_id_of(const http::Request& request) const;
  // The same from what the caller found in the request already: whether it has a Cookie field,
  // and its first X-Session-ID field (null when none).
  std::string_view session_id_of(const http::Request& request, bool has_cookie_field,
                                 const std::string* session_header) const;
  // An id a client may name: 1 to 64 of A-Z a-z 0-9 _ -.
  static bool valid_session_id(std::string_view id);
  // 32 lower-case hexadecimal characters (see the .cpp for the derivation).
  std::string create_session_id(const std::string& client_address, const std::string& user_agent) const;
  // The same id as characters, for the request path (nothing allocated).
  using SessionIdText = std::array<char, 32>;
  SessionIdText make_session_id(std::string_view client_address, std::string_view user_agent) const;

  std::optional<std::string> get_endpoint_for_session(const std::string& session_id, const std::string& service);
  // lifetime in seconds; none means `default_lifetime`.
  void bind_session_to_endpoint(const std::string& session_id, const std::string& service,
                                const std::string& endpoint_key, std::optional<double> lifetime = std::nullopt);
  // The service's `lifetime` in `services` when present and not zero, else `default_lifetime`.
  double get_session_lifetime(std::optional<std::string_view> service = std::nullopt) const;
  void extend_session(const std::string& session_id, std::optional<double> lifetime = std::nullopt);
  bool is_session_valid(const std::string& session_id);
  void remove_session(const std::string& session_id);
  std::vector<std::string> get_sessions_for_endpoint(const std::string& service, const std::string& endpoint_key) const;
  std::size_t get_session_count_for_endpoint(const std::string& service, const std::string& endpoint_key);
  const CookieConfig& get_cookie_config() const { return cookie_; }
  // The cookie settings as a Set-Cookie layout (the value and Max-Age given per reply).
  const http::CookieLayout& cookie_layout() const { return *cookie_layout_; }
  // {name, path, domain, secure, httponly, samesite}
  Json cookie_config_json() const;

  // Records held now.
  std::size_t session_count() const;

 private:
  // Records live in shards by a hash of the session id, each behind its own mutex: io threads
  // looking up or binding different sessions rarely meet on one. What spans the shards (the cap's
  // creation order, the binding order of the endpoint lists) follows one sequence number.
  static constexpr std::size_t kShards = 64;
  struct Entry {
    std::uint64_t seq;  // when it was made, in the one sequence of all shards
    std::string id;
  };
  using IdList = std::list<Entry>;
  struct Binding {
    std::string service;
    std::string key;
    IdList::iterator pos;  // the id's place in the shard's reverse[service][key]
  };
  struct Record {
    std::vector<Binding> services;  // binding order, one per service
    double created_at = 0;
    double expires_at = 0;
    IdList::iterator order;  // position in the shard's creation order
  };
  using RecordMap = StringMap<Record>;
  struct alignas(64) Shard {
    std::mutex mu;
    RecordMap sessions;
    IdList creation_order;  // oldest first
    // service -> endpoint key -> session ids in binding order; a list so that removing one id
    // (expiry, eviction at the cap) does not cost a scan of every id bound to that endpoint.
    std::unordered_map<std::string, std::unordered_map<std::string, IdList>> reverse;
  };

  double now() const;
  std::size_t shard_index(std::string_view session_id) const;
  // Removes expired records when the sweep is due (one thread sweeps); the number removed
  // (logged by the caller once no lock is held).
  std::size_t sweep_check(double now);
  void log_swept(std::size_t removed) const;
  // Removes the record made first of all shards; false when there is none.
  bool evict_oldest();
  void erase_locked(std::size_t shard, RecordMap::iterator it);
  void unindex_locked(Shard& sh, const Binding& b);
  // Republishes the shard's oldest sequence number after its creation order changed at the front.
  void publish_front_locked(std::size_t shard);

  Json config_;
  bool enabled_ = true;
  double default_lifetime_ = 3600;
  StringMap<double> lifetimes_;  // per service, non-zero ones only
  CookieConfig cookie_;
  std::unique_ptr<const http::CookieLayout> cookie_layout_;  // made from cookie_
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<RandomSource> random_;
  std::array<std::uint8_t, 16> hash_key_{};  // drawn at construction; keys the id derivation
  std::size_t max_sessions_;
  Logger log_{"gateway.sessions"};

  std::unique_ptr<Shard[]> shards_;
  // Per shard, the sequence number of its oldest record (none: the largest value), side by side
  // so that finding the oldest of all reads a few lines instead of every shard's lock.
  std::unique_ptr<std::atomic<std::uint64_t>[]> fronts_;
  std::atomic<std::uint64_t> next_seq_{1};
  std::atomic<std::size_t> count_{0};
  std::atomic<double> last_sweep_{0};
};

}  // namespace qv::gateway
