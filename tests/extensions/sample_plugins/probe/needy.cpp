// Depends on a plugin nobody has.
#include "probe.hpp"

QV_PLUGIN(probe::ProbePlugin, R"({"name": "needy", "version": "1.0.0", "dependencies": ["x"]})")
