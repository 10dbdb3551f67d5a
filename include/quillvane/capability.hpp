#pragma once
#include "quillvane/sdk_api.hpp"

namespace qv {

// Base of every object published as a named capability ("mail", "files", ...).
// The core finds the port it needs with dynamic_cast, so an object registered under a
// name that does not implement that name's port is treated as absent.
class QV_SDK_API CapabilityProvider {
 public:
  virtual ~CapabilityProvider();
};

}  // namespace qv
