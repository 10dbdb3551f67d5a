#include "identity/routes/api_admin_users_email_v1.hpp"

#include "db/permission_type.hpp"
#include "http/context.hpp"
#include "identity/public_auth_error.hpp"
#include "identity/public_auth_service.hpp"
#include "identity/request_guards.hpp"

namespace qv::identity {

void register_admin_users_email_routes(http::Blueprint& bp,
                                       std::function<std::shared_ptr<PublicAuthService>()> service) {
  auto resend = [service = std::move(service)](http::RequestContext& ctx) -> http::Response {
    if (auto refused = forbidden_refusal(ctx, {std::string(db::PermissionType::USERS_EMAIL_RESEND)}))
      return std::move(*refused);
    auto s = service();
    if (!s) throw std::runtime_error("PublicAuthService is not available");
    try {
      Json sent = s->resend_verification(ctx.param_int("user_id").value_or(0));
      return envelope_response(api_success(ApiSuccessOptions{.data = std::move(sent)}));
    } catch (const PublicAuthError& e) {
      return http::Response::json(
          Json{{"success", false}, {"error", e.what()}, {"code", std::string(to_text(e.code()))}}, e.status_code());
    }
  };
  bp.post("/<int:user_id>/send-email-verification", login_required(csrf_protect(handle_api_errors(resend))),
          "send_email_verification");
}

}  // namespace qv::identity
