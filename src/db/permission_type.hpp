/*
 * Holds the role types and permission ids as compile-time text, plus a display table for the
 * permissions. Each id appears in three places: its constant, the list returned by
 * PermissionType::all(), and one PERMISSION_INFO entry that refers to the constant rather than
 * repeating its text. The list and the table run in the same order, so position i means the same
 * permission in both. Adding an id means extending all three and raising both array sizes from 50.
 * The views point at string literals, so they stay valid for the whole run and can be copied
 * freely.
 */
#pragma once
// The access-control vocabularies: role types and the permission ids that route guards name.
#include <array>
#include <string_view>

namespace qv::db {

// Role types; the values are what roles.role_type holds.
struct RoleType {
  // Stored rows hold this exact text, so rewording a value leaves existing rows matching none of
  // the constants.
  static constexpr std::string_view SUPER_ADMIN = "super_admin";
  static constexpr std::string_view ADMIN = "admin";
  static constexpr std::string_view OPERATOR = "operator";
  static constexpr std::string_view AUDITOR = "auditor";
  // The size is written by hand: a fifth role needs 5 here as well as its name in the list. Left
  // at 4, five names do not compile.
  static constexpr std::array<std::string_view, 4> all() { return {SUPER_ADMIN, ADMIN, OPERATOR, AUDITOR}; }
};

// Permission ids, compared by their text.
struct PermissionType {
  // Create, read, update and delete are four separate ids, and nothing in this header makes one
  // imply another. Code that needs two of them has to name both.
  static constexpr std::string_view USER_CREATE = "user_create";
  static constexpr std::string_view USER_READ = "user_read";
  static constexpr std::string_view USER_UPDATE = "user_update";
  static constexpr std::string_view USER_DELETE = "user_delete";
  // Viewing, managing and restarting are split, so a role can be given a restart without the wider
  // manage id.
  static constexpr std::string_view SERVICE_VIEW = "service_view";
  static constexpr std::string_view SERVICE_MANAGE = "service_manage";
  static constexpr std::string_view SERVICE_RESTART = "service_restart";
  static constexpr std::string_view CONFIG_VIEW = "config_view";
  static constexpr std::string_view CONFIG_EDIT = "config_edit";
  // These three ids share the display group "monitoring" although their texts have no common
  // prefix, so a group cannot be worked out from the id.
  static constexpr std::string_view METRICS_VIEW = "metrics_view";
  static constexpr std::string_view LOGS_VIEW = "logs_view";
  static constexpr std::string_view AUDIT_VIEW = "audit_view";
  // The prefix "plugin_" also begins the "plugin_ports_" ids further down. Selecting plugin
  // permissions by prefix would take in those three as well; compare whole ids or use the group.
  static constexpr std::string_view PLUGIN_VIEW = "plugin_view";
  static constexpr std::string_view PLUGIN_MANAGE = "plugin_manage";
  static constexpr std::string_view ROUTING_VIEW = "routing_view";
  static constexpr std::string_view ROUTING_EDIT = "routing_edit";
  // The content ids separate their parts with a dot, unlike the underscore ids around them. Since
  // comparison is by text, "content_view" does not match "content.view"; use the constant rather
  // than typing the id.
  static constexpr std::string_view CONTENT_VIEW = "content.view";
  static constexpr std::string_view CONTENT_MANAGE = "content.manage";
  static constexpr std::string_view CONTENT_SCHEMA = "content.schema";
  static constexpr std::string_view CONTENT_PUBLISH = "content.publish";
  static constexpr std::string_view CONTENT_API = "content.api";
  static constexpr std::string_view MARKET_VIEW = "market_view";
  static constexpr std::string_view MARKET_MANAGE = "market_manage";
  // Distinct from AUDIT_VIEW and DB_AUDIT: holding one audit id says nothing about the other two.
  static constexpr std::string_view MARKET_AUDIT = "market_audit";
  static constexpr std::string_view MARKET_POLICY_EDIT = "market_policy_edit";
  static constexpr std::string_view DB_VIEW = "db_view";
  static constexpr std::string_view DB_EDIT = "db_edit";
  static constexpr std::string_view DB_SCHEMA = "db_schema";
  // Running SQL has an id apart from editing data and from the schema, so the three can be granted
  // independently.
  static constexpr std::string_view DB_SQL_EXECUTE = "db_sql_execute";
  static constexpr std::string_view DB_SERVICE_BIND = "db_service_bind";
  static constexpr std::string_view DB_AUDIT = "db_audit";
  static constexpr std::string_view API_DOCS_VIEW = "api_docs_view";
  static constexpr std::string_view API_DOCS_EXECUTE = "api_docs_execute";
  // Three levels for plugin ports, shown under their own group "plugin_ports" rather than
  // "plugins".
  static constexpr std::string_view PLUGIN_PORTS_VIEW = "plugin_ports_view";
  static constexpr std::string_view PLUGIN_PORTS_MANAGE = "plugin_ports_manage";
  static constexpr std::string_view PLUGIN_PORTS_OPERATE = "plugin_ports_operate";
  static constexpr std::string_view MAIL_SETTINGS_VIEW = "mail_settings_view";
  static constexpr std::string_view MAIL_SETTINGS_MANAGE = "mail_settings_manage";
  // Test sending and the mail log have ids of their own, beside the view and manage pairs for
  // settings and templates.
  static constexpr std::string_view MAIL_SEND_TEST = "mail_send_test";
  static constexpr std::string_view MAIL_LOG_VIEW = "mail_log_view";
  static constexpr std::string_view MAIL_TEMPLATES_VIEW = "mail_templates_view";
  static constexpr std::string_view MAIL_TEMPLATES_MANAGE = "mail_templates_manage";
  static constexpr std::string_view AUTH_SETTINGS_MANAGE = "auth_settings_manage";
  static constexpr std::string_view AUTH_PUBLIC_ACCESS_MANAGE = "auth_public_access_manage";
  // Begins with "roles_" but is shown in the group "auth", next to the two auth ids above.
  static constexpr std::string_view ROLES_PASSWORD_POLICY_MANAGE = "roles_password_policy_manage";
  // The text starts with "users_", not "user_" as the four account ids do, and its group is
  // "auth", not "users".
  static constexpr std::string_view USERS_EMAIL_RESEND = "users_email_resend";
  // For the file ids the constant's name and its text differ by more than case: FILES_VIEW stands
  // for "admin.files.view". Searching for one spelling does not find the other.
  static constexpr std::string_view FILES_VIEW = "admin.files.view";
  static constexpr std::string_view FILES_UPLOAD = "admin.files.upload";
  static constexpr std::string_view FILES_DELETE = "admin.files.delete";
  static constexpr std::string_view FILES_MANAGE = "admin.files.manage";

  // Every id, in catalogue order (administrators hold all of them in this order).
  static constexpr std::array<std::string_view, 50> all() {
    // Too many names for the declared size fail to compile, but too few do not: the remaining
    // elements become empty views. With size 51 and these 50 names, element 50 would be an empty
    // id. Keep the order equal to that of PERMISSION_INFO.
    return {USER_CREATE, USER_READ, USER_UPDATE, USER_DELETE, SERVICE_VIEW, SERVICE_MANAGE, SERVICE_RESTART,
            CONFIG_VIEW, CONFIG_EDIT, METRICS_VIEW, LOGS_VIEW, AUDIT_VIEW, PLUGIN_VIEW, PLUGIN_MANAGE,
            ROUTING_VIEW, ROUTING_EDIT, CONTENT_VIEW, CONTENT_MANAGE, CONTENT_SCHEMA, CONTENT_PUBLISH,
            CONTENT_API, MARKET_VIEW, MARKET_MANAGE, MARKET_AUDIT, MARKET_POLICY_EDIT, DB_VIEW, DB_EDIT,
            DB_SCHEMA, DB_SQL_EXECUTE, DB_SERVICE_BIND, DB_AUDIT, API_DOCS_VIEW, API_DOCS_EXECUTE,
            PLUGIN_PORTS_VIEW, PLUGIN_PORTS_MANAGE, PLUGIN_PORTS_OPERATE, MAIL_SETTINGS_VIEW,
            MAIL_SETTINGS_MANAGE, MAIL_SEND_TEST, MAIL_LOG_VIEW, MAIL_TEMPLATES_VIEW, MAIL_TEMPLATES_MANAGE,
            AUTH_SETTINGS_MANAGE, AUTH_PUBLIC_ACCESS_MANAGE, ROLES_PASSWORD_POLICY_MANAGE,
            USERS_EMAIL_RESEND, FILES_VIEW, FILES_UPLOAD, FILES_DELETE, FILES_MANAGE};
  }
};

// How the permission catalogue shows an id.
struct PermissionInfo {
  // Taken from the PermissionType constant, so a changed text reaches the table by itself.
  std::string_view id;
  // Text for people, mostly Russian; it plays no part in comparing permissions.
  std::string_view label;
  // Heading key shared by neighbouring entries. The table keeps the entries of one group together,
  // so a new id belongs beside its group, at the same position in all().
  std::string_view group;
};

// One entry per id, in catalogue order; the file permissions show their id and the group "other".
inline constexpr std::array<PermissionInfo, 50> PERMISSION_INFO{{
    {PermissionType::USER_CREATE, "Создание пользователей", "users"},
    {PermissionType::USER_READ, "Просмотр пользователей", "users"},
    {PermissionType::USER_UPDATE, "Изменение пользователей", "users"},
    {PermissionType::USER_DELETE, "Удаление пользователей", "users"},
    {PermissionType::SERVICE_VIEW, "Просмотр сервисов", "services"},
    {PermissionType::SERVICE_MANAGE, "Управление сервисами", "services"},
    {PermissionType::SERVICE_RESTART, "Перезапуск сервисов", "services"},
    {PermissionType::CONFIG_VIEW, "Просмотр конфигурации", "config"},
    {PermissionType::CONFIG_EDIT, "Изменение конфигурации", "config"},
    {PermissionType::METRICS_VIEW, "Просмотр метрик", "monitoring"},
    {PermissionType::LOGS_VIEW, "Просмотр логов", "monitoring"},
    {PermissionType::AUDIT_VIEW, "Просмотр аудита", "monitoring"},
    {PermissionType::PLUGIN_VIEW, "Просмотр плагинов", "plugins"},
    {PermissionType::PLUGIN_MANAGE, "Управление плагинами", "plugins"},
    {PermissionType::ROUTING_VIEW, "Просмотр маршрутизации", "routing"},
    {PermissionType::ROUTING_EDIT, "Изменение маршрутизации", "routing"},
    {PermissionType::CONTENT_VIEW, "Просмотр контента", "content"},
    {PermissionType::CONTENT_MANAGE, "Управление контентом", "content"},
    {PermissionType::CONTENT_SCHEMA, "Схема контента", "content"},
    {PermissionType::CONTENT_PUBLISH, "Публикация контента", "content"},
    {PermissionType::CONTENT_API, "API контента", "content"},
    {PermissionType::MARKET_VIEW, "Просмотр маркета", "market"},
    {PermissionType::MARKET_MANAGE, "Управление маркетом", "market"},
    {PermissionType::MARKET_AUDIT, "Аудит маркета", "market"},
    {PermissionType::MARKET_POLICY_EDIT, "Политики маркета", "market"},
    {PermissionType::DB_VIEW, "Просмотр БД", "database"},
    {PermissionType::DB_EDIT, "Изменение данных БД", "database"},
    {PermissionType::DB_SCHEMA, "Схема БД", "database"},
    {PermissionType::DB_SQL_EXECUTE, "Выполнение SQL", "database"},
    {PermissionType::DB_SERVICE_BIND, "Привязка сервисов БД", "database"},
    {PermissionType::DB_AUDIT, "Аудит БД", "database"},
    {PermissionType::API_DOCS_VIEW, "Просмотр API Explorer", "api"},
    {PermissionType::API_DOCS_EXECUTE, "Выполнение запросов API Explorer", "api"},
    {PermissionType::PLUGIN_PORTS_VIEW, "Просмотр портов плагинов", "plugin_ports"},
    {PermissionType::PLUGIN_PORTS_MANAGE, "Управление портами плагинов", "plugin_ports"},
    {PermissionType::PLUGIN_PORTS_OPERATE, "Операции портов плагинов", "plugin_ports"},
    {PermissionType::MAIL_SETTINGS_VIEW, "Просмотр настроек почты", "mail"},
    {PermissionType::MAIL_SETTINGS_MANAGE, "Управление настройками почты", "mail"},
    {PermissionType::MAIL_SEND_TEST, "Тестовая отправка почты", "mail"},
    {PermissionType::MAIL_LOG_VIEW, "Журнал почты", "mail"},
    {PermissionType::MAIL_TEMPLATES_VIEW, "Просмотр шаблонов почты", "mail"},
    {PermissionType::MAIL_TEMPLATES_MANAGE, "Управление шаблонами почты", "mail"},
    {PermissionType::AUTH_SETTINGS_MANAGE, "Настройки Public Auth", "auth"},
    {PermissionType::AUTH_PUBLIC_ACCESS_MANAGE, "Блокировка Public API", "auth"},
    {PermissionType::ROLES_PASSWORD_POLICY_MANAGE, "Политики паролей ролей", "auth"},
    {PermissionType::USERS_EMAIL_RESEND, "Повторная отправка email", "auth"},
    {PermissionType::FILES_VIEW, "admin.files.view", "other"},
    {PermissionType::FILES_UPLOAD, "admin.files.upload", "other"},
    {PermissionType::FILES_DELETE, "admin.files.delete", "other"},
    {PermissionType::FILES_MANAGE, "admin.files.manage", "other"},
}};

}  // namespace qv::db
