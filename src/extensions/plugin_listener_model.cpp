/*
 * Keeps the figures of one listener run and renders them, and the listener record, as JSON.
 * Construction takes two clock readings: wall time for display and steady time for the uptime. The
 * request count is a relaxed atomic and the error text sits behind the mutex, so a view may pair a
 * count and an error from slightly different moments.
 */
#include "extensions/plugin_listener_model.hpp"

#include <cmath>

namespace qv::extensions {

ListenerRuntimeStats::ListenerRuntimeStats(const Clock& clock)
    : started_at_(utc_now(clock)), started_steady_(clock.steady_now()) {}

void ListenerRuntimeStats::record_error(std::string text) {
  std::lock_guard lock(mu_);
  last_error_ = std::move(text);
}

std::optional<std::string> ListenerRuntimeStats::last_error() const {
  std::lock_guard lock(mu_);
  return last_error_;
}

Json ListenerRuntimeStats::runtime_view(const Clock& clock) const {
  // The monotonic clock: the uptime does not jump with the wall clock or the time zone.
  double seconds = std::chrono::duration<double>(clock.steady_now() - started_steady_).count();
  auto error = last_error();
  // A negative uptime is raised to zero, then rounded to hundredths: 12.3456 becomes 1234.56,
  // rounds to 1235 and gives 12.35.
  return Json{{"uptime_seconds", std::round(std::max(seconds, 0.0) * 100.0) / 100.0},
              {"requests_count", requests_count()},
              {"last_error", error ? Json(*error) : Json()}};
}

Json idle_runtime_view() { return Json{{"uptime_seconds", 0}, {"requests_count", 0}, {"last_error", nullptr}}; }

Json to_dict(const db::PluginListener& l, const Json& runtime) {
  auto time_or_null = [](const std::optional<UtcTime>& t) { return t ? Json(isoformat(*t)) : Json(); };
  Json out = {{"id", l.id ? Json(*l.id) : Json()},
              {"plugin_name", l.plugin_name},
              {"external_ref", l.external_ref},
              {"port", l.port},
              {"host", l.host},
              {"label", l.label ? Json(*l.label) : Json()},
              {"status", std::string(db::to_string(l.status))},
              {"auto_start", l.auto_start},
              {"metadata_json", l.metadata_json.is_object() ? l.metadata_json : Json::object()},
              {"created_at", time_or_null(l.created_at)},
              {"updated_at", time_or_null(l.updated_at)},
              {"created_by", l.created_by ? Json(*l.created_by) : Json()}};
  // Both null and {} leave the key out, while idle_runtime_view() is not empty and so is written,
  // zeros included.
  if (!runtime.is_null() && !runtime.empty()) out["runtime"] = runtime;
  return out;
}

}  // namespace qv::extensions
