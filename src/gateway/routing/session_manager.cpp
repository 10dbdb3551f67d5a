/*
 * Binds client sessions to an endpoint per service and forgets them after their lifetime or when
 * too many are held. A session id comes from the request or is made from a keyed hash; its own
 * hash picks one of kShards shards, each with a mutex, hash chains and an age list. Services and
 * endpoint keys are held as numbers from one table of names. Atomics shared by the shards hold the
 * session count, the sequence counter, the last sweep's time and each shard's front, its oldest
 * record's number, by which eviction finds the oldest session. Code that sweeps or evicts must
 * hold no shard lock.
 */
#include "gateway/routing/session_manager.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "http/request.hpp"
#include "http/response.hpp"
#include "kernel/digest.hpp"
#include "kernel/hex.hpp"
#include "kernel/json.hpp"
#include "kernel/number_text.hpp"
#include "kernel/time_util.hpp"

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


// The largest number, so that in evict_oldest's search for the smallest an empty shard loses to
// one with a record.
constexpr std::uint64_t kNoRecord = std::numeric_limits<std::uint64_t>::max();

// A configured lifetime in seconds, held within a century either way so that the cookie's
// Max-Age stays a whole number; nothing for what is no finite number.
std::optional<double> lifetime_of(const Json& v) {
  const double century = static_cast<double>(kCentury.count());
  if (!v.is_number() || std::isnan(v.get<double>())) return std::nullopt;
  return std::clamp(v.get<double>(), -century, century);
}

}  // namespace

// Null parts get defaults, a limit of 0 becomes 1, and a configuration that is no object counts as
// empty, so the lookups below need no further check.
SessionManager::SessionManager(const Json& config, std::shared_ptr<Clock> clock, std::shared_ptr<RandomSource> random,
                               std::size_t max_sessions)
    : config_(config.is_object() ? config : Json::object()),
      clock_(clock ? std::move(clock) : Clock::system()),
      random_(random ? std::move(random) : RandomSource::secure()),
      max_sessions_(max_sessions == 0 ? 1 : max_sessions),
      shards_(std::make_unique<Shard[]>(kShards)),
      fronts_(std::make_unique<Front[]>(kShards)) {
  for (std::size_t i = 0; i < kShards; ++i) fronts_[i].seq.store(kNoRecord, std::memory_order_relaxed);
  enabled_ = flag_or(config_, "enabled", true);
  if (auto d = lifetime_of(json_member(config_, "default_lifetime"))) default_lifetime_ = *d;
  if (auto it = config_.find("services"); it != config_.end() && it->is_object()) {
    for (const auto& [name, svc] : it->items()) {
      if (!svc.is_object()) continue;
      // A service lifetime of 0 is left out, so that service uses the default one; a default of 0
      // is kept as given.
      if (auto lt = lifetime_of(json_member(svc, "lifetime")); lt && *lt != 0.0) lifetimes_[name] = *lt;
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
  // Counting from now, the first sweep comes kSweepInterval later rather than on the first
  // request.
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

// Accepts 1 to 64 letters, digits, underscores and hyphens; made ids, 32 hex digits, pass.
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
    if (const auto c = http::find_cookie(request.headers, cookie_.name); c && valid_session_id(*c)) return *c;
  // The header counts only when the cookie is absent or malformed.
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
  // The last part needs room for the agent and later for the digits. A time of 12 characters, an
  // address of 8 and no agent give 12 + 1 + 8 + 1 + 20 = 42.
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
  // An empty view may hold a null pointer, which memcpy must not get even for size 0.
  if (!client_address.empty()) std::memcpy(address, client_address.data(), client_address.size());
  *second_sep = '\0';
  if (!user_agent.empty()) std::memcpy(agent, user_agent.data(), user_agent.size());
  // A keyed hash of the three inputs: ids stay unguessable although time and address are not secret.
  const std::string_view material(buf, static_cast<std::size_t>(agent + user_agent.size() - buf));
  // Must run before write_decimal overwrites the agent. As a signed number it takes up to 20
  // characters, such as -9223372036854775808.
  const auto n = static_cast<std::int64_t>(siphash24(hash_key_, material));
  *first_sep = ':';
  *second_sep = ':';
  // The end follows the digits, so what is left of a longer agent stays out of the digest.
  char* const end = write_decimal(n, agent);
  // The first half of the digest's hex digits.
  const auto digest = sha256(std::string_view(buf, static_cast<std::size_t>(end - buf)));
  SessionIdText id;
  put_hex(id.data(), digest.data(), 16);
  return id;
}

// ---- the shards' tables ----

void SessionManager::Record::set_id(std::string_view id) {
  if (id.size() <= kInlineId) {
    if (id.size()) std::memcpy(id_text, id.data(), id.size());
    id_size = static_cast<std::uint8_t>(id.size());
    long_id.clear();
  } else {
    id_size = kInlineId + 1;
    long_id.assign(id);
  }
}

// Looks through the inline bindings, then the overflow. The pointer holds until the record gains a
// binding or moves.
SessionManager::Binding* SessionManager::Record::find(Name service) {
  for (std::uint8_t i = 0; i < bound; ++i)
    if (bindings[i].service == service) return &bindings[i];
  for (Binding& b : more)
    if (b.service == service) return &b;
  return nullptr;
}

void SessionManager::Record::add(const Binding& b) {
  if (bound < kInlineBindings) bindings[bound++] = b;
  else more.push_back(b);
}

std::uint32_t SessionManager::Shard::find(std::uint64_t hash, std::string_view id) const {
  // There are no chains before the first grow, and the mask of size - 1 would wrap.
  if (chains.empty()) return kNone;
  for (std::uint32_t i = chains[hash & (chains.size() - 1)]; i != kNone; i = records[i].chain) {
    const Record& r = records[i];
    if (r.hash == hash && r.id() == id) return i;
  }
  return kNone;
}

void SessionManager::Shard::grow() {
  // Room for twice as many records; the chains are laid again over as many heads.
  const std::size_t room = std::max<std::size_t>(64, records.capacity() * 2);
  // This may move the records: indices stay good, references and pointers to records do not.
  records.reserve(room);
  chains.assign(room, kNone);  // a power of two: 64 doubled
  for (std::uint32_t i = 0; i < records.size(); ++i) {
    Record& r = records[i];
    // A free record's chain field links the free list, not a hash chain.
    if (!r.used) continue;
    std::uint32_t& head = chains[r.hash & (room - 1)];
    r.chain = head;
    head = i;
  }
}

// Adds a record at the head of its chain and at the new end of the age list, reusing a dropped
// slot when there is one. The caller has checked that the id is absent, and fills in the sequence
// number and the times.
std::uint32_t SessionManager::Shard::make(std::uint64_t hash, std::string_view id) {
  std::uint32_t i = free;
  if (i != kNone) {
    free = records[i].chain;
  } else {
    if (records.size() == records.capacity()) grow();
    i = static_cast<std::uint32_t>(records.size());
    records.emplace_back();
  }
  Record& r = records[i];
  ++live;
  r.used = true;
  r.hash = hash;
  r.set_id(id);
  r.bound = 0;
  r.more.clear();
  std::uint32_t& head = chains[hash & (chains.size() - 1)];
  r.chain = head;
  head = i;
  r.older = newest;
  r.newer = kNone;
  if (newest != kNone) records[newest].newer = i;
  else oldest = i;
  newest = i;
  return i;
}

// Unlinks a used record from its chain and the age list and puts its slot on the free list. The
// session count is left to the caller: erase_locked lowers it, while bind, replacing a record,
// keeps it.
void SessionManager::Shard::drop(std::uint32_t i) {
  Record& r = records[i];
  std::uint32_t* link = &chains[r.hash & (chains.size() - 1)];
  while (*link != i) link = &records[*link].chain;
  *link = r.chain;
  (r.older != kNone ? records[r.older].newer : oldest) = r.newer;
  (r.newer != kNone ? records[r.newer].older : newest) = r.older;
  --live;
  r.used = false;
  r.bound = 0;
  r.more.clear();
  r.long_id.clear();
  // The field now serves the free list, so this comes after the chain was closed above.
  r.chain = free;
  free = i;
}

std::uint64_t SessionManager::hash_of(std::string_view session_id) {
  // The top bits pick the shard, the low ones the chain: made ids are hex digests, clients'
  // ids anything, so the whole id is hashed.
  const std::uint64_t h = std::hash<std::string_view>{}(session_id);
  // The product is taken before the xor: the upper 35 bits are multiplied and folded in, so the
  // low bits that pick the chain depend on higher ones too.
  return h ^ (h >> 29) * 0x9e3779b97f4a7c15ull;
}

// ---- names ----

SessionManager::Name SessionManager::number_of(std::string_view name) {
  // The number is the name's index in names_. Entries are not removed, so numbers held in bindings
  // stay valid.
  std::lock_guard lk(names_mu_);
  if (auto it = numbers_.find(name); it != numbers_.end()) return it->second;
  const auto n = static_cast<Name>(names_.size());
  names_.emplace_back(name);
  numbers_.emplace(std::string(name), n);
  return n;
}

// Asks without adding: a query for an unknown name must not grow the table.
std::optional<SessionManager::Name> SessionManager::known_number(std::string_view name) const {
  std::lock_guard lk(names_mu_);
  auto it = numbers_.find(name);
  if (it == numbers_.end()) return std::nullopt;
  return it->second;
}

std::string SessionManager::name_text(Name name) const {
  std::lock_guard lk(names_mu_);
  return name < names_.size() ? names_[name] : std::string();
}

// ---- sessions ----

std::optional<SessionManager::Name> SessionManager::lookup(const Key& session, std::optional<Name> service, double t) {
  std::optional<Name> bound;
  // Sweeping locks each shard in turn, so it runs before this shard's lock is taken; the same
  // mutex would otherwise be locked twice.
  const std::size_t swept = sweep_check(t);
  {
    const std::size_t i = shard_of(session.hash);
    Shard& sh = shards_[i];
    std::lock_guard lk(sh.mu);
    const std::uint32_t r = sh.find(session.hash, session.id);
    if (r != kNone) {
      // An expired record is removed on sight, without waiting for a sweep.
      if (t > sh.records[r].expires_at) {
        erase_locked(i, r);
      } else if (service) {
        if (const Binding* b = sh.records[r].find(*service)) bound = b->key;
      }
    }
  }
  if (swept) [[unlikely]] log_swept(swept);
  return bound;
}

std::optional<SessionManager::Name> SessionManager::bound_key(const Key& session, Name service, double t) {
  return lookup(session, service, t);
}

std::optional<std::string> SessionManager::get_endpoint_for_session(std::string_view session_id,
                                                                    std::string_view service) {
  const std::optional<Name> bound = lookup(key_of(session_id), known_number(service), now());
  if (!bound) return std::nullopt;
  return name_text(*bound);
}

void SessionManager::bind_session_to_endpoint(std::string_view session_id, std::string_view service,
                                              std::string_view endpoint_key, std::optional<double> lifetime) {
  bind(key_of(session_id), number_of(service), number_of(endpoint_key), lifetime.value_or(default_lifetime_), now());
}

// Finds or makes the session's record, sets the service's key in it and restarts the expiry. The
// record serves the whole session, so the last call's lifetime holds for all its services: t 1000
// and lifetime 3600 give 4600, even if the expiry was later before.
void SessionManager::bind(const Key& session, Name service, Name endpoint_key, double lifetime, double t) {
  const std::size_t i = shard_of(session.hash);
  Shard& sh = shards_[i];
  std::unique_lock lk(sh.mu);
  std::uint32_t r = sh.find(session.hash, session.id);
  std::uint64_t made_seq = 0;  // a new record's number; the binding takes the next one
  if (r == kNone) {
    // Bounded: clients without a cookie make a record per request.
    bool replaced = false;  // the new record takes the place of this shard's oldest: the count stays
    if (count_.load(std::memory_order_relaxed) >= max_sessions_) {
      // With enough records of its own the shard gives up its own oldest, which needs no other
      // lock and stands in for the oldest of all.
      if (sh.live >= kShardEviction) {
        // Not erase_locked: the count stays, and the front is published below once the new record
        // has its number.
        sh.drop(sh.oldest);
        replaced = true;
      } else {
        // Room is made with this shard's lock let go, as the oldest record may be in any shard.
        lk.unlock();
        while (count_.load(std::memory_order_relaxed) >= max_sessions_ && evict_oldest()) {
        }
        lk.lock();
        // Another thread may have made this session while the lock was released; a second record
        // would be a duplicate.
        r = sh.find(session.hash, session.id);
      }
    }
    if (r == kNone) {
      const bool was_empty = sh.oldest == kNone;
      r = sh.make(session.hash, session.id);
      Record& made = sh.records[r];
      made.created_at = t;
      // Two numbers at once: record 10, its first binding 11, and the next taker gets 12. Drawn
      // under the shard's lock, they keep each age list in ascending order, so its head has the
      // shard's smallest.
      made_seq = next_seq_.fetch_add(2, std::memory_order_relaxed);
      made.seq = made_seq;
      // The front changes only when the list was empty or lost its head; a record added behind
      // others leaves it.
      if (was_empty || replaced) publish_front_locked(i);
      if (!replaced) count_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  Record& rec = sh.records[r];
  auto seq = [&] { return made_seq ? made_seq + 1 : next_seq_.fetch_add(1, std::memory_order_relaxed); };
  if (Binding* b = rec.find(service)) {
    // Binding to the same key again keeps its place and only renews the expiry.
    if (b->key != endpoint_key) {
      // Moved: it goes to the end of the new key's list.
      b->key = endpoint_key;
      b->seq = seq();
    }
  } else {
    rec.add(Binding{service, endpoint_key, seq()});
  }
  rec.expires_at = t + lifetime;
}

// Removes the oldest session of all shards, or gives false when every front reads as empty. Fronts
// of 40, 12 and none lead to the second shard; its lock is taken only then, and a front that no
// longer holds means a new search.
bool SessionManager::evict_oldest() {
  for (;;) {
    std::size_t oldest = kShards;
    std::uint64_t seq = kNoRecord;
    for (std::size_t i = 0; i < kShards; ++i) {
      const std::uint64_t f = fronts_[i].seq.load(std::memory_order_acquire);
      if (f < seq) {
        seq = f;
        oldest = i;
      }
    }
    if (oldest == kShards) return false;
    Shard& sh = shards_[oldest];
    std::lock_guard lk(sh.mu);
    // Another thread may have taken that record meanwhile: then look again.
    if (sh.oldest == kNone || sh.records[sh.oldest].seq != seq) continue;
    erase_locked(oldest, sh.oldest);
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

void SessionManager::extend_session(std::string_view session_id, std::optional<double> lifetime) {
  extend(key_of(session_id), lifetime.value_or(default_lifetime_), now());
}

void SessionManager::extend(const Key& session, double lifetime, double t) {
  Shard& sh = shards_[shard_of(session.hash)];
  std::lock_guard lk(sh.mu);
  const std::uint32_t r = sh.find(session.hash, session.id);
  if (r != kNone) sh.records[r].expires_at = t + lifetime;
}

bool SessionManager::is_session_valid(std::string_view session_id) {
  const double t = now();
  bool valid = false;
  const std::size_t swept = sweep_check(t);
  {
    const std::uint64_t h = hash_of(session_id);
    Shard& sh = shards_[shard_of(h)];
    std::lock_guard lk(sh.mu);
    const std::uint32_t r = sh.find(h, session_id);
    // Only reports: an expired record is left for lookup or a sweep to remove.
    valid = r != kNone && t < sh.records[r].expires_at;
  }
  log_swept(swept);
  return valid;
}

void SessionManager::remove_session(std::string_view session_id) {
  const std::uint64_t h = hash_of(session_id);
  const std::size_t i = shard_of(h);
  Shard& sh = shards_[i];
  std::lock_guard lk(sh.mu);
  const std::uint32_t r = sh.find(h, session_id);
  if (r != kNone) erase_locked(i, r);
}

// Calls f under the shard's lock, one shard at a time: f must not call back into methods that lock
// a shard, and must copy an id it wants to keep. Shards are read one after another, not at one
// moment.
template <class F>
void SessionManager::each_binding_to(Name service, Name key, F&& f) const {
  // No index from endpoints to sessions: these views are asked for by extensions, not per
  // request, and a walk of the records keeps binding free of any list to maintain.
  for (std::size_t i = 0; i < kShards; ++i) {
    Shard& sh = shards_[i];
    std::lock_guard lk(sh.mu);
    for (std::uint32_t r = sh.oldest; r != kNone; r = sh.records[r].newer) {
      const Record& rec = sh.records[r];
      rec.each([&](const Binding& b) {
        if (b.service == service && b.key == key) f(b.seq, rec.id());
      });
    }
  }
}

std::vector<std::string> SessionManager::get_sessions_for_endpoint(std::string_view service,
                                                                   std::string_view endpoint_key) const {
  const auto s = known_number(service);
  const auto k = known_number(endpoint_key);
  if (!s || !k) return {};
  // In binding order, across the shards.
  std::vector<std::pair<std::uint64_t, std::string>> all;
  each_binding_to(*s, *k, [&](std::uint64_t seq, std::string_view id) { all.emplace_back(seq, std::string(id)); });
  // Shards are walked in turn, so numbers from the common counter restore the order: 11 and 30
  // from one shard and 20 from the next become 11, 20, 30.
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> ids;
  ids.reserve(all.size());
  for (auto& e : all) ids.push_back(std::move(e.second));
  return ids;
}

std::size_t SessionManager::get_session_count_for_endpoint(std::string_view service, std::string_view endpoint_key) {
  // Runs before the walk, as both lock the shards; expired sessions leave the count only when a
  // sweep is due.
  const std::size_t swept = sweep_check(now());
  std::size_t count = 0;
  const auto s = known_number(service);
  const auto k = known_number(endpoint_key);
  if (s && k) each_binding_to(*s, *k, [&](std::uint64_t, std::string_view) { ++count; });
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

// Once per kSweepInterval, removes the expired records of all shards and gives their number, for
// the caller to log after its locks are gone. No shard lock may be held on entry.
std::size_t SessionManager::sweep_check(double t) {
  double last = last_sweep_.load(std::memory_order_relaxed);
  if (t - last < kSweepInterval) [[likely]] return 0;
  // One thread sweeps; the others go on.
  if (!last_sweep_.compare_exchange_strong(last, t, std::memory_order_relaxed)) return 0;
  std::size_t removed = 0;
  for (std::size_t i = 0; i < kShards; ++i) {
    Shard& sh = shards_[i];
    std::lock_guard lk(sh.mu);
    for (std::uint32_t r = sh.oldest; r != kNone;) {
      // Read before erasing, which takes the record off the list.
      const std::uint32_t next = sh.records[r].newer;
      if (t > sh.records[r].expires_at) {
        erase_locked(i, r);
        ++removed;
      }
      r = next;
    }
  }
  return removed;
}

void SessionManager::log_swept(std::size_t removed) const {
  if (removed > 0)
    log_.debug("Cleaned up %d expired sessions", static_cast<long long>(removed),
               field("expired_count", static_cast<long long>(removed)));
}

void SessionManager::erase_locked(std::size_t shard, std::uint32_t record) {
  Shard& sh = shards_[shard];
  // Asked before drop, which moves oldest on. The caller holds this shard's lock.
  const bool front = record == sh.oldest;
  sh.drop(record);
  count_.fetch_sub(1, std::memory_order_relaxed);
  if (front) publish_front_locked(shard);
}

// Needs the shard's lock. The release store pairs with the acquire load in evict_oldest, which
// reads the fronts without locks.
void SessionManager::publish_front_locked(std::size_t shard) {
  const Shard& sh = shards_[shard];
  fronts_[shard].seq.store(sh.oldest == kNone ? kNoRecord : sh.records[sh.oldest].seq, std::memory_order_release);
}

}  // namespace qv::gateway
