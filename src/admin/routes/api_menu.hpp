#pragma once
// The menu administration API (blueprint api_menu under /api/v1/admin): the menu by source, one
// item, register, update, delete and reload of the menu, the manifests' page routes and the
// rendering of a template by name. Envelope replies; every edit leaves an audit event, whatever
// its outcome.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/blueprint.hpp"
#include "http/route_helpers.hpp"
#include "kernel/json.hpp"

namespace qv::admin {

class MenuManager;

// One audit event of a menu edit: the web host writes it as a "security" event on resource
// "admin_menu" / "menu" with severity "medium".
struct MenuAuditEvent {
  std::string action;  // menu.register, menu.update, menu.delete, menu.reload
  std::string result;  // success, failure, error
  std::optional<int64_t> user_id;
  std::optional<std::string> username;
  std::string ip_address;
  std::string details;
  Json metadata = Json::object();
};

struct MenuRouteDeps {
  std::shared_ptr<MenuManager> menus;  // none: every menu route answers 500
  http::Guard version_v1;              // the host's API-version guard
  // Must not throw; none: no events are written.
  std::function<void(const MenuAuditEvent&)> audit;
};

void register_menu_routes(http::Blueprint& bp, MenuRouteDeps deps);

}  // namespace qv::admin
