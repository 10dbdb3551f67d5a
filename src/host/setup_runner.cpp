/*
 * Serves the first-run setup wizard from a small HTTP server of its own. It loads the
 * configuration, prepares the setup token, registers the page, static and API routes, then blocks
 * until a signal arrives. A successful completion ends it by the same path as Ctrl+C: a delayed
 * SIGINT to its own process wakes wait_for_shutdown().
 */
#include "host/setup_runner.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "host/routes/api_setup_v1.hpp"
#include "host/setup_finalizer.hpp"
#include "host/setup_token.hpp"
#include "http/app.hpp"
#include "http/context.hpp"
#include "kernel/json.hpp"
#include "kernel/process_runner.hpp"
#include "http/runtime.hpp"
#include "http/server.hpp"
#include "kernel/config_loader.hpp"
#include "kernel/logger.hpp"
#include "kernel/paths.hpp"

namespace qv::host {

namespace {

// Asks the desktop's browser to open the page; nothing happens without a desktop session.
void open_browser_later(int port) {
  // The thread is detached and takes the port by value, as the caller doesn't wait for it. An
  // exception leaving it would terminate the process, so a missing xdg-open is ignored.
  std::thread([port] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) return;
    try {
      ProcessSpec spec;
      spec.argv = {"xdg-open", "http://localhost:" + std::to_string(port) + "/setup"};
      ProcessRunner::start_detached(spec);
    } catch (const std::exception&) {
    }
  }).detach();
}

}  // namespace

// The environment variable is set first because is_setup_server_mode() reads it when setup
// completes; without it finalize_setup() would answer "embedded" and start nothing.
int run_standalone_setup(std::shared_ptr<SetupSystem> system) {
  ::setenv(kSetupServerEnv, "1", 1);
  Logger log("setup");
  ConfigLoader config;
  config.load();
  Json port_value = config.get("web.setup_port", 5050);
  // A value that is not a whole number falls back to 5050, like a missing one.
  const int port = json_whole_int(port_value).value_or(5050);

  auto app = std::make_shared<http::App>();
  app->set_template_folder(get_web_templates_path());
  app->get("/", [](http::RequestContext&) { return http::Response::redirect("/setup"); }, "index");
  app->get("/setup", [](http::RequestContext& ctx) { return ctx.render("setup.html", Json{{"setup_mode", "standalone"}}); },
           "setup");
  app->get("/static/<path:filename>", [](http::RequestContext& ctx) {
    return http::Response::from_directory(get_web_static_path(), ctx.param("filename"));
  }, "static");

  http::Runtime runtime;
  auto token = std::make_shared<SetupToken>(config);
  // Prepared before the server starts, so the token is available before the first request.
  token->ensure();
  http::Blueprint bp("api_setup_v1");
  SetupRoutesOptions options;
  options.standalone = true;
  options.token = token;
  options.system = system ? system : std::make_shared<SetupSystem>();
  // The reply reaches the browser first; then the server stops itself.
  options.on_completed = [] {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      ::kill(::getpid(), SIGINT);
    }).detach();
  };
  register_setup_routes(bp, config, std::move(options));
  app->register_blueprint(bp);

  // Has to come before the server starts: the SIGINT sent on completion should lead to an orderly
  // stop, not kill the process.
  runtime.handle_signals();
  http::Server server(runtime, app, {http::Bind{"0.0.0.0", static_cast<std::uint16_t>(port)}});
  try {
    server.start();
  } catch (const std::exception& e) {
    log.error("Не удалось запустить сервер настройки на порту %d: %s", port, e.what());
    return 1;
  }
  open_browser_later(port);
  log.info("Запуск сервера настройки на http://localhost:%d/", port);
  runtime.wait_for_shutdown();
  server.stop();
  log.info("Сервер настройки остановлен");
  return 0;
}

}  // namespace qv::host
