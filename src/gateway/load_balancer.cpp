/*
 * Chooses an endpoint in three stages: narrow the list to usable endpoints, try the session's
 * bound endpoint, then run the algorithm in force. Settings and per-service state share one mutex,
 * and helpers ending in _locked expect the caller to hold it. Calls to the session manager and
 * nearly all logging happen outside that lock. Connection counts move only through
 * increment_connections and decrement_connections, so least_connections depends on callers pairing
 * them around each request. The setters change the settings in memory, and the next choice reads
 * them afresh.
 */
#include "gateway/load_balancer.hpp"

#include <cstdint>
#include <limits>

#include <openssl/evp.h>

#include <boost/container/small_vector.hpp>

#include "gateway/session_manager.hpp"

namespace qv::gateway {

namespace {

// Up to 16 elements live inside the object, so choosing among that many endpoints needs no heap
// allocation for these lists.
template <class T>
using SmallVec = boost::container::small_vector<T, 16>;

// The non-empty text under key of an object, else nullptr.
const std::string* nonempty_text(const Json* obj, const char* key) {
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  if (it == obj->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
  // The pointer leads into the Json itself and is good only while that value is unchanged; for
  // settings_ that means while mu_ is held.
  return &it->get_ref<const std::string&>();
}

// Accepts and returns nullptr, so lookups can be nested and a gap at any level simply yields
// nullptr.
const Json* member(const Json* obj, std::string_view key) {
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &*it;
}

// The settings object of one service under "services", made (an object) where missing.
Json& service_settings(Json& settings, const std::string& service) {
  // operator[] adds a missing key as null, and the checks below turn null or any other non-object
  // into an empty object. Callers hold mu_, since this writes to the settings.
  Json& services = settings["services"];
  if (!services.is_object()) services = Json::object();
  Json& entry = services[service];
  if (!entry.is_object()) entry = Json::object();
  return entry;
}

// An empty map counts as not set, so the search for weights moves on to the next source.
const Json* nonempty_map(const Json* v) { return v && v->is_object() && !v->empty() ? v : nullptr; }

// MD5 of "service:client" read as a big-endian 128-bit number, modulo n.
std::size_t ip_hash_index(const std::string& service, const std::string& client, std::size_t n) {
  std::string text;
  text.reserve(service.size() + 1 + client.size());
  text.append(service).push_back(':');
  text.append(client);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest returns 1 on success. The exception is caught in choose_endpoint, which then
  // answers with the first usable endpoint.
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 digest failed");
  unsigned __int128 r = 0;
  // Reduces after each byte instead of building the full number. Bytes 01 02 with n = 5 give 1,
  // then (256 | 2) % 5 = 3, the same as 258 % 5. As r stays below n, the shift has ample room in
  // 128 bits.
  for (unsigned int i = 0; i < len; ++i) r = ((r << 8) | md[i]) % n;
  return static_cast<std::size_t>(r);
}

}  // namespace

bool is_known_algorithm(std::string_view name) {
  for (const char* a : kAlgorithms)
    if (name == a) return true;
  return false;
}

// Settings that are not an object are replaced by an empty one, so later lookups fall back to
// defaults.
LoadBalancer::LoadBalancer(const Json& settings, std::shared_ptr<RandomSource> random)
    : settings_(settings.is_object() ? settings : Json::object()),
      random_(random ? std::move(random) : RandomSource::fast()) {}

// A name joins service_order_ only when its state is created, so the list has no duplicates and
// each name in it can be found in state_. References into an unordered_map survive rehashing, so
// the result stays valid as other services are added.
LoadBalancer::ServiceState& LoadBalancer::state_locked(const std::string& service) {
  auto [it, inserted] = state_.try_emplace(service);
  if (inserted) service_order_.push_back(service);
  return it->second;
}

// The result may point into settings_ or service_config, so callers use it or copy it before
// releasing mu_. The name is not checked against kAlgorithms here; choose_endpoint deals with an
// unknown one.
std::string_view LoadBalancer::algorithm_locked(const std::string& service, const Json* service_config) const {
  if (const std::string* a = nonempty_text(member(service_config, "load_balancing"), "algorithm")) return *a;
  if (const std::string* a = nonempty_text(member(member(&settings_, "services"), service), "algorithm")) return *a;
  if (const std::string* a = nonempty_text(&settings_, "default_algorithm")) return *a;
  return "round_robin";
}

// The maps are not merged: a non-empty override replaces the configured weights as a whole,
// including those for keys it does not mention.
const Json* LoadBalancer::weight_map_locked(const std::string& service, const Json* service_config) const {
  if (const Json* w = nonempty_map(member(member(service_config, "load_balancing"), "weights"))) return w;
  return nonempty_map(member(member(member(&settings_, "services"), service), "weights"));
}

long long LoadBalancer::weight_value(const Json& w) {
  // Weights are not checked when set; one outside 32 bits counts as not a number, so the sums
  // of the weighted sequence cannot overflow.
  constexpr long long lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
  // Unsigned comes first because is_number_integer is true for unsigned values too, and a huge one
  // read as signed would wrap. A value above the limit leaves the chain and reaches the throw.
  if (w.is_number_unsigned()) {
    if (w.get<unsigned long long>() <= static_cast<unsigned long long>(hi)) return w.get<long long>();
  } else if (w.is_number_integer()) {
    const long long v = w.get<long long>();
    if (v >= lo && v <= hi) return v;
  } else if (w.is_number_float()) {
    const double d = w.get<double>();
    // Fractions are cut toward zero, so 2.9 counts as 2 and 0.5 as 0. NaN fails both comparisons
    // and reaches the throw.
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
  if (endpoints.empty()) return std::nullopt;

  // Usable: not marked unhealthy; all of them when every one is. The list stays implicit
  // (identity) unless some but not all are unhealthy.
  std::size_t unhealthy = 0;
  for (const auto& c : endpoints) unhealthy += c.unhealthy() ? 1 : 0;
  SmallVec<std::size_t> subset;
  if (unhealthy > 0 && unhealthy < endpoints.size()) {
    for (std::size_t i = 0; i < endpoints.size(); ++i)
      if (!endpoints[i].unhealthy()) subset.push_back(i);
  }
  const std::size_t n = subset.empty() ? endpoints.size() : subset.size();
  // Maps a position among the usable endpoints to an index in the caller's list. With five
  // endpoints of which 1 and 3 are unhealthy, subset is {0, 2, 4}, n is 3 and position 1 means
  // index 2. With all five unhealthy, subset is empty, n is 5 and positions are indices.
  auto at = [&](std::size_t j) { return subset.empty() ? j : subset[j]; };
  auto key_of = [&](std::size_t j) -> const std::string& { return endpoints[at(j)].endpoint->key; };

  if (session_id && sessions && sessions->enabled()) {
    if (auto bound = sessions->get_endpoint_for_session(*session_id, service)) {
      // Only usable endpoints are searched, so a session bound to an unhealthy one moves on,
      // unless all are unhealthy. A hit renews the session and returns before the algorithm runs,
      // leaving its index and weights untouched.
      for (std::size_t j = 0; j < n; ++j) {
        if (key_of(j) == *bound) {
          sessions->extend_session(*session_id, sessions->get_session_lifetime(service));
          return at(j);
        }
      }
      log_.warning("Sticky session endpoint unavailable, selecting new endpoint", field("service", service),
                   field("session_id", *session_id), field("endpoint_key", *bound));
    }
  }

  std::size_t pick = 0;
  // These carry the outcome out of the locked block, so that the warning and the error are logged
  // after mu_ is released.
  std::optional<std::string> unknown_algorithm;
  std::optional<std::string> failure;
  const char* alg_name = "round_robin";  // the algorithm run, for the error log (static text, no allocation)
  {
    std::lock_guard lk(mu_);
    // A non-empty algorithm from the caller beats every configured one. The view may point into
    // settings_, so it is used only inside this block.
    const std::string_view alg = algorithm && !algorithm->empty() ? std::string_view(*algorithm)
                                                                  : algorithm_locked(service, service_config);
    for (const char* a : kAlgorithms)
      if (alg == a) alg_name = a;
    try {
      ServiceState& st = state_locked(service);
      auto round_robin = [&] {
        st.has_index = true;
        const long long i = st.rr_index;
        // The stored index may come from a longer list, hence the modulo on reading as well. An
        // index of 2 left from three endpoints gives 0 when two remain, and 1 is stored for next
        // time.
        pick = static_cast<std::size_t>(i % static_cast<long long>(n));
        st.rr_index = (i + 1) % static_cast<long long>(n);
      };
      if (alg == "round_robin") {
        round_robin();
      } else if (alg == "least_connections") {
        st.has_counts = true;
        long long best = 0;
        for (std::size_t j = 0; j < n; ++j) {
          auto it = st.connections.find(key_of(j));
          const long long c = it == st.connections.end() ? 0 : it->second;
          // The strict comparison gives ties to the earliest: counts of 2, 1, 1 pick the second.
          // An endpoint that was never counted has 0 and so is preferred over busy ones.
          if (j == 0 || c < best) {
            best = c;
            pick = j;
          }
        }
      } else if (alg == "weighted_round_robin") {
        const Json* wm = weight_map_locked(service, service_config);
        SmallVec<long long> w(n);
        SmallVec<std::size_t> slot(n);
        long long total = 0;
        for (std::size_t j = 0; j < n; ++j) {
          const EndpointRecord& ep = *endpoints[at(j)].endpoint;
          // Once a weight map is in force the endpoint's own weight is ignored, and a key missing
          // from the map weighs 1.
          const Json* v = wm ? member(wm, ep.key) : member(&ep.data, "weight");
          // All weights are read before any state changes, so one that throws leaves the running
          // sequence as it was.
          w[j] = v ? weight_value(*v) : 1;
          total += w[j];
        }
        st.has_weights = true;
        for (std::size_t j = 0; j < n; ++j) {
          std::size_t s = 0;
          while (s < st.current_weights.size() && st.current_weights[s].first != key_of(j)) ++s;
          // An endpoint seen for the first time starts at its own weight. Slots are kept as
          // positions because emplace_back may move the vector's elements. Entries for endpoints
          // not in this call are left alone.
          if (s == st.current_weights.size()) st.current_weights.emplace_back(key_of(j), w[j]);
          slot[j] = s;
        }
        // The highest current weight wins, and a tie goes to the earlier endpoint.
        for (std::size_t j = 1; j < n; ++j)
          if (st.current_weights[slot[j]].second > st.current_weights[slot[pick]].second) pick = j;
        long long& chosen = st.current_weights[slot[pick]].second;
        // The winner pays the total, and when that takes it below zero every candidate gains its
        // weight. With a = 3 and b = 1 the total is 4: a drops to -1 and the refill gives 2, 2; a
        // again gives 1, 3; b gives 4, 0; a then lands on 0 with no refill. The picks were a, a,
        // b, a, three to one.
        chosen -= total;
        if (chosen < 0)
          for (std::size_t j = 0; j < n; ++j) st.current_weights[slot[j]].second += w[j];
      } else if (alg == "ip_hash") {
        // A client keeps its endpoint while the usable list keeps its length and order. Without an
        // address there is nothing to hash, so requests take turns.
        if (client_ip && !client_ip->empty())
          pick = ip_hash_index(service, *client_ip, n);
        else
          round_robin();
      } else if (alg == "random") {
        // Drawn under mu_, so this balancer never calls random_ from two threads at once.
        pick = static_cast<std::size_t>(random_->uniform(n));
      } else {
        // Copied because alg may view settings_, which another thread can change once the lock is
        // gone.
        unknown_algorithm = std::string(alg);
        round_robin();
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }

  if (unknown_algorithm)
    log_.warning("Unknown algorithm %s, using round_robin", *unknown_algorithm, field("service", service),
                 field("algorithm", *unknown_algorithm));
  if (!failure) {
    try {
      // Binding runs without mu_. If the session manager throws, the error is logged and the
      // answer becomes the first usable endpoint instead of the pick.
      if (session_id && sessions)
        sessions->bind_session_to_endpoint(*session_id, service, key_of(pick), sessions->get_session_lifetime(service));
      return at(pick);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  log_.error("Error in load balancing", field("service", service),
             field("algorithm", unknown_algorithm ? *unknown_algorithm : std::string(alg_name)),
             field("error", *failure));
  // Position 0 exists because n is at least 1. It is the first usable endpoint, not necessarily
  // the first in the caller's list.
  return at(0);
}

void LoadBalancer::increment_connections(const std::string& service, const std::string& endpoint_key) {
  std::lock_guard lk(mu_);
  ServiceState& st = state_locked(service);
  st.has_counts = true;
  auto [it, inserted] = st.connections.try_emplace(endpoint_key, 0);
  if (inserted) st.connection_order.push_back(endpoint_key);
  ++it->second;
}

// Creates no state and never goes below zero, so an unmatched call is ignored. A key that drops to
// 0 stays in the map and keeps its place in the statistics.
void LoadBalancer::decrement_connections(const std::string& service, const std::string& endpoint_key) {
  std::lock_guard lk(mu_);
  auto s = state_.find(service);
  if (s == state_.end()) return;
  auto it = s->second.connections.find(endpoint_key);
  if (it != s->second.connections.end() && it->second > 0) --it->second;
}

Json LoadBalancer::counts_json(const ServiceState& st) const {
  Json j = Json::object();
  // increment_connections adds a key to the map and to the order list together, so at() finds each
  // one.
  for (const auto& k : st.connection_order) j[k] = st.connections.at(k);
  return j;
}

Json LoadBalancer::weights_json(const ServiceState& st) {
  Json j = Json::object();
  for (const auto& [k, v] : st.current_weights) j[k] = v;
  return j;
}

std::string LoadBalancer::configured_algorithm(const std::string& service) const {
  std::lock_guard lk(mu_);
  // With no service_config, a per-service override from metadata is not reflected here.
  return std::string(algorithm_locked(service, nullptr));
}

Json LoadBalancer::settings() const {
  std::lock_guard lk(mu_);
  return settings_;
}

Json LoadBalancer::get_statistics(const std::optional<std::string>& service) const {
  std::lock_guard lk(mu_);
  Json out = Json::object();
  // The single-service form keeps the four map keys, two of them always empty, and adds algorithm
  // and round_robin_index. A service without state gets empty maps and index 0.
  if (service) {
    auto it = state_.find(*service);
    out["algorithms"] = Json::object();
    out["connection_counts"] = it == state_.end() ? Json::object() : counts_json(it->second);
    out["round_robin_indices"] = Json::object();
    out["weights"] = it == state_.end() ? Json::object() : weights_json(it->second);
    out["algorithm"] = std::string(algorithm_locked(*service, nullptr));
    out["round_robin_index"] = it == state_.end() ? 0LL : it->second.rr_index;
    return out;
  }
  Json algorithms = Json::object(), counts = Json::object(), indices = Json::object(), weights = Json::object();
  for (const auto& name : service_order_) {
    const ServiceState& st = state_.at(name);
    // A service that has only used weighted_round_robin, ip_hash or random has neither flag set
    // and is left out.
    if (!st.has_index && !st.has_counts) continue;
    algorithms[name] = std::string(algorithm_locked(name, nullptr));
    counts[name] = counts_json(st);
    indices[name] = st.rr_index;
    weights[name] = weights_json(st);
  }
  out["algorithms"] = std::move(algorithms);
  out["connection_counts"] = std::move(counts);
  out["round_robin_indices"] = std::move(indices);
  out["weights"] = std::move(weights);
  return out;
}

Json LoadBalancer::get_load_distribution(const std::string& service, const Json& endpoints,
                                         const Json* service_config) const {
  std::lock_guard lk(mu_);
  const std::string algorithm(algorithm_locked(service, service_config));
  const bool weighted = algorithm == "weighted_round_robin";
  const Json* wm = weight_map_locked(service, service_config);
  // Looks the state up without creating it, so viewing a service does not add it to the
  // statistics.
  auto st = state_.find(service);
  Json list = Json::array();
  long long total_connections = 0, healthy = 0;
  if (endpoints.is_array()) {
    for (const Json& ep : endpoints) {
      const std::string key = endpoint_key(ep);
      Json weight = 1;
      // The weight is shown as configured, without weight_value, so a text or an out-of-range
      // number appears unchanged.
      if (const Json* v = wm ? member(wm, key) : member(&ep, "weight")) weight = *v;
      long long connections = 0;
      // An endpoint not yet in the weighted sequence shows its plain weight, which is also where
      // choose_endpoint starts it if the weight is a whole number in range.
      Json current = weight;
      if (st != state_.end()) {
        if (auto c = st->second.connections.find(key); c != st->second.connections.end()) connections = c->second;
        for (const auto& [k, v] : st->second.current_weights)
          if (k == key) current = v;
      }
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
      // Only "unhealthy" is excluded, so statuses of healthy, unhealthy and none at all give
      // healthy_endpoints = 2.
      if (health != "unhealthy") ++healthy;
    }
  }
  // Taken here because list is moved into the result below.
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

bool LoadBalancer::set_algorithm(const std::string& service, const std::string& algorithm) {
  if (!is_known_algorithm(algorithm)) {
    log_.warning("Invalid algorithm: %s", algorithm);
    return false;
  }
  try {
    {
      // The inner block releases mu_ before the log call.
      std::lock_guard lk(mu_);
      service_settings(settings_, service)["algorithm"] = algorithm;
    }
    log_.info("Algorithm set for service %s: %s", service, algorithm);
    return true;
  } catch (const std::exception& e) {
    log_.error("Error setting algorithm: %s", e.what());
    return false;
  }
}

bool LoadBalancer::set_weights(const std::string& service, const Json& weights) {
  try {
    {
      std::lock_guard lk(mu_);
      // Stored unchecked: a value that is not a usable number makes the later weighted choice fail
      // and fall back to the first usable endpoint.
      service_settings(settings_, service)["weights"] = weights;
      if (auto it = state_.find(service); it != state_.end()) {
        it->second.has_weights = false;
        // Drops the running weights so that the next weighted choice starts from the new ones
        // instead of working off old balances.
        it->second.current_weights.clear();
      }
    }
    log_.info("Weights set for service %s: %s", service, weights);
    return true;
  } catch (const std::exception& e) {
    log_.error("Error setting weights: %s", e.what());
    return false;
  }
}

}  // namespace qv::gateway
