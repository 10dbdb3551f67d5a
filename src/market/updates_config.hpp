// The `updates` section as every reader of the market and the updater sees it: the defaults with
// the configuration file's keys laid over them.
#pragma once
#include <string_view>

#include "kernel/json.hpp"

namespace qv {
class ConfigLoader;
}

namespace qv::market {

// The 23 keys the updater reads, with their defaults: the configuration loader's `updates`
// section less the agent keys that only the update agent reads.
extern const Json DEFAULT_UPDATES_CONFIG;

// A copy of the defaults with every key of `section` laid over them, when it is an object (one
// level: a key present replaces the default whole, even when null or empty; keys the defaults lack
// are carried along).
Json resolved_updates_config(const Json& section);
// The same over the loader's current `updates` section; the defaults for no loader.
Json resolved_updates_config(const ConfigLoader* config);

// A switch of the resolved section: json_flag of its value ("false" in any case, blanks around
// it, is false), `fallback` when the key is absent.
bool updates_flag(const Json& resolved, std::string_view key, bool fallback);

}  // namespace qv::market
