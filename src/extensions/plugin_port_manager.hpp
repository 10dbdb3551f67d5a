#pragma once
// Plugin port listeners: registering, changing, deleting, starting and stopping them, and one
// HTTP server per served listener on its host and port, whose requests go to the plugin's port
// handler. Register, update, delete, start and stop run one at a time (the listener limit and
// the port and reference tests hold under concurrent requests); reads run beside them.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/plugin_listener_repository.hpp"
#include "extensions/plugin_listener_app.hpp"
#include "extensions/plugin_listener_model.hpp"
#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv::http {
class App;
class Runtime;
class Server;
}
namespace qv::monitoring {
class MetricsCollector;
}

namespace qv::extensions {

class PluginPortAuditWriter;
class PluginPortHookRegistry;

// Register or start while `plugin_ports.enabled` is false.
class PluginPortFeatureDisabledError : public std::runtime_error {
 public:
  PluginPortFeatureDisabledError() : std::runtime_error("Plugin ports feature is disabled") {}
};
// The listener limit, a taken reference or a taken port.
class PluginPortConflictError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};
// Delete of a running listener, or a port change while it runs.
class PluginPortStateError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};
// A port outside the range or reserved, a blank host, a text too long for its column.
class PortValidationError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};
// A validate_listener_metadata hook refused; what() is the hook's text.
class PluginListenerMetadataError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};
// "Listener <id> not found".
class PluginListenerNotFoundError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};
// A start without the plugin's port handler, or without an application factory.
class PluginPortStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The plugin's authorize_port_operation hook refused; what() is the hook's text.
class PluginPortAuthorizationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The listener's address could not be bound; what() names the address and the cause.
class PluginPortBindError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The `plugin_ports` section with the effective reserved ports.
struct PluginPortSettings {
  bool enabled = false;
  int64_t port_range_min = 8000;
  int64_t port_range_max = 8999;
  int64_t max_listeners = 10;
  // The section's list (default 5000, 5001, 5050) plus web.port (5000), web.public_port when
  // set and not 0, and web.setup_port (5050): ascending, without repeats.
  std::vector<int64_t> reserved_ports;
  bool auto_start_on_boot = false;
  std::string default_host = "0.0.0.0";
  double hook_timeout_seconds = 30;

  // From the whole configuration map.
  static PluginPortSettings from_config(const Json& config);
};

class PluginPortValidator {
 public:
  explicit PluginPortValidator(PluginPortSettings settings) : s_(std::move(settings)) {}
  // Throws PortValidationError: "Port <p> outside allowed range <min>-<max>", "Port <p> is
  // reserved for platform services".
  void validate_port(int64_t port) const;
  // The host (else default_host, else "0.0.0.0") without surrounding blanks; throws
  // PortValidationError "Host cannot be empty".
  std::string validate_host(const std::optional<std::string>& host) const;
  // Throws PluginPortConflictError "Maximum listeners (<max>) reached" when count >= max.
  void can_register_more(int64_t count) const;
  bool is_feature_enabled() const { return s_.enabled; }
  const std::vector<int64_t>& reserved_ports() const { return s_.reserved_ports; }
  const PluginPortSettings& settings() const { return s_; }

 private:
  PluginPortSettings s_;
};

struct ListenerRegistration {
  std::string plugin_name;
  std::string external_ref;
  int64_t port = 0;
  std::optional<std::string> host;
  std::optional<std::string> label;
  bool auto_start = false;
  std::optional<Json> metadata;  // a map
  std::optional<int64_t> user_id;
};

// Absent members leave their field as it is.
struct ListenerUpdate {
  std::optional<int64_t> port;
  std::optional<std::string> label;
  std::optional<bool> auto_start;
  std::optional<Json> metadata;
  std::optional<int64_t> user_id;
};

struct ListenerStatusView {
  db::PluginListener listener;
  Json runtime;  // see ListenerRuntimeStats::runtime_view
};

class PluginPortManager {
 public:
  using AppFactory = std::function<std::shared_ptr<http::App>(
      const db::PluginListener&, std::shared_ptr<PluginPortHookRegistry>, ListenerRequestCallback,
      ListenerErrorCallback)>;

  struct Services {
    std::shared_ptr<PluginPortAuditWriter> audit;  // none: no audit events
    std::shared_ptr<monitoring::MetricsCollector> metrics;  // none: no samples
    AppFactory app_factory;  // none: starts fail
    std::shared_ptr<PluginPortHookRegistry> hook_registry;  // none: an empty one
    std::shared_ptr<db::PluginListenerRepository> repository;  // none: the SQL store
    std::shared_ptr<Clock> clock;  // none: the system clock
  };

  // config: the whole configuration map, read once.
  PluginPortManager(const Json& config, Services services);
  // Stops the servers without writing states (a process that ends keeps them).
  ~PluginPortManager();
  PluginPortManager(const PluginPortManager&) = delete;
  PluginPortManager& operator=(const PluginPortManager&) = delete;

  bool is_enabled() const { return validator_.is_feature_enabled(); }
  const std::shared_ptr<PluginPortHookRegistry>& hook_registry() const { return hooks_; }
  const PluginPortValidator& validator() const { return validator_; }
  const std::shared_ptr<db::PluginListenerRepository>& repository() const { return repo_; }

  db::PluginListener register_listener(const ListenerRegistration& request);
  db::PluginListener update_listener(int64_t id, const ListenerUpdate& update);
  void delete_listener(int64_t id, std::optional<int64_t> user_id = std::nullopt);
  // Binds before it writes "running": a bind failure writes "error", an "error" audit event
  // and the gauge 0, and throws PluginPortBindError. A listener stored "running" that this
  // process serves is returned unchanged.
  db::PluginListener start_listener(int64_t id, std::optional<int64_t> user_id = std::nullopt);
  db::PluginListener stop_listener(int64_t id, std::optional<int64_t> user_id = std::nullopt);
  ListenerStatusView get_status(int64_t id);
  // A status text outside the four throws std::invalid_argument.
  std::vector<db::PluginListener> list_listeners(const std::optional<std::string>& plugin_name = std::nullopt,
                                                 const std::optional<std::string>& status = std::nullopt);
  // {enabled, total, running, by_status} of the stored states.
  Json health_summary();
  // Runtime view of a listener ({} zeros when not served).
  Json runtime_view(int64_t id) const;
  bool is_served(int64_t id) const;

  // At process start, when enabled and auto_start_on_boot: starts each listener marked for it
  // that is not served and whose plugin has a port handler; failures are logged.
  void auto_start_on_boot();
  // Stops every served listener (no user); failures are logged.
  void shutdown_all();

 private:
  struct Running;

  db::PluginListener require(int64_t id);
  db::PluginListener write(const db::PluginListener& listener);
  std::shared_ptr<http::Server> bind_server(const db::PluginListener& listener, std::shared_ptr<http::App> app);
  void fail_start(const db::PluginListener& listener, const std::string& error);
  // Removes the listener's entry and stops its server, waiting at most 3 s.
  void stop_served(int64_t id);
  void set_active(const db::PluginListener& listener, int value);
  void audit(const std::string& action, const std::string& result, std::optional<int64_t> user_id,
             const db::PluginListener& listener, Json details = Json::object());
  Json hook_args(const db::PluginListener& listener) const;
  // The plugin's validate_listener_metadata hooks; a refusal throws PluginListenerMetadataError.
  void validate_metadata(const std::string& plugin_name, const Json& metadata);
  http::Runtime& runtime();

  Logger log_{"core.plugin_ports"};
  PluginPortValidator validator_;
  std::shared_ptr<PluginPortAuditWriter> audit_;
  std::shared_ptr<monitoring::MetricsCollector> metrics_;
  AppFactory app_factory_;
  std::shared_ptr<PluginPortHookRegistry> hooks_;
  std::shared_ptr<db::PluginListenerRepository> repo_;
  std::shared_ptr<Clock> clock_;

  std::mutex op_mu_;  // one register/update/delete/start/stop at a time (held across the store calls)
  mutable std::mutex run_mu_;  // the running map; short sections only
  std::map<int64_t, std::shared_ptr<Running>> running_;
  std::unique_ptr<http::Runtime> runtime_;  // made at the first start, under op_mu_
};

}  // namespace qv::extensions
