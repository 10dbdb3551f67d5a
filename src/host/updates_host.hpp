#pragma once
// The web host's side of the update check and the updates readiness: what they read of the
// running system (the configuration as loaded, the module and plugin managers, the core
// database, the API Explorer's checks).
#include "kernel/json.hpp"
#include "market/update_checks.hpp"
#include "market/updates_readiness.hpp"

namespace qv::host {

struct Services;

// The check's inputs over the live configuration and the application's managers (none before
// the application manager is attached: empty installed lists).
market::UpdateCheckSources update_check_sources(const Services& s);
// The readiness' inputs: the resolved updates section at each run, the core database probe and
// a fresh API Explorer report.
market::UpdatesReadinessSources updates_readiness_sources(const Services& s);
// build_updates_readiness over those inputs; blocking (worker pool).
Json updates_readiness_report(const Services& s);

}  // namespace qv::host
