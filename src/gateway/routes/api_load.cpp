/*
 * Answers admin requests with the load manager's current figures and lets an admin empty its
 * request queue. Each handler asks one part of the manager at call time and wraps the result under
 * a key of its own, so no figures are kept here between requests. The route table holds the
 * manager and hands it to the handlers as a plain reference.
 */
#include "gateway/routes/api_load.hpp"

#include "gateway/bookkeeping/load_manager.hpp"

namespace qv::gateway {

namespace {

using http::RequestContext;
using http::Response;

Response load_stats(LoadManager& m, RequestContext&) { return http::json_success({{"stats", m.get_stats()}}); }

Response queue_stats(LoadManager& m, RequestContext&) {
  return http::json_success({{"queue_stats", m.request_queue().get_stats()}});
}

Response backpressure(LoadManager& m, RequestContext&) {
  return http::json_success({{"backpressure", m.backpressure().get_state()}});
}

Response rate_limit_stats(LoadManager& m, RequestContext&) {
  return http::json_success({{"rate_limit_stats", m.rate_limiter().get_stats()}});
}

Response clear_queue(LoadManager& m, RequestContext&) {
  m.request_queue().clear();  // every waiting submitter is cancelled
  return http::json_success({{"message", "Очередь очищена"}});
}

}  // namespace

void register_api_load_routes(http::Blueprint& bp, std::shared_ptr<LoadManager> manager, http::RouteGuards g) {
  const http::Guards admin = g.admin();
  // The manager is moved into the table, so the parameter must not be used below this line.
  http::RouteTable<LoadManager> t(
      bp, std::move(manager), [](RequestContext&) { return http::json_failure("LoadManager не инициализирован", 500); });
  t.get("/load/stats", "load_stats", admin, load_stats);
  t.get("/load/queue/stats", "load_queue_stats", admin, queue_stats);
  t.get("/load/backpressure", "load_backpressure", admin, backpressure);
  t.get("/load/rate-limit/stats", "load_rate_limit_stats", admin, rate_limit_stats);
  t.post("/load/queue/clear", "load_queue_clear", admin, clear_queue);
}

}  // namespace qv::gateway
