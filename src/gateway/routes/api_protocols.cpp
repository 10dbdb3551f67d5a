/*
 * Reports the protocol manager's figures to admins and runs the WebSocket echo. The two admin
 * handlers merely wrap what the manager returns, while an echo connection registers itself with
 * the manager, counts each echoed message and unregisters at the end.
 */
#include "gateway/routes/api_protocols.hpp"

#include "gateway/bookkeeping/protocol_manager.hpp"
#include "http/websocket.hpp"
#include "kernel/clock.hpp"

namespace qv::gateway {

namespace {

// Echoes every message as it came (text as text, binary as binary) until either side closes.
boost::asio::awaitable<void> echo(std::shared_ptr<ProtocolManager> manager, http::WebSocket& ws) {
  static const Logger log("web.setup");
  if (!manager) {
    co_await ws.close(1011, "ProtocolManager не инициализирован");
    co_return;
  }
  if (!manager->is_protocol_enabled(ProtocolType::WEBSOCKET)) {
    co_await ws.close(1011, "WebSocket отключен");
    co_return;
  }
  // The id ties the add and remove calls of this connection together and names it in the log.
  const std::string id = RandomSource::fast()->uuid4();
  manager->add_websocket_connection(id, &ws);
  // The error text is carried out of the try block so that a closed peer, a failed send and an
  // exception all reach the removal below. The manager was given the address of ws, so the entry
  // must go before ws does.
  std::optional<std::string> failure;
  try {
    while (auto message = co_await ws.receive()) {
      // A message is counted after its echo was sent; a refused send ends the loop uncounted.
      if (!co_await ws.send(std::move(*message))) break;
      manager->record_request(ProtocolType::WEBSOCKET);
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) log.error("Ошибка в WebSocket соединении %s: %s", id, *failure);
  manager->remove_websocket_connection(id);
}

http::Response protocols_stats(ProtocolManager& m, http::RequestContext&) {
  return http::json_success({{"stats", m.get_stats()}});
}

http::Response protocols_info(ProtocolManager& m, http::RequestContext&) {
  return http::json_success({{"protocols", m.get_all_protocols()}});
}

}  // namespace

void register_api_protocols_routes(http::Blueprint& bp, http::App& app, std::shared_ptr<ProtocolManager> manager,
                                   http::RouteGuards g) {
  const http::Guards admin = g.admin();
  // The manager is copied here, not moved, because the /ws handler below captures it too.
  http::RouteTable<ProtocolManager> t(bp, manager, [](http::RequestContext&) {
    return http::json_failure("ProtocolManager не инициализирован", 500);
  });
  t.get("/protocols/stats", "protocols_stats", admin, protocols_stats);
  t.get("/protocols/info", "protocols_info", admin, protocols_info);
  http::websocket_route(app, "/ws", [manager](http::RequestContext&, http::WebSocket& ws) { return echo(manager, ws); });
}

}  // namespace qv::gateway
