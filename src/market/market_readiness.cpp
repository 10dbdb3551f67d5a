#include "market/market_readiness.hpp"

namespace qv::market {

Json probe_security_policy_config(const Json&) { return Json::object(); }
Json probe_catalog_reachability(const Json&) { return Json::object(); }
Json market_db_tables_gate(const std::pair<bool, std::string>&) { return Json::object(); }
Json build_market_readiness(const Json&, const Json&, const std::pair<bool, std::string>&) { return Json::object(); }

}  // namespace qv::market
