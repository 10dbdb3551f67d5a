/*
 * Starts and stops the composed services around the HTTP listeners. Either constructor hooks
 * before_serving() into the application, so the managers start when serving begins rather than at
 * construction. run_forever() builds the runtime, publishes it in runtime_ for
 * start_scalability_loop() and post_background(), and blocks while the listeners serve. Blocking
 * start steps go to the worker pool, and periodic work to the runtime's background executor. Most
 * stops are registered as teardown handlers, tying them to the end of the runtime.
 */
#include "host/web_server.hpp"

#include <filesystem>

#include "host/composition.hpp"
#include "security/backup_manager.hpp"
#include "security/data_integrity_manager.hpp"
#include "security/data_security_manager.hpp"
#include "security/security_manager.hpp"
#include "host/gateway_managers.hpp"
#include "host/openapi_host.hpp"
#include "host/port_guard.hpp"
#include "host/request_pipeline.hpp"
#include "host/scalability_metrics.hpp"
#include "host/security_middleware.hpp"
#include "http/app.hpp"
#include "http/async.hpp"
#include "http/async_utils.hpp"
#include "http/runtime.hpp"
#include "http/server.hpp"
#include "kernel/clock.hpp"
#include "kernel/json.hpp"

namespace qv::host {

namespace fs = std::filesystem;

namespace {

// The limits against slow or greedy clients, each absent or not above zero keeping the server's
// default: `web.header_timeout`, `web.body_timeout` (longest pause), `web.body_total_timeout`
// and `web.websocket_idle_timeout` in seconds; `web.body_min_rate` (bytes per second),
// `web.max_connections_per_ip` and `web.websocket_max_message_bytes`.
http::ServerLimits server_limits(const Json& web) {
  http::ServerLimits limits;
  auto seconds = [&](const char* key, std::chrono::milliseconds& into) {
    double s = json_number_or(web, key, 0);
    // A setting of a day or more is ignored like a missing one. The factor comes before the cast
    // to keep fractions: 2.5 becomes 2500 ms.
    if (s > 0 && s < 86400) into = std::chrono::milliseconds(static_cast<long long>(s * 1000));
  };
  auto count = [&](const char* key, std::size_t& into) {
    double n = json_number_or(web, key, 0);
    // The bounds keep the conversion from double within range. A fraction is cut, so 10.9 gives
    // 10, while 0.5 leaves the default.
    if (n >= 1 && n < 1e12) into = static_cast<std::size_t>(n);
  };
  seconds("header_timeout", limits.header_timeout);
  seconds("body_timeout", limits.body_timeout);
  seconds("body_total_timeout", limits.body_total_timeout);
  seconds("websocket_idle_timeout", limits.websocket_idle_timeout);
  count("body_min_rate", limits.body_min_rate);
  count("max_connections_per_ip", limits.max_connections_per_address);
  count("websocket_max_message_bytes", limits.max_websocket_message_bytes);
  return limits;
}

}  // namespace

// The hook registered here captures this, so the server object must outlive any serving of its
// application.
WebServer::WebServer(std::shared_ptr<Services> services)
    : services_(std::move(services)), config_(services_->config) {
  register_before_serving();
}

WebServer::WebServer(ConfigLoader& config, std::shared_ptr<Clock> clock) : WebServer(compose(config, std::move(clock))) {}

WebServer::~WebServer() {
  // The loop goes first, before the gateway is stopped and the services are released. After
  // run_forever() it is already gone, and the reset does nothing.
  scalability_loop_.reset();
  if (services_->gateway) services_->gateway->stop();
}

http::App& WebServer::app() { return *services_->app; }

std::shared_ptr<http::App> WebServer::app_ptr() const { return services_->app; }

void WebServer::register_before_serving() {
  http::before_serving_async(*services_->app, [this]() -> http::awaitable<void> { co_await before_serving(); });
}

// The start sequence, in order: database, API Explorer, gateway discovery, the security and
// scalability steps, the gateway's resilience, load and protection parts, the data managers, and
// last the gateway protocols. The co_await between the steps keeps that order although much of the
// work runs on other threads.
http::awaitable<void> WebServer::before_serving() {
  // The exchange lets one caller through, so a second run of the hook starts nothing twice.
  if (before_serving_ran_.exchange(true)) co_return;
  http::Runtime* rt = http::Runtime::current();
  auto db_step = [slots = services_->slots] { slots->ensure_db(); };
  co_await rt->run_blocking(std::move(db_step));
  // A failure here is logged and swallowed, so a faulty API Explorer doesn't keep the server from
  // starting.
  auto explorer_step = [this] {
    try {
      run_api_explorer_startup(*services_);
    } catch (const std::exception& e) {
      logger_.warning("API Explorer startup: %s", e.what());
    }
  };
  co_await rt->run_blocking(std::move(explorer_step));
  const std::shared_ptr<GatewayManagers>& gateway = services_->gateway;
  // The stop is registered before discovery starts, so it also covers a start that fails midway.
  // The handler holds its own shared pointer, which keeps the gateway alive until then.
  if (gateway) {
    // The background loops run on this runtime: they stop when it is torn down.
    rt->at_teardown([g = gateway] { g->stop(); });
    co_await gateway->start_discovery();
  }
  auto later_steps = [this, rt] { before_serving_blocking_steps(rt); };
  co_await rt->run_blocking(std::move(later_steps));
  if (gateway) {
    gateway->start_resilience();
    gateway->start_load();
    gateway->start_protection();
  }
  auto data_managers = [this, rt] { start_data_managers(rt); };
  co_await rt->run_blocking(std::move(data_managers));
  if (gateway) {
    auto protocols = [g = gateway] { g->start_protocols(); };
    co_await rt->run_blocking(std::move(protocols));
  }
}

// The integrity manager (its state loaded), then the data security manager with its TLS
// context. Their loops (on the runtime's background thread) end with the runtime; the state is
// not saved then.
void WebServer::start_data_managers(http::Runtime* rt) {
  auto integrity = services_->data_integrity_manager;
  auto data_security = services_->data_security_manager;
  // Registered before either manager starts, so it runs even when a start below throws. The copied
  // pointers keep both managers alive until teardown.
  rt->at_teardown([integrity, data_security] {
    integrity->detach_loops();
    data_security->stop();
  });
  try {
    integrity->start(rt->background_executor());
    logger_.info("Менеджер целостности данных запущен");
  } catch (const std::exception& e) {
    logger_.error("Не удалось запустить менеджер целостности данных: %s", e.what());
  }
  // Backups are optional. This step sits outside the try blocks, so unlike the two managers'
  // failures an exception here leaves the function.
  if (auto backups = services_->backup_manager) {
    rt->at_teardown([backups] { backups->stop(); });
    backups->start_auto_backup(rt->background_executor());
  }
  try {
    data_security->start(rt->background_executor());
    // A null context means that no certificates are configured, which is logged and not treated as
    // an error.
    const bool https = data_security->get_ssl_context() != nullptr;
    logger_.info(https ? "SSL контекст инициализирован для HTTPS" : "HTTPS не включен (сертификаты не настроены)");
    logger_.info("Менеджер безопасности данных запущен");
  } catch (const std::exception& e) {
    logger_.error("Не удалось запустить менеджер безопасности данных: %s", e.what());
  }
}

void WebServer::before_serving_blocking_steps(http::Runtime* rt) {
  const Services& s = *services_;
  if (auto security = s.slots->security_manager()) {
    // Installed even when the first load fails: the refresh loop fills the checks later, and
    // until then nothing is refused.
    try {
      security->initialize();
      logger_.info("Security Manager и SecurityMiddleware инициализированы");
    } catch (const std::exception& e) {
      logger_.error("Не удалось инициализировать Security Manager: %s", e.what());
    }
    install_security_checks(*s.app, security);
  }
  // This is the services' own member, separate from the manager taken from the slots above; either
  // can be absent without affecting the other.
  if (auto manager = s.security_manager) {
    manager->start(*rt);
    rt->at_teardown([manager] { manager->stop(); });
  }
  // The loops and timers below run on the background thread, off the io threads' requests.
  if (s.gateway) s.gateway->start_performance_monitoring(rt->background_executor());
  if (const auto& scalability = s.scalability) {
    try {
      scalability->start(rt->background_executor());
      logger_.info("Менеджер масштабируемости запущен");
      // Inside the try block, so the loop is set up only once the manager has started.
      start_scalability_loop();
    } catch (const std::exception& e) {
      logger_.error("Не удалось запустить менеджер масштабируемости: %s", e.what());
    }
  }
}

void WebServer::start_scalability_loop() {
  if (!runtime_) return;  // served without run_forever (tests): no background loop
  std::shared_ptr<ScalabilityMetricsLoop> loop = make_scalability_loop(*services_);
  http::Runtime* rt = runtime_.load();
  http::PeriodicTask::Options o;
  o.name = "scalability metrics";
  o.interval = std::chrono::seconds(30);
  // The first tick comes after a full 30 s interval, not at startup.
  o.run_immediately = false;
  o.clock = services_->clock;
  // The body keeps the loop object alive but holds the runtime as a raw pointer, so the task must
  // be destroyed before the runtime; Detach in run_forever() sees to that.
  scalability_loop_ = std::make_unique<http::PeriodicTask>(
      rt->background_executor(), o, [rt, loop]() -> http::awaitable<void> {
        // Named first: GCC 12 destroys a lambda built inside a co_await expression twice.
        auto tick = [loop] { loop->tick(); };
        co_await rt->run_blocking(std::move(tick));
      });
  scalability_loop_->start();
}

// With no runtime published, fn runs on the calling thread before this returns, so a caller can't
// count on it being asynchronous or hold a lock that fn needs.
void WebServer::post_background(std::function<void()> fn) {
  if (http::Runtime* rt = runtime_.load()) {
    rt->post_work(std::move(fn));
    return;
  }
  fn();
}

// Blocks until the listeners stop; returns 0 after a normal stop and 1 when a std::exception ends
// the setup or the serving.
int WebServer::run_forever() {
  try {
    const std::optional<http::TlsFiles> tls = services_->data_security_manager->tls_config().listener_settings();
    config_.reload();
    Json whole = config_.get_all();
    WebPortConfig pc = get_web_port_config(whole);
    Json web_config = services_->web.section;
    // The reloaded section wins if it is an object; otherwise the one taken when the services were
    // composed stays in use.
    if (whole.contains("web") && whole["web"].is_object()) web_config = whole["web"];
    const std::string host = pc.host;
    const int port = services_->web.port;
    const std::shared_ptr<http::App>& app = services_->app;

    http::RuntimeOptions ro;
    // A missing or non-integer value becomes 0.
    ro.io_threads = json_whole_int(web_config.value("io_threads", Json(0))).value_or(0);
    // Pinned only on cores set aside for the process (taskset, a cpuset).
    ro.pinning = http::IoPinning::reserved_cores;
    http::Runtime runtime(ro);
    runtime.handle_signals();
    runtime_ = &runtime;
    // Declared after the runtime and so destroyed before it, also when serving throws. The loop is
    // dropped while the runtime still exists, then the pointer is cleared so that
    // post_background() runs its work inline again.
    struct Detach {
      WebServer& ws;
      ~Detach() {
        ws.scalability_loop_.reset();
        ws.runtime_ = nullptr;
      }
    } detach{*this};
    // Both branches use the same application, TLS files and limits; the separate public API adds a
    // second port on the same host.
    if (pc.public_api_separate) {
      logger_.info("Запуск dual-port: admin %s:%s, public %s:%s", host, pc.port, host, pc.public_port);
      http::serve_listeners(runtime, app, host, {pc.port, pc.public_port}, tls, server_limits(web_config));
    } else {
      logger_.info(tls ? "Запуск HTTPS сервера на %s:%s" : "Запуск HTTP сервера на %s:%s", host, port);
      http::serve_listeners(runtime, app, host, {port}, tls, server_limits(web_config));
    }
    logger_.info("Сервер остановлен пользователем");
    return 0;
  } catch (const std::exception& e) {
    logger_.error("Ошибка сервера: %s", e.what());
    return 1;
  }
}

}  // namespace qv::host
