/*
 * Ends the first-run setup and, in the standalone setup server, tries to get the main application
 * running. finalize_setup() first has mark_setup_completed() write and verify the flag; if that
 * fails, nothing is started. start_main_application() then works down a ladder: the existing
 * systemd unit, a newly installed unit, a detached process, and last a command for the user to
 * type. Failures on the way add lines to a shared details array that ends up in the JSON reply.
 * Commands and host checks go through SetupSystem, so a replacement can record them.
 */
#include "host/setup_finalizer.hpp"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

#include "kernel/logger.hpp"
#include "kernel/paths.hpp"

namespace qv::host {

namespace fs = std::filesystem;

namespace {

// Blank-only input must return early: find_last_not_of would give npos as well. For " ab\n", b is
// 1 and the last kept index is 2, so two characters are taken.
std::string trim(std::string s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // An empty PATH entry conventionally means the current directory; it is skipped here.
    if (dir.empty()) continue;
    std::error_code ec;
    fs::path p = fs::path(dir) / name;
    // The file type is tested too, because a directory can also pass the X_OK check.
    if (fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Runs one command and reports through both ok and the text. On failure the text is not empty: it
// is stderr, else stdout, else the time-out or exit status, so a silent exit with code 5 reads
// "exit status 5". A command that cannot start lands in the catch block, and its exception doesn't
// reach the caller.
std::string systemctl_error(SetupSystem& sys, const std::vector<std::string>& argv, bool& ok) {
  ok = false;
  try {
    ProcessResult r = sys.run(argv);
    if (r.ok()) {
      ok = true;
      return "";
    }
    std::string t = trim(r.err);
    if (t.empty()) t = trim(r.out);
    if (t.empty()) t = r.timed_out ? "time-out" : "exit status " + std::to_string(r.exit_code);
    return t;
  } catch (const std::exception& e) {
    std::string t = trim(e.what());
    return t.empty() ? "systemctl start завершился с ошибкой" : t;
  }
}

// Writes the unit and reloads systemd; "" on success, else the error text.
std::string install_unit(SetupSystem& sys) {
  if (!sys.is_root()) return "Требуются права root";
  if (!sys.has_systemd()) return "systemd не обнаружен";
  try {
    fs::path unit = sys.unit_dir() / (std::string(kServiceName) + ".service");
    {
      // The inner block closes the file before daemon-reload makes systemd read it. The explicit
      // flush brings out write errors, such as a full disk, that the destructor would swallow.
      std::ofstream f(unit, std::ios::binary | std::ios::trunc);
      if (!f) return "Не удалось записать " + unit.string();
      f << systemd_unit_text(sys.app_root(), sys.main_command());
      if (!f.flush()) return "Не удалось записать " + unit.string();
    }
    bool ok = false;
    std::string err = systemctl_error(sys, {"systemctl", "daemon-reload"}, ok);
    return ok ? "" : err;
  } catch (const std::exception& e) {
    return e.what();
  }
}

// mode is "systemd", "process" or "manual" and goes unchanged into service_mode of the reply;
// started is false only with "manual".
struct StartOutcome {
  bool started = false;
  std::string mode;
};

StartOutcome start_main_application(SetupSystem& sys, Json& details) {
  Logger log("setup");
  const bool systemd = sys.has_systemd();
  const bool root = sys.is_root();
  const fs::path unit = sys.unit_dir() / (std::string(kServiceName) + ".service");
  std::error_code ec;
  // An existing unit is tried even without root. If that start fails, the reason is recorded and
  // the steps below still run, so with root the unit gets rewritten.
  if (systemd && fs::exists(unit, ec)) {
    bool ok = false;
    std::string err = systemctl_error(sys, {"systemctl", "start", kServiceName}, ok);
    if (ok) {
      details.push_back("Основное приложение запущено: systemctl start quillvane");
      return {true, "systemd"};
    }
    details.push_back("Не удалось запустить systemd-сервис: " + err);
  }
  if (root && systemd) {
    const std::string app_root = sys.app_root();
    try {
      // The unit runs under this account, so it is looked up and, if `id` fails, created before
      // the chown and the install. Both steps are best effort: their failures are not reported,
      // and the install goes on.
      if (!sys.run({"id", kServiceName}).ok())
        sys.run({"useradd", "-r", "-s", "/bin/false", "-d", app_root, kServiceName});
    } catch (const std::exception&) {
    }
    try {
      sys.run({"chown", "-R", std::string(kServiceName) + ":" + kServiceName, app_root});
    } catch (const std::exception&) {
    }
    std::string err = install_unit(sys);
    if (err.empty()) {
      bool ok = false;
      std::string e1 = systemctl_error(sys, {"systemctl", "enable", kServiceName}, ok);
      std::string e2;
      // Start runs only after a successful enable. If enable failed, e2 is still empty and e1 is
      // the error reported; if start failed, e2 holds the reason.
      if (ok) e2 = systemctl_error(sys, {"systemctl", "start", kServiceName}, ok);
      if (ok) {
        details.push_back("Установлен systemd-сервис quillvane, автозапуск включён (systemctl enable --now quillvane)");
        return {true, "systemd"};
      }
      details.push_back("Сервис установлен, но не запущен: " + (e2.empty() ? e1 : e2));
    } else {
      details.push_back("Не удалось установить systemd-сервис: " + err);
    }
  }
  // Reached without systemd, without root, or after the attempts above failed. If the detached
  // start throws as well, the details end with the command to run by hand.
  try {
    sys.start_detached(sys.main_command(), sys.app_root());
    details.push_back("Основное приложение запущено в фоновом режиме");
    return {true, "process"};
  } catch (const std::exception& e) {
    details.push_back(std::string("Автозапуск не удался: ") + e.what());
    details.push_back("Запустите вручную: cd " + join_command({sys.app_root()}) + " && " +
                      join_command(sys.main_command()));
    if (systemd && root) details.push_back("Или выполните установку сервиса: sudo ./install.sh");
    log.warning("Автозапуск основного приложения не удался: %s", e.what());
    return {false, "manual"};
  }
}

}  // namespace

bool SetupSystem::has_systemd() const {
  std::error_code ec;
  // /run/systemd/system exists when systemd is the running init, so having the package installed,
  // as in many containers, is not enough.
  return fs::is_directory("/run/systemd/system", ec) && on_path("systemctl");
}

bool SetupSystem::is_root() const { return ::geteuid() == 0; }

std::string SetupSystem::app_root() const { return get_app_root(); }

std::vector<std::string> SetupSystem::main_command() const {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, for instance without /proc, the bare program name stands in for
  // the full path.
  return {ec ? std::string("quillvane") : exe.string()};
}

ProcessResult SetupSystem::run(const std::vector<std::string>& argv) {
  ProcessSpec spec;
  spec.argv = argv;
  spec.timeout = std::chrono::seconds(60);
  return ProcessRunner::run(spec);
}

void SetupSystem::start_detached(const std::vector<std::string>& argv, const std::string& cwd) {
  ProcessSpec spec;
  spec.argv = argv;
  spec.cwd = cwd;
  ProcessRunner::start_detached(spec);
}

bool is_setup_server_mode() {
  const char* v = std::getenv(kSetupServerEnv);
  // Only the exact text "1" counts; "true" or an empty value leaves the mode off.
  return v && std::string_view(v) == "1";
}

// Sets the flag and the local completion time, saves, then reloads and reads the flag back. The
// reload matters: without it the comparison would see the value just set in memory instead of what
// the file yields.
std::pair<bool, std::string> mark_setup_completed(ConfigLoader& config) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  config.set("app.setup_completed", true);
  config.set("app.setup_time", std::string(buf));
  if (!config.save())
    return {false, "Не удалось сохранить " + config.config_file().string() + ". Проверьте права на запись."};
  config.reload();
  if (config.get("app.setup_completed", false) != Json(true))
    return {false, "Флаг app.setup_completed не сохранился в config.yml"};
  return {true, ""};
}

std::string build_login_url(const ConfigLoader& config, bool relative) {
  // Outside the setup server the page already comes from the main application, so a path is
  // enough. The setup server listens on a port of its own and needs an absolute URL.
  if (relative || !is_setup_server_mode()) return "/login";
  Json host = config.get("web.host", "");
  std::string h = host.is_string() ? host.get<std::string>() : "";
  if (h.empty() || h == "0.0.0.0" || h == "::") h = "localhost";
  Json port = config.get("web.port", 5000);
  // A port given as a string is taken as it is, since dump() would wrap it in quotes.
  std::string p = port.is_string() ? port.get<std::string>() : port.dump();
  return "http://" + h + ":" + p + "/login";
}

std::string join_command(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    if (w.find_first_of(" \t\"'\\$`") == std::string::npos) {
      out += w;
      continue;
    }
    out += '"';
    for (char c : w) {
      // Inside double quotes a shell still interprets these four characters, so they get a
      // backslash: the word a$b comes out as "a\$b".
      if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

std::string systemd_unit_text(const std::string& app_root, const std::vector<std::string>& command) {
  std::string t;
  t += "[Unit]\n";
  t += "Description=Quillvane - API Gateway и Service Mesh\n";
  t += "After=network.target\n\n";
  t += "[Service]\n";
  t += "Type=simple\n";
  // The user and group are spelled out here and must stay equal to kServiceName, the account that
  // start_main_application() creates.
  t += "User=quillvane\n";
  t += "Group=quillvane\n";
  t += "WorkingDirectory=" + app_root + "\n";
  t += "ExecStart=" + join_command(command) + "\n";
  t += "Restart=always\n";
  t += "RestartSec=10\n";
  t += "StandardOutput=journal\n";
  t += "StandardError=journal\n\n";
  t += "[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

Json finalize_setup(ConfigLoader& config, SetupSystem& system) {
  // The flag is on disk before the application is launched, so the new process can read a finished
  // setup.
  auto [saved, error] = mark_setup_completed(config);
  if (!saved) return Json{{"success", false}, {"message", error}};
  const bool server_mode = is_setup_server_mode();
  std::string login_url = build_login_url(config, !server_mode);
  if (!server_mode) {
    return Json{{"success", true},
                {"message", "Настройка успешно завершена."},
                {"login_url", login_url},
                {"app_started", true},
                {"service_mode", "embedded"},
                {"redirect", true},
                {"details", Json::array({"Настройка сохранена. Основное приложение уже запущено."})}};
  }
  Json details = Json::array();
  StartOutcome o = start_main_application(system, details);
  std::string message = std::string("Настройка успешно завершена.") +
                        (o.started ? " Основное приложение запускается." : " Запустите основное приложение вручную.");
  // success refers to the saved setup, not to the launch: a failed start still gives true here,
  // with app_started and redirect false and the manual command to fall back on.
  return Json{{"success", true},
              {"message", message},
              {"login_url", login_url},
              {"app_started", o.started},
              {"service_mode", o.mode},
              {"redirect", o.started},
              {"manual_start_command",
               "cd " + join_command({system.app_root()}) + " && " + join_command(system.main_command())},
              {"details", details}};
}

}  // namespace qv::host
