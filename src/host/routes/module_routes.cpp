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

// Not a coroutine: what the server awaits is the gateway's own forwarding, which takes what it
// needs of the names when called. The gateway outlives the requests it serves (the web server
// holds it while serving).
boost::asio::awaitable<http::Response> forward(ModuleGateway* gw, http::RequestContext& ctx,
                                               const std::string& module, const std::string& path) {
  if (gw)
    if (auto forwarding = gw->forward_if_module(ctx, module, path)) return std::move(*forwarding);
  return answer(module_not_found(module));
}

ModuleGateway* find_gateway(const std::function<ModuleGateway*()>& find) { return find ? find() : nullptr; }

}  // namespace

void register_module_routes(http::App& app, std::function<ModuleGateway*()> gateway) {
  http::route_async(
      app, "/api/module/<module>/<path:method>", {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"},
      [gateway](http::RequestContext& ctx) -> boost::asio::awaitable<http::Response> {
        return forward(find_gateway(gateway), ctx, ctx.param("module"), ctx.param("method"));
      },
      "module_request");

  http::route_async(
      app, "/api/<module>/<method>", {"GET", "POST"},
      [gateway](http::RequestContext& ctx) -> boost::asio::awaitable<http::Response> {
        std::string module = ctx.param("module");
        std::string method = ctx.param("method");
        for (auto r : kReservedFirstSegments) {
          if (module == r) {
            co_return http::Response::json(
                Json{{"success", false}, {"message", "Маршрут /api/" + module + "/" + method + " не найден"}}, 404);
          }
        }
        co_return co_await forward(find_gateway(gateway), ctx, module, method);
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
