// Its constructor throws.
#define PROBE_THROWS
#include "probe.hpp"

QV_PLUGIN(probe::ProbePlugin, R"({"name": "throwing", "version": "1.0.0"})")
