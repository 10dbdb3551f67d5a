#pragma once
// The admin menu items that extensions add at run time, by id in registration order. Read and
// changed from worker threads: a short lock guards the list.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv::admin {

class MenuManager {
 public:
  // Stores the item (a JSON object with an "id") under its id, replacing an item of that id.
  void register_dynamic_item(const Json& item);
  // Removes the listed ids (absent ones ignored), or with no ids every item of type "module"
  // whose "module" is the name.
  void remove_module_menu_items(const std::string& module_name, const std::vector<std::string>& item_ids = {});
  // In registration order.
  std::vector<Json> items() const;
  std::optional<Json> get_item(const std::string& id) const;

 private:
  Logger log_{"admin.menu_manager"};
  mutable std::mutex mu_;
  std::vector<Json> items_;
};

}  // namespace qv::admin
