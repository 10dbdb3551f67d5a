/*
 * Picks one endpoint of a service for a request and keeps the connection counts, round-robin
 * indexes and running weights behind the choice. choose_endpoint calls prepare, which settles the
 * usable endpoints, the algorithm and the weights, then pick, which tries the session's bound
 * endpoint before the algorithm. tables_ maps services to their states and counters and is
 * replaced by a new version on change, while the states and counters change in place. pick only
 * reads the connection counts; increment_connections and decrement_connections move them.
 */
#include "gateway/routing/load_balancer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include <openssl/evp.h>

#include <boost/container/small_vector.hpp>

#include "gateway/routing/session_manager.hpp"

namespace qv::gateway {

namespace {

template <class T>
using SmallVec = boost::container::small_vector<T, 16>;

// The non-empty text under key of an object, else nullptr.
const std::string* nonempty_text(const Json* obj, const char* key) {
  // Returns a pointer into obj, good only while that JSON lives unchanged. Empty text counts as
  // missing, which lets algorithm_in go on to its next source.
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  if (it == obj->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Accepts null, so look-ups can be nested: the result is nullptr as soon as one level is missing
// or is not an object.
const Json* member(const Json* obj, std::string_view key) {
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &*it;
}

// The settings object of one service under "services", made (an object) where missing.
Json& service_settings(Json& settings, const std::string& service) {
  // Indexing adds a null for a missing key, and the checks turn that null, or any other value that
  // is not an object, into {} before a setting is written.
  Json& services = settings["services"];
  if (!services.is_object()) services = Json::object();
  Json& entry = services[service];
  if (!entry.is_object()) entry = Json::object();
  return entry;
}

// An empty map counts as no map, so weights set to {} leave each endpoint with its own weight.
const Json* nonempty_map(const Json* v) { return v && v->is_object() && !v->empty() ? v : nullptr; }

// MD5 of "service:client" read as a big-endian 128-bit number, modulo n.
std::size_t ip_hash_index(std::string_view service, std::string_view client, std::size_t n) {
  // The text in a buffer of the stack unless it is long (no allocation per request).
  char room[256];
  std::string spill;
  const std::size_t size = service.size() + 1 + client.size();
  char* text = room;
  if (size > sizeof room) {
    spill.resize(size);
    text = spill.data();
  }
  std::memcpy(text, service.data(), service.size());
  text[service.size()] = ':';
  std::memcpy(text + service.size() + 1, client.data(), client.size());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text, size, md, &len, EVP_md5(), nullptr) != 1) throw std::runtime_error("MD5 digest failed");
  unsigned __int128 r = 0;
  // Taking the remainder at each byte gives the same result as the whole number modulo n and keeps
  // r small before the shift. With n = 3 and digest bytes 5 and 7, r goes 5 % 3 = 2, then (2 * 256
  // + 7) % 3 = 0, just as 1287 % 3 = 0.
  for (unsigned int i = 0; i < len; ++i) r = ((r << 8) | md[i]) % n;
  return static_cast<std::size_t>(r);
}

// The place of a name in kAlgorithms is its enum value, so both must keep the same order;
// log_failure relies on it to turn the value back into a name.
BalancingAlgorithm algorithm_named(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kAlgorithms); ++i)
    if (name == kAlgorithms[i]) return static_cast<BalancingAlgorithm>(i);
  return BalancingAlgorithm::unknown;
}

}  // namespace

bool is_known_algorithm(std::string_view name) {
  for (const char* a : kAlgorithms)
    if (name == a) return true;
  return false;
}

// Settings that are not an object become {}, so they can be indexed by key later. No service is
// listed yet; view_of adds each at its first use.
LoadBalancer::LoadBalancer(const Json& settings, std::shared_ptr<RandomSource> random)
    : random_(random ? std::move(random) : RandomSource::fast()),
      tables_(std::make_shared<const Tables>(
          Tables{std::make_shared<const Json>(settings.is_object() ? settings : Json::object()), {}, {}})) {}

const LoadBalancer::ServiceView& LoadBalancer::view_of(const std::string& service, const Tables*& tables) {
  tables = &tables_.read();
  if (auto it = tables->services.find(service); it != tables->services.end()) [[likely]]
    return it->second;
  tables_.update([&](Tables& next) {
    // Checked again on the version being changed, because another thread may have added the
    // service since the look-up above, and a second state would split its index and weights.
    if (next.services.contains(service)) return false;
    // states_ owns the state and the tables hold only its address, which stays the same when the
    // vector grows or the tables are replaced.
    states_.push_back(std::make_unique<BalancerState>(*this));
    next.services.emplace(service, ServiceView{states_.back().get(), {}});
    next.order.push_back(service);
    return true;
  });
  tables = &tables_.read();
  return tables->services.find(service)->second;
}

// Finds an endpoint's counter, making the service and the counter where missing. Making one does
// not list it in the statistics; that happens at its first count_in.
ConnectionCount* LoadBalancer::counter_of(const std::string& service, const std::string& endpoint_key) {
  const Tables* tables = nullptr;
  const ServiceView& v = view_of(service, tables);
  if (auto it = v.counts.find(endpoint_key); it != v.counts.end()) [[likely]]
    return it->second;
  tables_.update([&](Tables& next) {
    ServiceView& nv = next.services.find(service)->second;
    if (nv.counts.contains(endpoint_key)) return false;
    counters_.push_back(std::make_unique<ConnectionCount>(endpoint_key, nv.state));
    nv.counts.emplace(endpoint_key, counters_.back().get());
    return true;
  });
  return tables_.read().services.find(service)->second.counts.find(endpoint_key)->second;
}

template <class F>
void LoadBalancer::change_settings(F&& f) {
  // Changes a copy and then swaps the pointer, so a reader holding the earlier settings keeps a
  // whole document. If f throws, the pointer has not been replaced.
  tables_.update([&](Tables& next) {
    auto changed = std::make_shared<Json>(*next.settings);
    f(*changed);
    next.settings = std::move(changed);
    return true;
  });
}

// The first non-empty name wins: service config, the service's entry in the settings,
// default_algorithm, then round_robin. The view points into the JSON it was found in, so the
// caller must keep settings and service_config alive while using it.
std::string_view LoadBalancer::algorithm_in(const Json& settings, const std::string& service,
                                            const Json* service_config) {
  if (const std::string* a = nonempty_text(member(service_config, "load_balancing"), "algorithm")) return *a;
  if (const std::string* a = nonempty_text(member(member(&settings, "services"), service), "algorithm")) return *a;
  if (const std::string* a = nonempty_text(&settings, "default_algorithm")) return *a;
  return "round_robin";
}

// The maps are not merged: a non-empty one in the service config hides the one in the settings.
// nullptr means that each endpoint's own weight applies.
const Json* LoadBalancer::weight_map_in(const Json& settings, const std::string& service, const Json* service_config) {
  if (const Json* w = nonempty_map(member(member(service_config, "load_balancing"), "weights"))) return w;
  return nonempty_map(member(member(member(&settings, "services"), service), "weights"));
}

// Turns a JSON weight into an integer or throws. Fractions are cut towards zero, so 2.7 gives 2
// and 0.5 gives 0. Zero and negative numbers pass; text such as "3" throws.
long long LoadBalancer::weight_value(const Json& w) {
  // Weights are not checked when set; one outside 32 bits counts as not a number, so the sums
  // of the weighted sequence cannot overflow.
  constexpr long long lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
  // Tested first because unsigned values also count as integers here, and one above the signed
  // 64-bit range would change when read as long long.
  if (w.is_number_unsigned()) {
    if (w.get<unsigned long long>() <= static_cast<unsigned long long>(hi)) return w.get<long long>();
  } else if (w.is_number_integer()) {
    const long long v = w.get<long long>();
    if (v >= lo && v <= hi) return v;
  } else if (w.is_number_float()) {
    const double d = w.get<double>();
    if (d >= static_cast<double>(lo) && d <= static_cast<double>(hi)) return static_cast<long long>(d);
  }
  throw std::invalid_argument("weight is not a number: " + w.dump());
}

std::optional<std::size_t> LoadBalancer::choose_endpoint(const std::string& service,
                                                         std::span<const BalancerCandidate> endpoints,
                                                         const std::optional<std::string>& algorithm,
                                                         const std::optional<std::string>& client_ip,
                                                         const Json* service_config,
                                                         const std::optional<std::string>& session_id,
                                                         SessionManager* sessions) {
  // pick divides by the number of usable endpoints, so an empty list must stop here.
  if (endpoints.empty()) return std::nullopt;
  const BalancedService s = prepare(service, endpoints, algorithm, service_config, sessions);
  const std::size_t j = pick(s, client_ip ? std::string_view(*client_ip) : std::string_view(),
                             session_id ? std::optional<std::string_view>(*session_id) : std::nullopt, sessions);
  // Back to a place in the given list.
  const EndpointRecord* chosen = s.usable[j].record;
  // j counts within the usable list, which can be shorter than the given one: if the first of
  // three endpoints is unhealthy, j = 0 means place 1 here.
  for (std::size_t i = 0; i < endpoints.size(); ++i)
    if (endpoints[i].endpoint == chosen) return i;
  return 0;
}

BalancedService LoadBalancer::prepare(const std::string& service, std::span<const BalancerCandidate> endpoints,
                                      const std::optional<std::string>& algorithm, const Json* service_config,
                                      SessionManager* sessions) {
  BalancedService s;
  s.name = service;
  // Usable: not marked unhealthy; all of them when every one is.
  std::size_t unhealthy = 0;
  for (const auto& c : endpoints) unhealthy += c.unhealthy() ? 1 : 0;
  // With one of three endpoints unhealthy, two are usable; with all three unhealthy, all three
  // are, so that a choice is still made.
  const bool all = unhealthy == endpoints.size();
  s.usable.reserve(endpoints.size() - (all ? 0 : unhealthy));
  for (const auto& c : endpoints) {
    if (!all && c.unhealthy()) continue;
    BalancedEndpoint e;
    e.record = c.endpoint;
    e.connections = counter_of(service, c.endpoint->key);
    if (sessions) e.session_key = sessions->number_of(c.endpoint->key);
    s.usable.push_back(e);
  }
  const Tables* tables = nullptr;
  s.state = view_of(service, tables).state;
  // Held to the end of the function, because alg and the weight map may point into this document
  // while another thread replaces the settings.
  const std::shared_ptr<const Json> settings = tables_.load()->settings;
  const std::string_view alg = algorithm && !algorithm->empty() ? std::string_view(*algorithm)
                                                                : algorithm_in(*settings, service, service_config);
  s.algorithm = algorithm_named(alg);
  if (s.algorithm == BalancingAlgorithm::unknown) s.unknown_algorithm = std::string(alg);
  if (s.algorithm == BalancingAlgorithm::weighted_round_robin) {
    const Json* wm = weight_map_in(*settings, service, service_config);
    try {
      for (BalancedEndpoint& e : s.usable) {
        // Once a weight map applies, an endpoint missing from it weighs 1, whatever its own data
        // says: with the map {"a": 5}, a weighs 5 and b weighs 1.
        const Json* v = wm ? member(wm, e.record->key) : member(&e.record->data, "weight");
        e.weight = v ? weight_value(*v) : 1;
        s.total_weight += e.weight;
      }
    } catch (const std::exception& e) {
      // Every weighted choice for the service fails into the fallback, as it did per pick.
      s.weight_error = e.what();
    }
  }
  if (sessions) {
    s.session_service = sessions->number_of(service);
    s.session_lifetime = sessions->get_session_lifetime(service);
  }
  return s;
}

// Notes that a service has an index or counts. Whichever flag comes first also fixes the service's
// place in the statistics, since the exchange succeeds only while active is 0. A number drawn by a
// losing call stays unused, which leaves gaps but keeps the order.
void LoadBalancer::mark(BalancerState& st, std::atomic<bool> BalancerState::*flag) {
  // Read by the statistics: written once, not per pick (their line stays shared).
  if ((st.*flag).load(std::memory_order_relaxed)) [[likely]] return;
  (st.*flag).store(true, std::memory_order_relaxed);
  std::uint64_t never = 0;
  st.active.compare_exchange_strong(never, next_listed_.fetch_add(1, std::memory_order_relaxed),
                                    std::memory_order_relaxed);
}

// Takes the highest running weight, the earlier endpoint on a tie, and charges it the total; if
// that leaves it below zero, every usable endpoint gains its own weight. With a = 3 and b = 1 the
// total is 4 and the pairs run (3, 1), (2, 2), (1, 3), (4, 0), (0, 0), which picks a, a, b, a.
std::size_t LoadBalancer::weighted_pick(const BalancedService& s) {
  const auto& eps = s.usable;
  const std::size_t n = eps.size();
  SmallVec<std::size_t> slot(n);
  std::size_t pick = 0;
  // One lock spans the look-up, the choice and the update, so two requests cannot choose by the
  // same running weights.
  std::lock_guard lk(s.state->weights_mu);
  auto& cw = s.state->current_weights;
  for (std::size_t j = 0; j < n; ++j) {
    const std::string& key = eps[j].record->key;
    std::size_t at = 0;
    while (at < cw.size() && cw[at].first != key) ++at;
    // Places are kept as indexes because this call may move the entries. Endpoints absent from the
    // current list keep their entries unchanged.
    if (at == cw.size()) cw.emplace_back(key, eps[j].weight);
    slot[j] = at;
  }
  for (std::size_t j = 1; j < n; ++j)
    if (cw[slot[j]].second > cw[slot[pick]].second) pick = j;
  long long& chosen = cw[slot[pick]].second;
  chosen -= s.total_weight;
  if (chosen < 0)
    for (std::size_t j = 0; j < n; ++j) cw[slot[j]].second += eps[j].weight;
  return pick;
}

// Returns a place in s.usable, which must not be empty. A usable bound endpoint wins without
// running the algorithm, so the index and running weights do not move. A failure in the choice or
// in the binding is logged and answered with the first usable endpoint.
std::size_t LoadBalancer::pick(const BalancedService& s, std::string_view client_ip,
                               std::optional<std::string_view> session_id, SessionManager* sessions) {
  const auto& eps = s.usable;
  const std::size_t n = eps.size();
  const bool sticky = session_id && sessions;

  // The id hashed and the time read once for the request's look-up and binding.
  const SessionManager::Key session = sticky ? SessionManager::key_of(*session_id) : SessionManager::Key{};
  const double t = sticky ? sessions->now() : 0;
  if (sticky && sessions->enabled()) {
    // Only usable endpoints are searched, so a session whose endpoint was left out as unhealthy
    // gets a new choice and is bound to that one below.
    if (const auto bound = sessions->bound_key(session, s.session_service, t)) {
      for (std::size_t j = 0; j < n; ++j) {
        if (eps[j].session_key == *bound) {
          sessions->extend(session, s.session_lifetime, t);
          return j;
        }
      }
      log_moved(s, *session_id, *sessions, *bound);
    }
  }

  std::size_t pick = 0;
  const std::string* failure = nullptr;
  std::string error;
  try {
    BalancerState& st = *s.state;
    auto round_robin = [&] {
      mark(st, &BalancerState::has_index);
      // The stored index stays below the length of the list it was last used with.
      const auto len = static_cast<long long>(n);
      // The index may come from a longer list: a stored 4 with len 3 gives place 4 % 3 = 1 and
      // stores 5 % 3 = 2. A failed exchange reloads i, so each request advances from the value it
      // replaced.
      long long i = st.rr_index.load(std::memory_order_relaxed);
      while (!st.rr_index.compare_exchange_weak(i, (i + 1) % len, std::memory_order_relaxed)) {
      }
      pick = static_cast<std::size_t>(i % len);
    };
    switch (s.algorithm) {
      case BalancingAlgorithm::round_robin:
        round_robin();
        break;
      case BalancingAlgorithm::least_connections: {
        mark(st, &BalancerState::has_counts);
        long long best = 0;
        // Only a strictly lower count replaces the best so far, so counts 2, 1, 1 choose place 1.
        // Counts may move during the scan, as nothing is locked.
        for (std::size_t j = 0; j < n; ++j) {
          const long long c = eps[j].connections->n.load(std::memory_order_relaxed);
          if (j == 0 || c < best) {
            best = c;
            pick = j;
          }
        }
        break;
      }
      case BalancingAlgorithm::weighted_round_robin:
        if (s.weight_error) failure = &*s.weight_error;
        else pick = weighted_pick(s);
        break;
      case BalancingAlgorithm::ip_hash:
        // A client keeps its place while the number of usable endpoints and their order stay the
        // same. Without an address there is nothing to hash, so the index decides.
        if (!client_ip.empty()) pick = ip_hash_index(s.name, client_ip, n);
        else round_robin();
        break;
      case BalancingAlgorithm::random:
        pick = static_cast<std::size_t>(random_->uniform(n));
        break;
      case BalancingAlgorithm::unknown:
        log_unknown(s);
        round_robin();
        break;
    }
  } catch (const std::exception& e) {
    error = e.what();
    failure = &error;
  }

  if (!failure) {
    try {
      // Reached only after a successful choice, so a session is not bound to the fallback endpoint
      // of a failed one.
      if (sticky) sessions->bind(session, s.session_service, eps[pick].session_key, s.session_lifetime, t);
      return pick;
    } catch (const std::exception& e) {
      error = e.what();
      failure = &error;
    }
  }
  log_failure(s, *failure);
  return 0;
}

void LoadBalancer::log_unknown(const BalancedService& s) const {
  log_.warning("Unknown algorithm %s, using round_robin", s.unknown_algorithm, field("service", s.name),
               field("algorithm", s.unknown_algorithm));
}

void LoadBalancer::log_moved(const BalancedService& s, std::string_view session_id, SessionManager& sessions,
                             std::uint32_t bound) const {
  log_.warning("Sticky session endpoint unavailable, selecting new endpoint", field("service", s.name),
               field("session_id", std::string(session_id)), field("endpoint_key", sessions.name_text(bound)));
}

void LoadBalancer::log_failure(const BalancedService& s, const std::string& failure) const {
  const std::string alg = s.algorithm == BalancingAlgorithm::unknown
                              ? s.unknown_algorithm
                              : std::string(kAlgorithms[static_cast<std::size_t>(s.algorithm)]);
  log_.error("Error in load balancing", field("service", s.name), field("algorithm", alg), field("error", failure));
}

// Remembers the last pair, so a repeat skips the tables. The remembered address outlives table
// updates because counters_ owns each counter separately. With make unset, an unknown pair gives
// nullptr and leaves the remembered one as it was.
ConnectionCount* LoadBalancer::counted(const std::string& service, const std::string& endpoint_key, bool make) {
  LastCounter& last = last_counter_.local();
  if (last.counter && last.service == service && last.key == endpoint_key) [[likely]]
    return last.counter;
  ConnectionCount* c = nullptr;
  if (make) {
    c = counter_of(service, endpoint_key);
  } else {
    const Tables& tables = tables_.read();
    auto s = tables.services.find(service);
    if (s == tables.services.end()) return nullptr;
    auto it = s->second.counts.find(endpoint_key);
    if (it == s->second.counts.end()) return nullptr;
    c = it->second;
  }
  assign_changed(last.service, service);
  assign_changed(last.key, endpoint_key);
  last.counter = c;
  return c;
}

// Numbers a counter at its first use; a second thread arriving here finds listed no longer 0 and
// changes nothing.
void LoadBalancer::list_count(ConnectionCount& c) {
  LoadBalancer& lb = c.service->owner;
  std::uint64_t never = 0;
  c.listed.compare_exchange_strong(never, lb.next_listed_.fetch_add(1, std::memory_order_relaxed),
                                   std::memory_order_relaxed);
  lb.mark(*c.service, &BalancerState::has_counts);
}

void LoadBalancer::count_in(ConnectionCount& c) {
  if (!c.listed.load(std::memory_order_relaxed)) [[unlikely]] list_count(c);
  c.n.fetch_add(1, std::memory_order_relaxed);
}

void LoadBalancer::count_out(ConnectionCount& c) {
  std::atomic<long long>& n = c.n;
  long long v = n.load(std::memory_order_relaxed);
  // Lowers only while the value is above 0, and a failed exchange reloads v, so two calls on a
  // count of 1 leave 0, not -1.
  while (v > 0 && !n.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) {
  }
}

void LoadBalancer::increment_connections(const std::string& service, const std::string& endpoint_key) {
  count_in(*counted(service, endpoint_key, true));
}

void LoadBalancer::decrement_connections(const std::string& service, const std::string& endpoint_key) {
  // A key never counted has no count: nothing to lower.
  if (ConnectionCount* c = counted(service, endpoint_key, false)) count_out(*c);
}

// A counter that has gone back to 0 stays listed and is reported as 0.
Json LoadBalancer::counts_json(const ServiceView& v) {
  // The keys in the order they were first counted; counts made but never raised are left out.
  SmallVec<const ConnectionCount*> listed;
  for (const auto& [key, c] : v.counts)
    if (c->listed.load(std::memory_order_relaxed)) listed.push_back(c);
  std::sort(listed.begin(), listed.end(), [](const ConnectionCount* a, const ConnectionCount* b) {
    return a->listed.load(std::memory_order_relaxed) < b->listed.load(std::memory_order_relaxed);
  });
  Json j = Json::object();
  for (const ConnectionCount* c : listed) j[c->key] = c->n.load(std::memory_order_relaxed);
  return j;
}

Json LoadBalancer::weights_json(BalancerState& st) {
  std::lock_guard lk(st.weights_mu);
  Json j = Json::object();
  for (const auto& [k, v] : st.current_weights) j[k] = v;
  return j;
}

// Looks at the settings alone, so a service config passed to choose_endpoint can still lead to
// another algorithm.
std::string LoadBalancer::configured_algorithm(const std::string& service) const {
  return std::string(algorithm_in(*tables_.load()->settings, service, nullptr));
}

Json LoadBalancer::settings() const { return *tables_.load()->settings; }

// For one service the counts and weights are maps from endpoint to number, and algorithms and
// round_robin_indices stay empty objects beside the single algorithm and index. For all services
// the four maps are keyed by service name. An unknown service reports index 0 and the algorithm
// the settings give it.
Json LoadBalancer::get_statistics(const std::optional<std::string>& service) const {
  const auto tables = tables_.load();
  const Json& settings = *tables->settings;
  Json out = Json::object();
  if (service) {
    auto it = tables->services.find(*service);
    const bool known = it != tables->services.end();
    out["algorithms"] = Json::object();
    out["connection_counts"] = known ? counts_json(it->second) : Json::object();
    out["round_robin_indices"] = Json::object();
    out["weights"] = known ? weights_json(*it->second.state) : Json::object();
    out["algorithm"] = std::string(algorithm_in(settings, *service, nullptr));
    out["round_robin_index"] = known ? it->second.state->rr_index.load(std::memory_order_relaxed) : 0LL;
    return out;
  }
  Json algorithms = Json::object(), counts = Json::object(), indices = Json::object(), weights = Json::object();
  // The services with an index or counts, in the order they first had one.
  std::vector<std::pair<std::uint64_t, const std::string*>> active;
  for (const auto& name : tables->order) {
    // active stays 0 until mark runs, so a service chosen only by weight, client hash or chance is
    // left out until a connection is counted for it.
    const std::uint64_t since = tables->services.find(name)->second.state->active.load(std::memory_order_relaxed);
    if (since) active.emplace_back(since, &name);
  }
  std::sort(active.begin(), active.end());
  for (const auto& [since, service_name] : active) {
    const std::string& name = *service_name;
    const ServiceView& v = tables->services.find(name)->second;
    BalancerState& st = *v.state;
    algorithms[name] = std::string(algorithm_in(settings, name, nullptr));
    counts[name] = counts_json(v);
    indices[name] = st.rr_index.load(std::memory_order_relaxed);
    weights[name] = weights_json(st);
  }
  out["algorithms"] = std::move(algorithms);
  out["connection_counts"] = std::move(counts);
  out["round_robin_indices"] = std::move(indices);
  out["weights"] = std::move(weights);
  return out;
}

// Reports the endpoints the caller passes, joined by key with the counters and running weights; it
// adds nothing to the tables. Weights are shown as configured, so 2.7 stays 2.7 although prepare
// uses 2.
Json LoadBalancer::get_load_distribution(const std::string& service, const Json& endpoints,
                                         const Json* service_config) const {
  const auto tables = tables_.load();
  const std::string algorithm(algorithm_in(*tables->settings, service, service_config));
  const bool weighted = algorithm == "weighted_round_robin";
  const Json* wm = weight_map_in(*tables->settings, service, service_config);
  auto st = tables->services.find(service);
  // The current weights as of now, copied under the service's lock.
  std::vector<std::pair<std::string, long long>> current_weights;
  if (st != tables->services.end()) {
    std::lock_guard lk(st->second.state->weights_mu);
    current_weights = st->second.state->current_weights;
  }
  Json list = Json::array();
  long long total_connections = 0, healthy = 0;
  if (endpoints.is_array()) {
    for (const Json& ep : endpoints) {
      const std::string key = endpoint_key(ep);
      Json weight = 1;
      if (const Json* v = wm ? member(wm, key) : member(&ep, "weight")) weight = *v;
      long long connections = 0;
      // Shown as the running weight until weighted_pick has made an entry for the endpoint.
      Json current = weight;
      if (st != tables->services.end())
        if (auto c = st->second.counts.find(key); c != st->second.counts.end())
          connections = c->second->n.load(std::memory_order_relaxed);
      for (const auto& [k, v] : current_weights)
        if (k == key) current = v;
      std::string health = "unknown";
      if (const std::string* s = nonempty_text(member(&ep, "health"), "status")) health = *s;
      Json item = Json::object();
      item["endpoint"] = key;
      const Json* host = member(&ep, "host");
      item["host"] = host && !host->is_null() ? *host : Json("");
      const Json* port = member(&ep, "port");
      item["port"] = port && !port->is_null() ? *port : Json(80);
      item["health"] = health;
      item["weight"] = weight;
      item["connections"] = connections;
      if (weighted) item["current_weight"] = current;
      list.push_back(std::move(item));
      total_connections += connections;
      // Only the exact text "unhealthy" is left out, so an endpoint without a status, reported as
      // unknown, counts as healthy.
      if (health != "unhealthy") ++healthy;
    }
  }
  const std::size_t total_endpoints = list.size();
  Json out = Json::object();
  out["service_name"] = service;
  out["algorithm"] = algorithm;
  out["endpoints"] = std::move(list);
  out["total_connections"] = total_connections;
  out["total_endpoints"] = total_endpoints;
  out["healthy_endpoints"] = healthy;
  return out;
}

// Refuses an unknown name before anything changes. The callback runs after the new settings are in
// place, so settings() already returns them there.
bool LoadBalancer::set_algorithm(const std::string& service, const std::string& algorithm) {
  if (!is_known_algorithm(algorithm)) {
    log_.warning("Invalid algorithm: %s", algorithm);
    return false;
  }
  try {
    change_settings([&](Json& settings) { service_settings(settings, service)["algorithm"] = algorithm; });
    if (settings_changed_) settings_changed_();
    log_.info("Algorithm set for service %s: %s", service, algorithm);
    return true;
  } catch (const std::exception& e) {
    log_.error("Error setting algorithm: %s", e.what());
    return false;
  }
}

// Takes the weights unchecked; a bad one surfaces when prepare converts it, and weighted choices
// then fall back to the first usable endpoint.
bool LoadBalancer::set_weights(const std::string& service, const Json& weights) {
  try {
    change_settings([&](Json& settings) { service_settings(settings, service)["weights"] = weights; });
    // The sequence starts afresh from the new weights.
    const auto tables = tables_.load();
    // A service not used so far has no running weights to clear. For the others, weighted_pick
    // enters each endpoint again with the weight prepare gave it.
    if (auto it = tables->services.find(service); it != tables->services.end()) {
      std::lock_guard lk(it->second.state->weights_mu);
      it->second.state->current_weights.clear();
    }
    if (settings_changed_) settings_changed_();
    log_.info("Weights set for service %s: %s", service, weights);
    return true;
  } catch (const std::exception& e) {
    log_.error("Error setting weights: %s", e.what());
    return false;
  }
}

}  // namespace qv::gateway
