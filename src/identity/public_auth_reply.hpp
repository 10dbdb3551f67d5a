#pragma once
// The reply envelope of the public authentication API: {success true, data | message} or
// {success false, error {code, message, retry_after?, mfa_required?, details?}}, with a
// Retry-After header whenever the error carries retry_after.
#include <cstdint>
#include <optional>
#include <string>

#include "http/response.hpp"
#include "kernel/json.hpp"

namespace qv::identity {

class PublicAuthError;
class PayloadValidationError;

// The members of `extra` join the error object.
http::Response public_auth_error_response(const std::string& code, const std::string& message, int status,
                                          std::optional<int64_t> retry_after = std::nullopt,
                                          const Json& extra = Json::object());
// A refusal of the use cases: its code, message, status and retry_after; "mfa_required" also
// carries mfa_required true.
http::Response public_auth_error_response(const PublicAuthError& error);
// 422 "validation_error" "Invalid request payload" with the failed checks as details.
http::Response validation_error_response(const PayloadValidationError& error);

http::Response public_auth_data(const Json& data, int status = 200);
http::Response public_auth_message(const std::string& message);

}  // namespace qv::identity
