#include "market/market_metrics.hpp"

#include "monitoring/metrics_collector.hpp"

namespace qv::market {

namespace {

// The custom metric of that short name, registered when absent. Two requests may register it at
// once: the loser's registration throws and it takes the winner's. Null when it cannot be had.
std::shared_ptr<sdk::Metric> custom_metric(monitoring::MetricsCollector& metrics, const std::string& name,
                                           const char* type, const std::string& description) {
  if (auto m = metrics.get_custom_metric(name)) return m;
  try {
    return metrics.register_custom_metric(name, type, description);
  } catch (...) {
    return metrics.get_custom_metric(name);
  }
}

}  // namespace

void increment_market_metric(monitoring::MetricsCollector* metrics, const std::string& name) {
  if (!metrics) return;
  try {
    if (auto m = custom_metric(*metrics, name, "counter", "Market metric " + name)) m->inc();
  } catch (...) {
    // A counter is never worth failing a request over.
  }
}

void observe_market_catalog_latency(monitoring::MetricsCollector* metrics, double seconds) {
  if (!metrics) return;
  try {
    if (auto m = custom_metric(*metrics, market_metric::catalog_latency, "histogram",
                               "Market catalog request latency ms"))
      m->observe(seconds * 1000.0);
  } catch (...) {
  }
}

bool is_market_job(const Json& payload) { return json_member(payload, "market").is_object(); }

void record_market_job_failed(monitoring::MetricsCollector* metrics, const Json& payload) {
  if (is_market_job(payload)) increment_market_metric(metrics, market_metric::install_failed);
}

void record_market_job_succeeded(monitoring::MetricsCollector* metrics, const Json& payload) {
  if (is_market_job(payload)) increment_market_metric(metrics, market_metric::install_success);
}

}  // namespace qv::market
