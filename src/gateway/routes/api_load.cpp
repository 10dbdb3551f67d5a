#include "gateway/routes/api_load.hpp"

#include "gateway/bookkeeping/load_manager.hpp"

namespace qv::gateway {

void register_api_load_routes(http::Blueprint& bp, std::shared_ptr<LoadManager> manager, RouteGuards g) {
  using Ctx = http::RequestContext;
  auto route = [&](std::function<http::Response(LoadManager&, Ctx&)> fn) {
    return with_manager<LoadManager>(g, manager, "LoadManager не инициализирован", std::move(fn));
  };
  bp.get("/load/stats", route([](LoadManager& m, Ctx&) { return http::json_success({{"stats", m.get_stats()}}); }),
         "load_stats");
  bp.get("/load/queue/stats", route([](LoadManager& m, Ctx&) {
           return http::json_success({{"queue_stats", m.request_queue().get_stats()}});
         }),
         "load_queue_stats");
  bp.get("/load/backpressure", route([](LoadManager& m, Ctx&) {
           return http::json_success({{"backpressure", m.backpressure().get_state()}});
         }),
         "load_backpressure");
  bp.get("/load/rate-limit/stats", route([](LoadManager& m, Ctx&) {
           return http::json_success({{"rate_limit_stats", m.rate_limiter().get_stats()}});
         }),
         "load_rate_limit_stats");
  bp.post("/load/queue/clear", route([](LoadManager& m, Ctx&) {
            m.request_queue().clear();  // every waiting submitter is cancelled
            return http::json_success({{"message", "Очередь очищена"}});
          }),
          "load_queue_clear");
}

}  // namespace qv::gateway
