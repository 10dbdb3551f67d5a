#pragma once
// An in-process world for plugin tests: a configuration file, a web application with the admin
// hook manager, the plugin route records, the port hooks and a guard host for the core's request
// checks, and a plugin runtime holding test plugins built in this process.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "admin/admin_hook_manager.hpp"
#include "admin/plugin_route_registry.hpp"
#include "extensions/plugin_context.hpp"
#include "extensions/plugin_environment.hpp"
#include "extensions/plugin_metrics_collector.hpp"
#include "extensions/plugin_port_hook_registry.hpp"
#include "extensions/plugin_resource_registry.hpp"
#include "http/app.hpp"
#include "http/context.hpp"
#include "http/session.hpp"
#include "identity/request_guards.hpp"
#include "kernel/api_envelope.hpp"
#include "kernel/capability_registry.hpp"
#include "kernel/config_loader.hpp"
#include "support/test_env.hpp"

namespace qv::plugintest {

// A plugin whose metadata and start are given by the test.
class TestPlugin : public sdk::BasePlugin {
 public:
  TestPlugin(sdk::PluginContext& ctx, sdk::PluginMetadata metadata, std::function<void(TestPlugin&)> on_start)
      : BasePlugin(ctx), metadata_(std::move(metadata)), on_start_(std::move(on_start)) {}
  sdk::PluginMetadata get_metadata() const override { return metadata_; }
  void start() override {
    if (on_start_) on_start_(*this);
  }

 private:
  sdk::PluginMetadata metadata_;
  std::function<void(TestPlugin&)> on_start_;
};

inline sdk::PluginMetadata metadata(const std::string& name, std::vector<std::string> permissions = {}) {
  sdk::PluginMetadata m;
  m.name = name;
  m.version = "1.0.0";
  m.permissions = std::move(permissions);
  return m;
}

class TestRuntime : public extensions::PluginRuntime {
 public:
  TestRuntime() : metrics_(std::make_shared<extensions::PluginMetricsCollector>()), registry_(metrics_) {}
  extensions::PluginResourceRegistry& resource_registry() override { return registry_; }
  const std::shared_ptr<extensions::PluginMetricsCollector>& metrics_collector() override { return metrics_; }
  std::shared_ptr<sdk::BasePlugin> loaded_instance(const std::string& name) override {
    std::lock_guard lock(mu_);
    auto it = instances_.find(name);
    return it == instances_.end() ? nullptr : it->second;
  }
  void set_instance(const std::string& name, std::shared_ptr<sdk::BasePlugin> p) {
    std::lock_guard lock(mu_);
    if (p) {
      instances_[name] = std::move(p);
    } else {
      instances_.erase(name);
    }
  }

 private:
  std::shared_ptr<extensions::PluginMetricsCollector> metrics_;
  extensions::PluginResourceRegistry registry_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<sdk::BasePlugin>> instances_;
};

// The web host as the core's request guards see it: every session row is live but "ended".
class TestGuardHost : public identity::GuardHost {
 public:
  Json live_config(std::string_view, const Json& def) const override { return def; }
  bool admin_session_active(const std::string& session_id) override { return session_id != "ended"; }
  std::shared_ptr<identity::JWTAuthManager> jwt_manager() const override { return nullptr; }
};

struct PluginWorld {
  test::TempDir dir;
  ConfigLoader config;
  std::shared_ptr<http::App> app = std::make_shared<http::App>();
  std::shared_ptr<admin::AdminHookManager> hooks = std::make_shared<admin::AdminHookManager>();
  std::shared_ptr<admin::PluginRouteRegistry> routes = std::make_shared<admin::PluginRouteRegistry>();
  std::shared_ptr<extensions::PluginPortHookRegistry> port_hooks = std::make_shared<extensions::PluginPortHookRegistry>();
  std::shared_ptr<CapabilityRegistry> capabilities = std::make_shared<CapabilityRegistry>();
  std::shared_ptr<extensions::PluginEnvironment> env;
  std::shared_ptr<TestRuntime> runtime = std::make_shared<TestRuntime>();
  TestGuardHost guard_host;

  // with_web false: a process without a web server.
  explicit PluginWorld(const std::string& yml = "app:\n  name: test\n", bool with_web = true)
      : config((test::write_file(dir.file("config.yml"), yml), dir.file("config.yml"))) {
    config.load();
    app->set_secret_key("plugin-test-secret");
    app->set_attribute(identity::kWebserverInstanceKey, static_cast<identity::GuardHost*>(&guard_host));
    env = std::make_shared<extensions::PluginEnvironment>(config, capabilities);
    if (!with_web) return;
    extensions::PluginWebParts parts;
    parts.app = app;
    parts.admin_hooks = hooks;
    parts.plugin_routes = routes;
    parts.port_hooks = port_hooks;
    env->set_web(std::move(parts));
  }

  struct Built {
    std::shared_ptr<extensions::PluginContextImpl> context;
    std::shared_ptr<TestPlugin> plugin;
    // The context as a plugin sees it (with the SDK's default arguments).
    sdk::PluginContext& api() { return *context; }
  };
  // A context with the metadata's permissions and an instance bound to it, known to the runtime.
  Built build(const sdk::PluginMetadata& m, std::function<void(TestPlugin&)> on_start = {}) {
    auto ctx = std::make_shared<extensions::PluginContextImpl>(m.name, m.permissions, std::nullopt, env, runtime);
    auto plugin = std::shared_ptr<TestPlugin>(new TestPlugin(*ctx, m, std::move(on_start)),
                                              [ctx](TestPlugin* p) { delete p; });
    ctx->bind_instance(plugin);
    runtime->set_instance(m.name, plugin);
    return {ctx, plugin};
  }
  // Initialised and started, status "started" as the manager leaves it.
  Built started(const sdk::PluginMetadata& m, std::function<void(TestPlugin&)> on_start) {
    Built b = build(m, std::move(on_start));
    b.plugin->initialize();
    b.plugin->start();
    b.plugin->set_status(sdk::PluginStatus::started);
    return b;
  }
};

// A Cookie header carrying this session for the world's application.
inline std::string session_cookie(const Json& session) {
  return "session=" + http::sign_session(session, "plugin-test-secret");
}

}  // namespace qv::plugintest
