/*
 * Carries out whole-service operations by walking the endpoints a service directory lists and
 * acting on the containers behind them. Restart and update-version go through replace_container,
 * while start and scale-up build new containers with replica_body from a template. The POST
 * operations are coroutines registered by add_async, and their direct engine calls go through
 * blocking(); log streaming and info are plain handlers on a RouteTable. An operation reads the
 * service view once and works from that snapshot to its end. Bulk operations go on after a
 * container fails and report successes and failures side by side.
 */
#include "containers/routes/api_services_v1.hpp"

#include <chrono>
#include <functional>
#include <utility>

#include "containers/container_lifecycle_manager.hpp"
#include "containers/routes/admin_input.hpp"
#include "containers/routes/service_directory.hpp"
#include "http/async_guards.hpp"
#include "http/context.hpp"
#include "http/runtime.hpp"
#include "kernel/py_json.hpp"

namespace qv::containers {

namespace {

using boost::asio::awaitable;
using http::json_failure;
using http::RequestContext;
using http::Response;

const Logger& log() {
  static const Logger l("web.api.services");
  return l;
}

// An id shorter than 12 characters comes back whole, an empty one empty.
std::string short_id(const std::string& id) { return id.substr(0, 12); }
// Only the boolean true counts, so a reply without "success" is a failure.
bool ok(const Json& r) { return json_member(r, "success") == Json(true); }
// Anything but a string is written out as JSON, so a null error reads "null" and building the
// message cannot throw on its type.
std::string error_of(const Json& r) {
  const Json& e = json_member(r, "error");
  return e.is_string() ? e.get<std::string>() : e.dump();
}

// Blocking work on the worker pool, resumed on the caller's io thread.
template <class F>
awaitable<std::invoke_result_t<F&>> blocking(F fn) {
  // With no runtime on this thread the work runs right here and blocks the caller. `fn` is taken
  // by value, so it lives in the coroutine frame until the work is done.
  http::Runtime* rt = http::Runtime::current();
  if (!rt) co_return fn();
  co_return co_await rt->run_blocking(std::move(fn));
}

Response not_found() { return json_failure("Сервис не найден", 404); }

// Falls back to a name made from the service: "api" without a usable image in its metadata gives
// "api:latest".
std::string metadata_image(const ServiceView& v, const std::string& service) {
  const Json& img = json_member(v.metadata, "image");
  if (img.is_string() && !img.get<std::string>().empty()) return img.get<std::string>();
  return service + ":latest";
}

// One success is enough for a 200; an empty list gives a 500, also when there was nothing to act
// on and `failed` is empty too. Braced initializers are evaluated left to right, so the size is
// read before the list is moved.
Response bulk_reply(const char* message, const char* list_key, Json list, Json failed, const char* none) {
  if (list.empty()) return Response::json(Json{{"success", false}, {"error", none}, {"failed_containers", failed}}, 500);
  return Response::json(Json{{"success", true},
                             {"message", message + std::to_string(list.size())},
                             {list_key, std::move(list)},
                             {"failed_containers", std::move(failed)}});
}

Json failure(const std::string& container_id, const std::string& error) {
  return Json{{"container_id", short_id(container_id)}, {"error", error}};
}

// ---- what a new container keeps of an old one ----

bool special_network_mode(const std::string& mode) {
  // Modes that do not name a user network. networks_of has already returned for "host", "none" and
  // "container:", so at its call only the empty mode and "default" can match.
  return mode.empty() || mode == "host" || mode == "none" || mode == "default" || mode.rfind("container:", 0) == 0;
}

// The container's networks as [[name, EndpointConfig]]: the one its network mode names goes into
// the creation body, the others are joined before the start. Aliases the engine made from the old
// container's id are left out.
Json networks_of(const Json& attrs, Json& body) {
  Json extra = Json::array();
  const Json& host = json_member(attrs, "HostConfig");
  std::string mode = json_member(host, "NetworkMode").is_string() ? host["NetworkMode"].get<std::string>() : "";
  // Such a container shares another's network stack or has none, so there is nothing to join.
  if (mode.rfind("container:", 0) == 0 || mode == "host" || mode == "none") return extra;
  const Json& nets = json_member(json_member(attrs, "NetworkSettings"), "Networks");
  if (!nets.is_object()) return extra;
  // Aliases that are a prefix of this id are dropped below, because the new container has another
  // id: for an id starting "3f2a9c81d04e", the alias "3f2a9c81d04e" goes and "db" stays. With no
  // id to compare, no alias is kept.
  std::string id = json_member(attrs, "Id").is_string() ? attrs["Id"].get<std::string>() : "";
  for (const auto& [name, n] : nets.items()) {
    Json cfg = Json::object();
    Json aliases = Json::array();
    if (const Json& a = json_member(n, "Aliases"); a.is_array())
      for (const auto& x : a)
        if (x.is_string() && !id.empty() && id.rfind(x.get<std::string>(), 0) != 0) aliases.push_back(x);
    if (!aliases.empty()) cfg["Aliases"] = std::move(aliases);
    // An empty or "default" mode stands for the network listed as "bridge". With mode "backend"
    // and networks "backend" and "metrics", the first is handled here and the second goes to
    // `extra`.
    if (name == mode || (special_network_mode(mode) && name == "bridge")) {
      // Without aliases nothing needs to be written: the NetworkMode copied into HostConfig
      // already names this network.
      if (!cfg.empty()) body["NetworkingConfig"] = Json{{"EndpointsConfig", {{name, cfg}}}};
      continue;
    }
    extra.push_back(Json::array({name, cfg}));
  }
  return extra;
}

// A replacement: the old container's settings with another image.
Json replacement_body(const Json& attrs, const std::string& image, const Json& image_defaults, Json& networks) {
  // `networks` is an output: the networks the creation body does not cover, which the caller must
  // hand to start_from_body together with the body.
  const Json& config = json_member(attrs, "Config");
  Json body{{"Image", image}};
  // Null members are left out, so the new image's own defaults apply to them.
  for (const char* key : {"Labels", "Env", "WorkingDir", "User", "ExposedPorts", "Tty", "OpenStdin", "StopSignal"})
    if (const Json& v = json_member(config, key); !v.is_null()) body[key] = v;
  // Copied only where they differ from the old image's defaults. If image and container both have
  // Cmd ["serve"], it is omitted and the new image's command takes effect; a command set by hand
  // is carried over. With empty defaults any command present is kept.
  for (const char* key : {"Cmd", "Entrypoint"})
    if (const Json& v = json_member(config, key); v != json_member(image_defaults, key)) body[key] = v;
  // The host settings are copied whole, port bindings included, so the old container has to be
  // stopped before the replacement can take the same host ports.
  if (const Json& host = json_member(attrs, "HostConfig"); host.is_object()) body["HostConfig"] = host;
  networks = networks_of(attrs, body);
  return body;
}

// A replica of a service: the template container's command, environment, labels (not its host),
// exposed ports, networks, binds and limits, never its host port bindings.
Json replica_body(const Json* attrs, const std::string& image, const std::string& service, Json& networks) {
  // With null `attrs` the body holds just the image and the two service labels, and `networks` is
  // an empty array. Unlike replacement_body, the template's command is copied even when it equals
  // its image's default.
  Json body{{"Image", image}};
  Json labels = Json::object();
  networks = Json::array();
  if (attrs) {
    const Json& config = json_member(*attrs, "Config");
    for (const char* key : {"Cmd", "Entrypoint", "Env", "ExposedPorts", "WorkingDir", "User"})
      if (const Json& v = json_member(config, key); !v.is_null()) body[key] = v;
    if (const Json& l = json_member(config, "Labels"); l.is_object()) labels = l;
    labels.erase("gateway.host");
    Json host = Json::object();
    const Json& old = json_member(*attrs, "HostConfig");
    // A list of what may pass: other host settings are dropped, PortBindings among them, since two
    // running containers cannot hold the same host port.
    for (const char* key : {"NetworkMode", "Binds", "Mounts", "Memory", "MemorySwap", "CpuQuota", "CpuPeriod",
                            "NanoCpus", "CpuShares", "CpusetCpus"})
      if (const Json& v = json_member(old, key); !v.is_null()) host[key] = v;
    body["HostConfig"] = std::move(host);
    networks = networks_of(*attrs, body);
  }
  // Written after the template's labels, so these two override whatever it carried under the same
  // keys.
  labels["service"] = service;
  labels["gateway.service"] = service;
  body["Labels"] = std::move(labels);
  return body;
}

// Prefers the first tag, then the image id, then the container's own Image attribute; the result
// is empty when none of them is a usable string.
std::string image_of(const ContainerHandle& h) {
  const Json& tags = json_member(h.image, "tags");
  if (tags.is_array() && !tags.empty() && tags[0].is_string()) return tags[0].get<std::string>();
  if (const Json& id = json_member(h.image, "id"); id.is_string() && !id.get<std::string>().empty())
    return id.get<std::string>();
  return json_member(h.attrs, "Image").is_string() ? h.attrs["Image"].get<std::string>() : "";
}

// The engine reports names with a leading slash, "/web", while new names are given without it:
// "web".
std::string bare_name(std::string n) {
  while (!n.empty() && n[0] == '/') n.erase(0, 1);
  return n;
}

// The outcome of one replacement: `new_id` is filled when `ok` is true, `error` when it is false.
struct Replaced {
  bool ok = false;
  std::string new_id;
  std::string error;
};

// `ok` keeps its default of false, so a result made here cannot pass for a success.
Replaced failed_with(std::string error) {
  Replaced r;
  r.error = std::move(error);
  return r;
}

// Drain-stop, rename aside, start the replacement under the old name, remove the old one; a
// replacement that cannot start is removed and the old container gets its name back and runs.
awaitable<Replaced> replace_container(ContainerLifecycleManager& mgr, std::string container_id,
                                      std::optional<std::string> new_image, const char* stop_prefix,
                                      const char* start_prefix) {
  // The closures below hold this shared pointer by copy, which keeps the client alive while they
  // run on the worker pool and this coroutine is suspended.
  auto svc = mgr.container_service_ptr();
  auto look = [svc, container_id] {
    ContainerHandle h = svc->get_container(container_id);
    Json defaults = Json::object();
    try {
      // Asks for the image by the id stored in the container, not by tag, since a tag may point to
      // a newer image by now.
      defaults = json_member(svc->call("GET", "/images/" + h.attrs.value("Image", std::string()) + "/json"), "Config");
    } catch (const std::exception&) {
      // The old image is gone: its command and entrypoint are kept as they are.
    }
    return std::make_pair(std::move(h), std::move(defaults));
  };
  // A failed container lookup is not caught here: it reaches the caller's per-container catch
  // before anything has been stopped or renamed.
  auto [h, defaults] = co_await blocking(std::move(look));
  std::string old_id = h.id;
  // The stop comes before the rename and the new start, which frees the host ports. If it is
  // refused, the function ends with the name and the container still in place.
  Json stopped = co_await mgr.stop_container(old_id);
  if (!ok(stopped)) co_return failed_with(stop_prefix + error_of(stopped));

  Json networks;
  // With no image given, the replacement uses what image_of finds for the old container; that is
  // how a restart keeps its image.
  Json body = replacement_body(h.attrs, new_image.value_or(image_of(h)), defaults, networks);
  std::string name = bare_name(h.name);
  // A container name is unique in the engine, so the old one must give it up first: "web" with id
  // "3f2a9c81d04e..." becomes "web-old-3f2a9c81d04e".
  std::string aside = name + "-old-" + short_id(h.id);
  // Returns the error's text, empty for success, instead of throwing: the recovery has to
  // co_await, which C++ does not allow inside a catch handler.
  auto rename_aside = [svc, old_id, aside]() -> std::string {
    try {
      svc->rename_container(old_id, aside);
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  if (std::string refused = co_await blocking(std::move(rename_aside)); !refused.empty()) {
    // Not moved aside (the name taken, the engine failing): the stopped old container runs again.
    auto restart_old = [svc, old_id] { svc->get_container(old_id).start(); };
    // If the recovery fails too, that is logged and the caller still gets the first error, the one
    // that explains why the replacement did not happen.
    try {
      co_await blocking(std::move(restart_old));
      mgr.track_container(old_id);
    } catch (const std::exception& e) {
      log().error("Не удалось вернуть контейнер %s: %s", old_id, std::string(e.what()));
    }
    co_return failed_with(start_prefix + refused);
  }

  // A copy, because `name` is needed again by the restore step if the start fails.
  std::optional<std::string> new_name = name;
  Json started = co_await mgr.start_from_body(std::move(body), std::move(new_name), std::move(networks));
  if (!ok(started)) {
    // Gives the name back before starting, so the old container runs under the name it had. This
    // needs the name to be free again, hence a failed replacement must be gone by now.
    auto restore = [svc, old_id, name] {
      svc->rename_container(old_id, name);
      svc->get_container(old_id).start();
    };
    try {
      co_await blocking(std::move(restore));
      mgr.track_container(old_id);
    } catch (const std::exception& e) {
      log().error("Не удалось вернуть контейнер %s: %s", old_id, std::string(e.what()));
    }
    co_return failed_with(start_prefix + error_of(started));
  }
  // Removal comes last, when the replacement already runs. Until this point the old container is
  // what a failed start falls back to.
  Json removed = co_await mgr.remove_container(old_id);
  // A leftover old container does not undo the replacement: it is logged, stays under its "-old-"
  // name, and the result is still a success.
  if (!ok(removed)) log().warning("Не удалось удалить старый контейнер %s: %s", old_id, error_of(removed));
  Replaced done;
  done.ok = true;
  done.new_id = started["container_id"].get<std::string>();
  co_return done;
}

// ---- registration ----

using AsyncOp = std::function<awaitable<Response>(ContainerLifecycleManager&, ServiceDirectory&, RequestContext&)>;

void add_async(http::Blueprint& bp, const http::Guards& guards, const char* method, std::string rule,
               std::string endpoint, const ServiceOpsDeps& deps, AsyncOp op, const char* log_prefix) {
  // The closure copies `deps`, and with them shared ownership of both objects. A coroutine
  // lambda's captures live in the lambda object, not in the coroutine frame, so the stored handler
  // must outlive the calls made through it.
  http::AsyncHandler h = [deps, op = std::move(op), log_prefix](RequestContext& ctx) -> awaitable<Response> {
    if (!deps.manager) co_return json_failure("ContainerLifecycleManager не инициализирован", 500);
    if (!deps.directory) co_return json_failure("ServiceRegistry не инициализирован", 500);
    std::string error;
    try {
      // Exceptions the operation did not handle itself end here: the text goes to the log behind
      // `log_prefix` and to the client without it, as a 500.
      co_return co_await op(*deps.manager, *deps.directory, ctx);
    } catch (const std::exception& e) {
      error = e.what();
    }
    log().error("%s%s", log_prefix, error);
    co_return json_failure(error, 500);
  };
  http::route_async(bp, std::move(rule), {method}, http::guarded(guards, std::move(h)), std::move(endpoint));
}

// ---- the operations ----

awaitable<Response> restart(ContainerLifecycleManager& mgr, ServiceDirectory& dir, RequestContext& ctx) {
  // A restart makes new containers from the old settings rather than restarting in place. They are
  // taken one after another, so the next one is not stopped until the current replacement has
  // succeeded or been given up.
  auto view = dir.get_service(ctx.param("service_name"));
  if (!view) co_return not_found();
  Json done = Json::array(), failed = Json::array();
  for (const auto& ep : view->endpoints) {
    // An endpoint without a container has nothing to restart and appears in neither list.
    if (ep.container_id.empty()) continue;
    std::string error;
    try {
      // Left empty to tell replace_container to keep the image.
      std::optional<std::string> same_image;
      Replaced r = co_await replace_container(mgr, ep.container_id, same_image, "", "");
      if (r.ok) {
        // The reply names the container that was replaced, by its old id; the replacement has an
        // id of its own.
        done.push_back(short_id(ep.container_id));
        continue;
      }
      error = r.error;
    } catch (const std::exception& e) {
      error = e.what();
    }
    failed.push_back(failure(ep.container_id, error));
  }
  co_return bulk_reply("Перезапущено контейнеров: ", "restarted_containers", std::move(done), std::move(failed),
                       "Не удалось перезапустить ни одного контейнера");
}

// The first container of the service that the engine still knows: what new replicas copy.
std::optional<Json> template_of(const ContainerService& svc, const ServiceView& view) {
  // Containers the engine cannot return are passed over. Finding none gives nullopt, and
  // replica_body then works from the image and the service labels alone.
  for (const auto& ep : view.endpoints) {
    if (ep.container_id.empty()) continue;
    try {
      return svc.get_container(ep.container_id).attrs;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// An endpoint ends in one of three ways: its container runs, it is reported as failed, or, when
// there is no container to be found, a new one is created from the template.
awaitable<Response> start(ContainerLifecycleManager& mgr, ServiceDirectory& dir, RequestContext& ctx) {
  const std::string service = ctx.param("service_name");
  auto view = dir.get_service(service);
  if (!view) co_return not_found();
  auto svc = mgr.container_service_ptr();
  Json started = Json::array(), failed = Json::array();
  // The outer optional says whether the search was made, the inner one whether it found anything.
  // A fruitless search is thus remembered as well and not repeated for the next endpoint.
  std::optional<std::optional<Json>> tmpl;  // looked up once, when first needed
  for (const auto& ep : view->endpoints) {
    if (!ep.container_id.empty()) {
      std::string id = ep.container_id;
      // A found container is started when it is not running, and listed only once it runs.
      auto run = [svc, id]() -> std::optional<std::string> {
        ContainerHandle h;
        try {
          h = svc->get_container(id);
        } catch (const std::exception&) {
          return std::nullopt;  // not found: a new container stands in
        }
        // Outside the inner try on purpose of the result: a start that throws reaches the outer
        // catch as a failure, and no second container is created beside the one that exists.
        if (h.status != "running") h.start();
        return h.id;
      };
      std::string error;
      try {
        auto found = co_await blocking(std::move(run));
        if (found) {
          mgr.track_container(*found);
          started.push_back(short_id(*found));
          continue;
        }
      } catch (const std::exception& e) {
        error = e.what();
      }
      // An empty error at this point means the container was not found, so control falls through
      // to creating one. Endpoints without a container id arrive at the same place.
      if (!error.empty()) {
        failed.push_back(failure(id, error));
        continue;
      }
    }
    if (!tmpl) {
      const ServiceView& v = *view;
      // Capturing `v` by value copies the view, so the worker thread does not read the coroutine's
      // own object.
      auto find = [svc, v] { return template_of(*svc, v); };
      tmpl = co_await blocking(std::move(find));
    }
    Json networks;
    Json body = replica_body(*tmpl ? &**tmpl : nullptr, metadata_image(*view, service), service, networks);
    std::optional<std::string> name = service + "-" + std::to_string(started.size());
    Json r = co_await mgr.start_from_body(std::move(body), std::move(name), std::move(networks));
    // A container that could not be created has no id, so this failure is reported under the
    // endpoint's key.
    if (ok(r)) started.push_back(short_id(r["container_id"].get<std::string>()));
    else failed.push_back(Json{{"endpoint", ep.key}, {"error", error_of(r)}});
  }
  co_return bulk_reply("Запущено контейнеров: ", "started_containers", std::move(started), std::move(failed),
                       "Не удалось запустить ни одного контейнера");
}

// A refused stop is recorded and the loop goes on to the next container. The containers are
// stopped, not removed, so a later start can find them again.
awaitable<Response> stop(ContainerLifecycleManager& mgr, ServiceDirectory& dir, RequestContext& ctx) {
  auto view = dir.get_service(ctx.param("service_name"));
  if (!view) co_return not_found();
  Json stopped = Json::array(), failed = Json::array();
  for (const auto& ep : view->endpoints) {
    if (ep.container_id.empty()) continue;
    Json r = co_await mgr.stop_container(ep.container_id);
    if (ok(r)) stopped.push_back(short_id(ep.container_id));
    else failed.push_back(failure(ep.container_id, error_of(r)));
  }
  co_return bulk_reply("Остановлено контейнеров: ", "stopped_containers", std::move(stopped), std::move(failed),
                       "Не удалось остановить ни одного контейнера");
}

awaitable<Response> scale(ContainerLifecycleManager& mgr, ServiceDirectory& dir, RequestContext& ctx) {
  const Json& body = http::json_object_body(ctx, false);
  const Json& r = json_member(body, "replicas");
  // A missing or null "replicas" means 1. Other non-integers are refused, and the accepted range
  // is 1 to 100 inclusive: 0 and 101 both give a 400 before the service is looked up.
  long long replicas = 1;
  if (r.is_number_integer()) replicas = r.get<long long>();
  else if (!r.is_null()) throw std::invalid_argument("replicas: ожидается целое число");
  if (replicas < 1) co_return json_failure("Количество реплик должно быть >= 1", 400);
  if (replicas > 100) co_return json_failure("Количество реплик не может превышать 100", 400);
  const std::string service = ctx.param("service_name");
  auto view = dir.get_service(service);
  if (!view) co_return not_found();
  // Counts the directory's endpoints, whether or not they have a container id or are running.
  const long long current = static_cast<long long>(view->endpoints.size());
  if (replicas > current) {
    auto svc = mgr.container_service_ptr();
    const ServiceView& v = *view;
    auto find = [svc, v] { return template_of(*svc, v); };
    std::optional<Json> tmpl = co_await blocking(std::move(find));
    // Numbering goes on from the current count: with 3 endpoints and 5 replicas wanted, `i` takes
    // 0 and 1 and the names end in "-3" and "-4".
    for (long long i = 0; i < replicas - current; ++i) {
      Json networks;
      Json b = replica_body(tmpl ? &*tmpl : nullptr, metadata_image(*view, service), service, networks);
      std::optional<std::string> name = service + "-" + std::to_string(current + i);
      Json s = co_await mgr.start_from_body(std::move(b), std::move(name), std::move(networks));
      // The first failure ends the request; replicas started before it are left running.
      if (!ok(s)) co_return json_failure("Ошибка при создании реплики: " + error_of(s), 500);
    }
  } else if (replicas < current) {
    // Works from the front of the endpoint list: going from 5 to 3 looks at endpoints 0 and 1.
    // When the two counts are equal neither branch runs and the reply is a plain success.
    for (long long i = 0; i < current - replicas; ++i) {
      const auto& ep = view->endpoints[static_cast<std::size_t>(i)];
      if (ep.container_id.empty()) continue;
      Json s = co_await mgr.stop_container(ep.container_id);
      if (!ok(s)) co_return json_failure("Ошибка при остановке контейнера: " + error_of(s), 500);
    }
  }
  co_return Response::json(Json{{"success", true},
                                {"message", "Сервис масштабирован до " + std::to_string(replicas) + " реплик"},
                                {"replicas", replicas}});
}

// The image name is checked before anything else is done with it, then the service is looked up,
// the image pulled, the containers replaced one by one and the directory refreshed.
awaitable<Response> update_version(ContainerLifecycleManager& mgr, ServiceDirectory& dir, RequestContext& ctx) {
  const Json& body = http::json_object_body(ctx, false);
  const Json& img = json_member(body, "image");
  if (!img.is_string() || img.get<std::string>().empty()) co_return json_failure("Не указан новый образ (image)", 400);
  const std::string image = img.get<std::string>();
  if (!valid_image_reference(image)) co_return json_failure("Недопустимое имя образа", 400);
  const Json& pull = json_member(body, "pull_image");
  // Pulling is the default: just an explicit false turns it off, and a value that is not a boolean
  // is treated as missing.
  const bool do_pull = pull.is_boolean() ? pull.get<bool>() : true;
  const std::string service = ctx.param("service_name");
  auto view = dir.get_service(service);
  if (!view) co_return not_found();

  if (do_pull) {
    log().info("Загрузка образа %s для сервиса %s", image, service);
    auto svc = mgr.container_service_ptr();
    // The pull is finished before the first container is stopped, so an image that cannot be
    // fetched leaves the service as it was. Errors come back as text, empty for success.
    auto job = [svc, image]() -> std::string {
      try {
        svc->pull_image(image);
        return "";
      } catch (const std::exception& e) {
        return e.what();
      }
    };
    std::string error = co_await blocking(std::move(job));
    if (!error.empty()) {
      log().error("Ошибка при загрузке образа %s: %s", image, error);
      co_return json_failure("Ошибка при загрузке образа: " + error, 500);
    }
    log().info("Образ %s успешно загружен", image);
  }

  Json updated = Json::array(), failed = Json::array();
  for (const auto& ep : view->endpoints) {
    if (ep.container_id.empty()) continue;
    std::string error;
    try {
      std::optional<std::string> new_image = image;
      // The two prefixes let the reply tell a container that would not stop from one whose
      // replacement would not start.
      Replaced r = co_await replace_container(mgr, ep.container_id, new_image, "Ошибка остановки: ", "Ошибка запуска: ");
      if (r.ok) {
        updated.push_back(Json{{"old_container_id", short_id(ep.container_id)},
                               {"new_container_id", short_id(r.new_id)},
                               {"new_image", image}});
        if (auto colon = image.find(':'); colon != std::string::npos) {
          dir.set_metadata(service, "version", image.substr(colon + 1));
          dir.set_metadata(service, "image", image);
        }
        continue;
      }
      error = r.error;
    } catch (const std::exception& e) {
      error = e.what();
    }
    failed.push_back(failure(ep.container_id, error));
  }
  // Awaited even when no container was updated, and before the reply is built.
  co_await dir.refresh();
  if (updated.empty())
    co_return Response::json(
        Json{{"success", false}, {"error", "Не удалось обновить ни одного контейнера"}, {"failed_containers", failed}},
        500);
  co_return Response::json(Json{{"success", true},
                                {"message", "Обновлено контейнеров: " + std::to_string(updated.size())},
                                {"updated_containers", std::move(updated)},
                                {"failed_containers", std::move(failed)},
                                {"new_version", image}});
}

// Endpoints are checked one after another, and "success" means the checks were made: an unhealthy
// endpoint shows in its own entry and leaves the status at 200. The manager is unused but
// AsyncOp's signature asks for it.
awaitable<Response> health_check(ContainerLifecycleManager&, ServiceDirectory& dir, RequestContext& ctx) {
  const std::string service = ctx.param("service_name");
  auto view = dir.get_service(service);
  if (!view) co_return not_found();
  Json results = Json::array();
  for (const auto& ep : view->endpoints) {
    bool healthy = co_await dir.check_health(service, ep.key);
    results.push_back(Json{{"endpoint", ep.key}, {"healthy", healthy}});
  }
  co_return Response::json(Json{{"success", true}, {"results", std::move(results)}});
}

// ---- the followed log ----

// Sends each complete line of `buf` as one event; false once the client has gone.
bool send_lines(http::SseWriter& sse, std::string& buf, const std::string& short_container, bool at_end) {
  // Marks the first unsent character. For "a\nb\nc" the loop sends "a" and "b" and leaves `start`
  // at "c".
  std::size_t start = 0;
  for (;;) {
    auto nl = buf.find('\n', start);
    if (nl == std::string::npos) break;
    // Sent lines are still in `buf` on this return, so a caller must stop using it after false, or
    // they would be sent twice.
    if (!sse.send(py_json_dumps(Json{{"container_id", short_container}, {"log", buf.substr(start, nl - start)}})))
      return false;
    start = nl + 1;
  }
  // Sent text is erased once, after the loop; what remains is an unfinished line waiting for the
  // next chunk.
  buf.erase(0, start);
  // No newline will follow once the log has ended, so the remaining tail is sent as a line of its
  // own.
  if (at_end && !buf.empty()) {
    bool sent = sse.send(py_json_dumps(Json{{"container_id", short_container}, {"log", buf}}));
    buf.clear();
    return sent;
  }
  return true;
}

// How long a quiet container's log is read before the follower looks whether its client went.
constexpr std::chrono::milliseconds kLogSlice{1000};

// Containers are followed in order: the log of the next one is opened when the stream of the one
// before has ended or failed. Any return here ends the whole event stream.
void stream_logs(const ContainerService& svc, const std::vector<std::string>& ids, http::SseWriter& sse) {
  for (const auto& id : ids) {
    if (sse.closed()) return;
    std::unique_ptr<LogStream> stream;
    Json r = svc.get_container_logs(id, 100, true, std::nullopt, &stream);
    // A container whose log cannot be opened yields one error event, and the next is tried.
    if (!ok(r) || !stream) {
      if (!sse.send(py_json_dumps(Json{{"error", error_of(r)}}))) return;
      continue;
    }
    // Chunks may end in the middle of a line, so the pieces are joined here. The buffer is made
    // anew per container, which keeps one's tail out of another's lines.
    std::string buf;
    try {
      while (auto chunk = stream->read_for(kLogSlice)) {
        if (chunk->empty()) {
          // Nothing is written while the container is quiet: the server tells of a gone client.
          if (sse.closed()) return;
          continue;
        }
        buf += *chunk;
        if (!send_lines(sse, buf, short_id(id), false)) return;
      }
      if (!send_lines(sse, buf, short_id(id), true)) return;
    } catch (const std::exception& e) {
      // A read that fails halfway is told to the client as an event; an unfinished line in `buf`
      // is dropped with it.
      if (!sse.send(py_json_dumps(Json{{"error", std::string(e.what())}}))) return;
    }
  }
}

// ---- information ----

Json number_or(const Json& v, Json def) { return v.is_number() ? v : def; }

// Runs the engine calls directly on the calling thread, which is why it is registered on a
// RouteTable and not through add_async.
Response info(ContainerLifecycleManager& mgr, ServiceDirectory& dir, RequestContext& ctx) {
  const std::string service = ctx.param("service_name");
  auto view = dir.get_service(service);
  if (!view) return not_found();
  const ContainerService& svc = mgr.container_service();
  Json containers = Json::array();
  double cpu = 0;
  long long mem = 0, limit = 0, rx = 0, tx = 0;
  for (const auto& ep : view->endpoints) {
    if (ep.container_id.empty()) continue;
    try {
      ContainerHandle h = svc.get_container(ep.container_id);
      Json res = svc.get_container_resources(ep.container_id);
      // A container without readings is left out of the list and the totals alike, though
      // "endpoints_count" still includes its endpoint.
      if (!ok(res)) continue;
      const Json& f = res["resources"];
      // number_or replaces missing readings with 0. In the image field its first argument is null,
      // so it simply hands back the short id used when there are no tags.
      Json entry{{"container_id", short_id(h.id)},
                 {"name", bare_name(h.name)},
                 {"image", json_member(h.image, "tags").is_array() && !h.image["tags"].empty()
                               ? h.image["tags"][0]
                               : number_or(Json(), json_member(h.image, "short_id"))},
                 {"status", h.status},
                 {"cpu_usage", number_or(json_member(json_member(f, "cpu"), "usage_percent"), 0.0)},
                 {"memory_usage", number_or(json_member(json_member(f, "memory"), "usage"), 0)},
                 {"memory_limit", number_or(json_member(json_member(f, "memory"), "limit"), 0)},
                 {"network_rx", number_or(json_member(json_member(f, "network"), "rx_bytes"), 0)},
                 {"network_tx", number_or(json_member(json_member(f, "network"), "tx_bytes"), 0)}};
      // The sums read from `entry`, not from the engine's reply, because its fields are sure to be
      // numbers: converting a null would throw.
      cpu += entry["cpu_usage"].get<double>();
      mem += entry["memory_usage"].get<long long>();
      limit += entry["memory_limit"].get<long long>();
      rx += entry["network_rx"].get<long long>();
      tx += entry["network_tx"].get<long long>();
      containers.push_back(std::move(entry));
    } catch (const std::exception& e) {
      log().warning("Ошибка при получении информации о контейнере %s: %s", ep.container_id, std::string(e.what()));
    }
  }
  // Other states fall into neither count, so the two may add up to less than the number of
  // endpoints.
  long long healthy = 0, unhealthy = 0;
  for (const auto& ep : view->endpoints) {
    std::string s = dir.health_status(service, ep.key);
    healthy += s == "healthy";
    unhealthy += s == "unhealthy";
  }
  // The percentage is taken from the sums, not averaged over containers: 256 used of 1024 in total
  // gives 25.0. A zero limit gives 0.0 instead of a division by zero.
  Json resources{{"total_cpu_usage", cpu},
                 {"total_memory_usage", mem},
                 {"total_memory_limit", limit},
                 {"total_network_rx", rx},
                 {"total_network_tx", tx},
                 {"memory_usage_percent", limit > 0 ? static_cast<double>(mem) / static_cast<double>(limit) * 100.0 : 0.0}};
  Json out{{"service_name", service},
           {"metadata", view->metadata},
           {"endpoints_count", view->endpoints.size()},
           {"healthy_endpoints", healthy},
           {"unhealthy_endpoints", unhealthy},
           {"resources", std::move(resources)},
           {"containers", std::move(containers)},
           {"performance_metrics", dir.performance_metrics(service)}};
  return Response::json(Json{{"success", true}, {"info", std::move(out)}});
}

// Both dependencies, for the blocking routes.
struct Both {
  std::shared_ptr<ContainerLifecycleManager> manager;
  std::shared_ptr<ServiceDirectory> directory;
};

// Null unless both are present, so a handler taking Both& may use either without a check. The
// route tables receive missing() for the other case.
std::shared_ptr<Both> both(const ServiceOpsDeps& d) {
  if (!d.manager || !d.directory) return nullptr;
  return std::make_shared<Both>(Both{d.manager, d.directory});
}

// Meant for when both() gave null: if the manager is there, the directory must be the one that is
// absent. With neither, the manager is named, in the same order as in add_async.
Response missing(const ServiceOpsDeps& d) {
  return json_failure(d.manager ? "ServiceRegistry не инициализирован" : "ContainerLifecycleManager не инициализирован",
                      500);
}

}  // namespace

// `deps` is copied while registering, so both objects must be set before this call; filling them
// in later does not reach the routes.
void register_operations_routes(http::Blueprint& bp, const ServiceOpsDeps& deps, const http::RouteGuards& g) {
  const http::Guards admin = g.admin();
  add_async(bp, admin, "POST", "/services/<service_name>/restart", "api_service_restart", deps, restart,
            "Ошибка при перезапуске сервиса: ");
  add_async(bp, admin, "POST", "/services/<service_name>/start", "api_service_start", deps, start,
            "Ошибка при запуске сервиса: ");
  add_async(bp, admin, "POST", "/services/<service_name>/stop", "api_service_stop", deps, stop,
            "Ошибка при остановке сервиса: ");
  add_async(bp, admin, "POST", "/services/<service_name>/scale", "api_service_scale", deps, scale,
            "Ошибка при масштабировании сервиса: ");

  http::RouteTable<Both> t(
      bp, both(deps), [deps](RequestContext&) { return missing(deps); }, Logger("web.api.services"));
  t.get(
      "/services/<service_name>/logs/stream", "api_service_logs_stream", admin,
      [](Both& d, RequestContext& ctx) {
        const std::string service = ctx.param("service_name");
        auto view = d.directory->get_service(service);
        if (!view) return not_found();
        std::vector<std::string> ids;
        for (const auto& ep : view->endpoints)
          if (!ep.container_id.empty()) ids.push_back(ep.container_id);
        auto svc = d.manager->container_service_ptr();
        // The callback owns the client pointer and the id list, so it does not depend on the view
        // or the request context once this handler has returned.
        return Response::sse([svc, ids](http::SseWriter& sse) { stream_logs(*svc, ids, sse); });
      },
      "Ошибка при потоке логов сервиса: ");

  add_async(bp, admin, "POST", "/services/<service_name>/health-check", "api_service_health_check", deps,
            health_check, "Ошибка при проверке здоровья сервиса: ");
  add_async(bp, admin, "POST", "/services/<service_name>/update-version", "api_service_update_version", deps,
            update_version, "Ошибка при обновлении версии сервиса: ");
}

// Kept apart from the operations so that it can be registered on a blueprint of its own; the same
// rule about `deps` being set beforehand applies.
void register_info_routes(http::Blueprint& bp, const ServiceOpsDeps& deps, const http::RouteGuards& g) {
  http::RouteTable<Both> t(
      bp, both(deps), [deps](RequestContext&) { return missing(deps); }, Logger("web.api.services"));
  t.get(
      "/services/<service_name>/info", "api_service_info", g.admin(),
      [](Both& d, RequestContext& ctx) { return info(*d.manager, *d.directory, ctx); },
      "Ошибка при получении информации о сервисе: ");
}

}  // namespace qv::containers
