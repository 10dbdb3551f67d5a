#include "gateway/routes/api_resilience.hpp"

#include "gateway/resilience/resilience.hpp"
#include "http/context.hpp"

namespace qv::gateway {

void register_api_resilience_routes(http::Blueprint& bp, std::shared_ptr<ResilienceManager> manager,
                                    RouteGuards g) {
  using Ctx = http::RequestContext;
  using M = ResilienceManager;
  auto route = [&](std::function<http::Response(M&, Ctx&)> fn) {
    return with_manager<M>(g, manager, "ResilienceManager не инициализирован", std::move(fn));
  };
  bp.get("/resilience/availability",
         route([](M& m, Ctx&) { return http::json_success({{"report", m.get_availability_report()}}); }),
         "resilience_availability");
  bp.get("/resilience/failed-services", route([](M& m, Ctx&) {
           return http::json_success({{"failed_services", m.auto_recovery().get_failed_services()}});
         }),
         "resilience_failed_services");
  bp.get("/resilience/degraded-services", route([](M& m, Ctx&) {
           return http::json_success({{"degraded_services", m.graceful_degradation().degraded_services()}});
         }),
         "resilience_degraded_services");
  bp.get("/resilience/bulkheads", route([](M& m, Ctx&) { return http::json_success({{"bulkheads", m.bulkheads()}}); }),
         "resilience_bulkheads");
  bp.post("/resilience/recover/<service_name>", route([](M& m, Ctx& ctx) {
            const std::string& service = ctx.param("service_name");
            m.auto_recovery().register_recovery(service);
            m.graceful_degradation().clear_degradation(service);
            return http::json_success({{"message", "Сервис " + service + " помечен как восстановленный"}});
          }),
          "resilience_recover");
  bp.post("/resilience/clear-degradation/<service_name>", route([](M& m, Ctx& ctx) {
            const std::string& service = ctx.param("service_name");
            m.graceful_degradation().clear_degradation(service);
            return http::json_success({{"message", "Режим деградации сброшен для " + service}});
          }),
          "resilience_clear_degradation");
}

}  // namespace qv::gateway
