/*
 * Lets an admin read how load is spread over each service's endpoints and change the algorithm or
 * the weights of one service. Reads take a fresh view from the registry and have the balancer work
 * out the distribution from it. Both kinds of change run through apply_setting, which hands the
 * value to the balancer, then to the live registry entry, then to the configuration, and stops at
 * the first failure. The handlers check the body beforehand, because apply_setting converts the
 * value without checking its type.
 */
#include "gateway/routes/api_load_balancing_v1.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include "gateway/discovery/service_registry.hpp"
#include "http/context.hpp"
#include "http/route_helpers.hpp"
#include "kernel/config_loader.hpp"
#include "kernel/logger.hpp"

namespace qv::gateway {

namespace {

// The logger is built on the first call, which C++ makes thread-safe, and the same object is
// returned from then on.
const Logger& log() {
  static const Logger l("web.api.v1.load_balancing");
  return l;
}

// The registry's view of one service: its endpoints with their health records and its metadata.
Json distribution_of(ServiceRegistry& registry, const std::string& name, const Json& view) {
  // The balancer gets the address of this value, so it is bound to a name first; it has to stay
  // valid until the call returns.
  const Json& metadata = json_member(view, "metadata");
  return registry.load_balancer().get_load_distribution(name, json_member(view, "endpoints"), &metadata);
}

// "round_robin" -> "Round Robin"
std::string display_name(const std::string& value) {
  // Underscores become spaces and the letter after each is raised, while the other characters stay
  // as they are: "ip_hash" gives "Ip Hash", not "IP Hash".
  std::string out;
  bool word_start = true;
  for (char c : value) {
    if (c == '_') {
      out += ' ';
      word_start = true;
      continue;
    }
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    out += word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    word_start = false;
  }
  return out;
}

// Lets apply_setting serve both changes: key picks the balancer call and is also the field name
// under which the value is stored.
struct Setting {
  const char* key;      // "algorithm" or "weights"
  const char* refused;  // 500 text when the balancer refuses
};

// Steps of setting an algorithm or weights (the value was checked to be present): none on
// success, else the failure reply.
std::optional<http::Response> apply_setting(ServiceRegistry& registry, ConfigLoader& config, const std::string& service,
                             const Setting& setting, const Json& value) {
  // An unknown service is turned away before anything changes, so no settings are created for a
  // name the registry does not have.
  auto entry = registry.get_service(service);
  if (!entry) return http::json_failure("Сервис не найден", 404);
  // The string_view makes this a comparison of text; comparing two const char* would compare
  // addresses. Any key other than "algorithm" is taken as weights.
  const bool accepted = std::string_view(setting.key) == "algorithm"
                            ? registry.load_balancer().set_algorithm(service, value.get<std::string>())
                            : registry.load_balancer().set_weights(service, value);
  if (!accepted) return http::json_failure(setting.refused, 500);

  // The live entry: merged into its load_balancing map, until the next refresh.
  Json balancing = json_member(entry->metadata, "load_balancing");
  // A missing or malformed map is replaced, since indexing a non-object by key would throw. An
  // existing map is kept, so setting weights leaves a stored algorithm in place.
  if (!balancing.is_object()) balancing = Json::object();
  balancing[setting.key] = value;
  registry.set_service_metadata(service, "load_balancing", std::move(balancing));

  // The configuration: the whole load_balancing section is set back, so a service name is never
  // read as a dotted key.
  config.mutate([&](Json& tree) {
    // Each level is made an object before it is indexed, and its other members survive. Weights
    // for a service "a.b" end up at load_balancing, services, "a.b", weights, with "a.b" as one
    // single key.
    if (!tree.is_object()) tree = Json::object();
    Json& section = tree["load_balancing"];
    if (!section.is_object()) section = Json::object();
    Json& services = section["services"];
    if (!services.is_object()) services = Json::object();
    Json& mine = services[service];
    if (!mine.is_object()) mine = Json::object();
    mine[setting.key] = value;
  });
  // This 500 concerns the stored configuration: by now the balancer and the live entry already
  // hold the new value, and nothing here takes it back.
  if (!config.save()) {
    log().error("Не удалось сохранить конфигурацию после изменения балансировки сервиса %s", service);
    return http::json_failure("Не удалось сохранить конфигурацию", 500);
  }
  return std::nullopt;
}

using http::RequestContext;
using http::Response;

// The registry is shared, but config is a plain pointer that owns nothing, so the ConfigLoader
// must outlive the registered routes.
struct Deps {
  std::shared_ptr<ServiceRegistry> registry;
  ConfigLoader* config;
};

Response services(Deps& d, RequestContext&) {
  Json out = Json::object();
  const Json all = d.registry->get_all_services();
  for (auto it = all.begin(); it != all.end(); ++it) {
    // Not const on purpose: the [] lookups below then give null for a member the distribution
    // lacks, where a const object would need each key to exist.
    Json dist = distribution_of(*d.registry, it.key(), *it);
    out[it.key()] = {{"name", it.key()},
                     {"algorithm", dist["algorithm"]},
                     {"total_endpoints", dist["total_endpoints"]},
                     {"healthy_endpoints", dist["healthy_endpoints"]},
                     {"total_connections", dist["total_connections"]},
                     {"endpoints", dist["endpoints"]}};
  }
  return Response::json(Json{{"success", true}, {"services", std::move(out)}});
}

Response distribution(Deps& d, RequestContext& ctx) {
  const std::string& name = ctx.param("service_name");
  const Json all = d.registry->get_all_services();
  // This check has to come before all[name], because indexing a const object with an absent key is
  // undefined.
  if (!all.contains(name)) return http::json_failure("Сервис не найден", 404);
  return Response::json(Json{{"success", true}, {"distribution", distribution_of(*d.registry, name, all[name])}});
}

Response set_algorithm(Deps& d, RequestContext& ctx) {
  const Json& body = http::json_object_body(ctx, false);
  const Json& algorithm = json_member(body, "algorithm");
  // The type test runs first, as get_ref throws on a value that is not a string. It also makes the
  // string conversion inside apply_setting valid.
  if (!algorithm.is_string() || algorithm.get_ref<const std::string&>().empty())
    return http::json_failure("Алгоритм не указан", 400);
  const std::string& name = ctx.param("service_name");
  // An empty optional means success; otherwise it holds the finished failure reply, which is moved
  // out and returned as it is.
  if (auto failed =
          apply_setting(*d.registry, *d.config, name, {"algorithm", "Не удалось установить алгоритм"}, algorithm))
    return std::move(*failed);
  return Response::json(Json{
      {"success", true}, {"message", "Алгоритм " + algorithm.get<std::string>() + " установлен для сервиса " + name}});
}

Response set_weights(Deps& d, RequestContext& ctx) {
  const Json& body = http::json_object_body(ctx, false);
  const Json& weights = json_member(body, "weights");
  // Missing weights, a list and an empty map {} all end here; the individual weight values are
  // left for the balancer to accept or refuse.
  if (!weights.is_object() || weights.empty()) return http::json_failure("Веса не указаны", 400);
  const std::string& name = ctx.param("service_name");
  if (auto failed = apply_setting(*d.registry, *d.config, name, {"weights", "Не удалось установить веса"}, weights))
    return std::move(*failed);
  return Response::json(Json{{"success", true}, {"message", "Веса установлены для сервиса " + name}});
}

// The service_name query parameter may be left out; the balancer then gets an empty optional.
Response statistics(Deps& d, RequestContext& ctx) {
  return Response::json(Json{{"success", true},
                             {"statistics", d.registry->load_balancer().get_statistics(
                                                http::query_text_opt(ctx, "service_name"))}});
}

Response algorithms(Deps&, RequestContext&) {
  // Paired with kAlgorithms by position, so both must keep the same order and length. An algorithm
  // added there needs its text at the same index here, or the loop would read past the end of this
  // array.
  static const char* const descriptions[] = {
      "Циклическое распределение запросов между серверами",
      "Выбор сервера с наименьшим количеством активных соединений",
      "Циклическое распределение с учетом весов серверов",
      "Распределение на основе хеша IP-адреса клиента",
      "Случайный выбор сервера",
  };
  Json list = Json::array();
  for (std::size_t i = 0; i < std::size(kAlgorithms); ++i)
    list.push_back({{"value", kAlgorithms[i]}, {"name", display_name(kAlgorithms[i])}, {"description", descriptions[i]}});
  return Response::json(Json{{"success", true}, {"algorithms", std::move(list)}});
}

}  // namespace

void register_api_load_balancing_routes(http::Blueprint& bp, std::shared_ptr<ServiceRegistry> registry,
                                        ConfigLoader& config, http::RouteGuards g) {
  const http::Guards admin = g.admin();
  // Deps is shared by all routes of the table; config is passed by address and not copied, so
  // changes reach the caller's loader.
  http::RouteTable<Deps> t(bp, std::make_shared<Deps>(Deps{std::move(registry), &config}), log());
  t.get("/load-balancing/services", "load_balancing_services", admin, services,
        "Ошибка при получении списка сервисов: ");
  // The name in angle brackets must match the one the handlers pass to ctx.param.
  t.get("/load-balancing/services/<service_name>/distribution", "load_balancing_distribution", admin, distribution,
        "Ошибка при получении распределения нагрузки: ");
  t.put("/load-balancing/services/<service_name>/algorithm", "set_load_balancing_algorithm", admin, set_algorithm,
        "Ошибка при установке алгоритма: ");
  t.put("/load-balancing/services/<service_name>/weights", "set_load_balancing_weights", admin, set_weights,
        "Ошибка при установке весов: ");
  t.get("/load-balancing/statistics", "load_balancing_statistics", admin, statistics,
        "Ошибка при получении статистики: ");
  t.get("/load-balancing/algorithms", "load_balancing_algorithms", admin, algorithms,
        "Ошибка при получении алгоритмов: ");
}

}  // namespace qv::gateway
