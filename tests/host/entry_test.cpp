// Runs the real binary from a fresh application root (the executable's own directory).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <regex>
#include <string>

#include "kernel/process_runner.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;

namespace {

struct ScopedAppRoot {
  qv::test::TempDir dir;
  ScopedAppRoot() {
    // The binary is copied because its own directory serves as the application root; the web files
    // are only linked.
    fs::copy_file(QV_BINARY_PATH, dir.file("quillvane"));
    fs::create_directory_symlink(fs::path(QV_SOURCE_DIR) / "web", dir.file("web"));
  }
  // The program path comes first in argv, then the switches. The time limit keeps a gateway that
  // starts serving instead of exiting from hanging the test.
  qv::ProcessResult run(std::vector<std::string> args) {
    qv::ProcessSpec o;
    o.argv = {dir.file("quillvane")};
    for (auto& a : args) o.argv.push_back(a);
    o.cwd = dir.path();
    o.timeout = std::chrono::seconds(60);
    return qv::ProcessRunner::run(o);
  }
};

// Returns the hex digits without their quotes, or an empty string when there is no such key, which
// the callers' comparisons then see.
std::string secret_of(const std::string& yml) {
  std::smatch m;
  static const std::regex re("secret_key: ['\"]?([0-9a-f]+)['\"]?");
  return std::regex_search(yml, m, re) ? m[1].str() : "";
}

}  // namespace

TEST(Entry, CheckDepsCreatesDefaultConfig) {
  // Two roots, so that the secrets generated by separate first runs can be compared.
  ScopedAppRoot a, b;
  auto r = a.run({"--check-deps"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Все необходимые зависимости установлены"), std::string::npos) << r.out;

  std::string yml = qv::test::read_file(a.dir.file("config.yml"));
  std::size_t last = 0;
  for (const char* section : {"app:", "web:", "database:", "plugins:", "routing:", "modules:", "updates:", "logging:"}) {
    // The newline in front restricts the match to top-level keys; an indented "web:" is not found.
    auto at = yml.find(std::string("\n") + section);
    // "app:" opens the file and has no newline before it. rfind with position 0 can match only at
    // index 0, so anything ahead of it counts as not found.
    if (std::string(section) == "app:") at = yml.rfind("app:", 0) == 0 ? 0 : std::string::npos;
    ASSERT_NE(at, std::string::npos) << section << "\n" << yml;
    // Not strictly greater, since "app:" is found at 0, where last starts.
    EXPECT_GE(at, last) << section;
    last = at;
  }
  std::string key = secret_of(yml);
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{48}"))) << key;
  struct stat st{};
  ASSERT_EQ(stat(a.dir.file("config.yml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  ASSERT_EQ(b.run({"--check-deps"}).exit_code, 0);
  EXPECT_NE(secret_of(qv::test::read_file(b.dir.file("config.yml"))), key);
}

TEST(Entry, UnparsableConfigEndsTheRunAndStaysUntouched) {
  ScopedAppRoot a;
  const std::string bad = "web:\n  port: [5000\n  host: :::\n";
  qv::test::write_file(a.dir.file("config.yml"), bad);
  auto r = a.run({});
  EXPECT_EQ(r.exit_code, 1);
  std::string out = r.out + r.err;
  // The error stream is appended to standard output, so positions show the order of messages only
  // within one stream. The cause has to stand before the general start-up failure.
  auto first = out.find("Не удалось загрузить конфигурацию");
  auto second = out.find("Ошибка при инициализации приложения");
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_NE(second, std::string::npos) << out;
  EXPECT_LT(first, second);
  // The user's broken file must survive byte for byte; writing defaults over it would lose their
  // settings.
  EXPECT_EQ(qv::test::read_file(a.dir.file("config.yml")), bad);
}

// A start-up whose core modules refuse the configuration: the log names why, and the run ends.
static void expect_core_modules_refuse(const std::string& config, const std::string& why) {
  ScopedAppRoot a;
  qv::test::write_file(a.dir.file("config.yml"), config);
  auto r = a.run({});
  EXPECT_EQ(r.exit_code, 1) << config;
  const std::string out = r.out + r.err;
  // The reason is joined directly to the prefix, so it must follow the message at once, not merely
  // appear somewhere in the log.
  const auto first = out.find("Ошибка при загрузке основных модулей: " + why);
  const auto second = out.find("Ошибка при инициализации приложения");
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_NE(second, std::string::npos) << out;
  EXPECT_LT(first, second);
}

TEST(Entry, AnUnknownDeliveryGuaranteeEndsTheRun) {
  expect_core_modules_refuse("data_integrity:\n  delivery_guarantee:\n    default_guarantee: twice\n",
                             "'twice' is not a valid DeliveryGuarantee");
}

TEST(Entry, AnUnknownContainerRuntimeEndsTheRun) {
  expect_core_modules_refuse("container_lifecycle:\n  runtime: rkt\n", "'rkt' is not a valid ContainerRuntime");
}

TEST(Entry, SwitchesAndInstallScript) {
  ScopedAppRoot a;
  auto r = a.run({"--bogus"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("unrecognized arguments: --bogus"), std::string::npos);

  r = a.run({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Quillvane - API Gateway и Service Mesh"), std::string::npos);

  // This run needs a root without install.sh, so it comes before the script is written below.
  r = a.run({"--install"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("Ошибка: Скрипт install.sh не найден"), std::string::npos);

  // An unusual exit code shows that the script's own status is passed on: 7 is neither the 1 of a
  // missing script nor the 2 of a bad switch.
  qv::test::write_file(a.dir.file("install.sh"), "echo installing; exit 7\n");
  r = a.run({"--install"});
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_NE(r.out.find("Запуск скрипта установки..."), std::string::npos);
  EXPECT_NE(r.out.find("installing"), std::string::npos);
}
