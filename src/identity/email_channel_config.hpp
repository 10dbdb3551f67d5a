#pragma once
// The configuration of an e-mail notification channel: addressing only (`to`, `cc`,
// `template`); every transport setting belongs to the mail provider. Plain functions, so the
// notification channels can reach them through a seam.
#include <string>
#include <utility>

#include "kernel/json.hpp"

namespace qv::identity {

// (true, "") when the configuration may be stored; else (false, the reason in Russian). Never throws.
std::pair<bool, std::string> validate_email_channel_config(const Json& config);
// What to store: `to` trimmed; `cc` trimmed, only when it is a non-empty list; `template`
// trimmed, only when not empty. Expects a configuration that passed the check.
Json normalize_email_channel_config(const Json& config);

}  // namespace qv::identity
