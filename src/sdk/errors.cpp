/*
 * Defines the SDK's exception classes and the destructors of its abstract service types. Each
 * exception hands its message up through SdkError to std::runtime_error, so what() gives the text
 * passed at the throw, while code() gives a fixed string naming the kind of failure. The service
 * types get nothing but defaulted destructors here.
 */
#include "quillvane/errors.hpp"

#include "quillvane/audit.hpp"
#include "quillvane/capability.hpp"
#include "quillvane/crypto.hpp"
#include "quillvane/data.hpp"
#include "quillvane/files.hpp"
#include "quillvane/gateway.hpp"
#include "quillvane/mail.hpp"
#include "quillvane/rbac.hpp"
#include "quillvane/security.hpp"
#include "quillvane/services.hpp"

// The key functions of every polymorphic SDK type: their vtables and type information are
// emitted here, once, for the core and every plugin.

namespace qv {
CapabilityProvider::~CapabilityProvider() = default;
FilesPort::~FilesPort() = default;
}  // namespace qv

namespace qv::sdk {

// Root of the SDK's exceptions: a handler for SdkError also takes the kinds defined below, so
// handlers for a narrower kind must stand before it.
SdkError::SdkError(const std::string& message) : std::runtime_error(message) {}
SdkError::~SdkError() = default;
// Returns a string literal, so the pointer outlives the exception and nothing is allocated under
// noexcept.
const char* SdkError::code() const noexcept { return "sdk_error"; }

PermissionError::PermissionError(const std::string& message) : SdkError(message) {}
PermissionError::~PermissionError() = default;
const char* PermissionError::code() const noexcept { return "permission_error"; }

ValueError::ValueError(const std::string& message) : SdkError(message) {}
ValueError::~ValueError() = default;
const char* ValueError::code() const noexcept { return "value_error"; }

// BasePlugin::register_hook catches this kind alone when the admin hook call fails, so a different
// kind thrown there would pass through to the plugin.
UnavailableError::UnavailableError(const std::string& message) : SdkError(message) {}
UnavailableError::~UnavailableError() = default;
const char* UnavailableError::code() const noexcept { return "unavailable"; }

// Derives from PermissionError, not straight from SdkError, so code that handles refused
// permissions takes this one too.
PluginDataAccessError::PluginDataAccessError(const std::string& message) : PermissionError(message) {}
PluginDataAccessError::~PluginDataAccessError() = default;
const char* PluginDataAccessError::code() const noexcept { return "plugin_data_access_error"; }

DatabaseError::DatabaseError(const std::string& message) : SdkError(message) {}
DatabaseError::~DatabaseError() = default;
const char* DatabaseError::code() const noexcept { return "database_error"; }

AuditLogger::~AuditLogger() = default;
DataEncryption::~DataEncryption() = default;
RBACManager::~RBACManager() = default;
HtmlSanitizer::~HtmlSanitizer() = default;
ServiceRegistry::~ServiceRegistry() = default;
MetricsCollector::~MetricsCollector() = default;
DatabaseManager::~DatabaseManager() = default;
SchemaService::~SchemaService() = default;
PluginDataAccessService::~PluginDataAccessService() = default;
MailPort::~MailPort() = default;
APIKeyManager::~APIKeyManager() = default;

}  // namespace qv::sdk
