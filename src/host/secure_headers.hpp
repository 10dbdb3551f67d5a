#pragma once
// The after-request hook that sets the security, framing and CORS headers of every reply.

namespace qv {
class ConfigLoader;
}
namespace qv::http {
class App;
}

namespace qv::host {

// Installs the after-request hook that amends every reply with the CORS and security fields,
// with the live configuration (read for the framing policies). "; Secure" is added to cookies
// only on requests that arrived over TLS: a Secure cookie is never sent back over plain HTTP,
// which would break sign-in for every non-local browser.
void register_secure_headers(http::App& app, const ConfigLoader& config);

}  // namespace qv::host
