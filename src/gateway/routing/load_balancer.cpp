#include "gateway/routing/load_balancer.hpp"

#include <cstdint>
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
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  if (it == obj->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
  return &it->get_ref<const std::string&>();
}

const Json* member(const Json* obj, std::string_view key) {
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &*it;
}

// The settings object of one service under "services", made (an object) where missing.
Json& service_settings(Json& settings, const std::string& service) {
  Json& services = settings["services"];
  if (!services.is_object()) services = Json::object();
  Json& entry = services[service];
  if (!entry.is_object()) entry = Json::object();
  return entry;
}

const Json* nonempty_map(const Json* v) { return v && v->is_object() && !v->empty() ? v : nullptr; }

// MD5 of "service:client" read as a big-endian 128-bit number, modulo n.
std::size_t ip_hash_index(const std::string& service, const std::string& client, std::size_t n) {
  std::string text;
  text.reserve(service.size() + 1 + client.size());
  text.append(service).push_back(':');
  text.append(client);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 digest failed");
  unsigned __int128 r = 0;
  for (unsigned int i = 0; i < len; ++i) r = ((r << 8) | md[i]) % n;
  return static_cast<std::size_t>(r);
}

}  // namespace

bool is_known_algorithm(std::string_view name) {
  for (const char* a : kAlgorithms)
    if (name == a) return true;
  return false;
}

LoadBalancer::LoadBalancer(const Json& settings, std::shared_ptr<RandomSource> random)
    : random_(random ? std::move(random) : RandomSource::fast()),
      tables_(std::make_shared<const Tables>(
          Tables{std::make_shared<const Json>(settings.is_object() ? settings : Json::object()), {}, {}})) {}

const LoadBalancer::ServiceView& LoadBalancer::view_of(const std::string& service, const Tables*& tables) {
  tables = &tables_.read();
  if (auto it = tables->services.find(service); it != tables->services.end()) [[likely]]
    return it->second;
  tables_.update([&](Tables& next) {
    if (next.services.contains(service)) return false;
    states_.push_back(std::make_unique<ServiceState>());
    next.services.emplace(service, ServiceView{states_.back().get(), {}, {}});
    next.order.push_back(service);
    return true;
  });
  tables = &tables_.read();
  return tables->services.find(service)->second;
}

LoadBalancer::Counter* LoadBalancer::counter_of(const std::string& service, const std::string& endpoint_key) {
  const Tables* tables = nullptr;
  const ServiceView& v = view_of(service, tables);
  if (auto it = v.counts.find(endpoint_key); it != v.counts.end()) [[likely]]
    return it->second;
  tables_.update([&](Tables& next) {
    ServiceView& nv = next.services.find(service)->second;
    if (nv.counts.contains(endpoint_key)) return false;
    counters_.push_back(std::make_unique<Counter>(endpoint_key, nv.state));
    nv.counts.emplace(endpoint_key, counters_.back().get());
    nv.count_order.push_back(counters_.back().get());
    return true;
  });
  return tables_.read().services.find(service)->second.counts.find(endpoint_key)->second;
}

template <class F>
void LoadBalancer::change_settings(F&& f) {
  tables_.update([&](Tables& next) {
    auto changed = std::make_shared<Json>(*next.settings);
    f(*changed);
    next.settings = std::move(changed);
    return true;
  });
}

std::string_view LoadBalancer::algorithm_in(const Json& settings, const std::string& service,
                                            const Json* service_config) {
  if (const std::string* a = nonempty_text(member(service_config, "load_balancing"), "algorithm")) return *a;
  if (const std::string* a = nonempty_text(member(member(&settings, "services"), service), "algorithm")) return *a;
  if (const std::string* a = nonempty_text(&settings, "default_algorithm")) return *a;
  return "round_robin";
}

const Json* LoadBalancer::weight_map_in(const Json& settings, const std::string& service, const Json* service_config) {
  if (const Json* w = nonempty_map(member(member(service_config, "load_balancing"), "weights"))) return w;
  return nonempty_map(member(member(member(&settings, "services"), service), "weights"));
}

long long LoadBalancer::weight_value(const Json& w) {
  // Weights are not checked when set; one outside 32 bits counts as not a number, so the sums
  // of the weighted sequence cannot overflow.
  constexpr long long lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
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
  auto at = [&](std::size_t j) { return subset.empty() ? j : subset[j]; };
  auto key_of = [&](std::size_t j) -> const std::string& { return endpoints[at(j)].endpoint->key; };

  if (session_id && sessions && sessions->enabled()) {
    if (auto bound = sessions->get_endpoint_for_session(*session_id, service)) {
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
  std::optional<std::string> unknown_algorithm;
  std::optional<std::string> failure;
  const char* alg_name = "round_robin";  // the algorithm run, for the error log (static text, no allocation)
  try {
    const Tables* tables = nullptr;
    const ServiceView& view = view_of(service, tables);
    ServiceState& st = *view.state;
    const std::string_view alg = algorithm && !algorithm->empty() ? std::string_view(*algorithm)
                                                                  : algorithm_in(*tables->settings, service, service_config);
    for (const char* a : kAlgorithms)
      if (alg == a) alg_name = a;
    // Flags read by the statistics: written once, not per pick (their line stays shared).
    auto mark = [](std::atomic<bool>& flag) {
      if (!flag.load(std::memory_order_relaxed)) flag.store(true, std::memory_order_relaxed);
    };
    auto round_robin = [&] {
      mark(st.has_index);
      // The stored index stays below the length of the list it was last used with.
      const auto len = static_cast<long long>(n);
      long long i = st.rr_index.load(std::memory_order_relaxed);
      while (!st.rr_index.compare_exchange_weak(i, (i + 1) % len, std::memory_order_relaxed)) {
      }
      pick = static_cast<std::size_t>(i % len);
    };
    if (alg == "round_robin") {
      round_robin();
    } else if (alg == "least_connections") {
      mark(st.has_counts);
      long long best = 0;
      for (std::size_t j = 0; j < n; ++j) {
        auto it = view.counts.find(key_of(j));
        const long long c = it == view.counts.end() ? 0 : it->second->n.load(std::memory_order_relaxed);
        if (j == 0 || c < best) {
          best = c;
          pick = j;
        }
      }
    } else if (alg == "weighted_round_robin") {
      const Json* wm = weight_map_in(*tables->settings, service, service_config);
      SmallVec<long long> w(n);
      SmallVec<std::size_t> slot(n);
      long long total = 0;
      for (std::size_t j = 0; j < n; ++j) {
        const EndpointRecord& ep = *endpoints[at(j)].endpoint;
        const Json* v = wm ? member(wm, ep.key) : member(&ep.data, "weight");
        w[j] = v ? weight_value(*v) : 1;
        total += w[j];
      }
      std::lock_guard lk(st.weights_mu);
      auto& cw = st.current_weights;
      for (std::size_t j = 0; j < n; ++j) {
        std::size_t s = 0;
        while (s < cw.size() && cw[s].first != key_of(j)) ++s;
        if (s == cw.size()) cw.emplace_back(key_of(j), w[j]);
        slot[j] = s;
      }
      for (std::size_t j = 1; j < n; ++j)
        if (cw[slot[j]].second > cw[slot[pick]].second) pick = j;
      long long& chosen = cw[slot[pick]].second;
      chosen -= total;
      if (chosen < 0)
        for (std::size_t j = 0; j < n; ++j) cw[slot[j]].second += w[j];
    } else if (alg == "ip_hash") {
      if (client_ip && !client_ip->empty())
        pick = ip_hash_index(service, *client_ip, n);
      else
        round_robin();
    } else if (alg == "random") {
      pick = static_cast<std::size_t>(random_->uniform(n));
    } else {
      unknown_algorithm = std::string(alg);
      round_robin();
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }

  if (unknown_algorithm)
    log_.warning("Unknown algorithm %s, using round_robin", *unknown_algorithm, field("service", service),
                 field("algorithm", *unknown_algorithm));
  if (!failure) {
    try {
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
  return at(0);
}

LoadBalancer::Counter* LoadBalancer::counted(const std::string& service, const std::string& endpoint_key, bool make) {
  LastCounter& last = last_counter_.local();
  if (last.counter && last.service == service && last.key == endpoint_key) [[likely]]
    return last.counter;
  Counter* c = nullptr;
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

void LoadBalancer::increment_connections(const std::string& service, const std::string& endpoint_key) {
  Counter* c = counted(service, endpoint_key, true);
  std::atomic<bool>& flag = c->service->has_counts;
  if (!flag.load(std::memory_order_relaxed)) flag.store(true, std::memory_order_relaxed);
  c->n.fetch_add(1, std::memory_order_relaxed);
}

void LoadBalancer::decrement_connections(const std::string& service, const std::string& endpoint_key) {
  Counter* c = counted(service, endpoint_key, false);
  if (!c) return;
  std::atomic<long long>& n = c->n;
  long long v = n.load(std::memory_order_relaxed);
  while (v > 0 && !n.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) {
  }
}

Json LoadBalancer::counts_json(const ServiceView& v) {
  Json j = Json::object();
  for (const Counter* c : v.count_order) j[c->key] = c->n.load(std::memory_order_relaxed);
  return j;
}

Json LoadBalancer::weights_json(ServiceState& st) {
  std::lock_guard lk(st.weights_mu);
  Json j = Json::object();
  for (const auto& [k, v] : st.current_weights) j[k] = v;
  return j;
}

std::string LoadBalancer::configured_algorithm(const std::string& service) const {
  return std::string(algorithm_in(*tables_.load()->settings, service, nullptr));
}

Json LoadBalancer::settings() const { return *tables_.load()->settings; }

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
  for (const auto& name : tables->order) {
    const ServiceView& v = tables->services.find(name)->second;
    ServiceState& st = *v.state;
    if (!st.has_index.load(std::memory_order_relaxed) && !st.has_counts.load(std::memory_order_relaxed)) continue;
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

bool LoadBalancer::set_algorithm(const std::string& service, const std::string& algorithm) {
  if (!is_known_algorithm(algorithm)) {
    log_.warning("Invalid algorithm: %s", algorithm);
    return false;
  }
  try {
    change_settings([&](Json& settings) { service_settings(settings, service)["algorithm"] = algorithm; });
    log_.info("Algorithm set for service %s: %s", service, algorithm);
    return true;
  } catch (const std::exception& e) {
    log_.error("Error setting algorithm: %s", e.what());
    return false;
  }
}

bool LoadBalancer::set_weights(const std::string& service, const Json& weights) {
  try {
    change_settings([&](Json& settings) { service_settings(settings, service)["weights"] = weights; });
    // The sequence starts afresh from the new weights.
    const auto tables = tables_.load();
    if (auto it = tables->services.find(service); it != tables->services.end()) {
      std::lock_guard lk(it->second.state->weights_mu);
      it->second.state->current_weights.clear();
    }
    log_.info("Weights set for service %s: %s", service, weights);
    return true;
  } catch (const std::exception& e) {
    log_.error("Error setting weights: %s", e.what());
    return false;
  }
}

}  // namespace qv::gateway
