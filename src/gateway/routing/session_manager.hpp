#pragma once
// Sticky sessions: a client's session (cookie or X-Session-ID) bound per service to one
// endpoint "host:port" while the session lives. In memory only; thread-safe.
//
// Clients that keep no cookie get a fresh id on every request, so the number of records is
// capped: when a new record would pass the cap, the record that was created first goes. The
// request path (bound_key, extend, bind) takes the id as a view and allocates nothing.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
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

  std::optional<std::string> get_endpoint_for_session(std::string_view session_id, std::string_view service);
  // lifetime in seconds; none means `default_lifetime`.
  void bind_session_to_endpoint(std::string_view session_id, std::string_view service, std::string_view endpoint_key,
                                std::optional<double> lifetime = std::nullopt);
  // The service's `lifetime` in `services` when present and not zero, else `default_lifetime`.
  double get_session_lifetime(std::optional<std::string_view> service = std::nullopt) const;
  void extend_session(std::string_view session_id, std::optional<double> lifetime = std::nullopt);
  bool is_session_valid(std::string_view session_id);
  void remove_session(std::string_view session_id);
  std::vector<std::string> get_sessions_for_endpoint(std::string_view service, std::string_view endpoint_key) const;
  std::size_t get_session_count_for_endpoint(std::string_view service, std::string_view endpoint_key);
  const CookieConfig& get_cookie_config() const { return cookie_; }
  // The cookie settings as a Set-Cookie layout (the value and Max-Age given per reply).
  const http::CookieLayout& cookie_layout() const { return *cookie_layout_; }
  // {name, path, domain, secure, httponly, samesite}
  Json cookie_config_json() const;

  // Records held now.
  std::size_t session_count() const;

  // The request path names services and endpoint keys by number: given once per name (when the
  // registry publishes a service), never taken back.
  using Name = std::uint32_t;
  Name number_of(std::string_view name);
  // A session id as one request's steps pass it on: its text and hash, the hash taken once.
  struct Key {
    std::string_view id;
    std::uint64_t hash;
  };
  static Key key_of(std::string_view session_id) { return Key{session_id, hash_of(session_id)}; }
  // The time the steps of one request share (read once).
  double now() const;
  // get_endpoint_for_session by numbers: the bound key's number.
  std::optional<Name> bound_key(const Key& session, Name service, double now);
  // extend_session and bind_session_to_endpoint by numbers.
  void extend(const Key& session, double lifetime, double now);
  void bind(const Key& session, Name service, Name endpoint_key, double lifetime, double now);
  // The name of a number (a log line's text).
  std::string name_text(Name name) const;

 private:
  // Records live in shards by a hash of the session id, each behind its own mutex: io threads
  // looking up or binding different sessions rarely meet on one. A shard keeps its records in
  // one table of fixed records, reused through a free list, so that making, finding, binding
  // and dropping a record allocates nothing once the table has grown to the records alive (up
  // to the cap); ids are found by view through the shard's own hash chains. What spans the
  // shards (the cap's creation order, the binding order of get_sessions_for_endpoint) follows
  // one sequence number.
  static constexpr std::size_t kShards = 64;
  // A full table whose shard holds this many records gives up that shard's own oldest, under the
  // lock already held: shards fill evenly over time, so it is about the oldest of all, and the io
  // threads do not all meet on the lock of the one shard holding the oldest. A smaller table
  // gives up the oldest of all shards.
  static constexpr std::uint32_t kShardEviction = 64;
  static constexpr std::uint32_t kNone = 0xffffffffu;
  static constexpr std::size_t kInlineId = 64;       // every id a request can carry fits
  static constexpr std::size_t kInlineBindings = 3;  // services bound per record without more room
  struct Binding {
    Name service = 0;
    Name key = 0;
    std::uint64_t seq = 0;  // when bound to this key
  };
  struct Record {
    std::uint64_t hash = 0;  // of the id
    std::uint64_t seq = 0;   // when it was made, in the one sequence of all shards
    double created_at = 0;
    double expires_at = 0;
    std::uint32_t chain = kNone;  // next in its hash chain, or in the free list
    std::uint32_t older = kNone, newer = kNone;  // creation order in the shard
    std::uint8_t id_size = 0;  // the id is inline when it fits
    bool used = false;
    std::uint8_t bound = 0;  // bindings in place
    char id_text[kInlineId];
    Binding bindings[kInlineBindings];
    std::vector<Binding> more;  // past the inline ones (kept when the record is reused)
    std::string long_id;        // an id past kInlineId characters

    std::string_view id() const {
      return id_size <= kInlineId ? std::string_view(id_text, id_size) : std::string_view(long_id);
    }
    void set_id(std::string_view id);
    Binding* find(Name service);
    void add(const Binding& b);
    template <class F>
    void each(F&& f) const {
      for (std::uint8_t i = 0; i < bound; ++i) f(bindings[i]);
      for (const Binding& b : more) f(b);
    }
  };
  struct alignas(64) Shard {
    std::mutex mu;
    std::vector<Record> records;
    std::vector<std::uint32_t> chains;  // hash heads, a power of two in number
    std::uint32_t free = kNone;
    std::uint32_t oldest = kNone, newest = kNone;
    std::uint32_t live = 0;  // records in use

    std::uint32_t find(std::uint64_t hash, std::string_view id) const;
    // A record for the id, made newest (the table grows when no record is free).
    std::uint32_t make(std::uint64_t hash, std::string_view id);
    // Takes the record out of its chain and the creation order into the free list.
    void drop(std::uint32_t i);
    void grow();
  };

  static std::uint64_t hash_of(std::string_view session_id);
  static std::size_t shard_of(std::uint64_t hash) { return static_cast<std::size_t>(hash >> 58) % kShards; }
  // The record's bound key for the service, after the sweep check and the expiry of the record.
  std::optional<Name> lookup(const Key& session, std::optional<Name> service, double now);
  // The number of a name given before, or none.
  std::optional<Name> known_number(std::string_view name) const;
  // Removes expired records when the sweep is due (one thread sweeps); the number removed
  // (logged by the caller once no lock is held).
  std::size_t sweep_check(double now);
  void log_swept(std::size_t removed) const;
  // Removes the record made first of all shards; false when there is none.
  bool evict_oldest();
  void erase_locked(std::size_t shard, std::uint32_t record);
  // Republishes the shard's oldest sequence number after its creation order changed at the front.
  void publish_front_locked(std::size_t shard);
  // (seq, id) of every binding of the service to the key, in no order.
  template <class F>
  void each_binding_to(Name service, Name key, F&& f) const;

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
  // Per shard, the sequence number of its oldest record (none: the largest value), so that
  // finding the oldest of all takes no shard's lock. A line each: a full table republishes its
  // shard's front with every record it makes, and the io threads would otherwise share lines.
  struct alignas(64) Front {
    std::atomic<std::uint64_t> seq;
  };
  std::unique_ptr<Front[]> fronts_;
  std::atomic<std::uint64_t> next_seq_{1};
  std::atomic<std::size_t> count_{0};
  std::atomic<double> last_sweep_{0};

  mutable std::mutex names_mu_;  // numbering names: at publication, not per request
  StringMap<Name> numbers_;
  std::vector<std::string> names_;
};

}  // namespace qv::gateway
