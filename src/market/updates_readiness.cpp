#include "market/updates_readiness.hpp"

namespace qv::market {

std::pair<bool, std::string> probe_updates_db_tables(std::shared_ptr<db::OrmEngine>) { return {false, {}}; }
Json build_updates_readiness(const UpdatesReadinessSources&) { return Json::object(); }

}  // namespace qv::market
