/*
 * Gives admins a view of the resilience manager's bookkeeping and lets them correct it by hand.
 * The read handlers fetch their part from the manager on each request and wrap it as JSON. The two
 * changing handlers work on separate records, the book of failed services and the degradation
 * marks, and a service can stand in either or both.
 */
#include "gateway/routes/api_resilience.hpp"

#include "gateway/resilience/resilience.hpp"
#include "http/context.hpp"

namespace qv::gateway {

namespace {

using http::RequestContext;
using http::Response;
using M = ResilienceManager;

Response availability(M& m, RequestContext&) { return http::json_success({{"report", m.get_availability_report()}}); }

Response failed_services(M& m, RequestContext&) {
  return http::json_success({{"failed_services", m.auto_recovery().get_failed_services()}});
}

Response degraded_services(M& m, RequestContext&) {
  // The list is a copy in the order in which services were marked.
  return http::json_success({{"degraded_services", m.graceful_degradation().degraded_services()}});
}

Response bulkheads(M& m, RequestContext&) { return http::json_success({{"bulkheads", m.bulkheads()}}); }

// Clears both records, so a service does not stay marked as degraded after its recovery was
// registered. The service name is not checked against any list here.
Response recover(M& m, RequestContext& ctx) {
  const std::string& service = ctx.param("service_name");
  m.auto_recovery().register_recovery(service);
  m.graceful_degradation().clear_degradation(service);
  return http::json_success({{"message", "Сервис " + service + " помечен как восстановленный"}});
}

// Drops the degradation mark alone; an entry in the book of failed services stays, unlike in
// recover.
Response clear_degradation(M& m, RequestContext& ctx) {
  const std::string& service = ctx.param("service_name");
  m.graceful_degradation().clear_degradation(service);
  return http::json_success({{"message", "Режим деградации сброшен для " + service}});
}

}  // namespace

void register_api_resilience_routes(http::Blueprint& bp, std::shared_ptr<ResilienceManager> manager,
                                    http::RouteGuards g) {
  const http::Guards admin = g.admin();
  // The manager is moved into the table, which supplies it to the handlers as M&.
  http::RouteTable<M> t(
      bp, std::move(manager),
      [](RequestContext&) { return http::json_failure("ResilienceManager не инициализирован", 500); });
  t.get("/resilience/availability", "resilience_availability", admin, availability);
  t.get("/resilience/failed-services", "resilience_failed_services", admin, failed_services);
  t.get("/resilience/degraded-services", "resilience_degraded_services", admin, degraded_services);
  t.get("/resilience/bulkheads", "resilience_bulkheads", admin, bulkheads);
  t.post("/resilience/recover/<service_name>", "resilience_recover", admin, recover);
  t.post("/resilience/clear-degradation/<service_name>", "resilience_clear_degradation", admin, clear_degradation);
}

}  // namespace qv::gateway
