#pragma once
// The administrator's resend of the verification letter (blueprint api_admin_users_email_v1
// under /api/v1/admin/users): POST /<user_id>/send-email-verification for sessions holding
// `users_email_resend`.
#include <functional>
#include <memory>

#include "http/blueprint.hpp"

namespace qv::identity {

class PublicAuthService;

// service: the public accounts' service with its letters wired (made on the first request).
void register_admin_users_email_routes(http::Blueprint& bp,
                                       std::function<std::shared_ptr<PublicAuthService>()> service);

}  // namespace qv::identity
