/*
 * Lets a panel user have the verification letter of an account sent again. The handler asks the
 * Source for the service and passes on the user id from the path; refused turns the service's own
 * refusals into replies.
 */
#include "identity/routes/api_admin_users_email_v1.hpp"

#include "db/permission_type.hpp"
#include "http/context.hpp"
#include "identity/public_auth_error.hpp"
#include "identity/public_auth_service.hpp"
#include "identity/request_guards.hpp"

namespace qv::identity {

namespace {

using http::RequestContext;
using http::Response;
using Source = std::function<std::shared_ptr<PublicAuthService>()>;

Response resend_verification(Source& service, RequestContext& ctx) {
  // Asked for on each request, so the service may appear after the routes are registered; a null
  // one becomes an error that refused does not answer.
  auto s = service();
  if (!s) throw std::runtime_error("PublicAuthService is not available");
  Json sent = s->resend_verification(ctx.param_int("user_id").value_or(0));
  return http::envelope_data(std::move(sent));
}

std::optional<Response> refused(RequestContext&, const std::exception& e) {
  // Other exceptions yield nothing here. A PublicAuthError made with 409 is answered with 409, its
  // text and its code.
  auto* refusal = dynamic_cast<const PublicAuthError*>(&e);
  if (!refusal) return std::nullopt;
  return Response::json(
      Json{{"success", false}, {"error", refusal->what()}, {"code", std::string(to_text(refusal->code()))}},
      refusal->status_code());
}

}  // namespace

void register_admin_users_email_routes(http::Blueprint& bp,
                                       std::function<std::shared_ptr<PublicAuthService>()> service) {
  const http::Guards guards{login_required, csrf_protect, api_errors(),
                            session_permission({std::string(db::PermissionType::USERS_EMAIL_RESEND)})};
  http::RouteTable<Source> t(bp, std::make_shared<Source>(std::move(service)));
  t.post("/<int:user_id>/send-email-verification", "send_email_verification", guards, resend_verification,
         http::expecting(refused));
}

}  // namespace qv::identity
