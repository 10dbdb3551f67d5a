#pragma once
// Blueprint `api_mail` (/api/v1/mail): sending mail and reading a queued letter's state with an
// API key that holds "mail:send" or "mail:*". Replies are ApiEnvelopes. The handlers block
// (key store, provider): they run on the worker pool.
#include <functional>
#include <memory>

#include "http/blueprint.hpp"

namespace qv::identity {
class ApiKeyValidator;
class MailGateway;
}

namespace qv::ops {

struct MailRouteDeps {
  // The web server's key store at the time of the request (null: every key is refused).
  std::function<std::shared_ptr<identity::ApiKeyValidator>()> api_keys;
  // A new gateway over the application's capabilities, per request.
  std::function<std::shared_ptr<identity::MailGateway>()> mail_gateway;
  // The web host's error mapping around each handler.
  std::function<http::Handler(http::Handler)> handle_api_errors;
};

void register_api_mail_routes(http::Blueprint& bp, MailRouteDeps deps);

}  // namespace qv::ops
