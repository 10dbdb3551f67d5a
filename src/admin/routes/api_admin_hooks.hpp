#pragma once
// The hooks API (blueprint api_admin_hooks under /api/v1/admin): the admin hooks and injection
// zones registered so far, one zone's content for the caller's role, and zone content posted by
// administrators (HTML, which only they may send). Signed-in administrators only; plain replies.
#include <memory>

#include "http/blueprint.hpp"

namespace qv::admin {

class AdminHookManager;

struct HooksRouteDeps {
  std::shared_ptr<AdminHookManager> hooks;  // none: every route answers 500
};

void register_admin_hooks_routes(http::Blueprint& bp, HooksRouteDeps deps);

}  // namespace qv::admin
