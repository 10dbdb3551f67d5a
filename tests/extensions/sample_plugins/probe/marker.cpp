// Notes its loading from a static initialiser and its construction: listings must do neither.
#include "probe.hpp"

namespace {
const bool marked = (probe::note("marker-static.log", "loaded"), true);
}

QV_PLUGIN(probe::ProbePlugin, R"({"name": "marker", "version": "2.1.0", "description": "Marks its loading",
                                  "author": "Marker Author", "permissions": ["register_routes"]})")
