// The plain probe (built as the directory plugins demo/probe, and as one_plugin and two_plugin).
#include "probe.hpp"

#ifndef PROBE_NAME
#define PROBE_NAME "probe"
#endif

QV_PLUGIN(probe::ProbePlugin, "{\"name\": \"" PROBE_NAME "\", \"version\": \"1.2.0\", \"description\": \"Probe plugin\", "
                              "\"author\": \"Probe Author\", \"permissions\": [\"register_routes\"]}")
