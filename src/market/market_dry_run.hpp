// What an install or update would do, before it runs: the report a dry run answers and an
// install carries beside its job.
#pragma once
#include "kernel/json.hpp"

namespace qv::market {

// The report map, keys in order: artifact_id, artifact_type, target_version, source_host,
// source_type, publisher_trust, dependencies, dependency_check, security_check, compatibility,
// restart_impact, version_conflicts, requires_explicit_confirm, notes.
// `decision`: the target decision map ({found, is_blocked, block_reason, entry, ...});
// `policy_result`: the artifact decision (allowed, reason, requires_explicit_confirm,
// source_host, source_type, publisher_trust). The last three may be null: a missing dependency
// result is ok with empty lists, a missing security result ok with an empty error, a missing
// configuration runs as "dry_run".
Json build_market_dry_run_report(const Json& decision, const Json& policy_result,
                                 const Json& dependency_result = nullptr, const Json& security_result = nullptr,
                                 const Json& updates_config = nullptr);

}  // namespace qv::market
