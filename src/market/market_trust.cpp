#include "market/market_trust.hpp"

#include "market/market_db_store.hpp"

namespace qv::market {

std::string_view trust_level_text(TrustLevel level) {
  return ALLOWED_TRUST_PROFILES[static_cast<std::size_t>(level)];
}
TrustLevel normalize_trust_level(std::string_view) { return TrustLevel::unverified; }
std::string resolve_trust_profile(std::string_view value) { return std::string(trust_level_text(normalize_trust_level(value))); }
std::string resolve_trust_profile(const Json& value) {
  return value.is_string() ? resolve_trust_profile(value.get_ref<const std::string&>()) : std::string("unverified");
}

Json PolicyResult::to_json() const {
  Json out = {{"allowed", allowed}, {"reason", reason}, {"requires_explicit_confirm", requires_explicit_confirm}};
  if (source_host) out["source_host"] = *source_host;
  if (source_type) out["source_type"] = *source_type;
  if (publisher_trust) out["publisher_trust"] = *publisher_trust;
  return out;
}

std::string extract_host(std::string_view) { return {}; }
std::set<std::string> collect_first_party_hosts(const Json&) { return {}; }
bool is_first_party_source(std::string_view, const Json&) { return false; }
PolicyResult evaluate_card_policy(MarketPolicyPort&, const Json&, std::string_view, std::string_view,
                                  std::string_view) {
  return {};
}
std::string release_publisher_id(const Json&, std::string_view) { return {}; }
ArtifactOrigin artifact_origin(const Json&) { return {}; }
PolicyResult evaluate_artifact_policy(MarketPolicyPort&, const Json&, std::string_view, const ArtifactOrigin&) {
  return {};
}

}  // namespace qv::market
