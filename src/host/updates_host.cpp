#include "host/updates_host.hpp"

#include "host/composition.hpp"

namespace qv::host {

market::UpdateCheckSources update_check_sources(const Services&) { return {}; }
market::UpdatesReadinessSources updates_readiness_sources(const Services&) { return {}; }
Json updates_readiness_report(const Services& s) { return market::build_updates_readiness(updates_readiness_sources(s)); }

}  // namespace qv::host
