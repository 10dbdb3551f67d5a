/*
 * Serves the permission table as JSON and filters incoming permission lists against the known ids.
 * Group labels live in a separate table here and meet the permissions only through the group key,
 * while validity depends on the ids of PermissionType alone.
 */
#include "identity/permission_catalog.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "db/permission_type.hpp"
#include "kernel/json_reader.hpp"

namespace qv::identity {

namespace {

// The size is part of the type: a fourteenth entry needs the 13 raised, and a removed one needs it
// lowered, or an empty pair would reach get_group_labels.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kGroupLabels{{
    {"users", "Пользователи"},
    {"services", "Сервисы"},
    {"config", "Конфигурация"},
    {"monitoring", "Мониторинг"},
    {"plugins", "Плагины"},
    {"routing", "Маршрутизация"},
    {"content", "Контент"},
    {"market", "Маркет"},
    {"database", "База данных"},
    {"api", "API Explorer"},
    {"plugin_ports", "Порты плагинов"},
    {"mail", "Почта"},
    {"auth", "Аутентификация"},
}};

}  // namespace

Json get_permissions_catalog() {
  Json out = Json::array();
  for (const auto& p : db::PERMISSION_INFO)
    out.push_back(Json{{"id", std::string(p.id)}, {"label", std::string(p.label)}, {"group", std::string(p.group)}});
  return out;
}

Json get_group_labels() {
  Json out = Json::object();
  for (const auto& [group, label] : kGroupLabels) out[std::string(group)] = std::string(label);
  return out;
}

bool is_valid_permission(std::string_view id) {
  const auto all = db::PermissionType::all();
  return std::find(all.begin(), all.end(), id) != all.end();
}

std::vector<std::string> normalize_permissions(const Json& raw) {
  Json list;
  if (raw.is_array()) {
    list = raw;
  } else if (raw.is_string()) {
    // Text that does not parse to an array is caught by the is_array check below.
    list = read_json_or_discarded(raw.get_ref<const std::string&>());
  }
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& item : list)
    if (item.is_string() && is_valid_permission(item.get_ref<const std::string&>()))
      out.push_back(item.get<std::string>());
  // unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace qv::identity
