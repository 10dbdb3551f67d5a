#include "market/market_metrics.hpp"

namespace qv::market {

void increment_market_metric(monitoring::MetricsCollector*, const std::string&) {}
void observe_market_catalog_latency(monitoring::MetricsCollector*, double) {}
bool is_market_job(const Json& payload) { return payload.is_object() && payload.contains("market") && payload["market"].is_object(); }
void record_market_job_failed(monitoring::MetricsCollector*, const Json&) {}
void record_market_job_succeeded(monitoring::MetricsCollector*, const Json&) {}

}  // namespace qv::market
