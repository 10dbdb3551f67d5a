#pragma once
// The registry of HTTP listeners that plugins run on ports of their own, kept in
// core_plugin_listeners. Database errors (an unreachable server, a taken port or reference)
// reach the caller.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/json.hpp"
#include "kernel/time_util.hpp"

namespace qv::db {

class OrmEngine;

enum class ListenerStatus { registered, running, stopped, error };
std::string_view to_string(ListenerStatus status);
// Throws std::invalid_argument for a text that is not one of the four.
ListenerStatus parse_listener_status(std::string_view text);

struct PluginListener {
  std::optional<int64_t> id;  // none before it is stored
  std::string plugin_name;
  std::string external_ref;  // the plugin's own reference; unique per plugin
  int64_t port = 0;          // unique
  std::string host = "0.0.0.0";
  std::optional<std::string> label;
  ListenerStatus status = ListenerStatus::registered;
  bool auto_start = false;
  Json metadata_json = Json::object();  // a map
  std::optional<UtcTime> created_at;
  std::optional<UtcTime> updated_at;
  std::optional<int64_t> created_by;
};

// update() of an id with no row.
class ListenerNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PluginListenerRepository {
 public:
  virtual ~PluginListenerRepository() = default;
  // Stores the record (its id is ignored) and gives it back as read from the table.
  virtual PluginListener create(const PluginListener& listener) = 0;
  virtual std::optional<PluginListener> get_by_id(int64_t id) = 0;
  // Lowest id first; an empty plugin name does not filter.
  virtual std::vector<PluginListener> list_all(const std::optional<std::string>& plugin_name = std::nullopt,
                                               const std::optional<ListenerStatus>& status = std::nullopt) = 0;
  // Overwrites everything but the creation time and creator; throws ListenerNotFoundError.
  virtual PluginListener update(const PluginListener& listener) = 0;
  // True when a row was deleted.
  virtual bool remove(int64_t id) = 0;
  virtual std::optional<PluginListener> get_by_port(int64_t port) = 0;
  virtual std::optional<PluginListener> get_by_plugin_ref(const std::string& plugin_name,
                                                          const std::string& external_ref) = 0;
  virtual int64_t count_all() = 0;
};

class SqlPluginListenerRepository final : public PluginListenerRepository {
 public:
  // Works through ORM sessions on `engine`, the process-wide engine when none is given.
  explicit SqlPluginListenerRepository(std::shared_ptr<OrmEngine> engine = nullptr);

  PluginListener create(const PluginListener& listener) override;
  std::optional<PluginListener> get_by_id(int64_t id) override;
  std::vector<PluginListener> list_all(const std::optional<std::string>& plugin_name = std::nullopt,
                                       const std::optional<ListenerStatus>& status = std::nullopt) override;
  PluginListener update(const PluginListener& listener) override;
  bool remove(int64_t id) override;
  std::optional<PluginListener> get_by_port(int64_t port) override;
  std::optional<PluginListener> get_by_plugin_ref(const std::string& plugin_name,
                                                  const std::string& external_ref) override;
  int64_t count_all() override;

  // A table row as a record: an empty host reads as "0.0.0.0", unreadable metadata as {}.
  static PluginListener from_row(const Json& row);

 private:
  std::shared_ptr<OrmEngine> engine();
  std::shared_ptr<OrmEngine> engine_;
};

}  // namespace qv::db
