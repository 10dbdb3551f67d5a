/*
 * Passes SDK calls on to core objects, so plugins see only the SDK's types and exceptions for the
 * failures translated here. A port built over a core object shares its ownership, so a plugin that
 * keeps the port also keeps the object alive. The factories at the end turn a null core object
 * into a null port, which is why the port classes use their pointer without a check. The sanitizer
 * and role ports hold no state, so one instance of each serves all callers. Most calls are plain
 * forwarding; the database port also translates exceptions, and the audit port turns text into
 * enum values before it logs.
 */
#include "extensions/plugin_service_adapters.hpp"

#include "db/audit_logger.hpp"
#include "db/database_manager.hpp"
#include "gateway/discovery/service_registry.hpp"
#include "identity/rbac_manager.hpp"
#include "kernel/html_sanitize.hpp"
#include "monitoring/metrics_collector.hpp"

namespace qv::extensions {

namespace {

class ServiceRegistryPort : public sdk::ServiceRegistry {
 public:
  explicit ServiceRegistryPort(std::shared_ptr<gateway::ServiceRegistry> r) : r_(std::move(r)) {}
  Json get_all_services() const override { return r_->get_all_services(); }
  std::optional<Json> get_service_status(const std::string& service) const override {
    return r_->get_service_status(service);
  }

 private:
  std::shared_ptr<gateway::ServiceRegistry> r_;
};

class MetricsCollectorPort : public sdk::MetricsCollector {
 public:
  explicit MetricsCollectorPort(std::shared_ptr<monitoring::MetricsCollector> m) : m_(std::move(m)) {}
  Json get_metrics_summary() override { return m_->get_metrics_summary(); }
  Json get_service_metrics(const std::string& service) override { return m_->get_service_metrics(service); }

 private:
  std::shared_ptr<monitoring::MetricsCollector> m_;
};

class DatabaseManagerPort : public sdk::DatabaseManager {
 public:
  explicit DatabaseManagerPort(std::shared_ptr<db::DatabaseManager> db) : db_(std::move(db)) {}
  std::string driver_type() const override { return db_->get_driver_type(); }
  Json raw_query(const std::string& sql, const std::vector<Json>& params,
                 const std::vector<std::string>& allowed_operations) override {
    db::RawQueryOptions o;
    // Set here and not taken from the caller: a plugin chooses only the statement, its parameters
    // and the allowed operations, which pass through unchanged.
    o.system_internal = true;
    o.allowed_operations = allowed_operations;
    // Only the message text crosses into the SDK exception. An exception of a type not caught
    // below reaches the plugin as it is.
    try {
      return db_->raw_query(sql, params, o);
    } catch (const db::DbAccessError& e) {
      throw sdk::PermissionError(e.what());
    } catch (const db::DbError& e) {
      throw sdk::DatabaseError(e.what());
    }
  }

 private:
  std::shared_ptr<db::DatabaseManager> db_;
};

class AuditLoggerPort : public sdk::AuditLogger {
 public:
  explicit AuditLoggerPort(std::shared_ptr<db::AuditLogger> a) : a_(std::move(a)) {}
  void log_event(const sdk::AuditEvent& e) override {
    // Both texts are parsed before the event is built, so an unknown one throws and nothing is
    // logged. If both are unknown, the error names the event type, since that is tested first.
    auto type = db::parse_audit_event_type(e.event_type);
    auto severity = db::parse_audit_severity(e.severity);
    if (!type) throw sdk::ValueError("Unknown audit event type: " + e.event_type);
    if (!severity) throw sdk::ValueError("Unknown audit severity: " + e.severity);
    db::AuditEvent ev;
    ev.event_type = *type;
    ev.action = e.action;
    ev.result = e.result;
    ev.user_id = e.user_id;
    ev.username = e.username;
    ev.ip_address = e.ip_address;
    ev.resource_type = e.resource_type;
    ev.resource_id = e.resource_id;
    ev.severity = *severity;
    ev.details = e.details;
    ev.metadata = e.metadata;
    a_->log_event(ev);
  }

 private:
  std::shared_ptr<db::AuditLogger> a_;
};

class HtmlSanitizerPort : public sdk::HtmlSanitizer {
 public:
  std::string sanitize_html(std::string_view html) const override { return qv::sanitize_html(html); }
};

class RoleMapPort : public sdk::RBACManager {
 public:
  std::vector<std::string> get_role_permissions(std::string_view role_type) const override {
    return identity::RBACManager::get_role_permissions(role_type);
  }
  bool has_permission(const std::vector<std::string>& grants, std::string_view permission) const override {
    return identity::RBACManager::has_permission(grants, permission);
  }
};

}  // namespace

std::shared_ptr<sdk::ServiceRegistry> service_registry_port(std::shared_ptr<gateway::ServiceRegistry> registry) {
  // Null in, null out: whoever receives the port tests the port itself, and its methods never meet
  // a null pointer. The next three factories keep the same rule.
  return registry ? std::make_shared<ServiceRegistryPort>(std::move(registry)) : nullptr;
}

std::shared_ptr<sdk::MetricsCollector> metrics_collector_port(std::shared_ptr<monitoring::MetricsCollector> metrics) {
  return metrics ? std::make_shared<MetricsCollectorPort>(std::move(metrics)) : nullptr;
}

std::shared_ptr<sdk::DatabaseManager> database_manager_port(std::shared_ptr<db::DatabaseManager> db) {
  return db ? std::make_shared<DatabaseManagerPort>(std::move(db)) : nullptr;
}

std::shared_ptr<sdk::AuditLogger> audit_logger_port(std::shared_ptr<db::AuditLogger> audit) {
  return audit ? std::make_shared<AuditLoggerPort>(std::move(audit)) : nullptr;
}

std::shared_ptr<const sdk::HtmlSanitizer> html_sanitizer_port() {
  // Built on the first call and kept until the program ends; the language makes this
  // initialization happen once even when threads race for it.
  static const auto port = std::make_shared<const HtmlSanitizerPort>();
  return port;
}

std::shared_ptr<const sdk::RBACManager> rbac_manager_port() {
  static const auto port = std::make_shared<const RoleMapPort>();
  return port;
}

}  // namespace qv::extensions
