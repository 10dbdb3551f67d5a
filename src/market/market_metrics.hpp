// The market's counters and catalogue latency histogram, kept as custom metrics of the
// gateway's metrics collector ("quillvane_custom_" + short name on /metrics). Every function
// takes the collector it counts in (null: nothing is counted) and never throws.
#pragma once
#include <string>

#include "kernel/json.hpp"

namespace qv::monitoring {
class MetricsCollector;
}

namespace qv::market {

namespace market_metric {
inline constexpr const char* install_success = "market_install_success_total";
inline constexpr const char* install_failed = "market_install_failed_total";
inline constexpr const char* security_block = "market_security_block_total";
inline constexpr const char* catalog_latency = "market_catalog_latency_ms";
}  // namespace market_metric

// Adds one to the counter of that short name, registering it ("Market metric <name>") when the
// collector has none; a failed registration counts nothing.
void increment_market_metric(monitoring::MetricsCollector* metrics, const std::string& name);
// Records the seconds, as milliseconds, in `market_catalog_latency_ms` (registered when absent).
void observe_market_catalog_latency(monitoring::MetricsCollector* metrics, double seconds);
// A market job is one whose payload holds a map under "market".
bool is_market_job(const Json& payload);
// The job manager's outcome counts: a market job that ended failed / completed.
void record_market_job_failed(monitoring::MetricsCollector* metrics, const Json& payload);
void record_market_job_succeeded(monitoring::MetricsCollector* metrics, const Json& payload);

}  // namespace qv::market
