/*
 * Turns JSON into menu items, page routes and endpoint records. A manifest goes through
 * read_menu_file, then validate_menu_metadata, then apply_menu_data, which writes to the two
 * registries; manifest_endpoints reads a separate member that validation does not look at. Item
 * values pass through set_menu_item_field, whose helpers throw MenuItemValueError; apply_menu_data
 * turns that into a logged skip, while an update lets it reach its caller. Nothing is kept between
 * calls: registries and logger are the caller's, and so is any locking of them.
 */
#include "admin/menu_manifest.hpp"

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

#include "kernel/ascii_text.hpp"
#include "kernel/json_reader.hpp"

namespace qv::admin {

namespace fs = std::filesystem;

namespace {

// One row of the built-in tables. It only points at string literals; core_item copies them into
// the item, so a row need not outlive the call.
struct CoreRow {
  const char* id;
  const char* label;
  const char* icon;
  const char* path;
  int priority;
  bool required;
  const char* permission;  // nullptr: none
};

// A nullptr permission leaves the item's permission list empty, so the item names none that a user
// could lack.
MenuItem core_item(const CoreRow& r, MenuItemType type = MenuItemType::core) {
  MenuItem item;
  item.id = r.id;
  item.type = type;
  item.label = r.label;
  item.icon = r.icon;
  item.path = r.path;
  item.priority = r.priority;
  item.required = r.required;
  if (r.permission) item.permissions = {r.permission};
  return item;
}

// Children take core_item's default type, core, and keep the order of the rows.
std::vector<MenuItem> children_of(std::initializer_list<CoreRow> rows) {
  std::vector<MenuItem> out;
  for (const auto& r : rows) out.push_back(core_item(r));
  return out;
}

// Ends every conversion failure below. Being noreturn, it lets the helpers finish on a call to it
// without a return value.
[[noreturn]] void wrong(const std::string& field, const std::string& kind) {
  throw MenuItemValueError(field, "Поле '" + field + "' пункта меню должно быть " + kind);
}

std::string text_of(const std::string& field, const Json& v) {
  if (!v.is_string()) wrong(field, "строкой");
  return v.get<std::string>();
}

// Accepts an integer or a float with a whole value, as long as it fits an int. A number out of
// range falls through to the error at the end, so 4294967296 is refused instead of being cut down
// to 0.
int whole_of(const std::string& field, const Json& v) {
  if (v.is_number_integer()) {
    // Unsigned values are compared as uint64_t first: one above int64_t's maximum would turn
    // negative when read as signed and could pass the range test.
    if (v.is_number_unsigned() ? v.get<uint64_t>() <= uint64_t(std::numeric_limits<int>::max())
                               : (v.get<int64_t>() >= std::numeric_limits<int>::min() &&
                                  v.get<int64_t>() <= std::numeric_limits<int>::max()))
      return int(v.get<int64_t>());
  } else if (v.is_number_float()) {
    // NaN fails both comparisons and an infinity fails one, so neither reaches the conversion.
    // 20.0 gives 20; 20.5 differs from its truncation and is refused.
    double d = v.get<double>();
    // In range before the conversion: converting a double past int64's range is undefined.
    if (d >= std::numeric_limits<int>::min() && d <= std::numeric_limits<int>::max() && d == std::trunc(d))
      return int(d);
  }
  wrong(field, "целым числом");
}

// One element that is no text fails the whole list. The list is built apart from the item, so a
// failure halfway changes nothing in it.
std::vector<std::string> texts_of(const std::string& field, const Json& v) {
  if (!v.is_array()) wrong(field, "списком строк");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) wrong(field, "списком строк");
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Null unsets the owner; an empty text is kept as a value. Null gets here only through a direct
// call of set_menu_item_field, since read_menu_item skips nulls beforehand.
std::optional<std::string> owner_of(const std::string& field, const Json& v) {
  if (v.is_null()) return std::nullopt;
  return text_of(field, v);
}

// Children for an update: each an object with text id, label and path, read strictly.
std::vector<MenuItem> strict_children(const Json& v) {
  static const char* kind = "списком пунктов с текстовыми 'id', 'label' и 'path'";
  if (!v.is_array()) wrong("children", kind);
  std::vector<MenuItem> out;
  out.reserve(v.size());
  for (const auto& c : v) {
    if (!c.is_object()) wrong("children", kind);
    // Stricter than read_menu_item, which demands only the id and takes a null label or path as
    // absent; here either one fails the list.
    for (const char* key : {"id", "label", "path"})
      if (!c.contains(key) || !c[key].is_string()) wrong("children", kind);
    // Passing no logger carries the strictness down: read_menu_item comes back here for the
    // child's own children, so a single bad grandchild fails the whole list. Core is only the
    // default, and a type named by the child wins.
    out.push_back(read_menu_item(c, MenuItemType::core, nullptr));
  }
  return out;
}

std::string where(const std::string& name, const std::string& source_type) {
  return name + " (" + source_type + ")";
}

}  // namespace

Json RouteInfo::to_json() const {
  Json out{{"path", path}, {"permissions", permissions}};
  if (component && !component->empty()) out["component"] = *component;
  if (template_name && !template_name->empty()) out["template"] = *template_name;
  if (module && !module->empty()) out["module"] = *module;
  if (plugin && !plugin->empty()) out["plugin"] = *plugin;
  return out;
}

// Each top-level id must stay unique, because the registry is keyed by it. Priorities of children
// count within their group, which is why they start again from 1.
std::vector<MenuItem> get_core_menu_items() {
  std::vector<MenuItem> items;
  items.push_back(core_item({"core-dashboard", "Главная", "bi-house-door-fill", "/admin/", 10, true, "admin.dashboard.view"}));
  items.push_back(core_item({"core-services", "Сервисы", "bi-server", "/admin/services", 20, true, "admin.services.view"}));
  items.push_back(core_item({"core-routing", "Маршрутизация", "bi-diagram-3", "/admin/routing", 30, true, "admin.routing.view"}));
  items.push_back(core_item({"core-load-balancing", "Балансировка", "bi-arrow-left-right", "/admin/load-balancing", 40,
                             true, "admin.load_balancing.view"}));
  items.push_back(core_item({"core-containers", "Контейнеры", "bi-boxes", "/admin/containers", 50, true,
                             "admin.containers.view"}));
  // A group names no permission itself; its children do. Its path repeats that of one child, here
  // the first, so the group entry leads to a real page.
  MenuItem db = core_item({"core-db-group", "Студия БД", "bi-database-fill-gear", "/admin/db-studio", 54, false, nullptr});
  db.children = children_of({{"core-db-studio", "Студия", "", "/admin/db-studio", 1, false, "db_view"},
                             {"core-database", "БД ядра", "", "/admin/database", 2, false, "db_view"},
                             {"core-service-databases", "БД сервисов", "", "/admin/service-databases", 3, false,
                              "admin.services.view"}});
  items.push_back(std::move(db));
  items.push_back(core_item({"core-api-explorer", "API Explorer", "bi-journal-code", "/admin/api-explorer", 57, false,
                             "api_docs_view"}));
  items.push_back(core_item({"core-automation", "Автоматизация", "bi-key-fill", "/admin/automation", 58, false,
                             "admin.settings.view"}));
  items.push_back(core_item({"core-users", "Пользователи", "bi-people-fill", "/admin/users", 60, true, "admin.users.view"}));
  items.push_back(core_item({"core-roles", "Роли", "bi-person-badge", "/admin/roles", 61, true, "admin.users.view"}));
  items.push_back(core_item({"core-modules", "Модули", "bi-puzzle-fill", "/admin/modules", 70, true, "admin.modules.view"}));
  items.push_back(core_item({"core-plugins", "Плагины", "bi-plugin", "/admin/plugins", 80, true, "admin.plugins.view"}));
  MenuItem system = core_item({"core-system-group", "Система", "bi-hdd-stack", "/admin/logs", 85, false, nullptr});
  system.children = children_of({
      {"core-updates", "Обновления", "", "/admin/updates", 1, true, "admin.modules.view"},
      {"core-logs", "Журналы", "", "/admin/logs", 2, true, "admin.logs.view"},
      {"core-monitoring", "Мониторинг", "", "/admin/monitoring", 3, true, "admin.monitoring.view"},
      {"core-security", "Безопасность", "", "/admin/security", 4, false, "admin.settings.view"},
      {"core-alerts", "Уведомления", "", "/admin/alerts", 5, false, "admin.monitoring.view"},
      {"core-metrics", "Метрики", "", "/admin/metrics", 6, false, "admin.monitoring.view"},
      {"core-config", "Конфигурации", "", "/admin/config", 7, false, "admin.settings.view"},
      {"core-tracing", "Трейсинг и отладка", "", "/admin/tracing", 8, false, "admin.monitoring.view"},
      {"core-performance", "Нагрузочное тестирование", "", "/admin/performance", 9, false, "admin.monitoring.view"},
      {"core-settings-integrations", "Настройки", "", "/admin/settings-integrations", 10, false,
       "admin.settings.view"}});
  items.push_back(std::move(system));
  items.push_back(core_item({"core-market", "Маркет", "bi-shop", "/admin/market", 86, true, "market_view"}));
  // The one built-in item that is not of type core, hence the explicit second argument.
  items.push_back(core_item({"core-settings", "Системные настройки", "bi-sliders", "/admin/settings", 1000, true,
                             "admin.settings.view"},
                            MenuItemType::settings));
  return items;
}

// Every branch converts the value completely before it assigns, which is what leaves the item
// unchanged on a throw. An unknown name falls out of the chain without an error. That covers id
// too, so an update cannot make an item disagree with the key it is stored under.
void set_menu_item_field(MenuItem& item, const std::string& field, const Json& value) {
  if (field == "type") {
    // A value that is no text and a text that names no type both end as an empty optional, and so
    // in the same error.
    auto t = value.is_string() ? sdk::menu_item_type_from_text(value.get<std::string>()) : std::nullopt;
    if (!t) wrong("type", "одним из значений MenuItemType: core, module, plugin, settings");
    item.type = *t;
  } else if (field == "label") {
    item.label = text_of(field, value);
  } else if (field == "icon") {
    item.icon = text_of(field, value);
  } else if (field == "path") {
    item.path = text_of(field, value);
  } else if (field == "priority") {
    item.priority = whole_of(field, value);
  } else if (field == "required") {
    if (!value.is_boolean()) wrong(field, "логическим значением");
    item.required = value.get<bool>();
  } else if (field == "permissions") {
    item.permissions = texts_of(field, value);
  } else if (field == "children") {
    // strict_children returns only when all children were read, so the old list stays in place if
    // one of them is wrong.
    item.children = strict_children(value);
  } else if (field == "module") {
    item.module = owner_of(field, value);
  } else if (field == "plugin") {
    item.plugin = owner_of(field, value);
  } else if (field == "visible_if") {
    if (!value.is_null() && !value.is_object()) wrong(field, "объектом");
    // Only the outer kind is checked; what the condition says is not examined here.
    item.visible_if = value.is_null() ? std::nullopt : std::optional<Json>(value);
  }
}

// Reads the id itself because set_menu_item_field ignores it, then hands the remaining fields over
// one by one. Label and path may be absent at this level: validate_menu_metadata and
// strict_children are what require them. The logger also selects the mode, and recursion passes it
// on to deeper levels.
MenuItem read_menu_item(const Json& data, MenuItemType default_type, const Logger* lenient_log) {
  if (!data.is_object()) throw MenuItemValueError("id", "Пункт меню должен быть объектом");
  MenuItem item;
  auto id = data.find("id");
  if (id == data.end()) wrong("id", "строкой");
  item.id = text_of("id", *id);
  item.type = default_type;
  for (const char* field : {"type", "label", "icon", "path", "priority", "required", "permissions", "module", "plugin",
                            "visible_if"}) {
    auto v = data.find(field);
    // Skipping null keeps the default already in the item: "priority": null is accepted here,
    // although whole_of would refuse it.
    if (v != data.end() && !v->is_null()) set_menu_item_field(item, field, *v);
  }
  auto children = data.find("children");
  if (children == data.end() || children->is_null()) return item;
  if (!lenient_log) {
    item.children = strict_children(*children);
    return item;
  }
  // Leniency is for single children. A children value that is no array fails the item in this mode
  // as well.
  if (!children->is_array()) wrong("children", "списком пунктов");
  for (const auto& c : *children) {
    try {
      // Each child has its own try, so a bad one costs only itself and its descendants. The
      // default is core whatever the parent's type, and the parent's owner is not passed down.
      item.children.push_back(read_menu_item(c, MenuItemType::core, lenient_log));
    } catch (const std::exception& e) {
      lenient_log->error("Ошибка создания пункта меню: %s", e.what());
    }
  }
  return item;
}

// Two try blocks keep reading errors and parsing errors apart, each with its own message.
std::optional<Json> read_menu_file(const fs::path& file, const Logger& log) {
  std::string text;
  try {
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    // The error_code is turned into an exception so that all read failures leave through the one
    // log line below.
    if (ec) throw std::runtime_error(ec.message());
    // Checked before the read so that an oversized file is not loaded. The limit itself passes:
    // 4194304 bytes are accepted, 4194305 are not.
    if (size > kMaxMenuFileBytes)
      throw std::runtime_error("файл больше " + std::to_string(kMaxMenuFileBytes) + " байт");
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("не удалось открыть файл");
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("ошибка ввода-вывода");
    // The file may have grown since its size was asked, so the text actually read is measured
    // again before parsing.
    if (text.size() > kMaxMenuFileBytes)
      throw std::runtime_error("файл больше " + std::to_string(kMaxMenuFileBytes) + " байт");
  } catch (const std::exception& e) {
    log.error("Ошибка чтения меню из %s: %s", file.string(), e.what());
    return std::nullopt;
  }
  try {
    return read_json_or_throw(text);
  } catch (const std::exception& e) {
    log.error("Ошибка парсинга JSON в меню %s: %s", file.string(), e.what());
    return std::nullopt;
  }
}

// Stops at the first fault, and positions in messages count from 0. Both menu_items and routes may
// be absent, so an empty object is valid. It checks the outer shape only; values such as a
// priority are judged when the item is built.
bool validate_menu_metadata(const Json& data, const std::string& name, const std::string& source_type,
                            const Logger& log) {
  const std::string in = where(name, source_type);
  auto refuse = [&](const std::string& message) {
    // The message goes in as an argument because it contains names from outside; a percent sign in
    // one must not be read as a format.
    log.error("%s", message);
    return false;
  };
  if (!data.is_object()) return refuse("Метаданные меню " + in + " должны быть объектом JSON");
  if (auto items = data.find("menu_items"); items != data.end()) {
    if (!items->is_array()) return refuse("menu_items в " + in + " должны быть массивом");
    std::size_t idx = 0;
    for (const auto& item : *items) {
      const std::string at = "Пункт меню #" + std::to_string(idx) + " в " + in;
      if (!item.is_object()) return refuse(at + " должен быть объектом");
      for (const char* field : {"id", "label", "path"})
        if (!item.contains(field)) return refuse(at + " не содержит обязательное поле '" + field + "'");
      // A second loop, so that missing fields are reported before wrong kinds: an item with id 5
      // and no path is refused for the path.
      for (const char* field : {"id", "label", "path"}) {
        const Json& v = item[field];
        if (!v.is_string() || v.get<std::string>().empty())
          return refuse(std::string("Поле '") + field + "' в пункте меню #" + std::to_string(idx) + " в " + in +
                        " должно быть непустой строкой");
      }
      // A null children member is refused here, although read_menu_item would count it as absent.
      if (auto children = item.find("children"); children != item.end()) {
        if (!children->is_array())
          return refuse("Поле 'children' в пункте меню #" + std::to_string(idx) + " в " + in +
                        " должно быть массивом");
        std::size_t child_idx = 0;
        for (const auto& child : *children) {
          const std::string cat = "Дочерний элемент #" + std::to_string(child_idx) + " в пункте меню #" +
                                  std::to_string(idx) + " в " + in;
          if (!child.is_object()) return refuse(cat + " должен быть объектом");
          // Only the presence of the fields is required of a child. One with a numeric label
          // passes and is later left out, with a log line, by read_menu_item. Deeper levels are
          // not looked at.
          if (!child.contains("id") || !child.contains("label") || !child.contains("path"))
            return refuse(cat + " должен содержать поля 'id', 'label', 'path'");
          ++child_idx;
        }
      }
      ++idx;
    }
  }
  if (auto routes = data.find("routes"); routes != data.end()) {
    if (!routes->is_array()) return refuse("routes в " + in + " должны быть массивом");
    std::size_t idx = 0;
    for (const auto& route : *routes) {
      const std::string at = "Маршрут #" + std::to_string(idx) + " в " + in;
      if (!route.is_object()) return refuse(at + " должен быть объектом");
      if (!route.contains("path")) return refuse(at + " должен содержать поле 'path'");
      ++idx;
    }
  }
  return true;
}

// Any source type other than "module" is handled as a plugin. The first count is of items built,
// not of distinct ids: two items sharing an id count as 2.
std::pair<int, int> apply_menu_data(const Json& data, const std::string& name, const std::string& source_type,
                                    KeyedList<MenuItem>& items, KeyedList<RouteInfo>& routes, const Logger& log) {
  const bool module = source_type == "module";
  const MenuItemType type = module ? MenuItemType::module : MenuItemType::plugin;
  int built = 0;
  const Json& menu_items = json_member(data, "menu_items");
  if (menu_items.is_array()) {
    for (const auto& object : menu_items) {
      if (!object.is_object()) continue;
      try {
        // The manifest stays untouched because the caller may keep it. Type and owner are
        // overwritten in the copy, so an item declaring itself "core" still becomes a module or
        // plugin item.
        Json copy = object;
        copy["type"] = sdk::to_text(type);
        copy[module ? "module" : "plugin"] = name;
        MenuItem item = read_menu_item(copy, type, &log);
        // The key is copied out first, since the item holding the original is moved in the same
        // call.
        std::string id = item.id;
        items.put(id, std::move(item));
        ++built;
      } catch (const std::exception& e) {
        // The item is stored only after it was built, so a failure leaves the registry as it was
        // for that id, and the loop goes on.
        log.error("Ошибка создания пункта меню: %s", e.what());
      }
    }
  }
  int route_entries = 0;
  const Json& route_list = json_member(data, "routes");
  if (route_list.is_array()) {
    // Counts entries, skipped ones included: three routes of which one has a numeric path give 3,
    // with two stored.
    route_entries = int(route_list.size());
    std::size_t idx = 0;
    for (const auto& object : route_list) {
      const Json& path = json_member(object, "path");
      if (!path.is_string()) {
        log.warning("Маршрут #%d в %s пропущен: поле 'path' должно быть строкой", int(idx), where(name, source_type));
        ++idx;
        continue;
      }
      RouteInfo r;
      r.path = path.get<std::string>();
      // A component or template of another kind leaves the field unset without a log line; only
      // the path decides whether a route is taken.
      if (const Json& c = json_member(object, "component"); c.is_string()) r.component = c.get<std::string>();
      if (const Json& t = json_member(object, "template"); t.is_string()) r.template_name = t.get<std::string>();
      if (const Json& p = json_member(object, "permissions"); p.is_array())
        for (const auto& id : p)
          if (id.is_string()) r.permissions.push_back(id.get<std::string>());
      (module ? r.module : r.plugin) = name;
      // Copied for the same reason as the item id above: the route is moved in the next call.
      std::string key = r.path;
      routes.put(key, std::move(r));
      ++idx;
    }
  }
  return {built, route_entries};
}

// Checks shapes itself, as validation does not cover this member. Entries are returned in manifest
// order, and repeated paths are kept.
std::vector<ManifestEndpoint> manifest_endpoints(const Json& data, const std::string& name,
                                                 const std::string& source_type, const Logger& log) {
  std::vector<ManifestEndpoint> out;
  const Json& list = json_member(data, "api_endpoints");
  // Having no endpoints is normal and stays silent; a value of another kind gets a warning.
  if (list.is_null()) return out;
  if (!list.is_array()) {
    log.warning("api_endpoints в %s пропущены: ожидается массив", where(name, source_type));
    return out;
  }
  std::size_t idx = 0;
  for (const auto& entry : list) {
    const Json& path = json_member(entry, "path");
    if (!entry.is_object() || !path.is_string()) {
      log.warning("API endpoint #%d в %s пропущен: нужен объект с текстовым полем 'path'", int(idx),
                  where(name, source_type));
      ++idx;
      continue;
    }
    ManifestEndpoint e;
    e.path = path.get<std::string>();
    // Upper case makes "post" and "POST" the same method for whoever compares it; a method that is
    // no text leaves the record's default.
    if (const Json& m = json_member(entry, "method"); m.is_string()) e.method = ascii_upper(m.get<std::string>());
    if (const Json& h = json_member(entry, "handler"); h.is_string()) e.handler = h.get<std::string>();
    if (const Json& p = json_member(entry, "permissions"); p.is_array())
      for (const auto& id : p)
        if (id.is_string()) e.permissions.push_back(id.get<std::string>());
    out.push_back(std::move(e));
    ++idx;
  }
  return out;
}

}  // namespace qv::admin
