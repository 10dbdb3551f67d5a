#pragma once
// Records of the core tables as plain structs. A field's initializer is the value a row written
// through the model gets when the caller sets none; "now" defaults are filled by the writer
// (utc_now at insert time). The table definitions in core_schema.cpp are what the database holds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/json.hpp"
#include "kernel/time_util.hpp"

namespace qv::db::models {

using OptTime = std::optional<UtcTime>;
using OptInt = std::optional<int64_t>;
using OptText = std::optional<std::string>;

struct Role {
  static constexpr std::string_view table = "roles";
  int64_t id = 0;
  std::string name;
  OptText role_type;
  std::string description;
  OptText permissions = std::string("[]");  // JSON array text; NULL reads as an empty list
  OptTime created_at;
  OptText password_policy;  // JSON object text
  bool public_api_blocked = false;
};

struct User {
  static constexpr std::string_view table = "users";
  int64_t id = 0;
  std::string username;
  std::string password;  // bcrypt hash
  std::string email;
  bool is_admin = false;
  OptTime created_at;
  OptInt role_id;
  bool mfa_enabled = false;
  OptText mfa_secret;
  bool is_locked = false;
  OptTime locked_until;
  int64_t failed_login_attempts = 0;
  OptTime last_failed_login;
  OptInt session_timeout;
  bool email_verified = false;
  OptTime email_verified_at;
  OptText pending_email;
  bool public_api_blocked = false;
  OptTime consent_pd_at;
  OptText consent_version;

  std::optional<Role> role;  // the role of role_id, when loaded

  // Administrators hold every permission; otherwise the role's list decides ("*" and "x.*"
  // wildcards included). No role, or a list that is not a JSON array, grants nothing.
  bool has_permission(std::string_view permission_id) const;
  // "super_admin" for an administrator, else the role's type, else empty text.
  std::string get_role_type() const;
};

// Whether one grant covers the id: the id itself, "*", or "x.*" for "x" and every "x.<...>".
bool grant_matches(std::string_view grant, std::string_view permission_id);
// Whether a stored permission list (JSON array text, may be absent) grants the id.
bool permission_list_grants(const OptText& permissions_json, std::string_view permission_id);

struct AuthEmailToken {
  static constexpr std::string_view table = "auth_email_tokens";
  int64_t id = 0;
  int64_t user_id = 0;
  std::string token_hash;
  std::string purpose;
  OptText new_email;
  UtcTime expires_at{};
  OptTime used_at;
  OptTime created_at;
};

struct AuthIpLockout {
  static constexpr std::string_view table = "auth_ip_lockouts";
  std::string ip_address;
  int64_t failed_attempts = 0;
  OptTime window_started_at;
  OptTime locked_until;
};

struct AuthSetting {
  static constexpr std::string_view table = "auth_settings";
  std::string key;
  std::string value_json;
  OptTime updated_at;
};

struct LoginHistory {
  static constexpr std::string_view table = "login_history";
  int64_t id = 0;
  int64_t user_id = 0;
  std::string username;
  std::string action;
  OptText ip_address;
  OptText user_agent;
  bool success = true;
  OptText failure_reason;
  std::string source = "admin";
  OptTime timestamp;
};

struct Session {
  static constexpr std::string_view table = "sessions";
  int64_t id = 0;
  int64_t user_id = 0;
  std::string session_id;
  OptText ip_address;
  OptText user_agent;
  OptTime created_at;
  UtcTime expires_at{};
  OptTime last_activity;
  bool is_active = true;
};

struct RoutingRuleHistory {
  static constexpr std::string_view table = "routing_rule_history";
  int64_t id = 0;
  int64_t version = 0;
  std::string rules_json;
  OptInt changed_by;
  std::string change_type;
  OptText description;
  OptTime created_at;
};

struct ConfigHistory {
  static constexpr std::string_view table = "config_history";
  int64_t id = 0;
  int64_t version = 0;
  std::string config_yaml;
  OptInt changed_by;
  std::string change_type;
  OptText description;
  OptTime created_at;
};

struct UserGroup {
  static constexpr std::string_view table = "user_groups";
  int64_t id = 0;
  std::string name;
  std::string description;
  OptTime created_at;
  OptInt created_by;
};

// Association of users and groups (no model of its own).
struct UserGroupMembership {
  static constexpr std::string_view table = "user_group_membership";
  int64_t user_id = 0;
  int64_t group_id = 0;
};

struct UserActionHistory {
  static constexpr std::string_view table = "user_action_history";
  int64_t id = 0;
  int64_t user_id = 0;
  std::string action_type;
  OptText resource_type;
  OptInt resource_id;
  OptText description;
  OptText ip_address;
  OptText user_agent;
  bool success = true;
  OptText error_message;
  OptTime created_at;
};

struct IPAccessList {
  static constexpr std::string_view table = "ip_access_list";
  int64_t id = 0;
  std::string ip_address;
  OptText ip_range;
  std::string list_type;
  OptText description;
  bool enabled = true;
  OptTime created_at;
  OptInt created_by;
  OptTime expires_at;
};

struct SecurityEvent {
  static constexpr std::string_view table = "security_events";
  int64_t id = 0;
  std::string event_type;
  std::string ip_address;
  std::string severity;
  OptText description;
  OptText user_agent;
  OptText request_path;
  OptText request_method;
  OptText event_metadata;  // column "metadata"
  OptTime timestamp;
  bool resolved = false;
  OptTime resolved_at;
  OptInt resolved_by;
};

struct WAFRule {
  static constexpr std::string_view table = "waf_rules";
  int64_t id = 0;
  std::string name;
  OptText description;
  std::string rule_type;
  std::string pattern;
  std::string action;
  std::string severity;
  bool enabled = true;
  int64_t priority = 0;
  std::string match_location = "all";
  OptTime created_at;
  OptInt created_by;
};

struct SSLTLSConfig {
  static constexpr std::string_view table = "ssl_tls_config";
  int64_t id = 0;
  std::string domain;
  bool enabled = true;
  OptText certificate_path;
  OptText private_key_path;
  OptText ca_certificate_path;
  std::string tls_version = "1.2";
  OptText cipher_suites;
  bool auto_renew = false;
  OptTime created_at;
  OptTime updated_at;  // refreshed on every update
};

struct Secret {
  static constexpr std::string_view table = "secrets";
  int64_t id = 0;
  std::string name;
  OptText description;
  std::string secret_type;
  std::string encrypted_value;
  OptText tags;
  OptTime created_at;
  OptInt created_by;
  OptTime updated_at;  // refreshed on every update
  OptTime expires_at;
};

struct SystemSetting {
  static constexpr std::string_view table = "system_settings";
  int64_t id = 0;
  std::string key;
  OptText value;
  std::string value_type = "string";
  std::string category;
  OptText description;
  bool is_encrypted = false;
  OptTime updated_at;  // refreshed on every update
  OptInt updated_by;
};

struct NotificationChannel {
  static constexpr std::string_view table = "notification_channels";
  int64_t id = 0;
  std::string name;
  std::string channel_type;
  bool enabled = true;
  std::string config;  // JSON object text
  OptText description;
  OptTime created_at;
  OptInt created_by;
  OptTime updated_at;  // refreshed on every update
};

struct NotificationRule {
  static constexpr std::string_view table = "notification_rules";
  int64_t id = 0;
  std::string name;
  std::string event_type;
  std::string conditions;   // JSON text
  std::string channel_ids;  // JSON array text
  bool enabled = true;
  int64_t priority = 0;
  OptText description;
  OptTime created_at;
  OptInt created_by;
  OptTime updated_at;  // refreshed on every update
};

struct Backup {
  static constexpr std::string_view table = "backups";
  int64_t id = 0;
  std::string backup_type;
  std::string backup_name;
  std::string file_path;
  OptInt file_size;
  std::string status = "completed";
  OptText description;
  OptText backup_metadata;  // column "metadata"
  OptTime created_at;
  OptInt created_by;
  OptTime expires_at;
};

struct Integration {
  static constexpr std::string_view table = "integrations";
  int64_t id = 0;
  std::string name;
  std::string integration_type;
  bool enabled = true;
  std::string config;  // JSON object text
  OptText description;
  OptTime last_sync;
  OptText sync_status;
  OptText sync_error;
  OptTime created_at;
  OptInt created_by;
  OptTime updated_at;  // refreshed on every update
};

struct APIKey {
  static constexpr std::string_view table = "api_keys";
  int64_t id = 0;
  std::string name;
  std::string key_hash;
  std::string key_prefix;
  OptText description;
  OptText permissions;  // JSON array text
  std::string key_type = "service";
  OptText linked_service_name;
  OptText allowed_entities;  // JSON array text
  bool enabled = true;
  OptTime last_used;
  OptTime expires_at;
  OptTime created_at;
  OptInt created_by;
};

struct Webhook {
  static constexpr std::string_view table = "webhooks";
  int64_t id = 0;
  std::string name;
  std::string url;
  std::string event_types;  // JSON array text
  OptText secret;
  std::string method = "POST";
  OptText headers;  // JSON object text
  bool enabled = true;
  int64_t retry_count = 3;
  int64_t timeout = 10;
  OptText description;
  OptTime created_at;
  OptInt created_by;
  OptTime updated_at;  // refreshed on every update
};

struct WebhookDelivery {
  static constexpr std::string_view table = "webhook_deliveries";
  int64_t id = 0;
  int64_t webhook_id = 0;
  std::string event_type;
  std::string payload;
  OptInt status_code;
  OptText response_body;
  bool success = false;
  OptText error_message;
  int64_t attempt = 1;
  OptTime delivered_at;
  OptTime created_at;
};

struct CorePluginListener {
  static constexpr std::string_view table = "core_plugin_listeners";
  int64_t id = 0;
  std::string plugin_name;
  std::string external_ref;
  int64_t port = 0;
  std::string host = "0.0.0.0";
  OptText label;
  std::string status = "registered";
  bool auto_start = false;
  OptText metadata_json;  // valid JSON text or NULL (the column is JSON)
  OptTime created_at;
  OptTime updated_at;
  OptInt created_by;
};

struct ServiceDatabase {
  static constexpr std::string_view table = "service_databases";
  int64_t id = 0;
  std::string service_name;
  std::string datasource_id;
  std::string database_name;
  std::string database_type;
  std::string status = "active";
  OptText metadata_json;
  OptTime created_at;
  OptTime updated_at;  // refreshed on every update
};

struct DbAdminAudit {
  static constexpr std::string_view table = "db_admin_audit";
  int64_t id = 0;
  OptInt user_id;
  std::string username;
  std::string datasource_id;
  std::string database_name;
  std::string table_name;
  std::string operation;
  std::string sql_preview;
  bool success = true;
  OptText details_json;
  OptTime created_at;
};

}  // namespace qv::db::models
