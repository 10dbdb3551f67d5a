/*
 * Feeds request load, service count and service metadata from the other ports into the scalability
 * port. A tick runs one pass; a pass that throws is logged and makes the next tick idle.
 */
#include "host/scalability_metrics.hpp"

#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv::host {

namespace {
// Non-numbers count as 0, as do doubles for which whole_part gives no value.
long long number_of(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number()) return whole_part(v.get<double>()).value_or(0);
  return 0;
}
}  // namespace

void scalability_metrics_pass(ScalabilityPort& scalability, ServiceCatalogPort& registry, MetricsSummaryPort* metrics) {
  Json services = registry.services();
  long long service_count = services.is_object() || services.is_array() ? static_cast<long long>(services.size()) : 0;
  long long active = 0;
  long long total = 0;
  // Without a metrics source the pass still runs and reports zero load.
  if (metrics) {
    Json summary = metrics->get_metrics_summary();
    Json perf = summary.is_object() ? summary.value("performance", Json::object()) : Json::object();
    if (perf.is_object()) {
      Json per_label = perf.value("active_requests", Json::object());
      if (per_label.is_object()) {
        // Sums over labels: counts of 2 and 3 give 5 active requests.
        for (const auto& [label, n] : per_label.items()) active += number_of(n);
      }
      total = number_of(perf.value("total_requests", Json(0)));
    }
  }
  std::string id = scalability.get_instance_id();
  scalability.update_instance_metrics(id, active, total);
  scalability.collect_scaling_metrics(service_count);
  // Only an object has names to index by; an array merely adds to the count.
  if (services.is_object()) {
    for (const auto& [name, service] : services.items()) {
      Json md = service.is_object() ? service.value("metadata", Json::object()) : Json::object();
      scalability.index_service(name, md.is_object() ? md : Json::object());
    }
  }
}

bool ScalabilityMetricsLoop::tick() {
  // Cleared before returning, so one failure costs one tick, not more.
  if (skip_next_) {
    skip_next_ = false;
    return false;
  }
  if (!scalability_ || !registry_) return false;
  try {
    scalability_metrics_pass(*scalability_, *registry_, metrics_.get());
    return true;
  } catch (const std::exception& e) {
    static const Logger log("web.bootstrap.lifecycle");
    log.exception("Ошибка при сборе метрик масштабируемости: %s", e.what());
    skip_next_ = true;
    return false;
  }
}

}  // namespace qv::host
