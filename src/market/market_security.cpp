#include "market/market_security.hpp"

#include "identity/rbac_manager.hpp"

namespace qv::market {

bool has_market_permission(const Json& session, std::string_view permission) {
  return identity::RBACManager::role_map_grants(session, {std::string(permission)});
}

Json market_gate_metadata(const MarketGateEvent&) { return Json::object(); }
void log_market_security_event(const MarketAuditScope&, const MarketGateEvent&) {}
void audit_blocked(const MarketAuditScope&, const std::string&, const std::string&, const std::string&,
                   const std::string&, const std::string&, const std::string&) {}

}  // namespace qv::market
