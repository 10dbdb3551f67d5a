#pragma once
// Admin hook and injection-zone names (the admin panel runs the handlers registered for them),
// and the request hook names a plugin may keep lists of.
#include <array>
#include <functional>
#include <string_view>

#include "quillvane/json.hpp"

namespace qv::sdk {

// A hook handler: gets the hook's payload and answers a value (null when it has nothing to add).
using HookHandler = std::function<Json(const Json& payload)>;

namespace AdminHookType {
inline constexpr std::string_view ADMIN_MENU_BEFORE = "admin_menu_before";
inline constexpr std::string_view ADMIN_MENU_AFTER = "admin_menu_after";
inline constexpr std::string_view ADMIN_PAGE_BEFORE_RENDER = "admin_page_before_render";
inline constexpr std::string_view ADMIN_PAGE_AFTER_RENDER = "admin_page_after_render";
inline constexpr std::string_view ADMIN_DASHBOARD_WIDGETS = "admin_dashboard_widgets";
inline constexpr std::string_view ADMIN_SETTINGS_SECTIONS = "admin_settings_sections";
inline constexpr std::array<std::string_view, 6> ALL = {ADMIN_MENU_BEFORE,        ADMIN_MENU_AFTER,
                                                        ADMIN_PAGE_BEFORE_RENDER, ADMIN_PAGE_AFTER_RENDER,
                                                        ADMIN_DASHBOARD_WIDGETS,  ADMIN_SETTINGS_SECTIONS};
}  // namespace AdminHookType

namespace InjectionZone {
inline constexpr std::string_view DASHBOARD_TOP = "admin.dashboard.top";
inline constexpr std::string_view DASHBOARD_MIDDLE = "admin.dashboard.middle";
inline constexpr std::string_view DASHBOARD_BOTTOM = "admin.dashboard.bottom";
inline constexpr std::string_view SERVICES_DETAILS = "admin.services.details";
inline constexpr std::string_view SETTINGS_GENERAL = "admin.settings.general";
inline constexpr std::string_view SETTINGS_ADVANCED = "admin.settings.advanced";
inline constexpr std::string_view SETTINGS_NOTIFICATIONS = "admin.settings.notifications";
inline constexpr std::string_view USERS_LIST = "admin.users.list";
inline constexpr std::string_view USERS_DETAILS = "admin.users.details";
inline constexpr std::array<std::string_view, 9> ALL = {DASHBOARD_TOP,    DASHBOARD_MIDDLE,       DASHBOARD_BOTTOM,
                                                        SERVICES_DETAILS, SETTINGS_GENERAL,       SETTINGS_ADVANCED,
                                                        SETTINGS_NOTIFICATIONS, USERS_LIST,       USERS_DETAILS};
}  // namespace InjectionZone

// The request hook lists of BasePlugin::register_hook (kept for the plugin; the core runs none).
namespace RequestHookType {
inline constexpr std::string_view BEFORE_REQUEST = "before_request";
inline constexpr std::string_view AFTER_REQUEST = "after_request";
inline constexpr std::string_view BEFORE_RESPONSE = "before_response";
inline constexpr std::string_view ON_ERROR = "on_error";
inline constexpr std::array<std::string_view, 4> ALL = {BEFORE_REQUEST, AFTER_REQUEST, BEFORE_RESPONSE, ON_ERROR};
}  // namespace RequestHookType

}  // namespace qv::sdk
