// A version of two numbers and a minimum core version: the compatibility test cannot run.
#include "probe.hpp"

QV_PLUGIN(probe::ProbePlugin, R"({"name": "short_version", "version": "1.0", "core_version_min": "1.0.0"})")
