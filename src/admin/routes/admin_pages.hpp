#pragma once
// The admin panel's pages (blueprint admin under /admin): one route per built-in page and a
// catch-all for the pages of modules and plugins. Each route decides who may open the page,
// gathers what its template needs and renders it; the browser fills the page through the API.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/blueprint.hpp"
#include "db/models.hpp"
#include "kernel/json.hpp"
#include "quillvane/mail.hpp"

namespace qv {
class ConfigLoader;
}

namespace qv::admin {

class AdminHookManager;
class PageManager;

struct AdminPagesDeps {
  std::shared_ptr<AdminHookManager> hooks;  // none: hook and zone steps skipped
  std::shared_ptr<PageManager> pages;       // none: the catch-all finds no page
  const ConfigLoader* config = nullptr;
  // Every user with its role, by id (throws when the table cannot be read); by default the
  // users table through identity::UserService.
  std::function<std::vector<db::models::User>()> users;
  // The engine's container list as {success, containers} or {success: false, error}; by default
  // from a fresh engine client as the environment describes it (handlers run on the worker pool).
  std::function<Json()> containers;
  // The mail gateway's readiness over the application's capabilities; throws when it cannot
  // be told.
  std::function<sdk::MailReadiness()> mail_readiness;
  // The market permission test; by default the role map's (administrators pass).
  std::function<bool(http::RequestContext&, const std::string&)> market_permission;
};

void register_admin_pages(http::Blueprint& bp, AdminPagesDeps deps);

// The settings sections of the hook's results: list elements and single results, maps only,
// those whose `permissions` the grants hold, sorted stably by whole `order`, else whole
// `priority`, else 100 (an order of 0 or one that is not whole counts as absent).
Json settings_sections(const std::vector<Json>& results, const std::function<bool(const std::string&)>& granted);

// The mail readiness as the settings page shows it: {mail_readiness, mail_banner}.
Json mail_banner_context(const std::optional<sdk::MailReadiness>& readiness);

}  // namespace qv::admin
