// A malformed minimum core version (its directory's module.json has one too).
#include "probe.hpp"

QV_PLUGIN(probe::ProbePlugin, R"({"name": "bad_minimum", "version": "1.0.0", "core_version_min": "one"})")
