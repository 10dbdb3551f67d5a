/*
 * Keeps an in-memory table that ties session ids to one endpoint per service and derives new ids
 * and the cookie settings that carry them. A request's id comes from session_id_of or is made by
 * make_session_id; bind_session_to_endpoint then records the choice and get_endpoint_for_session
 * reads it back. The records, their creation order and the reverse index from endpoint to ids
 * change together under mu_, so the methods ending in _locked need that lock held. Expired records
 * go when a lookup meets them or in a periodic sweep run from some of the queries. Settings and
 * the hash key are fixed by the constructor and read without the lock.
 */
#include "gateway/session_manager.hpp"

#include <algorithm>
#include <cstring>

#include "http/request.hpp"
#include "http/response.hpp"
#include "kernel/digest.hpp"
#include "kernel/hex.hpp"
#include "kernel/number_text.hpp"

namespace qv::gateway {

namespace {

// A value of the wrong type counts as absent, so a number under "cookie_name" gives the default
// instead of an exception from get. An empty string is still a string and is returned as it is.
std::string text_or(const Json& cfg, const char* key, const char* def) {
  auto it = cfg.find(key);
  return it != cfg.end() && it->is_string() ? it->get<std::string>() : std::string(def);
}

bool flag_or(const Json& cfg, const char* key, bool def) {
  auto it = cfg.find(key);
  return it == cfg.end() ? def : json_truthy(*it);
}


}  // namespace

// A config that is not an object becomes an empty one, so the lookups below need no further check
// and end in defaults. A cap of 0 is raised to 1, which leaves room for the record being bound.
SessionManager::SessionManager(const Json& config, std::shared_ptr<Clock> clock, std::shared_ptr<RandomSource> random,
                               std::size_t max_sessions)
    : config_(config.is_object() ? config : Json::object()),
      clock_(clock ? std::move(clock) : Clock::system()),
      random_(random ? std::move(random) : RandomSource::secure()),
      max_sessions_(max_sessions == 0 ? 1 : max_sessions) {
  // Only stored: no method here tests it, so acting on it is left to the caller.
  enabled_ = flag_or(config_, "enabled", true);
  if (auto it = config_.find("default_lifetime"); it != config_.end() && it->is_number())
    default_lifetime_ = it->get<double>();
  if (auto it = config_.find("services"); it != config_.end() && it->is_object()) {
    for (const auto& [name, svc] : it->items()) {
      if (!svc.is_object()) continue;
      auto lt = svc.find("lifetime");
      // Zero is left out so that get_session_lifetime finds no entry and falls back to the
      // default. With a default of 3600, a service set to 0 gets 3600 and one set to 60 gets 60.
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
  // Built once, after every cookie_ field has its final value; later changes to cookie_ would not
  // reach it.
  cookie_layout_ = std::make_unique<const http::CookieLayout>(cookie_.name, o);
  random_->fill(hash_key_.data(), hash_key_.size());
  // Starts the sweep interval at construction, so the first full scan comes no sooner than 300
  // seconds later.
  last_sweep_ = now();
}

SessionManager::~SessionManager() = default;

double SessionManager::now() const { return clock_->unix_seconds(); }

// Copies the id, so the result stays usable after the request is gone, unlike the view from
// session_id_of.
std::optional<std::string> SessionManager::get_session_id(const http::Request& request) const {
  const std::string_view id = session_id_of(request);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

std::string_view SessionManager::session_id_of(const http::Request& request) const {
  return session_id_of(request, true, request.headers.find("X-Session-ID"));
}

std::string_view SessionManager::session_id_of(const http::Request& request, bool has_cookie_field,
                                               const std::string* session_header) const {
  // The cookies are parsed only when the request has a Cookie field.
  if (has_cookie_field)
    if (const std::string* c = request.cookies().find(cookie_.name); c && !c->empty()) return *c;
  // Reached also when the cookie exists but is empty, so an empty cookie does not hide a usable
  // header.
  if (session_header && !session_header->empty()) return *session_header;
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
  // The time goes to the stack buffer first because the total size depends on its length. If the
  // whole text does not fit there, these bytes are copied to the larger buffer.
  char* const time_end = write_fixed_with_point(now(), room);
  const std::size_t time_size = static_cast<std::size_t>(time_end - room);
  // The agent's place must also hold the digits that later overwrite it. A 5-byte agent still
  // reserves 20 bytes, enough for "-9223372036854775808".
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
  // Safe to overwrite the agent only now that the keyed hash has consumed it. The text ends at the
  // last digit, so leftovers of a longer agent are not digested.
  char* const end = write_decimal(n, agent);
  // The first half of the digest's hex digits.
  const auto digest = sha256(std::string_view(buf, static_cast<std::size_t>(end - buf)));
  SessionIdText id;
  // 16 of the digest's 32 bytes, two digits each, fill the 32 characters exactly.
  put_hex(id.data(), digest.data(), 16);
  return id;
}

std::optional<std::string> SessionManager::get_endpoint_for_session(const std::string& session_id,
                                                                    const std::string& service) {
  const double t = now();
  std::optional<std::string> bound;
  std::size_t swept = 0;
  {
    std::lock_guard lk(mu_);
    swept = sweep_check_locked(t);
    auto it = sessions_.find(session_id);
    if (it != sessions_.end()) {
      // Sweeps are at least 300 seconds apart, so an expired record can still be here. One that
      // expired at 1060 and is looked up at 1100 is erased now and reported as unbound.
      if (t > it->second.expires_at) {
        erase_locked(it);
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
  // The expiry belongs to the record, not to the binding, so the latest bind sets it for all
  // services of the session.
  const double life = lifetime.value_or(default_lifetime_);
  std::lock_guard lk(mu_);
  auto it = sessions_.find(session_id);
  // Only a new id can push others out; rebinding a known id leaves the record count alone. The
  // loop relies on each id in creation_order_ having a record, since erase_locked does not accept
  // end().
  if (it == sessions_.end()) {
    // Bounded: clients without a cookie make a record per request.
    while (sessions_.size() >= max_sessions_ && !creation_order_.empty())
      erase_locked(sessions_.find(creation_order_.front()));
    it = sessions_.emplace(session_id, Record{}).first;
    it->second.created_at = t;
    it->second.order = creation_order_.insert(creation_order_.end(), session_id);
  }
  Record& rec = it->second;
  Binding* binding = nullptr;
  for (auto& b : rec.services)
    if (b.service == service) binding = &b;
  if (binding && binding->key != endpoint_key) {
    // Must run before the key changes, because the old key and position are what locate the id in
    // the reverse index. Binding the same key again skips both branches and only renews the
    // expiry.
    unindex_locked(*binding);
    binding->key = endpoint_key;
    auto& ids = reverse_[service][endpoint_key];
    binding->pos = ids.insert(ids.end(), session_id);
  } else if (!binding) {
    auto& ids = reverse_[service][endpoint_key];
    rec.services.push_back(Binding{service, endpoint_key, ids.insert(ids.end(), session_id)});
  }
  rec.expires_at = t + life;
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
  std::lock_guard lk(mu_);
  auto it = sessions_.find(session_id);
  // Counts from now, not from the old expiry: a session due at 1060 and extended by 60 at 1050
  // ends at 1110. An unknown id is ignored, and no record is created.
  if (it != sessions_.end()) it->second.expires_at = t + lifetime.value_or(default_lifetime_);
}

bool SessionManager::is_session_valid(const std::string& session_id) {
  const double t = now();
  bool valid = false;
  std::size_t swept = 0;
  {
    std::lock_guard lk(mu_);
    swept = sweep_check_locked(t);
    auto it = sessions_.find(session_id);
    valid = it != sessions_.end() && t < it->second.expires_at;
  }
  log_swept(swept);
  return valid;
}

void SessionManager::remove_session(const std::string& session_id) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(session_id);
  if (it != sessions_.end()) erase_locked(it);
}

// Returns a copy in binding order. No sweep runs here, so ids past their expiry are listed until
// something removes their records.
std::vector<std::string> SessionManager::get_sessions_for_endpoint(const std::string& service,
                                                                   const std::string& endpoint_key) const {
  std::lock_guard lk(mu_);
  auto s = reverse_.find(service);
  if (s == reverse_.end()) return {};
  auto k = s->second.find(endpoint_key);
  if (k == s->second.end()) return {};
  return {k->second.begin(), k->second.end()};
}

std::size_t SessionManager::get_session_count_for_endpoint(const std::string& service, const std::string& endpoint_key) {
  const double t = now();
  std::size_t count = 0;
  std::size_t swept = 0;
  {
    std::lock_guard lk(mu_);
    swept = sweep_check_locked(t);
    // Uses find instead of operator[], so asking about an unknown service or endpoint adds no
    // empty entry to the index.
    if (auto s = reverse_.find(service); s != reverse_.end())
      if (auto k = s->second.find(endpoint_key); k != s->second.end()) count = k->second.size();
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

std::size_t SessionManager::session_count() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

std::size_t SessionManager::sweep_check_locked(double t) {
  // With the last sweep at 1000, a call at 1299 returns at once and one at 1300 scans the whole
  // table.
  if (t - last_sweep_ < kSweepInterval) return 0;
  last_sweep_ = t;
  std::size_t removed = 0;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // Taken before the erase, which invalidates only the iterator of the removed record.
    auto next = std::next(it);
    if (t > it->second.expires_at) {
      erase_locked(it);
      ++removed;
    }
    it = next;
  }
  return removed;
}

void SessionManager::log_swept(std::size_t removed) const {
  if (removed > 0)
    log_.debug("Cleaned up %d expired sessions", static_cast<long long>(removed),
               field("expired_count", static_cast<long long>(removed)));
}

// Needs a valid iterator. The record goes last because it holds the bindings and the list position
// that the first two steps use.
void SessionManager::erase_locked(RecordMap::iterator it) {
  for (const auto& b : it->second.services) unindex_locked(b);
  creation_order_.erase(it->second.order);
  sessions_.erase(it);
}

void SessionManager::unindex_locked(const Binding& b) {
  auto s = reverse_.find(b.service);
  if (s == reverse_.end()) return;
  auto k = s->second.find(b.key);
  if (k == s->second.end()) return;
  // List iterators survive insertions and removals of other ids, so the stored position is still
  // good and no search is needed.
  k->second.erase(b.pos);
  // Drops emptied levels so that the index does not grow with endpoints that no longer have
  // sessions.
  if (k->second.empty()) {
    s->second.erase(k);
    if (s->second.empty()) reverse_.erase(s);
  }
}

}  // namespace qv::gateway
