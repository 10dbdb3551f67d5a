/*
 * Builds the JSON replies of the public API in one envelope, whose success flag tells the two
 * shapes apart. Refusals and validation failures both go through the five-argument function, so
 * the error layout and the retry header are decided in one place; successes are put together
 * separately.
 */
#include "identity/public_auth_reply.hpp"

#include "identity/public_auth_error.hpp"
#include "identity/public_auth_records.hpp"

namespace qv::identity {

http::Response public_auth_error_response(const std::string& code, const std::string& message, int status,
                                          std::optional<int64_t> retry_after, const Json& extra) {
  Json error{{"code", code}, {"message", message}};
  if (retry_after) error["retry_after"] = *retry_after;
  // Runs after the fixed members are set, so a key in extra that is also code, message or
  // retry_after replaces that value in the body; the header below still takes its value from the
  // argument.
  for (auto it = extra.begin(); it != extra.end(); ++it) error[it.key()] = it.value();
  http::Response r = http::Response::json(Json{{"success", false}, {"error", std::move(error)}}, status);
  if (retry_after) r.header("Retry-After", std::to_string(*retry_after));
  return r;
}

http::Response public_auth_error_response(const PublicAuthError& error) {
  Json extra = Json::object();
  if (error.code() == PublicAuthErrorCode::mfa_required) extra["mfa_required"] = true;
  return public_auth_error_response(std::string(to_text(error.code())), error.message(), error.status_code(),
                                    error.retry_after(), extra);
}

http::Response validation_error_response(const PayloadValidationError& error) {
  return public_auth_error_response("validation_error", "Invalid request payload", 422, std::nullopt,
                                    Json{{"details", error.details()}});
}

http::Response public_auth_data(const Json& data, int status) {
  return http::Response::json(Json{{"success", true}, {"data", data}}, status);
}

http::Response public_auth_message(const std::string& message) {
  return http::Response::json(Json{{"success", true}, {"message", message}});
}

}  // namespace qv::identity
