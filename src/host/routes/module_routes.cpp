#include "host/routes/module_routes.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "host/module_gateway.hpp"
#include "http/app.hpp"
#include "http/async.hpp"
#include "http/context.hpp"

namespace qv::host {

namespace {

constexpr std::array<std::string_view, 8> kReservedFirstSegments{"base", "module", "plagin", "admin",
                                                                 "db",   "app",    "setup",  "v1"};

http::Response module_not_found(const std::string& module) {
  return http::Response::json(Json{{"success", false}, {"message", "Модуль \"" + module + "\" не найден"}}, 404);
}

boost::asio::awaitable<http::Response> answer(http::Response reply) { co_return reply; }

[[gnu::noinline, gnu::cold]] boost::asio::awaitable<http::Response> not_a_module(const std::string& module) {
  return answer(module_not_found(module));
}

// Not a coroutine: what the server awaits is the gateway's own forwarding, which takes what it
// needs of the names when called. The gateway outlives the requests it serves (the web server
// holds it while serving). Inlined into the routes' handlers: the server reaches the gateway in
// one call.
[[gnu::always_inline]] inline boost::asio::awaitable<http::Response> forward(ModuleGateway* gw,
                                                                            http::RequestContext& ctx,
                                                                            const std::string& module,
                                                                            const std::string& path) {
  if (gw)
    if (auto forwarding = gw->forward_if_module(ctx, module, path); forwarding.valid()) return forwarding;
  return not_a_module(module);
}

[[gnu::always_inline]] inline ModuleGateway* find_gateway(const std::function<ModuleGateway*()>& find) {
  return find ? find() : nullptr;
}

// The values of both module rules, in the order the router gives them (the rule's): the module,
// then the rest. They live as long as the request.
const std::string& module_of(const http::RequestContext& ctx) { return ctx.params()[0].second; }
const std::string& rest_of(const http::RequestContext& ctx) { return ctx.params()[1].second; }

}  // namespace

void register_module_routes(http::App& app, std::function<ModuleGateway*()> gateway) {
  http::route_async(
      app, "/api/module/<module>/<path:method>", {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"},
      [gateway](http::RequestContext& ctx) -> boost::asio::awaitable<http::Response> {
        return forward(find_gateway(gateway), ctx, module_of(ctx), rest_of(ctx));
      },
      "module_request");

  http::route_async(
      app, "/api/<module>/<method>", {"GET", "POST"},
      [gateway](http::RequestContext& ctx) -> boost::asio::awaitable<http::Response> {
        const std::string& module = module_of(ctx);
        const std::string& method = rest_of(ctx);
        for (auto r : kReservedFirstSegments) {
          if (module == r) {
            return answer(http::Response::json(
                Json{{"success", false}, {"message", "Маршрут /api/" + module + "/" + method + " не найден"}}, 404));
          }
        }
        return forward(find_gateway(gateway), ctx, module, method);
      },
      "api_module_request");

  app.route(
      "/api/plagin/<plagin>/<method>", {"GET", "POST"},
      [](http::RequestContext& ctx) {
        return http::Response::json(
            Json{{"success", false},
                 {"message", "Плагин \"" + ctx.param("plagin") + "\" не подключён. Обработка будет реализована в будущем."}},
            501);
      },
      "plagin_request");
}

}  // namespace qv::host
