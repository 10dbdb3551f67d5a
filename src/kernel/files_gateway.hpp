#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/capability_registry.hpp"
#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"
#include "quillvane/files.hpp"

namespace qv {

enum class FilesReadiness { ready, degraded, unavailable };
enum class FilesErrorCode { files_unavailable, files_not_configured, files_rejected, files_internal };
// What the caller wants when file storage is absent: every policy fails the operation;
// notify_ops also warns the operators (throttled).
enum class FilesAbsencePolicy { fail_user, fail_m2m, skip_feature, notify_ops };

std::string_view to_text(FilesReadiness r);
std::string_view to_text(FilesErrorCode c);
std::string_view to_text(FilesAbsencePolicy p);

struct FilesOperationResult {
  bool success = false;
  std::optional<FilesErrorCode> code;
  std::optional<std::string> message;  // for the user, on failure
  std::optional<FileRef> file_ref;     // on success
};

// The core's only way to the "files" capability. Absence and provider failures come back as
// results, never as exceptions. Provider calls may block: call from worker threads.
class FilesGateway {
 public:
  explicit FilesGateway(std::shared_ptr<CapabilityRegistry> registry,
                        std::shared_ptr<Clock> clock = Clock::system());

  // The registered "files" provider when it implements FilesPort, else null.
  std::shared_ptr<FilesPort> get_provider() const;
  FilesReadiness is_ready() const;

  FilesOperationResult upload_bytes(const std::string& data, const std::string& filename,
                                    const std::string& mime_type,
                                    const std::optional<std::string>& scope = std::nullopt,
                                    FilesAbsencePolicy policy = FilesAbsencePolicy::fail_user,
                                    const Json& context = nullptr);

  std::optional<std::string> resolve_delivery_url(const std::string& file_id,
                                                  std::optional<int64_t> ttl_seconds = std::nullopt,
                                                  const std::optional<std::string>& variant = std::nullopt,
                                                  FilesAbsencePolicy policy = FilesAbsencePolicy::skip_feature,
                                                  const Json& context = nullptr);

  const std::shared_ptr<CapabilityRegistry>& registry() const { return registry_; }

  static constexpr std::chrono::seconds kWarnInterval{300};

 private:
  struct Assessment {
    FilesReadiness readiness = FilesReadiness::unavailable;
    bool available = false;
  };
  Assessment assess(FilesPort* provider) const;
  FilesOperationResult absent(FilesAbsencePolicy policy, FilesErrorCode code, std::string message,
                              const Json& context);

  std::shared_ptr<CapabilityRegistry> registry_;
  std::shared_ptr<Clock> clock_;
  Logger log_;
  std::mutex warn_mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> last_warning_;
};

// A new gateway over `registry`; an empty registry is created there first when it is null
// (the application manager passes its own slot, so every gateway shares its registry).
std::shared_ptr<FilesGateway> get_files_gateway(std::shared_ptr<CapabilityRegistry>& registry);
// The process-wide gateway over its own empty registry, created on first use.
std::shared_ptr<FilesGateway> get_files_gateway();

}  // namespace qv
