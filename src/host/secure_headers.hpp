#pragma once
// The after-request hook that sets the security, framing and CORS headers of every reply.
#include "kernel/json.hpp"

namespace qv {
class ConfigLoader;
}
namespace qv::http {
class App;
class RequestContext;
class Response;
}

namespace qv::host {

// Amends the reply. config is the whole configuration map (read for the framing policy).
// "; Secure" is added to cookies only on requests that arrived over TLS: a Secure cookie is
// never sent back over plain HTTP, which would break sign-in for every non-local browser.
void add_secure_headers(http::RequestContext& ctx, http::Response& reply, const Json& config);

// Installs add_secure_headers with the live configuration.
void register_secure_headers(http::App& app, const ConfigLoader& config);

}  // namespace qv::host
