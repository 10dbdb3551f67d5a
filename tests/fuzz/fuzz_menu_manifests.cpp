// The admin menu manifest (admin_menu.json of a module or plugin): JSON validated, applied to the
// item and route registries, its endpoints read, then the same object taken as the values of a
// menu update and as a menu hook's answer, and the menu built after each: nothing may break it.
#include <cstdint>
#include <string>

#include "admin/admin_hook_manager.hpp"
#include "admin/menu_manager.hpp"
#include "admin/menu_manifest.hpp"
#include "fuzz_input.hpp"
#include "kernel/json_reader.hpp"
#include "kernel/logger.hpp"

using namespace qv;

namespace {

const Logger& quiet_log() {
  static const Logger log = [] {
    set_logging_section(Json{{"level", "CRITICAL"}, {"console", false}});
    return Logger("fuzz.menu");
  }();
  return log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Logger& log = quiet_log();
  fuzz::Input in(data, size);
  const std::string source = in.byte() % 2 ? "plugin" : "module";
  const Json manifest = read_json_or_discarded(in.rest());
  if (manifest.is_discarded()) return 0;

  if (admin::validate_menu_metadata(manifest, "fuzz", source, log)) {
    admin::KeyedList<admin::MenuItem> items;
    admin::KeyedList<admin::RouteInfo> routes;
    (void)admin::apply_menu_data(manifest, "fuzz", source, items, routes, log);
    for (const auto& [id, item] : items.entries()) (void)item.to_json();
    for (const auto& [path, route] : routes.entries()) (void)route.to_json();
    (void)admin::manifest_endpoints(manifest, "fuzz", source, log);
  }

  auto hooks = std::make_shared<admin::AdminHookManager>();
  admin::MenuManager menu(hooks);
  try {
    (void)menu.update_menu_item("core-users", manifest);
  } catch (const std::invalid_argument&) {
  }
  (void)menu.get_menu(std::vector<std::string>{"admin.*"});
  // The same value as a menu hook's answer: a list replaces the registry's items.
  hooks->register_hook("admin_menu_before", [&manifest](const Json&) { return manifest; });
  (void)menu.get_menu();
  return 0;
}
