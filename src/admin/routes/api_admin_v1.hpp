#pragma once
// The versioned admin API of the panel (blueprint api_admin_v1 under /api/v1/admin): the menu
// for the signed-in user, the page and component registries and their lookups. Envelope replies.
#include <memory>

#include "http/blueprint.hpp"
#include "http/route_helpers.hpp"

namespace qv::admin {

class ComponentManager;
class MenuManager;
class PageManager;

// A missing manager makes its routes answer 500.
struct AdminV1Deps {
  std::shared_ptr<MenuManager> menus;
  http::Guard version_v1;  // the host's API-version guard
  std::shared_ptr<PageManager> pages;
  std::shared_ptr<ComponentManager> components;
};

void register_admin_v1_routes(http::Blueprint& bp, AdminV1Deps deps);

// The menu maps as the API answers them: every entry, at every level, a record with a non-empty
// id, label and path and a MenuItemType (std::invalid_argument otherwise); with a non-empty
// permission list, entries naming permissions none of which it holds (exact texts) removed;
// each level sorted by priority.
Json validated_menu(const Json& menu, const std::optional<std::vector<std::string>>& permissions);

}  // namespace qv::admin
