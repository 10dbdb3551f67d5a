#pragma once
// The admin menu's records and the menu manifests (admin_menu.json) of modules and plugins:
// the built-in core items, reading, validating and applying a manifest, and the one reader of
// menu item values (manifests, menu hooks, updates). A manifest is outside input: reading it
// is bounded in size and nesting and costs time linear in it.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "admin/keyed_list.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"
#include "quillvane/module.hpp"

namespace qv::admin {

// The Module SDK's record is the menu's own.
using MenuItem = sdk::MenuItem;
using MenuItemType = sdk::MenuItemType;

// A page route a manifest declares, keyed by path.
struct RouteInfo {
  std::string path;
  std::optional<std::string> component;
  std::optional<std::string> template_name;  // "template"
  std::vector<std::string> permissions;
  std::optional<std::string> module;
  std::optional<std::string> plugin;

  // path and permissions always; component, template, module, plugin when not empty.
  Json to_json() const;
};

// One entry of a manifest's api_endpoints.
struct ManifestEndpoint {
  std::string path;
  std::string method = "GET";
  std::string handler;
  std::vector<std::string> permissions;
};

// A menu item value of the wrong kind; the message names the field.
class MenuItemValueError : public std::invalid_argument {
 public:
  MenuItemValueError(std::string field, const std::string& message)
      : std::invalid_argument(message), field_(std::move(field)) {}
  const std::string& field() const { return field_; }

 private:
  std::string field_;
};

inline constexpr std::size_t kMaxMenuFileBytes = 4 * 1024 * 1024;
inline constexpr const char* kMenuFileName = "admin_menu.json";

// The 15 built-in items with their 13 children, as new records on each call.
std::vector<MenuItem> get_core_menu_items();

// Sets one field of the item from a JSON value, as update_menu_item does: type (a MenuItemType
// text), label, icon, path (texts), priority (a whole number), required (a boolean),
// permissions (texts), children (objects with text id, label and path, read the same way),
// module, plugin (texts, null unsets) and visible_if (an object, null unsets). Other fields are
// ignored; `id` too. Throws MenuItemValueError, leaving the item unchanged.
void set_menu_item_field(MenuItem& item, const std::string& field, const Json& value);

// An item from an object: `id` a text, the other fields as set_menu_item_field reads them
// (null counts as absent), `type` default_type when absent. Children that cannot be read are
// left out one by one with "Ошибка создания пункта меню: <error>" when lenient_log is given;
// without it they fail the item. Throws MenuItemValueError.
MenuItem read_menu_item(const Json& data, MenuItemType default_type, const Logger* lenient_log);

// The parsed manifest file; nothing after logging "Ошибка парсинга JSON в меню <file>: <error>"
// (not JSON, or nested too deep) or "Ошибка чтения меню из <file>: <error>" (unreadable, too large).
std::optional<Json> read_menu_file(const std::filesystem::path& file, const Logger& log);

// Whether the manifest may be applied; the first fault is logged as an error.
bool validate_menu_metadata(const Json& data, const std::string& name, const std::string& source_type,
                            const Logger& log);

// Applies a validated manifest: its items (type and owner set from the source; one that cannot
// be built is left out with "Ошибка создания пункта меню: <error>") and its routes (a path that
// is no text is skipped with a warning). The items built and the route entries of the manifest.
std::pair<int, int> apply_menu_data(const Json& data, const std::string& name, const std::string& source_type,
                                    KeyedList<MenuItem>& items, KeyedList<RouteInfo>& routes, const Logger& log);

// The manifest's api_endpoints; an entry that is no object or has no text path is skipped with a
// warning; method default "GET" (upper case), handler and permissions taken when texts.
std::vector<ManifestEndpoint> manifest_endpoints(const Json& data, const std::string& name,
                                                 const std::string& source_type, const Logger& log);

}  // namespace qv::admin
