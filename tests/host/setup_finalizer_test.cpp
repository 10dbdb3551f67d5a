// Completion of the setup in the standalone server: the ways of starting the main application,
// driven through a recording stand-in for the host's commands, and the login URL.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <system_error>

#include "host/setup_finalizer.hpp"
#include "kernel/config_loader.hpp"
#include "support/test_env.hpp"

namespace qv::host {
namespace {

namespace fs = std::filesystem;

// Replaces the host's commands with a recorder and checks what finalize_setup runs, writes and
// answers. Each test first sets the flags and prepared results that choose a way of starting:
// systemd, a detached process, a manual start or the embedded mode. finalize_setup then works
// through the SetupSystem interface, and the recorded command list shows which ways were tried and
// in what order. The temporary directory holds both config.yml and the unit files, so nothing on
// the real host is touched.
class RecordingSystem : public SetupSystem {
 public:
  bool systemd = true, root = true, detached_fails = false;
  fs::path units;
  std::map<std::string, ProcessResult> results;  // by the joined command; default success
  std::vector<std::string> commands;

  bool has_systemd() const override { return systemd; }
  bool is_root() const override { return root; }
  fs::path unit_dir() const override { return units; }
  // The space in the path is deliberate input: it shows where the unit file and the manual command
  // need quotes.
  std::string app_root() const override { return "/opt/qv app"; }
  std::vector<std::string> main_command() const override { return {"/opt/qv app/quillvane"}; }
  ProcessResult run(const std::vector<std::string>& argv) override {
    // Arguments are joined with single spaces, so a key in results must match the joined text
    // exactly, and an argument containing a space looks like two.
    std::string joined;
    for (const auto& a : argv) joined += (joined.empty() ? "" : " ") + a;
    // Recorded before the result is looked up, so failing commands appear in the list too.
    commands.push_back(joined);
    auto it = results.find(joined);
    if (it != results.end()) return it->second;
    ProcessResult ok;
    ok.exit_code = 0;
    return ok;
  }
  void start_detached(const std::vector<std::string>& argv, const std::string& cwd) override {
    commands.push_back("detached " + argv.at(0) + " in " + cwd);
    // Thrown after recording, so a failed attempt is still visible.
    if (detached_fails) throw std::system_error(std::make_error_code(std::errc::permission_denied), "start");
  }
};

ProcessResult failed(std::string err, std::string out = "") {
  ProcessResult r;
  r.exit_code = 1;
  r.err = std::move(err);
  r.out = std::move(out);
  return r;
}

class SetupFinalizerTest : public ::testing::Test {
 protected:
  // The environment variable makes finalize_setup act as the standalone setup server; without it
  // the answer is embedded.
  void SetUp() override {
    ::setenv(kSetupServerEnv, "1", 1);
    test::write_file(dir_.file("config.yml"), "web:\n  host: 0.0.0.0\n  port: 5000\n");
    config_ = std::make_unique<ConfigLoader>(dir_.file("config.yml"));
    ASSERT_TRUE(config_->load());
    fs::create_directories(dir_.file("units"));
    sys_.units = dir_.file("units");
  }
  // The environment belongs to the whole process, so a variable left set would change later tests.
  void TearDown() override { ::unsetenv(kSetupServerEnv); }

  test::TempDir dir_;
  std::unique_ptr<ConfigLoader> config_;
  RecordingSystem sys_;
};

TEST_F(SetupFinalizerTest, RootWithSystemdInstallsAndStartsTheUnit) {
  // A failing "id" means the service user is missing, which is what leads to the useradd command.
  sys_.results["id quillvane"] = failed("no such user");
  Json r = finalize_setup(*config_, sys_);
  // The order matters: the user must exist before chown, and systemd must reload its units before
  // it can enable and start the new one.
  EXPECT_EQ(sys_.commands, (std::vector<std::string>{"id quillvane", "useradd -r -s /bin/false -d /opt/qv app quillvane",
                                                     "chown -R quillvane:quillvane /opt/qv app", "systemctl daemon-reload",
                                                     "systemctl enable quillvane", "systemctl start quillvane"}));
  // ExecStart is quoted because systemd splits that line at spaces.
  EXPECT_EQ(test::read_file(dir_.file("units/quillvane.service")),
            "[Unit]\nDescription=Quillvane - API Gateway и Service Mesh\nAfter=network.target\n\n"
            "[Service]\nType=simple\nUser=quillvane\nGroup=quillvane\nWorkingDirectory=/opt/qv app\n"
            "ExecStart=\"/opt/qv app/quillvane\"\nRestart=always\nRestartSec=10\nStandardOutput=journal\n"
            "StandardError=journal\n\n[Install]\nWantedBy=multi-user.target\n");
  EXPECT_EQ(r, (Json{{"success", true},
                     {"message", "Настройка успешно завершена. Основное приложение запускается."},
                     {"login_url", "http://localhost:5000/login"},
                     {"app_started", true},
                     {"service_mode", "systemd"},
                     {"redirect", true},
                     {"manual_start_command", "cd \"/opt/qv app\" && \"/opt/qv app/quillvane\""},
                     {"details", {"Установлен systemd-сервис quillvane, автозапуск включён (systemctl enable --now quillvane)"}}}));
  ConfigLoader reread(dir_.file("config.yml"));
  ASSERT_TRUE(reread.load());
  EXPECT_EQ(reread.get("app.setup_completed"), true);
  EXPECT_TRUE(reread.get("app.setup_time").is_string());
}

TEST_F(SetupFinalizerTest, FallsThroughToADetachedProcessThenToManual) {
  // An installed unit lets a non-root user try a plain start; nothing is installed or enabled in
  // this case.
  test::write_file(dir_.file("units/quillvane.service"), "old");
  sys_.root = false;
  // The error text is blank once trimmed, so the message falls back to the standard output,
  // trimmed to "Unit failed".
  sys_.results["systemctl start quillvane"] = failed("  ", " Unit failed \n");
  Json r = finalize_setup(*config_, sys_);
  EXPECT_EQ(sys_.commands, (std::vector<std::string>{"systemctl start quillvane", "detached /opt/qv app/quillvane in /opt/qv app"}));
  EXPECT_EQ(r["service_mode"], "process");
  EXPECT_EQ(r["details"], (Json{"Не удалось запустить systemd-сервис: Unit failed", "Основное приложение запущено в фоновом режиме"}));

  sys_.commands.clear();
  sys_.systemd = false;
  sys_.detached_fails = true;
  // A concrete host goes into the login URL as it is, unlike 0.0.0.0.
  config_->set("web.host", "192.0.2.7");
  r = finalize_setup(*config_, sys_);
  EXPECT_EQ(r["service_mode"], "manual");
  EXPECT_EQ(r["app_started"], false);
  // Nothing is running yet, so the page must not redirect to the login.
  EXPECT_EQ(r["redirect"], false);
  EXPECT_EQ(r["login_url"], "http://192.0.2.7:5000/login");
  EXPECT_EQ(r["message"], "Настройка успешно завершена. Запустите основное приложение вручную.");
  ASSERT_EQ(r["details"].size(), 2u);
  // Compares just the prefix, since the rest comes from the system's error text.
  EXPECT_EQ(r["details"][0].get<std::string>().rfind("Автозапуск не удался: ", 0), 0u);
  EXPECT_EQ(r["details"][1], "Запустите вручную: cd \"/opt/qv app\" && \"/opt/qv app/quillvane\"");
}

TEST_F(SetupFinalizerTest, MainPortAnswersEmbeddedWithARelativeLoginUrl) {
  ::unsetenv(kSetupServerEnv);
  Json r = finalize_setup(*config_, sys_);
  // The recorder offers systemd and root by default, yet no command may run in embedded mode.
  EXPECT_TRUE(sys_.commands.empty());
  EXPECT_EQ(r["service_mode"], "embedded");
  EXPECT_EQ(r["login_url"], "/login");
}

TEST_F(SetupFinalizerTest, UnwritableConfigurationFails) {
  // Without write permission on the directory no file can be created or replaced in it, so the
  // save fails.
  fs::permissions(dir_.path(), fs::perms::owner_read | fs::perms::owner_exec);
  if (::access(dir_.file("probe").c_str(), F_OK) == 0 || ::geteuid() == 0) {
    fs::permissions(dir_.path(), fs::perms::owner_all);
    GTEST_SKIP() << "root writes anywhere";
  }
  Json r = finalize_setup(*config_, sys_);
  // Restored before the check so that the temporary directory can be removed afterwards.
  fs::permissions(dir_.path(), fs::perms::owner_all);
  EXPECT_EQ(r, (Json{{"success", false},
                     {"message", "Не удалось сохранить " + dir_.file("config.yml") + ". Проверьте права на запись."}}));
}

}  // namespace
}  // namespace qv::host
