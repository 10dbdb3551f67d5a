#pragma once
// Sticky sessions: a client's session (cookie or X-Session-ID) bound per service to one
// endpoint "host:port" while the session lives. In memory only; thread-safe.
//
// Clients that keep no cookie get a fresh id on every request, so the number of records is
// capped: when a new record would pass the cap, the record that was created first goes.
#include <array>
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

  // The cookie `cookie_name` when present and not empty, else the header X-Session-ID, else none.
  std::optional<std::string> get_session_id(const http::Request& request) const;
  // The same as a view into the request, "" when there is none.
  std::string_view session_id_of(const http::Request& request) const;
  // The same from what the caller found in the request already: whether it has a Cookie field,
  // and its first X-Session-ID field (null when none).
  std::string_view session_id_of(const http::Request& request, bool has_cookie_field,
                                 const std::string* session_header) const;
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
  using IdList = std::list<std::string>;
  struct Binding {
    std::string service;
    std::string key;
    IdList::iterator pos;  // the id's place in reverse_[service][key]
  };
  struct Record {
    std::vector<Binding> services;  // binding order, one per service
    double created_at = 0;
    double expires_at = 0;
    std::list<std::string>::iterator order;  // position in creation order
  };
  using RecordMap = std::unordered_map<std::string, Record>;

  double now() const;
  // Removes expired records when the sweep is due; the number removed (logged by the caller
  // once the lock is released).
  std::size_t sweep_check_locked(double now);
  void log_swept(std::size_t removed) const;
  void erase_locked(RecordMap::iterator it);
  void unindex_locked(const Binding& b);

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

  mutable std::mutex mu_;
  RecordMap sessions_;
  std::list<std::string> creation_order_;  // oldest first
  // service -> endpoint key -> session ids in binding order; a list so that removing one id
  // (expiry, eviction at the cap) does not cost a scan of every id bound to that endpoint.
  std::unordered_map<std::string, std::unordered_map<std::string, IdList>> reverse_;
  double last_sweep_ = 0;
};

}  // namespace qv::gateway
