/*
 * Guards access to file storage: each operation looks up the "files" provider in the registry,
 * judges its state, and either calls it or reports failure. Exceptions from the provider are
 * caught around those calls, logged, and turned into a failed result or an empty optional. Uploads
 * use the full health assessment, while delivery URLs ask only whether the provider is available.
 * The time of the last absence warning sits behind a mutex, so concurrent callers of one gateway
 * share one throttle.
 */
#include "kernel/files_gateway.hpp"

#include <exception>

#include "kernel/ascii_text.hpp"

namespace qv {

namespace {

constexpr const char* kUnavailableMessage = "Модуль файлов недоступен";
constexpr const char* kNotConfiguredMessage = "Файловый сервис не настроен";

}  // namespace

// The last enumerator leaves the switch for the final return, so a value outside the enum also
// gets a text. The two functions below work the same way.
std::string_view to_text(FilesReadiness r) {
  switch (r) {
    case FilesReadiness::ready: return "ready";
    case FilesReadiness::degraded: return "degraded";
    case FilesReadiness::unavailable: break;
  }
  return "unavailable";
}

std::string_view to_text(FilesErrorCode c) {
  switch (c) {
    case FilesErrorCode::files_unavailable: return "files_unavailable";
    case FilesErrorCode::files_not_configured: return "files_not_configured";
    case FilesErrorCode::files_rejected: return "files_rejected";
    case FilesErrorCode::files_internal: break;
  }
  return "files_internal";
}

std::string_view to_text(FilesAbsencePolicy p) {
  switch (p) {
    case FilesAbsencePolicy::fail_user: return "fail_user";
    case FilesAbsencePolicy::fail_m2m: return "fail_m2m";
    case FilesAbsencePolicy::skip_feature: return "skip_feature";
    case FilesAbsencePolicy::notify_ops: break;
  }
  return "notify_ops";
}

FilesGateway::FilesGateway(std::shared_ptr<CapabilityRegistry> registry, std::shared_ptr<Clock> clock)
    : registry_(std::move(registry)), clock_(std::move(clock)), log_("files_gateway") {
  // Null arguments are replaced here because the other methods use both pointers unchecked.
  if (!registry_) registry_ = std::make_shared<CapabilityRegistry>();
  if (!clock_) clock_ = Clock::system();
}

std::shared_ptr<FilesPort> FilesGateway::get_provider() const {
  auto provider = registry_->get("files");
  if (!provider) return nullptr;
  // The cast shares ownership with the registry's pointer, so the provider outlives the call even
  // if the registry drops it meanwhile. A provider of another type gives null and is then treated
  // as absent.
  auto port = std::dynamic_pointer_cast<FilesPort>(provider);
  if (!port) log_.warning("Capability files provider is not FilesPort");
  return port;
}

FilesGateway::Assessment FilesGateway::assess(FilesPort* provider) const {
  if (!provider) return {};
  std::string status;
  bool available;
  try {
    const Json health = provider->get_health();
    // Stands for a health value that is no object or has no status; the choice below treats it
    // like any unknown status.
    status = "error";
    if (health.is_object()) {
      const auto it = health.find("status");
      if (it != health.end() && it->is_string()) status = ascii_lower(it->get<std::string>());
      else if (it != health.end()) status.clear();  // present but not text: neither ok nor degraded
    }
    // Asked inside the same try, so a throw from either provider call gives the default
    // assessment: unavailable and false.
    available = provider->is_available();
  } catch (...) {
    log_.warning("Files provider health check failed: " + exception_text(std::current_exception()));
    return {};
  }
  FilesReadiness r;
  // An "ok" provider that is not available counts as degraded, which lets upload_bytes report it
  // as not configured instead of unavailable.
  if (status == "ok") r = available ? FilesReadiness::ready : FilesReadiness::degraded;
  else if (status == "degraded") r = FilesReadiness::degraded;
  else r = available ? FilesReadiness::unavailable : FilesReadiness::degraded;
  return {r, available};
}

FilesReadiness FilesGateway::is_ready() const {
  // The local shared pointer keeps the provider alive while assess() works on the raw one.
  const auto provider = get_provider();
  return assess(provider.get()).readiness;
}

FilesOperationResult FilesGateway::absent(FilesAbsencePolicy policy, FilesErrorCode code, std::string message,
                                          const Json& context) {
  if (policy == FilesAbsencePolicy::notify_ops) {
    // Steady time does not jump when the wall clock is changed, so the interval stays true.
    const auto now = clock_->steady_now();
    bool warn = false;
    {
      std::lock_guard lock(warn_mu_);
      // The first call inserts `now` and warns through `fresh`. After a warning at 0 s, a call at
      // 120 s is silent and leaves the stored time alone, and one at 300 s warns and restarts the
      // interval.
      auto [it, fresh] = last_warning_.try_emplace("files_absence", now);
      if (fresh || now - it->second >= kWarnInterval) {
        it->second = now;
        warn = true;
      }
    }
    // Logging happens after the lock is released, so a slow log write does not hold up other
    // callers.
    if (warn) {
      std::string keys;
      // Only key names are logged, not their values: {"user": 1, "file": 2} gives "user, file". A
      // context that is no object gives an empty list.
      if (context.is_object())
        for (const auto& [k, v] : context.items()) keys += (keys.empty() ? "" : ", ") + k;
      log_.warning(message + " (context_keys=[" + keys + "])");
    }
  }
  return FilesOperationResult{false, code, std::move(message), std::nullopt};
}

FilesOperationResult FilesGateway::upload_bytes(const std::string& data, const std::string& filename,
                                                const std::string& mime_type, const std::optional<std::string>& scope,
                                                FilesAbsencePolicy policy, const Json& context) {
  const auto provider = get_provider();
  const Assessment a = assess(provider.get());
  if (!provider || a.readiness == FilesReadiness::unavailable)
    return absent(policy, FilesErrorCode::files_unavailable, kUnavailableMessage, context);
  // Reached by a ready or degraded provider. One that reports "degraded" but is available still
  // gets the upload; one that is "ok" but not available stops here.
  if (!a.available) return absent(policy, FilesErrorCode::files_not_configured, kNotConfiguredMessage, context);
  try {
    FileRef ref = provider->upload_bytes(data, filename, mime_type, scope);
    return FilesOperationResult{true, std::nullopt, std::nullopt, std::move(ref)};
  } catch (...) {
    // The exception's text goes to the log only; the caller gets a fixed message.
    log_.error("Files upload failed: " + exception_text(std::current_exception()));
    return FilesOperationResult{false, FilesErrorCode::files_internal, "Ошибка загрузки файла", std::nullopt};
  }
}

std::optional<std::string> FilesGateway::resolve_delivery_url(const std::string& file_id,
                                                              std::optional<int64_t> ttl_seconds,
                                                              const std::optional<std::string>& variant,
                                                              FilesAbsencePolicy policy, const Json& context) {
  const auto provider = get_provider();
  bool available = false;
  if (provider) {
    try {
      // Health is not consulted, so a provider with a poor status can still give URLs for stored
      // files. A throw leaves `available` false.
      available = provider->is_available();
    } catch (...) {
      log_.warning("Files provider health check failed: " + exception_text(std::current_exception()));
    }
  }
  if (!available) {
    // Called for its throttled warning; the result is dropped because this method reports failure
    // as an empty optional.
    absent(policy, FilesErrorCode::files_unavailable, kUnavailableMessage, context);
    return std::nullopt;
  }
  try {
    return provider->resolve_delivery_url(file_id, ttl_seconds, variant);
  } catch (...) {
    log_.error("Files delivery URL failed: " + exception_text(std::current_exception()));
    return std::nullopt;
  }
}

std::shared_ptr<FilesGateway> get_files_gateway(std::shared_ptr<CapabilityRegistry>& registry) {
  if (!registry) registry = std::make_shared<CapabilityRegistry>();
  // Each call makes a gateway with its own warning throttle; only the registry is shared.
  return std::make_shared<FilesGateway>(registry);
}

std::shared_ptr<FilesGateway> get_files_gateway() {
  static const auto gateway = std::make_shared<FilesGateway>(std::make_shared<CapabilityRegistry>());
  return gateway;
}

}  // namespace qv
