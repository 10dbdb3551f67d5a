/*
 * Judges whether the API explorer can be used and keeps the verdict as a JSON report. Each check
 * yields a gate with id, ok, message and details, and the report is ready when all its gates are
 * ok. Startup rebuilds the specification first, then builds the report from it, stores it and logs
 * the outcome; ReadinessStore hands that report to other threads. Separately, the last functions
 * decide which explorer calls count as audited writes and shape the audit event.
 */
#include "admin/openapi/api_explorer_readiness.hpp"

#include <cmath>
#include <fstream>

#include "admin/openapi/core_api_docs.hpp"
#include "admin/openapi/openapi_spec_generator.hpp"
#include "admin/openapi/path_text.hpp"
#include "admin/openapi/providers.hpp"
#include "db/audit_logger.hpp"
#include "kernel/clock.hpp"
#include "kernel/logger.hpp"

namespace qv::admin::openapi {

namespace fs = std::filesystem;

namespace {

const Logger& readiness_log() {
  static const Logger l("core.api_explorer");
  return l;
}

// Returns a reference into the context's configuration, valid only while that is unchanged, or to
// a static empty object. A missing section and one of the wrong kind look alike to callers, who
// can test members directly.
const Json& explorer_section(const ReadinessContext& ctx) {
  static const Json empty = Json::object();
  if (ctx.live_config.is_object() && ctx.live_config.contains("api_explorer") &&
      ctx.live_config["api_explorer"].is_object())
    return ctx.live_config["api_explorer"];
  return empty;
}

// No setting means enabled, but an explicit null means disabled. Other kinds go by emptiness or
// zero: 0 and "" switch it off, while any other text, even "false", leaves it on.
bool explorer_enabled(const ReadinessContext& ctx) {
  const Json& s = explorer_section(ctx);
  if (!s.contains("enabled")) return true;
  const Json& v = s["enabled"];
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_null()) return false;
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

// ok has to remain a boolean under this key, because the report builder reads it back from each
// gate.
Json gate(const char* id, bool ok, std::string message, Json details = Json::object()) {
  return {{"id", id}, {"ok", ok}, {"message", std::move(message)}, {"details", std::move(details)}};
}

Json first_names(const Json& list, std::size_t n) {
  Json out = Json::array();
  for (const Json& v : list) {
    if (out.size() >= n) break;
    out.push_back(v);
  }
  return out;
}

double epoch_seconds(const ReadinessContext& ctx) {
  const auto clock = ctx.clock ? ctx.clock : Clock::system();
  return std::chrono::duration<double>(clock->now().time_since_epoch()).count();
}

}  // namespace

// The report is taken by value, so the lock is held only for a move.
void ReadinessStore::store(Json report) {
  std::lock_guard lock(mu_);
  report_ = std::move(report);
}

// Returns a copy made under the lock; a later store does not change what a reader already holds.
std::optional<Json> ReadinessStore::get() const {
  std::lock_guard lock(mu_);
  return report_;
}

// Finds the asset folder under static_dir from the configured URL path. Only the last segment is
// used, and only if at least two remain once "static/" is cut out; otherwise the name stays
// "swagger". The default "/static/swagger/" is trimmed to "static/swagger", leaving "swagger".
fs::path swagger_directory(const ReadinessContext& ctx) {
  const Json& s = explorer_section(ctx);
  std::string value = "/static/swagger/";
  if (s.contains("swagger_ui_path") && s["swagger_ui_path"].is_string()) value = s["swagger_ui_path"].get<std::string>();
  std::string_view v = value;
  while (!v.empty() && v.front() == '/') v.remove_prefix(1);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  std::string name = "swagger";
  const std::size_t at = v.find("static/");
  if (at != std::string_view::npos) {
    // 7 is the length of "static/": "static/vendor/ui" becomes "vendor/ui".
    std::string rest = std::string(v.substr(0, at)) + std::string(v.substr(at + 7));
    const auto segs = path_segments(rest);
    if (segs.size() >= 2) name = std::string(segs.back());
  }
  return ctx.static_dir / name;
}

Json check_swagger_static_assets(const ReadinessContext& ctx) {
  const fs::path dir = swagger_directory(ctx);
  Json missing = Json::array();
  for (const char* f : {"swagger-ui.css", "swagger-ui-bundle.js", "swagger-ui-standalone-preset.js"}) {
    // With an error_code, a file that cannot be examined counts as missing instead of throwing out
    // of the check.
    std::error_code ec;
    if (!fs::is_regular_file(dir / f, ec)) missing.push_back(f);
  }
  // Must be settled before the list is moved into the details below.
  const bool ok = missing.empty();
  return gate("swagger_static", ok, ok ? "Локальные assets Swagger UI найдены" : "Отсутствуют файлы Swagger UI в статике",
              {{"directory", dir.string()}, {"missing", std::move(missing)}});
}

Json check_overlays_available(const ReadinessContext& ctx) {
  const auto dir = resolve_overlays_dir(ctx.live_config, ctx.app_root);
  const std::size_t count = dir ? count_yaml_files(*dir) : 0;
  const bool ok = dir && count > 0;
  return gate("openapi_overlays", ok, ok ? "OpenAPI overlays загружены" : "Каталог OpenAPI overlays не найден или пуст",
              {{"overlays_dir", dir ? Json(dir->string()) : Json(nullptr)}, {"yaml_count", count}});
}

// Without a generator the gate fails, and the whole report with it. The member names read here
// must match those audit_must_admin_coverage writes.
Json run_fr100_audit(const ReadinessContext& ctx) {
  if (!ctx.generator) return gate("fr100_must_coverage", false, "OpenAPI generator не инициализирован");
  const Json admin = ctx.generator->get_admin_spec();
  const Json report = audit_must_admin_coverage(admin["paths"]);
  const double ratio = report["coverage_ratio"].get<double>();
  // The percentage is rounded for display: a ratio of 0.946 shows as 95%. The verdict comes from
  // meets_fr100, and the details carry the exact ratio.
  const std::string message = "FR-100: " + std::to_string(report["covered"].get<int>()) + "/" +
                              std::to_string(report["total_must"].get<int>()) + " Must endpoints (" +
                              std::to_string(std::lround(ratio * 100)) + "%)";
  return gate("fr100_must_coverage", report["meets_fr100"].get<bool>(), message,
              {{"coverage_ratio", ratio},
               {"min_ratio", kMinCoverageRatio},
               {"missing", first_names(report["missing"], 20)},
               {"not_in_spec", first_names(report["not_in_spec"], 20)},
               {"by_domain", report["by_domain"]}});
}

// Runs the checks anew on each call and stores nothing. With the explorer disabled, a single
// passing gate replaces them, so production_ready is true.
Json build_api_explorer_readiness(const ReadinessContext& ctx) {
  const bool enabled = explorer_enabled(ctx);
  Json gates = Json::array();
  if (enabled) {
    gates.push_back(check_swagger_static_assets(ctx));
    gates.push_back(check_overlays_available(ctx));
    gates.push_back(run_fr100_audit(ctx));
  } else {
    gates.push_back(gate("explorer_enabled", true, "API Explorer отключён в конфиге"));
  }
  bool ready = true;
  for (const Json& g : gates) ready = ready && g["ok"].get<bool>();
  return {{"success", true},
          {"explorer_enabled", enabled},
          {"production_ready", ready},
          {"gates", std::move(gates)},
          {"checked_at", epoch_seconds(ctx)}};
}

Json run_api_explorer_startup(const ReadinessContext& ctx, ReadinessStore& store) {
  const Logger& log = readiness_log();
  // A disabled explorer skips the rebuild and the coverage file, but its report is still stored
  // for readers.
  if (!explorer_enabled(ctx)) {
    Json report = build_api_explorer_readiness(ctx);
    store.store(report);
    return report;
  }
  if (ctx.generator) {
    try {
      // The resolved directory has to be set before the rebuild for the rebuild to work with it.
      if (auto dir = resolve_overlays_dir(ctx.live_config, ctx.app_root))
        ctx.generator->set_config_value("api_explorer", "overlays_dir", dir->string());
      ctx.generator->rebuild();
      const Json spec = ctx.generator->get_spec();
      log.info("API Explorer: OpenAPI spec rebuilt (%d paths)", int(spec["paths"].size()));
    } catch (const std::exception& e) {
      // A failed rebuild does not stop startup; the report then judges whatever specification the
      // generator holds.
      log.warning("API Explorer: rebuild failed: %s", e.what());
    }
  }
  // Built after the rebuild so that the coverage gate audits the new specification.
  Json report = build_api_explorer_readiness(ctx);
  store.store(report);
  if (!report["production_ready"].get<bool>())
    log.warning("API Explorer readiness: не все проверки пройдены — см. GET /api/v1/admin/openapi/readiness");
  else
    log.info("API Explorer readiness: OK");
  try {
    const fs::path dir = ctx.app_root / ".docs" / "1.0.5";
    std::error_code ec;
    // The directory is never created: where it is absent, no coverage file is written.
    if (fs::is_directory(dir, ec)) {
      for (const Json& g : report["gates"])
        if (g["id"] == "fr100_must_coverage") {
          // Each start replaces the earlier file. A stream that fails to open does not throw by
          // default, so the report is returned either way.
          std::ofstream out(dir / "FR100_COVERAGE_REPORT.json", std::ios::binary | std::ios::trunc);
          out << g["details"].dump(2, ' ', false);
        }
    }
  } catch (const std::exception&) {
  }
  return report;
}

ApiExplorerAuditWriter::ApiExplorerAuditWriter(std::shared_ptr<db::AuditLogger> logger)
    : logger_(logger ? std::move(logger) : std::make_shared<db::AuditLogger>()) {}

// The method is upper-cased once, so action and metadata agree.
void ApiExplorerAuditWriter::log_execute(std::optional<std::int64_t> user_id, const std::string& username,
                                         const std::string& method_in, const std::string& path, int status,
                                         const std::string& ip) const {
  const std::string method = ascii_upper(method_in);
  db::AuditEvent e;
  e.event_type = db::AuditEventType::api_explorer_execute;
  e.action = method + " " + path;
  // Redirects count as success: 204 and 302 do, 199 and 404 do not.
  e.result = status >= 200 && status < 400 ? "success" : "failure";
  e.user_id = user_id;
  e.username = username;
  e.ip_address = ip;
  e.resource_type = "api_explorer";
  e.resource_id = path;
  e.severity = db::AuditSeverity::medium;
  e.details = "status_code=" + std::to_string(status);
  e.metadata = Json{{"method", method}, {"path", path}, {"status_code", status}};
  logger_->log_event(e);
}

bool explorer_write_method(std::string_view method) {
  // Compared in place: every request of the server asks, GETs mostly.
  auto is = [method](std::string_view word) {
    // Equal lengths keep the index below within both texts.
    if (method.size() != word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      const char c = method[i];
      // Only the method's letters are folded, so the words compared must be in capitals: 'p' minus
      // 'a' is 15, and 'A' plus 15 is 'P'.
      if ((c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) != word[i]) return false;
    }
    return true;
  };
  return is("PUT") || is("POST") || is("PATCH") || is("DELETE");
}

// The marker must be exactly "1" and the path must start with "/api/", case included; "/api" alone
// does not match.
bool explorer_call_audited(std::string_view method, std::string_view path, const std::optional<std::string>& marker) {
  if (!marker || *marker != "1" || !path.starts_with("/api/")) return false;
  return explorer_write_method(method);
}

}  // namespace qv::admin::openapi
