#pragma once
// The public-auth and lockout settings of the admin panel (blueprint api_admin_auth_settings_v1
// under /api/v1/admin/auth/settings): GET and PATCH of `/public` and `/lockout`, for sessions
// holding `auth_settings_manage`. A PATCH body is checked whole before anything is stored.
#include <functional>
#include <memory>

#include "http/blueprint.hpp"

namespace qv::identity {

class AuthSettingsRepository;

void register_admin_auth_settings_routes(http::Blueprint& bp, std::shared_ptr<const AuthSettingsRepository> settings);

}  // namespace qv::identity
