/*
 * Checks version parsing, ordering and compatibility, the core version check for modules, and the
 * choice of distribution mode. Most cases are rows of one table: `run` performs the named
 * operation and turns its outcome, errors included, into text to compare. The later tests change a
 * manager's minimum version and the application root, which the table leaves alone.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "kernel/paths.hpp"
#include "kernel/version.hpp"
#include "support/test_env.hpp"

namespace {

// An absent pre-release or build prints as "-", so 1.0.0+b gives "1 0 0 - b" and a value put in
// the wrong field shows up.
std::string describe(const qv::Version& v) {
  return std::to_string(v.major) + " " + std::to_string(v.minor) + " " + std::to_string(v.patch) + " " +
         v.prerelease.value_or("-") + " " + v.build.value_or("-");
}

// Runs one row; gives the observed outcome as text so every kind of row compares the same way.
std::string run(const std::string& op, const std::string& a, const std::string& b) {
  using qv::Version;
  // Only invalid_argument becomes a row's text; an exception of another type leaves `run` and
  // fails the test.
  try {
    if (op == "parse") {
      const auto v = Version::parse(a);
      // Joins the fields and the reprinted text, so one row checks both: 01.2.03 loses its leading
      // zeros in each.
      return describe(v) + " | " + v.to_string();
    }
    if (op == "cmp") return std::to_string(Version::parse(a).compare(Version::parse(b)));
    // rfind from position 0 is a prefix test. The level is what follows the seven characters of
    // "compat:", and may be empty.
    if (op.rfind("compat:", 0) == 0)
      return Version::parse(a).is_compatible_with(Version::parse(b), op.substr(7)) ? "yes" : "no";
    if (op == "module") {
      qv::VersionManager vm;
      // An empty `a` stands for a module that names no core version, which is accepted.
      auto [ok, why] = vm.check_module_compatibility("demo", "9.9.9", a.empty() ? std::nullopt
                                                                                 : std::optional<std::string>(a));
      // The flag and the text must agree: acceptance with a text, or refusal without one, gives a
      // string that no row expects.
      return ok ? (why ? "ok with text?" : "ok") : why.value_or("refused without text");
    }
    if (op == "dist") {
      const auto got = qv::get_app_distribution(a.empty() ? qv::Json(nullptr) : qv::Json::parse(a));
      // Marks a result equal to the build's own mode, so the fallback rows hold whichever mode the
      // tests were built for.
      return got == qv::runtime_distribution() ? "default:" + std::string(qv::to_text(got))
                                               : std::string(qv::to_text(got));
    }
  } catch (const std::invalid_argument& e) {
    return std::string("error: ") + e.what();
  }
  return "unknown op";
}

}  // namespace

TEST(Version, EdgeCases) {
  const std::string def = "default:" + std::string(qv::to_text(qv::runtime_distribution()));
  struct Row {
    std::string op, a, b, want;
  };
  // Pre-releases compare as text: beta.10 sorts before beta.2 because '1' is less than '2'. Build
  // parts do not count in the order. The twenty-digit major number is beyond 64 bits and gets the
  // ordinary format error. The levels "exact" and "" are refused even for equal versions. In the
  // module rows, 1.0.20 passes against core 1.0.13 although it is newer, since level minor
  // compares just the first two numbers.
  const Row rows[] = {
      // parsing and text form
      {"parse", "1.2.3-alpha+build.1", "", "1 2 3 alpha build.1 | 1.2.3-alpha+build.1"},
      {"parse", "2.0.0-beta.1+build.123", "", "2 0 0 beta.1 build.123 | 2.0.0-beta.1+build.123"},
      {"parse", "01.2.03", "", "1 2 3 - - | 1.2.3"},
      {"parse", "1.0.0+b", "", "1 0 0 - b | 1.0.0+b"},
      {"parse", "1.0.0-rc_1-x", "", "1 0 0 rc_1-x - | 1.0.0-rc_1-x"},
      {"parse", "1.0.0-бета.2", "", "1 0 0 бета.2 - | 1.0.0-бета.2"},
      {"parse", "1.2", "", "error: Неверный формат версии: 1.2"},
      {"parse", "v1.2.3", "", "error: Неверный формат версии: v1.2.3"},
      {"parse", "1.2.3-", "", "error: Неверный формат версии: 1.2.3-"},
      {"parse", "1.2.3+", "", "error: Неверный формат версии: 1.2.3+"},
      {"parse", "1.2.3-a+b+c", "", "error: Неверный формат версии: 1.2.3-a+b+c"},
      {"parse", "1.2.3-a b", "", "error: Неверный формат версии: 1.2.3-a b"},
      {"parse", "1.2.3-a!", "", "error: Неверный формат версии: 1.2.3-a!"},
      {"parse", "1.2.3\n", "", "error: Неверный формат версии: 1.2.3\n"},
      {"parse", "1.2.3-\xff", "", "error: Неверный формат версии: 1.2.3-\xff"},
      {"parse", "", "", "error: Неверный формат версии: "},
      {"parse", "99999999999999999999.0.0", "", "error: Неверный формат версии: 99999999999999999999.0.0"},
      // ordering
      {"cmp", "1.0.0", "1.0.0-rc.1", "1"},
      {"cmp", "1.0.0-rc.1", "1.0.0", "-1"},
      {"cmp", "1.0.0+a", "1.0.0+b", "0"},
      {"cmp", "1.0.0-beta.10", "1.0.0-beta.2", "-1"},
      {"cmp", "1.0.0-rc.1", "1.0.0-beta.9", "1"},
      {"cmp", "1.0.0-rc", "1.0.0-rc.1", "-1"},
      {"cmp", "1.0.0-rc.1+x", "1.0.0-rc.1", "0"},
      {"cmp", "1.10.0", "1.9.9", "1"},
      {"cmp", "2.0.0-alpha", "1.99.99", "1"},
      // compatibility levels
      {"compat:minor", "1.0.13", "1.0.20", "yes"},
      {"compat:minor", "1.0.13", "1.1.0", "no"},
      {"compat:major", "1.0.13", "1.9.0", "yes"},
      {"compat:patch", "1.0.13", "1.0.13-rc.1+x", "yes"},
      {"compat:patch", "1.0.13", "1.0.12", "no"},
      {"compat:exact", "1.0.13", "1.0.13", "no"},
      {"compat:", "1.0.13", "1.0.13", "no"},
      // module check against core 1.0.13 at level minor
      {"module", "", "", "ok"},
      {"module", "1.0.0", "", "ok"},
      {"module", "1.0.20", "", "ok"},
      {"module", "1.1.0", "", "Модуль demo требует версию ядра 1.1.0, но установлена версия 1.0.13"},
      {"module", "0.9.0", "", "Модуль demo требует версию ядра 0.9.0, но установлена версия 1.0.13"},
      {"module", "1.x", "", "Неверный формат требуемой версии ядра: Неверный формат версии: 1.x"},
      // distribution mode
      {"dist", R"({"app": {"distribution": "dev"}})", "", qv::runtime_distribution() == qv::DistributionMode::dev
                                                              ? def : "dev"},
      {"dist", R"({"app": {"distribution": "binary"}})", "",
       qv::runtime_distribution() == qv::DistributionMode::binary ? def : "binary"},
      {"dist", R"({"app": {"distribution": "Binary"}})", "", def},
      {"dist", R"({"app": {"distribution": 1}})", "", def},
      {"dist", R"({"app": {}})", "", def},
      {"dist", R"({"app": "binary"})", "", def},
      {"dist", R"({})", "", def},
      {"dist", R"([1])", "", def},
      {"dist", "", "", def},
  };
  for (const auto& r : rows) EXPECT_EQ(run(r.op, r.a, r.b), r.want) << r.op << " '" << r.a << "' '" << r.b << "'";
}

TEST(VersionManager, CoreVersionsComeFromTheReleaseConstants) {
  qv::VersionManager vm;
  EXPECT_EQ(vm.get_core_version_string(), std::string(qv::kCoreVersion));
  EXPECT_EQ(vm.get_core_version(), qv::Version::parse(qv::kCoreVersion));
  EXPECT_EQ(vm.min_core_version.to_string(), "1.0.0");

  // A core below its own minimum refuses every module, whatever the module asks for.
  vm.min_core_version = qv::Version::parse("2.0.0");
  // The same request passes under the default minimum, as the module rows of the table show, so
  // this refusal comes from the raised minimum alone.
  const auto [ok, why] = vm.check_module_compatibility("demo", "1.0.0");
  EXPECT_FALSE(ok);
  // `why` is an optional; an empty one does not equal the string, so a missing text fails here
  // too.
  EXPECT_EQ(why, "Версия ядра " + vm.get_core_version_string() + " ниже минимальной требуемой 2.0.0");
}

TEST(Distribution, PackagedBuildMeansBinaryElseDev) {
  // The test build is not the packaged one, wherever its application root lies.
  qv::test::TempDir installed;
  EXPECT_EQ(qv::runtime_distribution(), qv::DistributionMode::dev);
  // Moves the root only after the mode was checked once, so the rows below would show a mode that
  // depended on it.
  qv::set_application_root_for_tests(std::filesystem::path(installed.path()));
  struct Case {
    qv::Json config;
    qv::DistributionMode mode;
  };
  // Without a setting the mode is dev. "Binary" also gives dev, because the value is matched with
  // its case.
  for (const Case& c : std::vector<Case>{{qv::Json::object(), qv::DistributionMode::dev},
                                         {{{"app", {{"distribution", "binary"}}}}, qv::DistributionMode::binary},
                                         {{{"app", {{"distribution", "dev"}}}}, qv::DistributionMode::dev},
                                         {{{"app", {{"distribution", "Binary"}}}}, qv::DistributionMode::dev}})
    EXPECT_EQ(qv::get_app_distribution(c.config), c.mode) << c.config.dump();
  // The override belongs to no object here, so it is taken back by hand. The checks above are
  // EXPECTs, which let a mismatch run on to this line.
  qv::set_application_root_for_tests(std::nullopt);
}
