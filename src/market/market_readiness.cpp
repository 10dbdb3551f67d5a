/*
 * Builds the JSON verdict on whether the market can go to production, joining gates the caller
 * already has with three made here. build_market_readiness copies the gates of the updates report,
 * runs the configuration check and the registry probe, adds the table result handed in by the
 * caller, and reduces the whole list to one flag. Each gate made here goes through the same small
 * constructor, so they share one shape. The configuration and table gates only read their
 * arguments, while the registry gate does network I/O and holds the calling thread meanwhile.
 */
#include "market/market_readiness.hpp"

#include <chrono>
#include <cmath>
#include <set>

#include "http/blocking_http_client.hpp"
#include "kernel/utf8.hpp"
#include "market/market_trust.hpp"

namespace qv::market {

namespace {

Json gate(const char* id, bool ok, std::string message, Json details) {
  return Json{{"id", id}, {"ok", ok}, {"message", std::move(message)}, {"details", std::move(details)}};
}

// A value that is no string gives an empty text, so a mistyped setting ends up the same as a blank
// one.
std::string trimmed_text(const Json& v) {
  return v.is_string() ? std::string(strip_ascii_space(v.get_ref<const std::string&>())) : std::string();
}

// The probe's time bound: `catalog_probe_timeout_seconds` when a positive number (or a text
// spelling one), else 5 s.
std::chrono::milliseconds probe_timeout(const Json& updates_config) {
  double seconds = 5.0;
  const Json& v = json_member(updates_config, "catalog_probe_timeout_seconds");
  if (v.is_number()) {
    seconds = v.get<double>();
  } else if (v.is_string()) {
    try {
      // stod accepts a numeric prefix, so "10s" gives 10; text that does not start with a number
      // throws and leaves the default of 5.0 in place.
      seconds = std::stod(v.get<std::string>());
    } catch (...) {
    }
  }
  // stod also reads "nan" and "inf", which must not reach the integer cast below.
  if (!std::isfinite(seconds) || seconds <= 0) seconds = 5.0;
  // The cap of one day (86400 s) keeps the cast in range, and rounding up keeps a tiny positive
  // value from becoming 0 ms: 0.0004 s gives 1 ms, 2.5 s gives 2500 ms.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(std::min(seconds, 86400.0) * 1000.0)));
}

}  // namespace

// Gathers all issues instead of stopping at the first, so one reply shows everything still to be
// configured; the gate passes only when the list stays empty.
Json probe_security_policy_config(const Json& updates_config) {
  const bool signed_required = json_flag(json_member(updates_config, "require_signed_artifacts"));
  std::set<std::string> hosts = collect_first_party_hosts(updates_config);
  Json issues = Json::array();
  if (!signed_required) issues.push_back("require_signed_artifacts=false");
  if (hosts.empty()) issues.push_back("first_party_hosts_empty");
  // Keys are looked at only when signatures are required, and either of the two key settings is
  // enough.
  if (signed_required) {
    const Json& keys = json_member(updates_config, "trusted_signing_keys");
    const Json& fallback = json_member(updates_config, "signing_public_keys");
    if (!json_truthy(keys) && !json_truthy(fallback)) issues.push_back("signing_keys_missing");
  }
  // Must be read before the list is moved into the details on the next line.
  const bool ok = issues.empty();
  Json details{{"issues", std::move(issues)}, {"trusted_hosts", Json(std::vector<std::string>(hosts.begin(), hosts.end()))}};
  return gate("security_policy", ok, ok ? "Security policy настроена" : "Security policy не готова к production",
              std::move(details));
}

Json probe_catalog_reachability(const Json& updates_config) {
  const std::string url = trimmed_text(json_member(updates_config, "registry_url"));
  if (url.empty()) return gate("catalog_reachability", false, "registry_url не задан", Json{{"registry_url", url}});
  try {
    const auto total = probe_timeout(updates_config);
    http::ClientOptions opts;
    opts.timeouts = http::Timeouts{total, total, total};
    // A redirect is not followed: the 3xx status itself counts as an answer.
    opts.follow_redirects = false;
    opts.max_body_bytes = 4u << 20;
    http::BlockingHttpClient client(opts);  // one probe, one client
    auto res = client.try_request(http::ClientRequest("GET", url));
    // No response was received at all; the more specific detail text is preferred over the general
    // error message.
    if (!res) {
      std::string error = res.detail.empty() ? res.error.message() : res.detail;
      return gate("catalog_reachability", false, "Каталог недоступен", Json{{"registry_url", url}, {"error", error}});
    }
    const int status = res.response.status;
    // Only reachability is tested, so a 401 or 404 passes because a server answered, while 500 or
    // 503 fails.
    if (status < 500)
      return gate("catalog_reachability", true, "Каталог доступен", Json{{"registry_url", url}, {"status", status}});
    return gate("catalog_reachability", false, "Каталог недоступен (HTTP " + std::to_string(status) + ")",
                Json{{"registry_url", url}, {"status", status}});
  } catch (const std::exception& e) {
    // A std::exception during the probe becomes a failed gate, so the rest of the report is still
    // built.
    return gate("catalog_reachability", false, "Каталог недоступен", Json{{"registry_url", url}, {"error", e.what()}});
  }
}

Json market_db_tables_gate(const std::pair<bool, std::string>& probe) {
  return gate("market_db_tables", probe.first, probe.first ? "Таблицы market доступны" : "Таблицы market недоступны",
              Json{{"error", probe.first ? std::string() : probe.second}});
}

Json build_market_readiness(const Json& updates_report, const Json& updates_config,
                            const std::pair<bool, std::string>& market_tables_probe) {
  Json gates = Json::array();
  const Json& updates_gates = json_member(updates_report, "gates");
  // Without a gate list in the report nothing is copied, and readiness rests on the three gates
  // added below.
  if (updates_gates.is_array())
    for (const auto& g : updates_gates) gates.push_back(g);
  gates.push_back(probe_security_policy_config(updates_config));
  gates.push_back(probe_catalog_reachability(updates_config));
  gates.push_back(market_db_tables_gate(market_tables_probe));
  bool ready = true;
  // Only the boolean true counts: a gate whose ok is missing, 1 or "true" makes the whole report
  // not ready. The report's own production_ready is not consulted.
  for (const auto& g : gates) ready = ready && json_member(g, "ok") == Json(true);
  // success says that the report could be built; it is true even when gates fail.
  return Json{{"success", true},
              {"production_ready", ready},
              {"execution_mode", json_member(updates_report, "execution_mode")},
              {"gates", std::move(gates)}};
}

}  // namespace qv::market
