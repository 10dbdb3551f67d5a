#include "market/update_checks.hpp"

#include <stdexcept>

namespace qv::market {

Json UpdateDecision::to_json() const {
  return Json{{"is_compatible", is_compatible},
              {"is_blocked", is_blocked},
              {"compatibility_reason", compatibility_reason},
              {"block_reason", block_reason ? Json(*block_reason) : Json()}};
}

UpdateDecision decide_update_compatibility(std::string_view, const Json&, const Json&, std::string_view) { return {}; }
void sort_versions_newest_first(Json&) {}
bool is_update_upgrade(const std::optional<std::string>&, std::string_view) { return true; }

CheckUpdatesUseCase::CheckUpdatesUseCase(UpdateCheckSources sources) : sources_(std::move(sources)) {}
Json CheckUpdatesUseCase::execute(const std::string&) const { return Json::object(); }
std::string CheckUpdatesUseCase::current_core_version() const { return {}; }
std::string CheckUpdatesUseCase::registry_url() const { return {}; }

std::string update_check_core_version(const Json&, const std::string&) { return {}; }
std::string update_check_registry_url(const Json&) { return {}; }

}  // namespace qv::market
