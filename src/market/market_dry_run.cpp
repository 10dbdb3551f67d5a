#include "market/market_dry_run.hpp"

namespace qv::market {

Json build_market_dry_run_report(const Json&, const Json&, const Json&, const Json&, const Json&) {
  return Json::object();
}

}  // namespace qv::market
