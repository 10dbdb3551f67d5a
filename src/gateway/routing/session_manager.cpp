#include "gateway/routing/session_manager.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "http/request.hpp"
#include "http/response.hpp"
#include "kernel/digest.hpp"
#include "kernel/hex.hpp"
#include "kernel/number_text.hpp"

namespace qv::gateway {

namespace {

std::string text_or(const Json& cfg, const char* key, const char* def) {
  auto it = cfg.find(key);
  return it != cfg.end() && it->is_string() ? it->get<std::string>() : std::string(def);
}

bool flag_or(const Json& cfg, const char* key, bool def) {
  auto it = cfg.find(key);
  return it == cfg.end() ? def : json_truthy(*it);
}


constexpr std::uint64_t kNoRecord = std::numeric_limits<std::uint64_t>::max();

}  // namespace

SessionManager::SessionManager(const Json& config, std::shared_ptr<Clock> clock, std::shared_ptr<RandomSource> random,
                               std::size_t max_sessions)
    : config_(config.is_object() ? config : Json::object()),
      clock_(clock ? std::move(clock) : Clock::system()),
      random_(random ? std::move(random) : RandomSource::secure()),
      max_sessions_(max_sessions == 0 ? 1 : max_sessions),
      shards_(std::make_unique<Shard[]>(kShards)),
      fronts_(std::make_unique<std::atomic<std::uint64_t>[]>(kShards)) {
  for (std::size_t i = 0; i < kShards; ++i) fronts_[i].store(kNoRecord, std::memory_order_relaxed);
  enabled_ = flag_or(config_, "enabled", true);
  if (auto it = config_.find("default_lifetime"); it != config_.end() && it->is_number())
    default_lifetime_ = it->get<double>();
  if (auto it = config_.find("services"); it != config_.end() && it->is_object()) {
    for (const auto& [name, svc] : it->items()) {
      if (!svc.is_object()) continue;
      auto lt = svc.find("lifetime");
      if (lt != svc.end() && lt->is_number() && lt->get<double>() != 0.0) lifetimes_[name] = lt->get<double>();
    }
  }
  cookie_.name = text_or(config_, "cookie_name", "QUILLVANE_SESSION");
  cookie_.path = text_or(config_, "cookie_path", "/");
  if (auto it = config_.find("cookie_domain"); it != config_.end() && it->is_string()) cookie_.domain = it->get<std::string>();
  cookie_.secure = flag_or(config_, "cookie_secure", false);
  cookie_.httponly = flag_or(config_, "cookie_httponly", true);
  cookie_.samesite = text_or(config_, "cookie_samesite", "Lax");
  http::CookieOptions o;
  o.path = cookie_.path;
  o.domain = cookie_.domain.value_or("");
  o.http_only = cookie_.httponly;
  o.secure = cookie_.secure;
  o.same_site = cookie_.samesite;
  cookie_layout_ = std::make_unique<const http::CookieLayout>(cookie_.name, o);
  random_->fill(hash_key_.data(), hash_key_.size());
  last_sweep_.store(now(), std::memory_order_relaxed);
}

SessionManager::~SessionManager() = default;

double SessionManager::now() const { return clock_->unix_seconds(); }

std::optional<std::string> SessionManager::get_session_id(const http::Request& request) const {
  const std::string_view id = session_id_of(request);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

std::string_view SessionManager::session_id_of(const http::Request& request) const {
  return session_id_of(request, true, request.headers.find("X-Session-ID"));
}

bool SessionManager::valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (unsigned char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

std::string_view SessionManager::session_id_of(const http::Request& request, bool has_cookie_field,
                                               const std::string* session_header) const {
  // The cookies are parsed only when the request has a Cookie field. The id goes back into a
  // Set-Cookie value: one of other characters counts as none.
  if (has_cookie_field)
    if (const std::string* c = request.cookies().find(cookie_.name); c && valid_session_id(*c)) return *c;
  if (session_header && valid_session_id(*session_header)) return *session_header;
  return {};
}

std::string SessionManager::create_session_id(const std::string& client_address, const std::string& user_agent) const {
  const SessionIdText id = make_session_id(client_address, user_agent);
  return std::string(id.data(), id.size());
}

SessionManager::SessionIdText SessionManager::make_session_id(std::string_view client_address,
                                                              std::string_view user_agent) const {
  // One buffer holds "<time>\0<address>\0<agent>", the keyed hash's input, and then, with the
  // separators turned to ':' and the hash's digits written over the agent, "<time>:<address>:<n>".
  // The time is the shortest decimal text that reads back the same value, with a point.
  constexpr std::size_t kDigitsRoom = 20;  // a signed 64-bit number
  char room[kFixedTextRoom + 512];
  char* const time_end = write_fixed_with_point(now(), room);
  const std::size_t time_size = static_cast<std::size_t>(time_end - room);
  const std::size_t size = time_size + 1 + client_address.size() + 1 + std::max(user_agent.size(), kDigitsRoom);
  char* buf = room;
  if (size > sizeof room) {
    // A long agent or address: the thread's own string, kept for the next one.
    thread_local std::string spill;
    spill.resize(size);
    std::memcpy(spill.data(), room, time_size);
    buf = spill.data();
  }
  char* const first_sep = buf + time_size;
  char* const address = first_sep + 1;
  char* const second_sep = address + client_address.size();
  char* const agent = second_sep + 1;
  *first_sep = '\0';
  if (!client_address.empty()) std::memcpy(address, client_address.data(), client_address.size());
  *second_sep = '\0';
  if (!user_agent.empty()) std::memcpy(agent, user_agent.data(), user_agent.size());
  // A keyed hash of the three inputs: ids stay unguessable although time and address are not secret.
  const std::string_view material(buf, static_cast<std::size_t>(agent + user_agent.size() - buf));
  const auto n = static_cast<std::int64_t>(siphash24(hash_key_, material));
  *first_sep = ':';
  *second_sep = ':';
  char* const end = write_decimal(n, agent);
  // The first half of the digest's hex digits.
  const auto digest = sha256(std::string_view(buf, static_cast<std::size_t>(end - buf)));
  SessionIdText id;
  put_hex(id.data(), digest.data(), 16);
  return id;
}

std::size_t SessionManager::shard_index(std::string_view session_id) const {
  // Only spreads the load: the map in the shard hashes the whole id. Made ids are hex digests,
  // so their first and last bytes suffice; ids crowded on one shard cost waiting, not answers.
  std::uint64_t a = 0, b = 0;
  const std::size_t n = session_id.size();
  std::memcpy(&a, session_id.data(), std::min<std::size_t>(n, 8));
  if (n > 8) std::memcpy(&b, session_id.data() + (n >= 16 ? n - 8 : 8), std::min<std::size_t>(n - 8, 8));
  const std::uint64_t h = (a ^ (b * 0xff51afd7ed558ccdull) ^ n) * 0x9e3779b97f4a7c15ull;
  return static_cast<std::size_t>(h >> 58) % kShards;
}

std::optional<std::string> SessionManager::get_endpoint_for_session(const std::string& session_id,
                                                                    const std::string& service) {
  const double t = now();
  std::optional<std::string> bound;
  const std::size_t swept = sweep_check(t);
  {
    const std::size_t i = shard_index(session_id);
    Shard& sh = shards_[i];
    std::lock_guard lk(sh.mu);
    auto it = sh.sessions.find(session_id);
    if (it != sh.sessions.end()) {
      if (t > it->second.expires_at) {
        erase_locked(i, it);
      } else {
        for (const auto& b : it->second.services)
          if (b.service == service) bound = b.key;
      }
    }
  }
  log_swept(swept);
  return bound;
}

void SessionManager::bind_session_to_endpoint(const std::string& session_id, const std::string& service,
                                              const std::string& endpoint_key, std::optional<double> lifetime) {
  const double t = now();
  const double life = lifetime.value_or(default_lifetime_);
  const std::size_t i = shard_index(session_id);
  Shard& sh = shards_[i];
  std::unique_lock lk(sh.mu);
  auto it = sh.sessions.find(session_id);
  if (it == sh.sessions.end()) {
    // Bounded: clients without a cookie make a record per request. Room is made with this
    // shard's lock let go, as the oldest record may be in any shard.
    if (count_.load(std::memory_order_relaxed) >= max_sessions_) {
      lk.unlock();
      while (count_.load(std::memory_order_relaxed) >= max_sessions_ && evict_oldest()) {
      }
      lk.lock();
      it = sh.sessions.find(session_id);
    }
    if (it == sh.sessions.end()) {
      it = sh.sessions.emplace(session_id, Record{}).first;
      it->second.created_at = t;
      const bool was_empty = sh.creation_order.empty();
      it->second.order =
          sh.creation_order.emplace(sh.creation_order.end(), next_seq_.fetch_add(1, std::memory_order_relaxed), session_id);
      if (was_empty) publish_front_locked(i);
      count_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  Record& rec = it->second;
  Binding* binding = nullptr;
  for (auto& b : rec.services)
    if (b.service == service) binding = &b;
  auto append = [&](const std::string& key) {
    auto& ids = sh.reverse[service][key];
    return ids.emplace(ids.end(), next_seq_.fetch_add(1, std::memory_order_relaxed), session_id);
  };
  if (binding && binding->key != endpoint_key) {
    unindex_locked(sh, *binding);
    binding->key = endpoint_key;
    binding->pos = append(endpoint_key);
  } else if (!binding) {
    rec.services.push_back(Binding{service, endpoint_key, append(endpoint_key)});
  }
  rec.expires_at = t + life;
}

bool SessionManager::evict_oldest() {
  for (;;) {
    std::size_t oldest = kShards;
    std::uint64_t seq = kNoRecord;
    for (std::size_t i = 0; i < kShards; ++i) {
      const std::uint64_t f = fronts_[i].load(std::memory_order_acquire);
      if (f < seq) {
        seq = f;
        oldest = i;
      }
    }
    if (oldest == kShards) return false;
    Shard& sh = shards_[oldest];
    std::lock_guard lk(sh.mu);
    // Another thread may have taken that record meanwhile: then look again.
    if (sh.creation_order.empty() || sh.creation_order.front().seq != seq) continue;
    erase_locked(oldest, sh.sessions.find(sh.creation_order.front().id));
    return true;
  }
}

double SessionManager::get_session_lifetime(std::optional<std::string_view> service) const {
  if (service && !lifetimes_.empty()) {
    auto it = lifetimes_.find(*service);
    if (it != lifetimes_.end()) return it->second;
  }
  return default_lifetime_;
}

void SessionManager::extend_session(const std::string& session_id, std::optional<double> lifetime) {
  const double t = now();
  Shard& sh = shards_[shard_index(session_id)];
  std::lock_guard lk(sh.mu);
  auto it = sh.sessions.find(session_id);
  if (it != sh.sessions.end()) it->second.expires_at = t + lifetime.value_or(default_lifetime_);
}

bool SessionManager::is_session_valid(const std::string& session_id) {
  const double t = now();
  bool valid = false;
  const std::size_t swept = sweep_check(t);
  {
    Shard& sh = shards_[shard_index(session_id)];
    std::lock_guard lk(sh.mu);
    auto it = sh.sessions.find(session_id);
    valid = it != sh.sessions.end() && t < it->second.expires_at;
  }
  log_swept(swept);
  return valid;
}

void SessionManager::remove_session(const std::string& session_id) {
  const std::size_t i = shard_index(session_id);
  Shard& sh = shards_[i];
  std::lock_guard lk(sh.mu);
  auto it = sh.sessions.find(session_id);
  if (it != sh.sessions.end()) erase_locked(i, it);
}

std::vector<std::string> SessionManager::get_sessions_for_endpoint(const std::string& service,
                                                                   const std::string& endpoint_key) const {
  // Each shard's list is in binding order; the sequence numbers merge them.
  std::vector<Entry> all;
  for (std::size_t i = 0; i < kShards; ++i) {
    Shard& sh = shards_[i];
    std::lock_guard lk(sh.mu);
    auto s = sh.reverse.find(service);
    if (s == sh.reverse.end()) continue;
    auto k = s->second.find(endpoint_key);
    if (k != s->second.end()) all.insert(all.end(), k->second.begin(), k->second.end());
  }
  std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.seq < b.seq; });
  std::vector<std::string> ids;
  ids.reserve(all.size());
  for (auto& e : all) ids.push_back(std::move(e.id));
  return ids;
}

std::size_t SessionManager::get_session_count_for_endpoint(const std::string& service, const std::string& endpoint_key) {
  const std::size_t swept = sweep_check(now());
  std::size_t count = 0;
  for (std::size_t i = 0; i < kShards; ++i) {
    Shard& sh = shards_[i];
    std::lock_guard lk(sh.mu);
    if (auto s = sh.reverse.find(service); s != sh.reverse.end())
      if (auto k = s->second.find(endpoint_key); k != s->second.end()) count += k->second.size();
  }
  log_swept(swept);
  return count;
}

Json SessionManager::cookie_config_json() const {
  Json j = Json::object();
  j["name"] = cookie_.name;
  j["path"] = cookie_.path;
  j["domain"] = cookie_.domain ? Json(*cookie_.domain) : Json(nullptr);
  j["secure"] = cookie_.secure;
  j["httponly"] = cookie_.httponly;
  j["samesite"] = cookie_.samesite;
  return j;
}

std::size_t SessionManager::session_count() const { return count_.load(std::memory_order_relaxed); }

std::size_t SessionManager::sweep_check(double t) {
  double last = last_sweep_.load(std::memory_order_relaxed);
  if (t - last < kSweepInterval) return 0;
  // One thread sweeps; the others go on.
  if (!last_sweep_.compare_exchange_strong(last, t, std::memory_order_relaxed)) return 0;
  std::size_t removed = 0;
  for (std::size_t i = 0; i < kShards; ++i) {
    Shard& sh = shards_[i];
    std::lock_guard lk(sh.mu);
    for (auto it = sh.sessions.begin(); it != sh.sessions.end();) {
      auto next = std::next(it);
      if (t > it->second.expires_at) {
        erase_locked(i, it);
        ++removed;
      }
      it = next;
    }
  }
  return removed;
}

void SessionManager::log_swept(std::size_t removed) const {
  if (removed > 0)
    log_.debug("Cleaned up %d expired sessions", static_cast<long long>(removed),
               field("expired_count", static_cast<long long>(removed)));
}

void SessionManager::erase_locked(std::size_t shard, RecordMap::iterator it) {
  Shard& sh = shards_[shard];
  for (const auto& b : it->second.services) unindex_locked(sh, b);
  const bool front = it->second.order == sh.creation_order.begin();
  sh.creation_order.erase(it->second.order);
  sh.sessions.erase(it);
  count_.fetch_sub(1, std::memory_order_relaxed);
  if (front) publish_front_locked(shard);
}

void SessionManager::publish_front_locked(std::size_t shard) {
  const IdList& order = shards_[shard].creation_order;
  fronts_[shard].store(order.empty() ? kNoRecord : order.front().seq, std::memory_order_release);
}

void SessionManager::unindex_locked(Shard& sh, const Binding& b) {
  auto s = sh.reverse.find(b.service);
  if (s == sh.reverse.end()) return;
  auto k = s->second.find(b.key);
  if (k == s->second.end()) return;
  k->second.erase(b.pos);
  if (k->second.empty()) {
    s->second.erase(k);
    if (s->second.empty()) sh.reverse.erase(s);
  }
}

}  // namespace qv::gateway
