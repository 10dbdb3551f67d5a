#pragma once
// Audit events to the audit log (the core's shared audit logger).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillvane/json.hpp"
#include "quillvane/sdk_api.hpp"

namespace qv::sdk {

// The stored event types (lower case).
namespace AuditEventType {
inline constexpr std::string_view ENCRYPT = "encrypt";
inline constexpr std::string_view DECRYPT = "decrypt";
inline constexpr std::string_view KEY_ROTATION = "key_rotation";
inline constexpr std::string_view KEY_GENERATION = "key_generation";
inline constexpr std::string_view SECRET_ACCESS = "secret_access";
inline constexpr std::string_view SECRET_CREATE = "secret_create";
inline constexpr std::string_view SECRET_UPDATE = "secret_update";
inline constexpr std::string_view SECRET_DELETE = "secret_delete";
inline constexpr std::string_view TLS_CONFIG_CHANGE = "tls_config_change";
inline constexpr std::string_view AUTH_FAILURE = "auth_failure";
inline constexpr std::string_view AUTH_SUCCESS = "auth_success";
inline constexpr std::string_view PERMISSION_DENIED = "permission_denied";
inline constexpr std::string_view FILE_OPERATION = "file_operation";
inline constexpr std::string_view SECURITY = "security";
inline constexpr std::string_view API_EXPLORER_EXECUTE = "api_explorer_execute";
inline constexpr std::string_view PLUGIN_PORT = "plugin_port";
inline constexpr std::string_view CONFIG_CHANGE = "config_change";
}  // namespace AuditEventType

namespace AuditSeverity {
inline constexpr std::string_view LOW = "low";
inline constexpr std::string_view MEDIUM = "medium";
inline constexpr std::string_view HIGH = "high";
inline constexpr std::string_view CRITICAL = "critical";
}  // namespace AuditSeverity

struct AuditEvent {
  std::string event_type;  // an AuditEventType value
  std::string action;
  std::string result = "success";
  std::optional<int64_t> user_id;
  std::optional<std::string> username;
  std::optional<std::string> ip_address;
  std::optional<std::string> resource_type;
  std::optional<std::string> resource_id;
  std::string severity = "medium";  // an AuditSeverity value
  std::optional<std::string> details;
  std::optional<Json> metadata;  // a map
};

class QV_SDK_API AuditLogger {
 public:
  virtual ~AuditLogger();
  // Writes the event; never fails towards the caller. An unknown type or severity raises ValueError.
  virtual void log_event(const AuditEvent& event) = 0;
};

}  // namespace qv::sdk
