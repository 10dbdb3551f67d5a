#pragma once
// The core schema: which tables the core database holds, the columns later releases added,
// and the CREATE statements the schema pass uses (MySQL dialect).
#include <array>
#include <string_view>

namespace qv::db {

struct CoreSchemaTable {
  std::string_view name;
  std::string_view group;  // auth, routing, security, system, api, database, audit, plugin_ports
  std::string_view label;  // caption of the verify report
};

// Walked by the verify report; subsystem catalogs list these names as platform entities.
inline constexpr std::array<CoreSchemaTable, 30> CORE_SCHEMA_TABLES{{
    {"roles", "auth", "Роли RBAC"},
    {"users", "auth", "Пользователи админки"},
    {"login_history", "auth", "История входов"},
    {"sessions", "auth", "Сессии"},
    {"user_groups", "auth", "Группы пользователей"},
    {"user_group_membership", "auth", "Связь user↔group"},
    {"user_action_history", "auth", "Аудит действий пользователей"},
    {"auth_email_tokens", "auth", "Токены verify email (1.0.9)"},
    {"auth_ip_lockouts", "auth", "Lockout по IP (1.0.9)"},
    {"auth_settings", "auth", "Настройки Public Auth (1.0.9)"},
    {"routing_rule_history", "routing", "История правил маршрутизации"},
    {"config_history", "routing", "История конфигурации"},
    {"ip_access_list", "security", "IP whitelist/blacklist"},
    {"security_events", "security", "События безопасности"},
    {"waf_rules", "security", "Правила WAF"},
    {"ssl_tls_config", "security", "SSL/TLS конфигурация"},
    {"secrets", "security", "Секреты (encrypted)"},
    {"system_settings", "system", "Системные настройки"},
    {"notification_channels", "system", "Каналы уведомлений"},
    {"notification_rules", "system", "Правила уведомлений"},
    {"backups", "system", "Резервные копии"},
    {"integrations", "system", "Внешние интеграции"},
    {"api_keys", "api", "API-ключи"},
    {"webhooks", "api", "Webhooks"},
    {"webhook_deliveries", "api", "Доставки webhooks"},
    {"service_databases", "database", "БД сервисов (FR-068/070)"},
    {"audit_log", "audit", "Журнал аудита ядра"},
    {"quillvane_state", "audit", "Состояние приложения"},
    {"db_admin_audit", "audit", "Аудит Database Studio (FR-104)"},
    {"core_plugin_listeners", "plugin_ports", "Plugin listeners (FR-111)"},
}};

// Columns of core tables holding secrets (hashes, keys, tokens, provider credentials): shown
// masked wherever the admin tools list rows of the core database.
struct CoreSecretColumn {
  std::string_view table;
  std::string_view column;
};
inline constexpr std::array<CoreSecretColumn, 9> CORE_SECRET_COLUMNS{{
    {"users", "password"},
    {"users", "mfa_secret"},
    {"sessions", "session_id"},
    {"auth_email_tokens", "token_hash"},
    {"api_keys", "key_hash"},
    {"webhooks", "secret"},
    {"secrets", "encrypted_value"},
    {"integrations", "config"},
    {"notification_channels", "config"},
}};

struct CoreSchemaColumnCheck {
  std::string_view table;
  std::string_view label;
};

inline constexpr std::array<CoreSchemaColumnCheck, 2> CORE_SCHEMA_COLUMN_CHECKS{{
    {"users", "Колонки users (MFA, lock, role_id, email verify)"},
    {"roles", "Колонки roles (permissions, role_type, password_policy)"},
}};

// Columns the column check of users and roles demands.
inline constexpr std::array<std::string_view, 14> USERS_REQUIRED_COLUMNS{
    "role_id",        "is_locked",         "mfa_secret",        "mfa_enabled",        "locked_until",
    "consent_pd_at",  "pending_email",     "email_verified",    "consent_version",    "session_timeout",
    "email_verified_at", "last_failed_login", "public_api_blocked", "failed_login_attempts"};
inline constexpr std::array<std::string_view, 6> ROLES_REQUIRED_COLUMNS{
    "role_type", "created_at", "description", "permissions", "password_policy", "public_api_blocked"};

// A column that a later release added, with the definition used to add it.
struct ColumnAddition {
  std::string_view table;
  std::string_view column;
  std::string_view definition;
};

inline constexpr std::array<ColumnAddition, 24> CORE_COLUMN_ADDITIONS{{
    {"users", "role_id", "INT NULL"},
    {"users", "mfa_enabled", "BOOLEAN DEFAULT FALSE"},
    {"users", "mfa_secret", "VARCHAR(32) NULL"},
    {"users", "is_locked", "BOOLEAN DEFAULT FALSE"},
    {"users", "locked_until", "DATETIME NULL"},
    {"users", "failed_login_attempts", "INT DEFAULT 0"},
    {"users", "last_failed_login", "DATETIME NULL"},
    {"users", "session_timeout", "INT NULL"},
    {"users", "email_verified", "BOOLEAN DEFAULT FALSE"},
    {"users", "email_verified_at", "DATETIME NULL"},
    {"users", "pending_email", "VARCHAR(128) NULL"},
    {"users", "public_api_blocked", "BOOLEAN DEFAULT FALSE"},
    {"users", "consent_pd_at", "DATETIME NULL"},
    {"users", "consent_version", "VARCHAR(64) NULL"},
    {"roles", "role_type", "VARCHAR(32) NULL"},
    {"roles", "description", "VARCHAR(255) DEFAULT ''"},
    {"roles", "permissions", "TEXT NULL"},
    {"roles", "created_at", "DATETIME DEFAULT CURRENT_TIMESTAMP"},
    {"roles", "password_policy", "TEXT NULL"},
    {"roles", "public_api_blocked", "BOOLEAN DEFAULT FALSE"},
    {"api_keys", "key_type", "VARCHAR(16) NOT NULL DEFAULT 'service'"},
    {"api_keys", "linked_service_name", "VARCHAR(128) NULL"},
    {"api_keys", "allowed_entities", "TEXT NULL"},
    {"login_history", "source", "VARCHAR(16) NOT NULL DEFAULT 'admin'"},
}};

// The CREATE statement the schema pass uses for a core table (users and roles in their
// base form); empty for a name outside the manifest.
std::string_view core_table_ddl(std::string_view table);

// The audit logger's own create-if-missing form of audit_log: same columns, its own index names.
extern const std::string_view AUDIT_LOG_LOGGER_DDL;

}  // namespace qv::db
