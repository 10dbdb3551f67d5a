#include "market/release_security.hpp"

#include "market/release_signature.hpp"
#include "market/updates_config.hpp"

namespace qv::market {

ReleaseSecurityResult validate_release_security(const Json&, const Json&, std::string_view,
                                                const std::map<std::string, std::string>&) {
  return {};
}
ReleaseSecurityResult validate_release_security(const Json& entry, const Json& updates_config,
                                                std::string_view operation) {
  return validate_release_security(entry, updates_config, operation, configured_signing_keys(updates_config));
}
ReleaseSecurityResult _validate_security_policy(const ConfigLoader* config, const Json& decision_entry,
                                                std::string_view operation) {
  return validate_release_security(decision_entry, resolved_updates_config(config), operation);
}
std::string url_authority(std::string_view) { return {}; }

}  // namespace qv::market
