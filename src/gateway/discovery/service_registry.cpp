/*
 * Merges what the discovery providers report into one service map, keeps the latest probe result
 * of each endpoint, and chooses the endpoint for a request. A refresh builds a whole new snapshot,
 * publish_services stores it with its search indexes, and reroute derives the route table from the
 * map and the health table. A probe result enters the same way, but remakes only its own service's
 * route. Tables are copied, changed and stored anew, so a reader keeps a consistent one for as
 * long as it holds it. Writers must store the map or health first and call reroute afterwards.
 */
#include "gateway/discovery/service_registry.hpp"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <unordered_set>

#include "kernel/config_loader.hpp"
#include "kernel/time_util.hpp"

namespace qv::gateway {

namespace {

// "unknown" and "production" are also the values merge_metadata treats as saying nothing and
// publish_services assumes for absent keys; the three places must agree.
Json default_metadata() {
  return Json{{"version", "unknown"}, {"environment", "production"}, {"tags", Json::array()}};
}

// Index text of a metadata value: texts as they are, other scalars as JSON text.
std::string index_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Keeps the order of first insertion; the search is linear.
void add_unique(std::vector<std::string>& names, const std::string& name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

// Merges one provider's metadata into the service's: a known version and a non-default
// environment replace the merged ones; tags are united without duplicates.
void merge_metadata(Json& merged, const Json& md) {
  // Only version, environment and tags are merged. Other keys, such as load_balancing, come from
  // the first provider that reported the service.
  if (!md.is_object()) return;
  // A later provider replaces the version only if it knows one: "1.2" followed by "unknown" stays
  // "1.2", followed by "1.3" becomes "1.3".
  if (auto v = md.find("version"); v != md.end() && *v != "unknown") merged["version"] = *v;
  if (auto e = md.find("environment"); e != md.end() && *e != "production") merged["environment"] = *e;
  auto t = md.find("tags");
  if (t == md.end() || !t->is_array() || t->empty()) return;
  // Old tags go in first, so their order is kept: a, b united with b, c gives a, b, c.
  Json united = Json::array();
  auto add = [&](const Json& tag) {
    if (std::find(united.begin(), united.end(), tag) == united.end()) united.push_back(tag);
  };
  if (auto old = merged.find("tags"); old != merged.end() && old->is_array())
    for (const auto& tag : *old) add(tag);
  for (const auto& tag : *t) add(tag);
  merged["tags"] = std::move(united);
}

// One service's records, looked up once for all its endpoints; nullptr when none was probed.
const ServiceHealth* service_health(const HealthTable& table, const std::string& service) {
  return table.service(service);
}

// nullptr means the endpoint was never probed, which callers keep apart from an unhealthy record:
// such an endpoint still counts as usable.
const HealthRecord* record_in(const ServiceHealth* records, const std::string& key) {
  if (!records) return nullptr;
  auto k = records->find(key);
  return k == records->end() ? nullptr : &k->second;
}

}  // namespace

// The pointer is borrowed from the table and is valid only while the table holds that service's
// records.
const ServiceHealth* HealthTable::service(const std::string& name) const {
  auto s = records.find(name);
  return s == records.end() ? nullptr : s->second.get();
}

const HealthRecord* HealthTable::find(const std::string& service, const std::string& key) const {
  return record_in(this->service(service), key);
}

ServiceRegistry::ServiceRegistry(ConfigLoader& config, std::vector<std::shared_ptr<ServiceDiscoveryProvider>> providers,
                                 Options options)
    : config_(config), options_(std::move(options)), providers_(std::move(providers)) {
  init_components();
}

ServiceRegistry::~ServiceRegistry() { stop_auto_refresh(); }

void ServiceRegistry::init_components() {
  // Filled in before the components are made, because the balancer and the session manager receive
  // them below.
  if (!options_.clock) options_.clock = Clock::system();
  if (!options_.random) options_.random = RandomSource::secure();
  // A section that is absent or not a map becomes an empty one, so each component starts on its
  // own defaults.
  auto section = [&](const char* key) {
    Json v = config_.get(key, Json::object());
    return v.is_object() ? v : Json::object();
  };
  health_checker_ = std::make_unique<HealthChecker>(section("health_checks"));
  load_balancer_ = std::make_unique<LoadBalancer>(section("load_balancing"), options_.random);
  session_manager_ = std::make_unique<SessionManager>(section("sessions"), options_.clock, options_.random);
  // The routes follow the balancer's settings as they follow the map and the health table.
  load_balancer_->on_settings_changed([this] { reroute(); });
}

// The result follows the fixed order of the list below, not the configured one, and that order
// decides which provider keeps a shared address. Configured "static", "consul" gives consul,
// static. Names outside the list are dropped; a setting that is not an array means docker and
// static.
std::vector<std::string> ServiceRegistry::providers_to_build(const Json& configured) {
  const Json names = configured.is_array() ? configured : Json::array({"docker", "static"});
  std::vector<std::string> out;
  for (const char* kind : {"docker", "kubernetes", "consul", "etcd", "static"})
    if (std::find(names.begin(), names.end(), Json(kind)) != names.end()) out.push_back(kind);
  return out;
}

std::vector<std::string> ServiceRegistry::provider_names() const {
  std::vector<std::string> out;
  for (const auto& p : providers_) out.push_back(p->get_name());
  return out;
}

std::string ServiceRegistry::local_now() const { return local_isoformat(utc_now(*options_.clock)); }

// ---- refresh ----

boost::asio::awaitable<void> ServiceRegistry::refresh() {
  auto job = [this] { return refresh_pass(); };
  co_await refresh_flight_.run(job);
}

// Starts from nothing each time, so a service or endpoint that no provider reports any more is
// gone from the new snapshot.
boost::asio::awaitable<void> ServiceRegistry::refresh_pass() {
  struct Building {
    std::vector<Json> endpoints;
    std::unordered_set<std::string> keys;
    Json metadata;
  };
  // The hash map has no useful order, so the order in which services were first seen is kept here.
  std::vector<std::string> order;
  std::unordered_map<std::string, Building> found;

  for (const auto& provider : providers_) {
    const std::string name = provider->get_name();
    // The try block encloses one provider, so a failure is logged and the next provider still
    // runs. Services merged from the failing one before the error stay in the result.
    try {
      const bool available = co_await provider->is_available();
      // A provider that is not available is passed over without a log entry and adds nothing to
      // this pass.
      if (!available) continue;
      const Json services = co_await provider->discover_services();
      if (!services.is_object()) throw std::runtime_error("provider answer is not a map");
      for (const auto& [service, record] : services.items()) {
        if (!record.is_object()) throw std::runtime_error("record of service " + service + " is not a map");
        const Json& md = json_member(record, "metadata");
        auto [it, added] = found.try_emplace(service);
        Building& b = it->second;
        if (added) {
          order.push_back(service);
          // The first report supplies the base metadata; later ones are merged into it.
          b.metadata = md.is_object() ? md : default_metadata();
        }
        if (auto eps = record.find("endpoints"); eps != record.end() && eps->is_array()) {
          for (const auto& ep : *eps) {
            if (!ep.is_object()) continue;
            // The first provider (in provider order) that reports an address keeps it.
            if (b.keys.insert(endpoint_key(ep)).second) b.endpoints.push_back(ep);
          }
        }
        // Also run for the first provider, where the only thing it can change is to remove
        // repeated tags.
        merge_metadata(b.metadata, md);
      }
    } catch (const std::exception& e) {
      log_.error("Error discovering services from %s provider", name, field("provider", name),
                 field("error", e.what()));
    }
  }

  auto snap = std::make_shared<ServicesSnapshot>();
  // Services without endpoints are included too; they get an entry here but no route.
  snap->order = order;
  for (const auto& service : order) {
    Building& b = found.at(service);
    ServiceEntry entry;
    entry.endpoints.reserve(b.endpoints.size());
    for (auto& ep : b.endpoints) entry.endpoints.push_back(EndpointRecord::from_json(std::move(ep)));
    entry.metadata = std::move(b.metadata);
    snap->services.emplace(service, std::move(entry));
  }
  // Read now because snap is moved away on the next line.
  const std::size_t total = snap->order.size();
  publish_services(std::move(snap));
  log_.info("Service registry refreshed", field("total_services", static_cast<long long>(total)),
            field("providers", provider_names()));
}

void ServiceRegistry::publish_services(std::shared_ptr<const ServicesSnapshot> snap) {
  // The indexes are built before the lock is taken, so write_mu_ covers only the two stores.
  auto idx = std::make_shared<Indexes>();
  for (const auto& name : snap->order) {
    const Json& md = snap->services.at(name).metadata;
    // Tags may be any JSON value. The number 1 and the text "1" share the index text 1, and
    // add_unique then lists the service once.
    if (auto tags = md.find("tags"); tags != md.end() && tags->is_array())
      for (const auto& tag : *tags) add_unique(idx->by_tag[index_text(tag)], name);
    auto env = md.find("environment");
    add_unique(idx->by_environment[env == md.end() ? "production" : index_text(*env)], name);
    auto ver = md.find("version");
    add_unique(idx->by_version[ver == md.end() ? "unknown" : index_text(*ver)], name);
  }
  {
    // Held over both stores so that two publishers cannot leave the map of one beside the indexes
    // of the other.
    std::lock_guard lk(write_mu_);
    services_.store(std::move(snap));
    indexes_.store(std::move(idx));
  }
  // Must follow the stores, as it loads the map from services_.
  reroute();
}

// ---- routes ----

namespace {
// The place of a name in the table being made, given when new (the map is copied once per table).
std::uint32_t place_in(RouteTable& next, std::shared_ptr<StringMap<std::uint32_t>>& own, const std::string& name) {
  // A place is an index into routes and is never taken back or moved, so it can be remembered
  // across tables. With two routes present, a new name gets place 2 and an empty route there.
  if (auto it = next.places->find(name); it != next.places->end()) return it->second;
  if (!own) {
    // The present map is shared with tables already published, so it is copied before the first
    // addition. own and next.places then refer to the same copy, and later additions show through
    // both.
    own = std::make_shared<StringMap<std::uint32_t>>(*next.places);
    next.places = own;
  }
  const auto place = static_cast<std::uint32_t>(next.routes.size());
  own->emplace(name, place);
  next.routes.emplace_back();
  return place;
}
}  // namespace

// Gives null for a service that is unknown or has no endpoints; choose_in turns that into an empty
// answer.
std::shared_ptr<const ServiceRoute> ServiceRegistry::make_route(const std::string& service,
                                                                const std::shared_ptr<const ServicesSnapshot>& snap,
                                                                const HealthTable& health) {
  const ServiceEntry* entry = snap->find(service);
  if (!entry || entry->endpoints.empty()) return nullptr;
  const ServiceHealth* records = service_health(health, service);
  // Every endpoint with its probed status: the balancer leaves out the unhealthy ones (all are
  // used when every one is).
  boost::container::small_vector<BalancerCandidate, 16> candidates;
  bool has_healthy = false;
  for (const auto& ep : entry->endpoints) {
    // An endpoint without a record is passed with no status and counts towards has_healthy: only a
    // recorded "unhealthy" speaks against it. The status is a view into the health table, which
    // the caller holds during this call.
    const HealthRecord* rec = record_in(records, ep.key);
    candidates.push_back(BalancerCandidate{&ep, rec ? std::optional<std::string_view>(rec->status) : std::nullopt});
    has_healthy = has_healthy || !rec || rec->status != "unhealthy";
  }
  auto route = std::make_shared<ServiceRoute>();
  // The candidates point at records inside the snapshot, so the route has to keep the snapshot
  // alive.
  route->services = snap;
  route->balanced =
      load_balancer_->prepare(service, std::span<const BalancerCandidate>(candidates.data(), candidates.size()),
                              std::nullopt, &entry->metadata, session_manager_.get());
  route->has_healthy = has_healthy;
  return route;
}

// With a service name only that route is remade; with null all of them are. The work is done on a
// copy of the current table, stored at the end.
void ServiceRegistry::reroute(const std::string* service) {
  // Made from the newest map and health table under the writers' lock: whichever change comes
  // last, the table published last holds it.
  std::lock_guard lk(route_mu_);
  const auto snap = services_.load();
  const auto health = health_.load();
  auto next = std::make_shared<RouteTable>(*routes_.load());
  std::shared_ptr<StringMap<std::uint32_t>> own;
  if (service) {
    // A service that never had a place and is not in the map gets none.
    if (!next->places->contains(*service) && !snap->find(*service)) return;
    next->routes[place_in(*next, own, *service)] = make_route(*service, snap, *health);
  } else {
    // All routes are cleared first, so a service that left the map keeps its place with a null
    // route. A place remembered earlier stays valid and works again when the service returns.
    for (auto& route : next->routes) route.reset();
    for (const auto& name : snap->order) next->routes[place_in(*next, own, name)] = make_route(name, snap, *health);
  }
  routes_.store(std::move(next));
}

// Finds the lasting place of a name, or gives it one. A name not in the map gets a place with a
// null route, which a later reroute fills when the service appears.
std::uint32_t ServiceRegistry::route_place(const std::string& service) {
  {
    const RouteTable& now = routes_.read();
    if (auto it = now.places->find(service); it != now.places->end()) return it->second;
  }
  std::lock_guard lk(route_mu_);
  auto next = std::make_shared<RouteTable>(*routes_.load());
  // Looked up again under the lock, because another thread may have added the name since the first
  // look.
  if (auto it = next->places->find(service); it != next->places->end()) return it->second;
  std::shared_ptr<StringMap<std::uint32_t>> own;
  const std::uint32_t place = place_in(*next, own, service);
  next->routes[place] = make_route(service, services_.load(), *health_.load());
  routes_.store(std::move(next));
  return place;
}

ChosenEndpoint ServiceRegistry::choose_in(const std::shared_ptr<const RouteTable>& table, const ServiceRoute* route,
                                          LoadBalancer& lb, SessionManager& sessions, std::string_view client_ip,
                                          std::optional<std::string_view> session_id) {
  if (!route) return {};
  // pick returns a position in usable, not in the service's full endpoint list. The table goes
  // into the answer because it holds the route, and through it the snapshot that owns the record.
  const BalancedEndpoint& e = route->balanced.usable[lb.pick(route->balanced, client_ip, session_id, &sessions)];
  return ChosenEndpoint{table, e.record, route->has_healthy, e.connections};
}

ChosenEndpoint ServiceRegistry::choose(std::uint32_t place, std::string_view client_ip,
                                       std::optional<std::string_view> session_id) {
  // The table is held for the request (its count is on this thread's own holder).
  const std::shared_ptr<const RouteTable> table = routes_.load();
  // Takes a place from route_place, which saves the lookup by name.
  return choose_in(table, table->at(place), *load_balancer_, *session_manager_, client_ip, session_id);
}

ChosenEndpoint ServiceRegistry::choose(std::string_view service, std::string_view client_ip,
                                       std::optional<std::string_view> session_id) {
  const std::shared_ptr<const RouteTable> table = routes_.load();
  const auto it = table->places->find(service);
  // An unknown name gives an empty answer and, unlike route_place, does not get a place.
  if (it == table->places->end()) return {};
  return choose_in(table, table->at(it->second), *load_balancer_, *session_manager_, client_ip, session_id);
}

// ---- health ----

boost::asio::awaitable<bool> ServiceRegistry::check_health(const std::string& service, const EndpointRecord& endpoint) {
  const std::string key = endpoint.key;
  std::string kind;
  if (auto t = endpoint.data.find("health_check_type"); t != endpoint.data.end() && t->is_string()) kind = t->get<std::string>();
  // The endpoint's own type wins; otherwise the port decides: 6379 is probed over TCP, 8080 over
  // HTTP.
  if (kind.empty()) kind = is_tcp_probe_port(endpoint.port) ? "tcp" : "http";
  Json options = Json::object();
  if (auto o = endpoint.data.find("health_check_config"); o != endpoint.data.end() && !o->is_null()) options = *o;
  Json input = endpoint.data;
  // Added to a copy, so the stored record stays as reported. Script probes use this name to find
  // the script and pass it on as SERVICE_NAME.
  input["service_name"] = service;

  // The awaitable is named before it is awaited (temporaries inside a co_await expression are
  // not safe with GCC 12).
  auto probe = options_.probe ? options_.probe(std::move(input), kind, std::move(options))
                              : health_checker_->check_health(std::move(input), kind, std::move(options));
  Json result = co_await std::move(probe);
  // options_.probe can replace the built-in checker, so nothing is taken for granted about the
  // answer: one that is not a map leaves the record at "unknown" and returns false.
  if (!result.is_object()) result = Json::object();

  HealthRecord rec;
  // Each field is copied only if present with a usable type; otherwise the record keeps its
  // default.
  if (auto s = result.find("status"); s != result.end() && s->is_string()) rec.status = s->get<std::string>();
  if (auto r = result.find("response_time"); r != result.end() && r->is_number()) rec.response_time = r->get<double>();
  if (auto e = result.find("error"); e != result.end() && !e->is_null())
    rec.error = e->is_string() ? e->get<std::string>() : e->dump();
  if (auto d = result.find("details"); d != result.end() && !d->is_null()) rec.details = *d;
  // Taken after the await, so it is the time the probe ended.
  rec.last_check = local_now();
  rec.check_type = kind;
  // Only this service's records are copied; the new table shares the others'.
  bool usable_changed = false;
  health_.update([&](HealthTable& table) {
    const ServiceHealth* old = table.service(service);
    const HealthRecord* before = record_in(old, key);
    // Must come before rec is moved into the table. Only crossing the line of "unhealthy" counts:
    // never probed to healthy is no change, never probed to unhealthy is one, and so is unhealthy
    // to unknown.
    usable_changed = (before && before->status == "unhealthy") != (rec.status == "unhealthy");
    // Published records are shared with older tables, so the change is made in a copy that then
    // takes their place.
    auto mine = old ? std::make_shared<ServiceHealth>(*old) : std::make_shared<ServiceHealth>();
    (*mine)[key] = std::move(rec);
    table.records[service] = std::move(mine);
    return true;
  });
  // A verdict that makes the endpoint usable or not steers the very next request; the routes
  // read nothing else of the records, so another verdict leaves them as they are.
  if (usable_changed) reroute(&service);
  // Only a boolean true counts; an absent or differently typed value returns false.
  auto h = result.find("healthy");
  co_return h != result.end() && h->is_boolean() && h->get<bool>();
}

boost::asio::awaitable<void> ServiceRegistry::health_check_all() {
  auto job = [this] { return health_pass(); };
  co_await health_flight_.run(job);
}

boost::asio::awaitable<void> ServiceRegistry::health_pass() {
  // The map as it stood when the pass began; a refresh meanwhile is probed at the next pass.
  const auto snap = services();
  const auto pause = clamped_nanos(options_.probe_pause);
  // Endpoints are probed one after another with a pause after each, so a pass lasts at least the
  // number of endpoints times the pause.
  for (const auto& name : snap->order) {
    const ServiceEntry& entry = snap->services.at(name);
    for (const auto& ep : entry.endpoints) {
      co_await check_health(name, ep);
      co_await http::async_sleep(pause);
    }
  }
}

// Refreshes before probing, so that the first probe pass already has a map. The interval runs from
// the end of one round to the start of the next, so a full cycle is the round's own time plus the
// interval.
boost::asio::awaitable<void> ServiceRegistry::auto_refresh() {
  const auto interval =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(clamped_nanos(options_.refresh_interval));
  while (!stop_.load(std::memory_order_acquire)) {
    try {
      co_await refresh();
      co_await health_check_all();
    } catch (const std::exception& e) {
      // The error is only logged; the loop goes on and tries again after the usual pause.
      log_.error("Error in auto_refresh: %s", e.what());
    }
    // A stop may have come during the round; this ends the loop without starting the pause.
    if (stop_.load(std::memory_order_acquire)) break;
    // A permit means stop_auto_refresh() was called: end the pause at once.
    if (co_await stop_signal_.acquire_until(std::chrono::steady_clock::now() + interval)) break;
  }
}

void ServiceRegistry::stop_auto_refresh() {
  // The exchange lets only the first call release a permit, so an explicit stop followed by the
  // destructor is harmless. A round under way is not cut short: the loop sees the flag when it has
  // finished.
  if (!stop_.exchange(true, std::memory_order_acq_rel)) stop_signal_.release();
}

// ---- lookups ----

std::optional<ServiceEntry> ServiceRegistry::get_service(const std::string& service) const {
  // Returns a copy, so the caller can keep or change it without regard to later refreshes.
  const auto snap = services();
  if (const ServiceEntry* e = snap->find(service)) return *e;
  return std::nullopt;
}

// Returns false and changes nothing when the service is unknown. The value lasts until the next
// refresh, which builds the metadata anew from the providers.
bool ServiceRegistry::set_service_metadata(const std::string& service, const std::string& key, Json value) {
  const bool changed = services_.update([&](ServicesSnapshot& next) {
    auto it = next.services.find(service);
    if (it == next.services.end()) return false;
    Json& md = it->second.metadata;
    // Metadata that is not a map is replaced by an empty one so the key can be set.
    if (!md.is_object()) md = Json::object();
    md[key] = std::move(value);
    return true;
  });
  // Every route is made again from the new map, so no route holds on to an older one.
  if (changed) reroute();
  return changed;
}

// Without an algorithm, or with an empty one, the prepared route is used as in choose. Naming one
// takes the slower way below, which gathers the candidates again on each call.
ChosenEndpoint ServiceRegistry::choose_endpoint(const std::string& service, const std::optional<std::string>& client_ip,
                                                const std::optional<std::string>& algorithm,
                                                const std::optional<std::string>& session_id) {
  const std::string_view ip = client_ip ? std::string_view(*client_ip) : std::string_view();
  const auto sid = session_id ? std::optional<std::string_view>(*session_id) : std::nullopt;
  if (!algorithm || algorithm->empty()) return choose(std::string_view(service), ip, sid);

  // Another algorithm than the configured one: the service is balanced for this call alone.
  auto snap = services_.load();
  const ServiceEntry* entry = snap->find(service);
  if (!entry || entry->endpoints.empty()) return {};
  const ServiceHealth* records = service_health(health_.read(), service);
  boost::container::small_vector<BalancerCandidate, 16> candidates;
  bool has_healthy = false;
  for (const auto& ep : entry->endpoints) {
    // The same rule as in make_route: no record means usable. The two loops must stay in step, or
    // the answer would depend on whether an algorithm was named.
    const HealthRecord* rec = record_in(records, ep.key);
    candidates.push_back(BalancerCandidate{&ep, rec ? std::optional<std::string_view>(rec->status) : std::nullopt});
    has_healthy = has_healthy || !rec || rec->status != "unhealthy";
  }
  auto idx = load_balancer_->choose_endpoint(service, std::span<const BalancerCandidate>(candidates.data(), candidates.size()),
                                             algorithm, client_ip, &entry->metadata, session_id, session_manager_.get());
  if (!idx) return {};
  // The index refers to candidates, which has the order of the entry's endpoints.
  const EndpointRecord* chosen = candidates[*idx].endpoint;
  // chosen points into the snapshot, so the snapshot is moved into the answer to keep it alive.
  // This way has no prepared route and therefore no connections pointer to hand over.
  return ChosenEndpoint{std::move(snap), chosen, has_healthy, nullptr};
}

// One endpoint that is unprobed or not "unhealthy" is enough. An unknown service and one without
// endpoints both give false.
bool ServiceRegistry::has_healthy_endpoints(const std::string& service) const {
  const ServiceEntry* entry = services_.read().find(service);
  if (!entry) return false;
  const ServiceHealth* records = service_health(health_.read(), service);
  for (const auto& ep : entry->endpoints) {
    const HealthRecord* rec = record_in(records, ep.key);
    if (!rec || rec->status != "unhealthy") return true;
  }
  return false;
}

Json ServiceRegistry::get_all_services() const {
  const auto snap = services();
  const auto health = this->health();
  Json out = Json::object();
  for (const auto& name : snap->order) {
    const ServiceEntry& entry = snap->services.at(name);
    Json eps = Json::array();
    for (const auto& ep : entry.endpoints) {
      // "health" is added to a copy because the stored data must never carry it.
      Json copy = ep.data;
      const HealthRecord* rec = health->find(name, ep.key);
      copy["health"] = rec ? rec->to_json() : Json{{"status", "unknown"}, {"last_check", nullptr}};
      eps.push_back(std::move(copy));
    }
    // Counted before eps is moved into the view.
    const std::size_t total = eps.size();
    Json view = Json::object();
    view["endpoints"] = std::move(eps);
    view["total_endpoints"] = total;
    view["metadata"] = entry.metadata.is_object() && !entry.metadata.empty() ? entry.metadata : default_metadata();
    out[name] = std::move(view);
  }
  return out;
}

namespace {
std::vector<std::string> lookup(const std::map<std::string, std::vector<std::string>>& index, const std::string& key) {
  // A key without an entry gives an empty list. Tags that are not texts are found by their JSON
  // text, such as true or 5.
  auto it = index.find(key);
  return it == index.end() ? std::vector<std::string>{} : it->second;
}
}  // namespace

std::vector<std::string> ServiceRegistry::search_services_by_tag(const std::string& tag) const {
  return lookup(indexes_.read().by_tag, tag);
}
std::vector<std::string> ServiceRegistry::search_services_by_environment(const std::string& environment) const {
  return lookup(indexes_.read().by_environment, environment);
}
std::vector<std::string> ServiceRegistry::search_services_by_version(const std::string& version) const {
  return lookup(indexes_.read().by_version, version);
}

std::optional<Json> ServiceRegistry::get_service_status(const std::string& service) const {
  // The map and the health table are each taken once, so all counts and details below come from
  // the same two tables.
  const auto snap = services();
  const ServiceEntry* entry = snap->find(service);
  if (!entry) return std::nullopt;
  const auto health = this->health();
  long long healthy = 0, unhealthy = 0, unknown = 0;
  Json details = Json::array();
  for (const auto& ep : entry->endpoints) {
    const HealthRecord* rec = health->find(service, ep.key);
    // Empty for an endpoint never probed, so last_check and error come out as null below.
    const Json h = rec ? rec->to_json() : Json::object();
    const std::string status = rec ? rec->status : "unknown";
    // Any other status text, such as one from a replaced probe, is counted as unknown, so the
    // three counts always add up to the total.
    if (status == "healthy")
      ++healthy;
    else if (status == "unhealthy")
      ++unhealthy;
    else
      ++unknown;
    Json d = Json::object();
    d["endpoint"] = ep.key;
    d["host"] = json_member(ep.data, "host");
    const Json& port = json_member(ep.data, "port");
    // Shown as the provider gave it, so a port reported as text stays text here; 80 stands in only
    // for an absent or null one.
    d["port"] = port.is_null() ? Json(80) : port;
    d["health_status"] = status;
    d["last_check"] = json_member(h, "last_check");
    d["response_time"] = rec ? rec->response_time : 0.0;
    d["error"] = json_member(h, "error");
    const Json& source = json_member(ep.data, "source");
    d["source"] = source.is_null() ? Json("unknown") : source;
    d["container_id"] = json_member(ep.data, "container_id");
    d["container_name"] = json_member(ep.data, "container_name");
    details.push_back(std::move(d));
  }
  const long long total = static_cast<long long>(entry->endpoints.size());
  // One healthy endpoint makes the service healthy; "unhealthy" needs every endpoint to be so. Two
  // unhealthy and one unprobed give "unknown", as does a service without endpoints.
  std::string overall = "unknown";
  if (healthy > 0)
    overall = "healthy";
  else if (total > 0 && unhealthy == total)
    overall = "unhealthy";
  Json out = Json::object();
  out["service_name"] = service;
  out["overall_status"] = overall;
  out["metadata"] = entry->metadata.is_object() ? entry->metadata : Json::object();
  out["endpoints"] = Json{{"total", total}, {"healthy", healthy}, {"unhealthy", unhealthy}, {"unknown", unknown}};
  out["endpoint_details"] = std::move(details);
  out["last_refresh"] = local_now();
  return out;
}

// Works from the last record of each endpoint, not from a history, so the counts are numbers of
// endpoints and not of probes made.
std::optional<Json> ServiceRegistry::get_service_metrics(const std::string& service) const {
  const auto snap = services();
  const ServiceEntry* entry = snap->find(service);
  if (!entry) return std::nullopt;
  const auto health = this->health();
  long long ok = 0, failed = 0;
  std::vector<double> times;
  for (const auto& ep : entry->endpoints) {
    const HealthRecord* rec = health->find(service, ep.key);
    if (!rec) continue;
    if (rec->status == "healthy") ++ok;
    if (rec->status == "unhealthy") ++failed;
    // A zero time, the default of a record whose probe reported none, is left out so that it does
    // not pull down the average and the minimum.
    if (rec->response_time > 0) times.push_back(rec->response_time);
  }
  const auto total = static_cast<long long>(entry->endpoints.size());
  double avg = 0.0, mn = 0.0, mx = 0.0;
  // Skipped when there are no times: the average would divide by zero and min_element would return
  // the end iterator.
  if (!times.empty()) {
    for (double t : times) avg += t;
    avg /= static_cast<double>(times.size());
    mn = *std::min_element(times.begin(), times.end());
    mx = *std::max_element(times.begin(), times.end());
  }
  Json out = Json::object();
  out["service_name"] = service;
  out["total_endpoints"] = total;
  // The total leaves out endpoints that are unprobed or of unknown status, so it can be smaller
  // than total_endpoints.
  out["health_checks"] = Json{{"successful", ok}, {"failed", failed}, {"total", ok + failed}};
  out["response_times"] = Json{{"average", avg}, {"min", mn}, {"max", mx}};
  // A percentage of all endpoints, the unprobed included: three healthy and one unprobed give 75.
  // The test avoids dividing by zero for a service without endpoints.
  out["availability"] = total > 0 ? static_cast<double>(ok) / static_cast<double>(total) * 100.0 : 0.0;
  return out;
}

}  // namespace qv::gateway
