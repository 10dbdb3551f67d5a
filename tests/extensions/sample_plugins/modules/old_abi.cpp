// A module built for the first module ABI (menu items with title and url), which the core
// refuses: its entry points spelled out as that ABI's QV_MODULE line wrote them.
#include "quillvane/module.hpp"

namespace {

class OldAbi : public qv::sdk::BaseModule {
 public:
  qv::sdk::ModuleMetadata get_metadata() const override { return {"old_abi", "1.0.0", "functional"}; }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int qv_module_abi_version() { return 1; }
extern "C" __attribute__((visibility("default"))) qv::sdk::BaseModule* qv_module_create() { return new OldAbi(); }
