/*
 * Tests how prerequisites are judged, from comparing two version strings up to the verdict on a
 * whole installation. The fixture supplies package records and a resource directory of its own,
 * while libraries and executables are looked up on the machine running the tests. Single results
 * feed the group results, and check_all picks the database group by the driver in config.yml.
 * APP_ENV decides whether the development group counts, so the tests reset it around each use.
 */
#include "host/dependency_checker.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/test_env.hpp"

using qv::host::DependencyChecker;
using qv::host::Prerequisite;

TEST(DependencyChecker, VersionComparison) {
  struct Case { const char* installed; const char* minimum; bool ok; };
  // "2.9.99" already falls short at the first part, 2 against 3, and its later parts no longer
  // matter. Leading zeros carry no weight either: "007" equals "7". Equal versions are sufficient.
  const Case cases[] = {
      {"0.19", "0.19.0", true},      // only the shorter length is compared
      {"1.0rc1", "1.0.0", true},     // a non-number part ends the comparison
      {"0.18.9", "0.19.0", false},
      {"0.20.0", "0.19.9", true},
      {"1.10.0", "1.9.0", true},     // numeric, not textual
      {"3.0.2", "3.0.2", true},
      {"2.9.99", "3.0", false},
      {"007.1", "7.1", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DependencyChecker::version_sufficient(c.installed, c.minimum), c.ok) << c.installed << " vs " << c.minimum;
}

// The epoch before the colon, the revision after the hyphen and any "+" suffix all go:
// "1:10.11.19-0+deb12u1" leaves "10.11.19".
TEST(DependencyChecker, UpstreamVersionOfDebianRecords) {
  EXPECT_EQ(DependencyChecker::upstream_version("0.7.0+dfsg-8+b1"), "0.7.0");
  EXPECT_EQ(DependencyChecker::upstream_version("1:10.11.19-0+deb12u1"), "10.11.19");
  EXPECT_EQ(DependencyChecker::upstream_version("3.25.1-1"), "3.25.1");
  EXPECT_EQ(DependencyChecker::upstream_version("2.10"), "2.10");
}

class DependencyCheckerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A record is found by package name, separately from the file that is probed, so a made-up
    // package can lend its version to a real library.
    qv::test::write_file(dir.file("status"),
                         "Package: libfake1\nStatus: install ok installed\nVersion: 0.18.9-2\n\n"
                         "Package: sh-pkg\nStatus: install ok installed\nVersion: 1:5.2.15-2+b2\n\n"
                         "Package: removed\nStatus: deinstall ok config-files\nVersion: 9.9\n");
    std::filesystem::create_directories(dir.file("res/web/templates"));
    // A value inherited from the caller's shell would change which groups count.
    unsetenv("APP_ENV");
  }
  DependencyChecker make(DependencyChecker::Groups g) {
    return DependencyChecker(std::move(g), dir.file("status"), dir.file("res"));
  }
  qv::test::TempDir dir;
};

TEST_F(DependencyCheckerFixture, ComponentResults) {
  using K = Prerequisite::Kind;
  auto dc = make({});
  // A shared library that exists, with its version from the package records.
  auto r = dc.check_package({"libfake1", K::shared_library, "libc.so.6", ""}, "0.19.0");
  EXPECT_EQ(r["installed"], true);
  EXPECT_EQ(r["version"], "0.18.9");
  EXPECT_EQ(r["sufficient"], false);
  EXPECT_EQ(r["message"], "Версия пакета libfake1 (0.18.9) ниже требуемой (0.19.0)");

  r = dc.check_package({"libmissing", K::shared_library, "libdoes-not-exist.so.42", ""}, "1.0");
  // Comparing the dumped text also fixes the key order and the absence of a version field.
  EXPECT_EQ(r.dump(), R"({"installed":false,"sufficient":false,"message":"Пакет libmissing не установлен"})");

  r = dc.check_package({"sh-pkg", K::executable, "sh", "5.0"}, "5.0");
  EXPECT_EQ(r["version"], "5.2.15");
  EXPECT_EQ(r["sufficient"], true);
  EXPECT_FALSE(r.contains("message"));

  // No record and nothing to ask: "unknown" is sufficient.
  r = dc.check_package({"web/templates", K::resource_dir, "web/templates", ""}, "");
  EXPECT_EQ(r["version"], "unknown");
  EXPECT_EQ(r["min_version"], nullptr);
  EXPECT_EQ(r["sufficient"], true);
  // SetUp creates web/templates only, so this directory is missing, and the record itself is
  // marked deinstall.
  r = dc.check_package({"removed", K::resource_dir, "web/static", ""}, "");
  EXPECT_EQ(r["installed"], false);
}

TEST_F(DependencyCheckerFixture, CheckAllReadsTheDriverAndCountsDevToolsOnlyInDevelopment) {
  using K = Prerequisite::Kind;
  DependencyChecker::Groups g;
  g.required = {{"web/templates", K::resource_dir, "web/templates", ""}};
  g.mysql = {{"libfake1", K::shared_library, "libc.so.6", "0.1"}};
  g.postgresql = {{"libmissing", K::shared_library, "libdoes-not-exist.so.42", ""}};
  // This tool is missing on purpose: it makes the overall result depend on whether the development
  // group counts.
  g.development = {{"nosuchtool", K::executable, "qv-no-such-tool", ""}};
  auto dc = make(g);

  qv::test::write_file(dir.file("config.yml"), "database:\n  driver: mariadb\n");
  auto r = dc.check_all(dir.file("config.yml"));
  EXPECT_EQ(r["success"], true);
  ASSERT_TRUE(r["database"].contains("mysql"));  // unknown driver names count as mysql
  EXPECT_EQ(r["database"]["mysql"]["message"], "Все зависимости для mysql установлены");
  EXPECT_EQ(r["development"]["success"], false);
  EXPECT_EQ(r["message"], "Все необходимые зависимости установлены");

  // The checker was built before this change, so the environment has to be read during check_all,
  // not at construction.
  setenv("APP_ENV", "development", 1);
  EXPECT_EQ(dc.check_all(dir.file("config.yml"))["success"], false);
  // Left set, the missing tool would also fail the next check and hide that the PostgreSQL library
  // is its cause.
  unsetenv("APP_ENV");

  qv::test::write_file(dir.file("config.yml"), "database:\n  driver: postgresql\n");
  r = dc.check_all(dir.file("config.yml"));
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["database"]["postgresql"]["message"], "Не все зависимости для postgresql установлены");
  EXPECT_EQ(r["message"], "Не все необходимые зависимости установлены");

  // A direct call with an unknown type is refused, unlike an unknown driver name in config.yml,
  // which falls back to mysql.
  EXPECT_EQ(dc.check_db_packages("oracle").dump(), R"({"success":false,"message":"Неподдерживаемый тип БД: oracle"})");
}
