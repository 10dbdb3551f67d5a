#pragma once
// Whether the API Explorer is fully usable (its browser assets, its overlay files, enough of the
// must-have admin operations carrying permissions), the start-up step that rebuilds the
// document before serving and keeps the report, and the audit of write calls made from it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kernel/json.hpp"

namespace qv {
class Clock;
}
namespace qv::db {
class AuditLogger;
}

namespace qv::admin::openapi {

class OpenAPISpecGenerator;

struct ReadinessContext {
  Json live_config = Json::object();  // the whole live configuration
  std::filesystem::path static_dir;   // the web static directory
  std::filesystem::path app_root;
  OpenAPISpecGenerator* generator = nullptr;
  std::shared_ptr<Clock> clock;
};

// The report computed before serving, kept for the life of the process (never refreshed).
class ReadinessStore {
 public:
  void store(Json report);
  std::optional<Json> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<Json> report_;
};

std::filesystem::path swagger_directory(const ReadinessContext& ctx);
Json check_swagger_static_assets(const ReadinessContext& ctx);
Json check_overlays_available(const ReadinessContext& ctx);
Json run_fr100_audit(const ReadinessContext& ctx);
// {success, explorer_enabled, production_ready, gates, checked_at}.
Json build_api_explorer_readiness(const ReadinessContext& ctx);
// Rebuilds the document (when enabled), stores and returns the report, and writes the coverage
// report file when <app_root>/.docs/1.0.5 exists.
Json run_api_explorer_startup(const ReadinessContext& ctx, ReadinessStore& store);

class ApiExplorerAuditWriter {
 public:
  // Without a logger one with default settings is made.
  explicit ApiExplorerAuditWriter(std::shared_ptr<db::AuditLogger> logger = nullptr);
  void log_execute(std::optional<std::int64_t> user_id, const std::string& username, const std::string& method,
                   const std::string& path, int status_code, const std::string& ip_address) const;

 private:
  std::shared_ptr<db::AuditLogger> logger_;
};

// Whether a reply to this call is audited: PUT, POST, PATCH or DELETE under "/api/" with
// X-API-Explorer exactly "1".
bool explorer_call_audited(std::string_view method, std::string_view path, const std::optional<std::string>& marker);
// PUT, POST, PATCH or DELETE in any case: the calls the audit may keep.
bool explorer_write_method(std::string_view method);

}  // namespace qv::admin::openapi
