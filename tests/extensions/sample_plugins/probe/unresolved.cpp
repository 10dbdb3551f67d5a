// Needs a function no library provides, as a plugin built against other library versions does.
#include "probe.hpp"

namespace probe {
int missing_from_every_library(int);  // declared, defined nowhere
}

namespace {

class Unresolved : public probe::ProbePlugin {
 public:
  using ProbePlugin::ProbePlugin;
  bool initialize() override { return probe::missing_from_every_library(1) == 1; }
};

}  // namespace

QV_PLUGIN(Unresolved, R"({"name": "unresolved", "version": "1.0.0"})")
