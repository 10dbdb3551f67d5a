// The release security policy: before an install or core-update job is made, the chosen release
// must carry a well-formed manifest, a checksum, a signature and a certificate id (by default),
// come from a trusted certificate, publisher and host over HTTPS, and not go back to an older or
// equal version. When a signing key is configured for the release's certificate id the signature
// is verified too. The first failing check is the answer.
#pragma once
#include <map>
#include <string>
#include <string_view>

#include "kernel/json.hpp"

namespace qv {
class ConfigLoader;
}

namespace qv::market {

struct ReleaseSecurityResult {
  bool ok = false;
  std::string error;  // empty when ok
};

// `entry`: the UpdateDecisionEntry of the chosen release (download_url, metadata,
// installed_version, target_version, artifact_type, artifact_id, publisher_id). `updates_config`:
// the resolved updates section. `operation`: "install" or "core_update" (any other text skips the
// anti-rollback check). `signing_keys`: certificate id -> PEM public key (text or file), as
// configured_signing_keys gives them; empty: signatures are not verified. Never throws.
ReleaseSecurityResult validate_release_security(const Json& entry, const Json& updates_config,
                                                std::string_view operation,
                                                const std::map<std::string, std::string>& signing_keys);
// The same with the keys configured in `updates_config` (configured_signing_keys).
ReleaseSecurityResult validate_release_security(const Json& entry, const Json& updates_config,
                                                std::string_view operation);

// The web layer's form: the configuration's resolved updates section and its keys, over the
// `entry` of a target decision (pass an empty map when the decision has none). A null loader
// reads the defaults. Never throws.
ReleaseSecurityResult _validate_security_policy(const ConfigLoader* config, const Json& decision_entry,
                                                std::string_view operation);

// A URL's authority (host, with port and user part when given), lower-cased, after trimming;
// empty when the URL has none.
std::string url_authority(std::string_view url);

}  // namespace qv::market
