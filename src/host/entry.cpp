/*
 * Reads the command line, carries out the chosen action and returns the exit status. The tests run
 * in a fixed order, which decides between switches given together: help, then argument errors, the
 * prerequisite check, setup, the installer, and the server when nothing else has returned. The dev
 * switch takes part twice, as a trigger for the prerequisite check and as the mode passed to the
 * server.
 */
#include "host/entry.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "host/app_manager.hpp"
#include "host/dependency_checker.hpp"
#include "host/setup_runner.hpp"
#include "http/http_log_transport.hpp"
#include "kernel/logger.hpp"
#include "kernel/paths.hpp"

namespace qv::host {
namespace {

constexpr const char* kUsage = "usage: quillvane [-h] [--dev] [--setup] [--check-deps] [--install]\n";

void print_help() {
  std::cout << kUsage << "\n"
            << "Quillvane - API Gateway и Service Mesh\n\n"
            << "options:\n"
            << "  -h, --help    show this help message and exit\n"
            << "  --dev         Запуск в режиме разработки\n"
            << "  --setup       Запуск первичной настройки\n"
            << "  --check-deps  Проверка необходимых зависимостей\n"
            << "  --install     Запуск интерактивной установки (NFR-013)\n";
}

int run_install_script() {
  std::filesystem::path script = get_app_root_path() / "install.sh";
  // The application root wins over the bundle root, so a script placed there replaces the bundled
  // one.
  if (!std::filesystem::is_regular_file(script)) script = std::filesystem::path(get_bundle_root()) / "install.sh";
  if (!std::filesystem::is_regular_file(script)) {
    std::cout << "Ошибка: Скрипт install.sh не найден" << std::endl;
    return 1;
  }
  std::cout << "Запуск скрипта установки..." << std::endl;
  // The script talks to the user: unlike ProcessRunner's children it keeps our terminal and
  // process group, so it is started here directly.
  pid_t pid = fork();
  if (pid < 0) {
    std::cout << "Ошибка: " << std::strerror(errno) << std::endl;
    return 1;
  }
  if (pid == 0) {
    // execlp returns only when it fails. _exit then ends the child without running the exit
    // handlers or flushing the output buffers it copied from the parent, and 127 is the shell's
    // status for a command that could not be found.
    execlp("bash", "bash", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  // A signal handled by the parent can interrupt the wait; without the retry the script would be
  // left running and status would stay 0, which reads as success.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell convention for a child ended by a signal: SIGINT is 2, so the result is 130.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

// Parsing goes on past an unknown argument so that one message names them all: --foo --dev bar
// sets dev and gives "unrecognized arguments: --foo bar". When every argument is known, error is
// left as it was, so the caller must pass it in empty.
Switches parse_switches(int argc, char** argv, std::string& error) {
  Switches s;
  std::vector<std::string> unknown;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--dev") s.dev = true;
    else if (a == "--setup") s.setup = true;
    else if (a == "--check-deps") s.check_deps = true;
    else if (a == "--install") s.install = true;
    else if (a == "-h" || a == "--help") s.help = true;
    else unknown.push_back(a);
  }
  if (!unknown.empty()) {
    error = "unrecognized arguments:";
    for (const auto& u : unknown) error += " " + u;
  }
  return s;
}

int main_entry(int argc, char** argv) {
  // Before the first logger is made: loggers read the logging section of this file.
  http::install_http_log_transport();
  set_logging_config_file(get_config_path());

  std::string error;
  Switches s = parse_switches(argc, argv, error);
  // Tested before the error, so --help together with an unknown argument still prints the help and
  // returns 0.
  if (s.help) {
    print_help();
    return 0;
  }
  if (!error.empty()) {
    std::cerr << kUsage << "quillvane: error: " << error << std::endl;
    return 2;
  }

  if (s.check_deps || s.dev) {
    DependencyChecker checker;
    Json result = checker.check_all();
    std::string message = result.value("message", "");
    if (!result.value("success", false)) {
      std::cout << "Ошибка: Не все зависимости установлены!" << std::endl;
      std::cout << message << std::endl;
      // With --dev a failed check is only reported and control goes on; with --check-deps alone it
      // ends the process with status 1.
      if (!s.dev) return 1;
    }
    if (s.check_deps) {
      std::cout << message << std::endl;
      return 0;
    }
  }
  if (s.setup) {
    return run_standalone_setup();
  }
  if (s.install) return run_install_script();

  AppManager app;
  return app.run(s.dev);
}

}  // namespace qv::host
