/*
 * Starts, drains, stops, removes and sweeps containers through one shared ContainerService, and
 * counts the requests in flight for each tracked id. A start creates the container, joins its
 * networks, starts it and then tracks it; a stop raises the shutdown flag, waits until the count
 * is zero or time runs out, stops the container and forgets the id. Counts live in the snapshot
 * `tracked_`, shutdown flags in a map under `flags_mu_`. The coroutines hand their engine calls to
 * `blocking`, and engine failures come back as {success: false, error}.
 */
#include "containers/container_lifecycle_manager.hpp"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "http/async_utils.hpp"
#include "http/runtime.hpp"
#include "kernel/json.hpp"
#include "kernel/json_reader.hpp"

namespace qv::containers {

namespace {

constexpr const char* kUnavailable = "Container runtime недоступен";
// The drain polls the count, so a stop may notice the last finished request up to half a second
// late.
constexpr auto kDrainPoll = std::chrono::milliseconds(500);

// A missing runtime means docker; other values must match exactly, case included. A value that is
// not text is dumped first, so 5 fails with "'5' is not a valid ContainerRuntime".
ContainerRuntime parse_runtime(const Json& v) {
  if (v.is_null()) return ContainerRuntime::docker;
  std::string s = v.is_string() ? v.get<std::string>() : v.dump();
  if (s == "docker") return ContainerRuntime::docker;
  if (s == "containerd") return ContainerRuntime::containerd;
  if (s == "podman") return ContainerRuntime::podman;
  throw std::invalid_argument("'" + s + "' is not a valid ContainerRuntime");
}

// The engine's creation time read as UTC (the part before the first "."); throws when unreadable.
std::chrono::system_clock::time_point created_time(const std::string& text) {
  // "2024-05-01T10:20:30.123456789Z" is cut to "2024-05-01T10:20:30"; without a fraction the final
  // "Z" stays and lands in `tail`.
  std::string head = text.substr(0, text.find('.'));
  std::tm tm{};
  char tail = 0;
  // Six fields must be read. A seventh match, the character in `tail`, is accepted too; empty text
  // gives a negative count and throws.
  if (std::sscanf(head.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &tail) < 6)
    throw std::invalid_argument("time data '" + head + "' does not match format '%Y-%m-%dT%H:%M:%S'");
  // std::tm counts years from 1900 and months from 0, so 2024-05 becomes 124 and 4. timegm then
  // reads the fields as UTC, where mktime would apply the local zone.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// The word may stand anywhere in the status and in any case. The cast matters because tolower is
// undefined for negative char values.
bool status_running(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s.find("running") != std::string::npos;
}

}  // namespace

// Members are initialised in the order the class declares them, `config_` first, so runtime and
// timeout are read from a value known to be an object. Building the service pings the engine and
// may block for a short while; an unreachable engine does not throw here but leaves the service
// unavailable.
ContainerLifecycleManager::ContainerLifecycleManager(const Json& config, std::optional<EngineSettings> engine,
                                                     std::shared_ptr<Clock> clock)
    : config_(config.is_object() ? config : Json::object()),
      runtime_(parse_runtime(json_member(config_, "runtime"))),
      graceful_timeout_(json_int(json_member(config_, "graceful_timeout")).value_or(30)),
      clock_(clock ? std::move(clock) : Clock::system()),
      service_(std::make_shared<const ContainerService>(engine ? *engine : EngineSettings::from_environment())),
      stop_lock_(std::make_unique<http::AsyncSemaphore>(1)) {}

// Defined here because the header only forward-declares AsyncSemaphore, and unique_ptr needs the
// complete type to delete it.
ContainerLifecycleManager::~ContainerLifecycleManager() = default;

std::string ContainerLifecycleManager::runtime_name() const {
  switch (runtime_) {
    case ContainerRuntime::containerd: return "containerd";
    case ContainerRuntime::podman: return "podman";
    default: return "docker";
  }
}

// The function may run on another thread while the coroutine is suspended, so callers pass lambdas
// that own copies of their data. Their catch blocks rely on an exception from `fn` reaching the
// awaiting coroutine.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> ContainerLifecycleManager::blocking(F fn) {
  http::Runtime* rt = http::Runtime::current();
  if (!rt) co_return fn();  // not on an io thread: the caller may block
  co_return co_await rt->run_blocking(std::move(fn));
}

// ---- tracking ----

void ContainerLifecycleManager::track_request_start(const std::string& container_id) {
  // An id that is not tracked is ignored, not added. Relaxed order is enough because the count
  // guards no other data.
  const Tracked& t = tracked_.read();
  if (auto it = t.find(container_id); it != t.end()) it->second->n.fetch_add(1, std::memory_order_relaxed);
}

// Lowers the count but not below zero. A request that began before its container was tracked ends
// with the count at 0; a plain subtraction would leave -1 and hide the next request from the
// drain. A failed exchange reloads `v`, so the loop body is empty.
void ContainerLifecycleManager::track_request_end(const std::string& container_id) {
  const Tracked& t = tracked_.read();
  auto it = t.find(container_id);
  if (it == t.end()) return;
  auto& n = it->second->n;
  long long v = n.load(std::memory_order_relaxed);
  while (v > 0 && !n.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) {
  }
}

// An unknown id counts as 0, so stopping an untracked container does not wait.
long long ContainerLifecycleManager::get_active_requests_count(const std::string& container_id) const {
  auto t = tracked_.load();
  auto it = t->find(container_id);
  return it == t->end() ? 0 : it->second->n.load(std::memory_order_relaxed);
}

bool ContainerLifecycleManager::is_tracked(const std::string& container_id) const {
  auto t = tracked_.load();
  return t->count(container_id) != 0;
}

bool ContainerLifecycleManager::is_shutdown_requested(const std::string& container_id) const {
  std::lock_guard lock(flags_mu_);
  auto it = shutdown_.find(container_id);
  return it != shutdown_.end() && it->second;
}

// try_emplace keeps the count of an id that is already tracked, so requests in flight are not
// lost. The shutdown flag is lowered, which matters when an id is started again after a stop.
void ContainerLifecycleManager::track_container(const std::string& container_id) {
  tracked_.update([&](Tracked& t) {
    t.try_emplace(container_id, std::make_shared<Count>());
    return true;
  });
  set_shutdown(container_id, false);
}

void ContainerLifecycleManager::untrack_container(const std::string& container_id) { forget(container_id); }

void ContainerLifecycleManager::set_shutdown(const std::string& id, bool on) {
  std::lock_guard lock(flags_mu_);
  shutdown_[id] = on;
}

// Count and flag go in two separate steps, so for a moment another thread can see the id untracked
// with its flag still raised.
void ContainerLifecycleManager::forget(const std::string& id) {
  tracked_.update([&](Tracked& t) { return t.erase(id) != 0; });
  std::lock_guard lock(flags_mu_);
  shutdown_.erase(id);
}

// ---- start ----

Json ContainerLifecycleManager::creation_body(const StartOptions& o) {
  // Empty options are left out of the body rather than sent empty, so the image's own command, for
  // one, stays in force.
  Json body{{"Image", o.image}};
  if (!o.command.empty()) body["Cmd"] = o.command;
  if (o.environment.is_object() && !o.environment.empty()) {
    Json env = Json::array();
    // Values that are not text are dumped: {"PORT": 8080} gives "PORT=8080".
    for (const auto& [k, v] : o.environment.items()) env.push_back(k + "=" + (v.is_string() ? v.get<std::string>() : v.dump()));
    body["Env"] = std::move(env);
  }
  if (o.labels.is_object() && !o.labels.empty()) body["Labels"] = o.labels;
  Json host = Json::object();
  if (const auto& l = o.resource_limits) {
    if (l->memory) host["Memory"] = *l->memory;
    if (l->memory_swap) host["MemorySwap"] = *l->memory_swap;
    // The quota is a share of the period, so the two are sent as a pair or not at all: 50000 over
    // 100000 is half a core.
    if (l->cpu_quota && l->cpu_period) {
      host["CpuQuota"] = *l->cpu_quota;
      host["CpuPeriod"] = *l->cpu_period;
    }
  }
  if (const auto& n = o.network_config) {
    if (n->network_mode) host["NetworkMode"] = *n->network_mode;
    // Each port is written twice: {"8080/tcp": 18080} gives the binding {"8080/tcp": [{"HostPort":
    // "18080"}]} and the exposed port {"8080/tcp": {}}. The host port must be text, hence the dump
    // of numbers.
    if (n->ports && n->ports->is_object()) {
      Json bindings = Json::object();
      Json exposed = Json::object();
      for (const auto& [port, hp] : n->ports->items()) {
        std::string p = hp.is_string() ? hp.get<std::string>() : hp.dump();
        bindings[port] = Json::array({Json{{"HostPort", p}}});
        exposed[port] = Json::object();
      }
      host["PortBindings"] = std::move(bindings);
      body["ExposedPorts"] = std::move(exposed);
    }
  }
  if (o.volumes.is_object() && !o.volumes.empty()) {
    Json binds = Json::array();
    for (const auto& [src, spec] : o.volumes.items()) {
      // {"/data": {"bind": "/srv", "mode": "ro"}} gives "/data:/srv:ro"; without a spec the source
      // is mounted at its own path, "/data:/data:rw".
      std::string bind = spec.is_object() && json_member(spec, "bind").is_string() ? spec["bind"].get<std::string>() : src;
      std::string mode = spec.is_object() && json_member(spec, "mode").is_string() ? spec["mode"].get<std::string>() : "rw";
      binds.push_back(src + ":" + bind + ":" + mode);
    }
    host["Binds"] = std::move(binds);
  }
  if (!host.empty()) body["HostConfig"] = std::move(host);
  return body;
}

boost::asio::awaitable<Json> ContainerLifecycleManager::start_container(StartOptions options) {
  // An empty name counts as none, and the engine then picks one.
  std::optional<std::string> name = options.name && !options.name->empty() ? options.name : std::nullopt;
  Json body = creation_body(options);
  co_return co_await start_from_body(std::move(body), std::move(name));
}

boost::asio::awaitable<Json> ContainerLifecycleManager::start_from_body(Json body, std::optional<std::string> name,
                                                                        Json networks) {
  std::string image = json_member(body, "Image").is_string() ? body["Image"].get<std::string>() : "";
  if (!service_->available())
    co_return Json{{"success", false}, {"error", "Container runtime " + runtime_name() + " недоступен"}};
  std::string error;
  try {
    auto svc = service_;
    // Creation, networks, start and inspection form one blocking job. It holds its own copy of the
    // service pointer and of its input.
    auto create = [svc, body, name, networks]() -> Json {
      std::string id = svc->create_container(body, name);
      try {
        // Networks are joined before the start so the container's first process already sees them.
        // A malformed entry makes at() throw and leads to the clean-up below.
        for (const auto& n : networks) svc->connect_network(n.at(0).get<std::string>(), id, n.at(1));
        svc->call("POST", "/containers/" + id + "/start");
        Json inspected = svc->call("GET", "/containers/" + id + "/json");
        std::string engine_name = json_member(inspected, "Name").is_string() ? inspected["Name"].get<std::string>() : "";
        // The engine reports names with a leading slash: "/web-1" becomes "web-1".
        if (!engine_name.empty() && engine_name[0] == '/') engine_name.erase(0, 1);
        return Json{{"id", id}, {"name", engine_name}};
      } catch (...) {
        // Created but not started: leave no half-made container behind.
        try {
          // Forced, because the failure may come from the inspection, when the container already
          // runs. A failed delete is swallowed so that the first error is the one rethrown.
          svc->call("DELETE", "/containers/" + id, {{"force", "1"}});
        } catch (const std::exception&) {
        }
        throw;
      }
    };
    Json made = co_await blocking(std::move(create));
    std::string id = made["id"].get<std::string>();
    track_container(id);
    log_.info("Контейнер %s (%s) успешно запущен", id, name.value_or("unnamed"));
    co_return Json{{"success", true}, {"container_id", id}, {"name", made["name"]}, {"status", "running"}};
  } catch (const std::exception& e) {
    error = e.what();
  }
  log_.error("Ошибка при запуске контейнера %s: %s", image, error);
  co_return Json{{"success", false}, {"error", error}};
}

// ---- stop ----

boost::asio::awaitable<Json> ContainerLifecycleManager::stop_container(std::string container_id, std::optional<int> timeout,
                                                                       bool force) {
  if (!service_->available()) co_return Json{{"success", false}, {"error", kUnavailable}};
  // A timeout of 0 means the configured one, not "no wait"; `force` is the way to skip the drain.
  const int effective = timeout && *timeout != 0 ? *timeout : graceful_timeout_;
  // Stops take turns, so a long drain of one container delays the stop of the next.
  co_await stop_lock_->acquire();
  http::AsyncSemaphore::Permit permit(stop_lock_.get());
  std::string error;
  try {
    // Raised before the first count, so whoever checks is_shutdown_requested can hold back new
    // requests during the drain.
    set_shutdown(container_id, true);
    if (!force) {
      const auto start = clock_->steady_now();
      while (get_active_requests_count(container_id) > 0) {
        if (clock_->steady_now() - start > std::chrono::seconds(effective)) {
          log_.warning("Таймаут graceful shutdown для контейнера %s (timeout=%d)", container_id, effective);
          // Running out of time does not fail the stop: it goes ahead with requests still open.
          break;
        }
        co_await http::async_sleep(kDrainPoll);
      }
    }
    auto svc = service_;
    // The engine's grace time comes on top of the drain: with 30, up to about 30 s of draining and
    // then up to 30 s before the engine kills the process.
    int grant = force ? 0 : effective;
    auto stop = [svc, container_id, grant] { svc->get_container(container_id).stop(grant); };
    co_await blocking(std::move(stop));
    // Reached after the engine has answered; an exception skips it and the id stays tracked.
    forget(container_id);
    log_.info("Контейнер %s успешно остановлен (graceful=%s)", container_id, force ? "false" : "true");
    co_return Json{{"success", true}, {"container_id", container_id}};
  } catch (const std::exception& e) {
    error = e.what();
  }
  log_.error("Ошибка при остановке контейнера %s: %s", container_id, error);
  co_return Json{{"success", false}, {"error", error}};
}

// ---- remove and clean-up ----

Json ContainerLifecycleManager::remove_now(const std::string& container_id, bool force) {
  // Shared by remove_container and the sweep; it blocks and does not drain. Without `force` the
  // engine refuses to remove a running container, and that refusal becomes the error.
  if (!service_->available()) return Json{{"success", false}, {"error", kUnavailable}};
  try {
    service_->get_container(container_id).remove(force);
    forget(container_id);
    log_.info("Контейнер %s удален (force=%s)", container_id, force ? "true" : "false");
    return Json{{"success", true}, {"container_id", container_id}};
  } catch (const std::exception& e) {
    log_.error("Ошибка при удалении контейнера %s: %s", container_id, std::string(e.what()));
    return Json{{"success", false}, {"error", std::string(e.what())}};
  }
}

boost::asio::awaitable<Json> ContainerLifecycleManager::remove_container(std::string container_id, bool force) {
  // The job uses `this`, so the manager must outlive it.
  auto job = [this, container_id, force] { return remove_now(container_id, force); };
  co_return co_await blocking(std::move(job));
}

// Removes containers that carry no excluded label, are not running and were created more than
// `age_hours` ago. Age counts from creation, not from the stop: with 24, one created 25 hours ago
// goes even if it stopped a minute ago. A failure on one container is noted and the sweep goes on.
Json ContainerLifecycleManager::cleanup_unused_containers(int age_hours, const Json& exclude_labels) {
  if (!service_->available()) return Json{{"success", false}, {"error", kUnavailable}};
  // Kept outside the try so that the failure answer can still say how many were removed.
  long long removed = 0;
  try {
    Json list = service_->list_containers(true);
    if (!json_member(list, "success").is_boolean() || !list["success"].get<bool>()) return list;
    Json errors = Json::array();
    const auto now = clock_->now();
    for (const auto& c : list["containers"]) {
      std::string id = json_member(c, "id").is_string() ? c["id"].get<std::string>() : "";
      const Json& labels = json_member(c, "labels");
      bool excluded = false;
      // One matching label is enough, but key and value must both match: {"keep": "true"} does not
      // spare a container labelled keep=false.
      if (exclude_labels.is_object() && labels.is_object())
        for (const auto& [k, v] : exclude_labels.items())
          if (labels.contains(k) && labels[k] == v) excluded = true;
      if (excluded) continue;
      if (status_running(json_member(c, "status").is_string() ? c["status"].get<std::string>() : "")) continue;
      try {
        ContainerHandle h = service_->get_container(id);
        const Json& created = json_member(h.attrs, "Created");
        auto t = created_time(created.is_string() ? created.get<std::string>() : "");
        // A container exactly at the limit stays. An unreadable creation time has already thrown,
        // so that container is reported in `errors` and kept.
        if (now - t <= std::chrono::hours(age_hours)) continue;
        Json r = remove_now(id, true);
        if (r["success"].get<bool>()) ++removed;
        else errors.push_back(id + ": " + r["error"].get<std::string>());
      } catch (const std::exception& e) {
        errors.push_back(id + ": " + e.what());
      }
    }
    log_.info("Очистка неиспользуемых контейнеров завершена (removed_count=%d, errors_count=%d)", removed,
              static_cast<long long>(errors.size()));
    return Json{{"success", true}, {"removed_count", removed}, {"errors", errors.empty() ? Json(nullptr) : errors}};
  } catch (const std::exception& e) {
    log_.error("Ошибка при очистке контейнеров: %s", std::string(e.what()));
    return Json{{"success", false}, {"error", std::string(e.what())}, {"removed_count", removed}};
  }
}

}  // namespace qv::containers
