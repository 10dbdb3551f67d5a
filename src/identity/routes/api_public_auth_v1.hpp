#pragma once
// The public authentication API (blueprint api_public_auth_v1, prefix /api/v1/auth): eleven
// JSON routes in English with the public envelope. The routes only pick the request record,
// take the user from the verified token and map errors; the service does the rest.
#include <functional>
#include <memory>

#include "http/blueprint.hpp"

namespace qv::identity {

class PublicAuthService;

struct PublicAuthRouteDeps {
  // The service, its mail wiring completed; null when the web host has none.
  std::function<std::shared_ptr<PublicAuthService>()> service;
  // The Bearer guard of audience "public" (leaves "auth_context" on the request).
  std::function<http::Handler(http::Handler)> public_bearer;
  // The shared error handler around every route.
  std::function<http::Handler(http::Handler)> api_errors;
};

void register_public_auth_routes(http::Blueprint& bp, PublicAuthRouteDeps deps);

}  // namespace qv::identity
