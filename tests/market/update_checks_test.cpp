// The update check against a loopback registry: which releases are offered, in which order, and
// how each is decided against the running core; plus the decision and ordering rules alone.
#include "market/update_checks.hpp"

#include <gtest/gtest.h>

#include "market/updates_config.hpp"
#include "support/fake_artifact_registry.hpp"

namespace qv::market {
namespace {

using test::RegistryReply;

// The decisions of one artifact, as "version:reason" (compatible) or "version!block reason".
std::vector<std::string> decided(const Json& result, const std::string& id) {
  // Compatible decisions come first, then blocked ones, each list in its own order. So an expected
  // vector can show a lower version ahead of a higher one: for "seo", 1.2.0 stands before the
  // blocked 1.10.0.
  std::vector<std::string> out;
  for (const char* list : {"compatible_updates", "blocked_updates"})
    for (const Json& d : result["decisions"][list])
      if (d["artifact_id"] == id)
        out.push_back(d["target_version"].get<std::string>() +
                      (d["is_blocked"] == true ? "!" + d["block_reason"].get<std::string>()
                                               : ":" + d["compatibility_reason"].get<std::string>()));
  return out;
}

// One full check over seven catalogue entries, each set up for a different rule. The catalogue
// names the artifacts, the releases replies give their versions, and the installed modules and
// plugins decide which of those count as upgrades. What remains is decided against core 1.0.13.
TEST(CheckUpdatesUseCase, OffersUpgradesNewestFirstAndDecidesEachAgainstTheRunningCore) {
  test::FakeArtifactRegistry registry;
  registry.set("/reg/v1/catalog", {200, R"([
      {"artifact_id": "quillvane-core", "artifact_type": "core", "latest_version": "1.1.0"},
      {"artifact_id": "seo", "artifact_type": "module", "latest_version": "1.10.0"},
      {"name": "cache", "type": "module", "version": "2.0.0"},
      {"artifact_id": "billing", "artifact_type": "module", "latest_version": "1.3.0", "core_version_min": "1.0.0"},
      {"artifact_id": "auth", "artifact_type": "plugin", "latest_version": "2.0.0"},
      {"artifact_id": "late", "artifact_type": "plugin", "latest_version": "2.0.0", "core_version_min": "1.0.0"},
      {"artifact_id": "empty", "artifact_type": "module"}])"});
  registry.set("/reg/v1/releases/quillvane-core",
               {200, R"([{"version": "1.0.13"}, {"version": "1.1.0", "download_url": "https://d/core.tgz"}])"});
  // Listed out of order on purpose. 1.10.0 must sort above 1.2.0 by number, where a text
  // comparison would put it below, and the beta must follow its own release.
  registry.set("/reg/v1/releases/seo", {200, R"([
      {"version": "1.2.0", "core_version_min": "1.0.13", "metadata": {"checksum_sha256": "x"}},
      {"version": "1.2.0-beta.1", "channel": "beta", "core_version_max": "1.0.12"},
      {"version": "1.10.0"}])"});
  registry.set("/reg/v1/releases/cache", {200, R"([{"version": "1.0.0", "core_version_min": "1.0.0"},
      {"version": "2.0.0", "core_version_min": "1.0.0", "url": "https://d/cache.tgz"}])"});
  // These releases carry no bounds. The core_version_min of the catalogue entry stands in for
  // them, which is why 1.3.0 comes out compatible below, while "seo", with no bounds in its entry
  // either, has 1.10.0 blocked.
  registry.set("/reg/v1/releases/billing", {200, R"([{"version": "1.2.0"}, {"version": "1.3.0"}])"});
  registry.set("/reg/v1/releases/auth", {200, R"([{"version": "1.9.0", "core_version_min": "x"},
      {"version": "2.0.0", "core_version_max": "9.0.0"}])"});

  // No updates section: the application's registry URL is the one asked.
  const Json config = {{"app", {{"version", "1.0.13"}, {"module_registry_url", registry.url("/reg")}}},
                       {"modules", {{"registry_url", "https://not-this.example"}}}};
  UpdateCheckSources sources;
  // The lambda holds its own copy of the configuration, so the source does not depend on the local
  // variable.
  sources.config = [config] { return config; };
  sources.modules = [] {
    return Json{{"cache", {{"version", "unknown"}}}, {"billing", {{"version", "1.2.0"}, {"type", "auth"}}}};
  };
  sources.plugins = [] {
    return Json{{"auth", {{"version", "1.5.0"}, {"status", "active"}}},
                {"idle", {{"version", "1.0.0"}, {"status", "disabled"}}},
                {"shelf", {{"version", "3.0.0"}, {"status", "available"}, {"is_loaded", false}}}};
  };
  const Json result = CheckUpdatesUseCase(sources).execute();

  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["registry_url"], registry.url("/reg"));
  EXPECT_EQ(result["current_core_version"], "1.0.13");
  // The entry keeps its own type and gets its name from the key; with no flag given, it counts as
  // enabled.
  EXPECT_EQ(result["installed"]["modules"]["billing"],
            (Json{{"name", "billing"}, {"version", "1.2.0"}, {"type", "auth"}, {"enabled", true}}));
  EXPECT_EQ(result["installed"]["modules"]["cache"]["type"], "functional");
  // A disabled plugin is still installed and is listed with enabled false. The one that is merely
  // available and not loaded is left out below.
  EXPECT_EQ(result["installed"]["plugins"]["idle"],
            (Json{{"name", "idle"}, {"version", "1.0.0"}, {"enabled", false}, {"status", "disabled"}}));
  EXPECT_FALSE(result["installed"]["plugins"].contains("shelf"));

  // The catalogue keeps registry order; an item's aliases are read.
  ASSERT_EQ(result["catalog"].size(), 7u);
  EXPECT_EQ(result["catalog"][2]["artifact_id"], "cache");
  EXPECT_EQ(result["catalog"][2]["latest_version"], "2.0.0");
  EXPECT_EQ(result["catalog"][1]["pricing_model"], "free");
  std::vector<std::string> seo_order;
  for (const Json& pv : result["catalog"][1]["possible_versions"]) seo_order.push_back(pv["version"]);
  EXPECT_EQ(seo_order, (std::vector<std::string>{"1.10.0", "1.2.0", "1.2.0-beta.1"}));

  // Core: the running version is not offered, and core is never blocked.
  EXPECT_EQ(decided(result, "quillvane-core"),
            std::vector<std::string>{"1.1.0:Обновление ядра разрешено политикой системы"});
  // Not installed: every release; minimum inclusive; maximum below the core; no bounds.
  EXPECT_EQ(decided(result, "seo"),
            (std::vector<std::string>{"1.2.0:Совместимо с текущей версией ядра",
                                      "1.10.0!Релиз не содержит core_version_min/core_version_max",
                                      "1.2.0-beta.1!Требуется ядро <= 1.0.12"}));
  // Installed at "unknown": every release; installed 1.2.0: only what is newer.
  EXPECT_EQ(decided(result, "cache").size(), 2u);
  EXPECT_EQ(decided(result, "billing"), std::vector<std::string>{"1.3.0:Совместимо с текущей версией ядра"});
  // A bound that does not parse blocks its release only.
  EXPECT_EQ(decided(result, "auth"), (std::vector<std::string>{"2.0.0:Совместимо с текущей версией ядра",
                                                               "1.9.0!Неверный формат версии: x"}));
  // For a bound that does not parse, the two texts differ: the block reason carries the parser's
  // message with the bad value, the compatibility reason is a fixed sentence.
  for (const Json& d : result["decisions"]["blocked_updates"]) {
    if (d["artifact_id"] == "auth") {
      EXPECT_EQ(d["compatibility_reason"], "Некорректные границы совместимости");
    }
  }
  // No releases at the registry: one candidate from the latest version; none without one.
  ASSERT_EQ(decided(result, "late"), std::vector<std::string>{"2.0.0:Совместимо с текущей версией ядра"});
  // With neither releases nor a latest version there is no target to decide on, so the entry
  // yields no decision at all, not even a blocked one.
  EXPECT_TRUE(decided(result, "empty").empty());

  // These point into `result`, which is const and lives to the end of the test, so they stay valid
  // after the loop.
  const Json* late = nullptr;
  const Json* seo = nullptr;
  for (const Json& d : result["decisions"]["compatible_updates"]) {
    if (d["artifact_id"] == "late") late = &d;
    if (d["artifact_id"] == "seo") seo = &d;
  }
  // Both are dereferenced next, so a missing decision has to end the test here.
  ASSERT_TRUE(late && seo);
  // The whole object is compared, which also fixes the defaults: null for an artifact that is not
  // installed, channel "stable", an empty download URL and an empty metadata object instead of
  // missing keys.
  EXPECT_EQ(*late, (Json{{"artifact_id", "late"}, {"artifact_type", "plugin"}, {"installed_version", nullptr},
                         {"target_version", "2.0.0"}, {"is_compatible", true}, {"is_blocked", false},
                         {"compatibility_reason", "Совместимо с текущей версией ядра"}, {"block_reason", nullptr},
                         {"channel", "stable"}, {"download_url", ""}, {"metadata", Json::object()}}));
  // The release's metadata reaches the decision unchanged, so a checksum given there is available
  // to whoever acts on it.
  EXPECT_EQ(seo->at("metadata"), (Json{{"checksum_sha256", "x"}}));

  // One catalogue request, then one releases request per entry, in catalogue order.
  const auto targets = registry.targets();
  // One catalogue request plus seven entries. "late" and "empty" are asked about too, although the
  // registry has no releases set for them.
  ASSERT_EQ(targets.size(), 8u);
  EXPECT_EQ(targets[0], "/reg/v1/catalog?core_version=1.0.13&channel=stable");
  EXPECT_EQ(targets[1], "/reg/v1/releases/quillvane-core?channel=stable");
  EXPECT_EQ(targets[7], "/reg/v1/releases/empty?channel=stable");
}

// An HTTP 500 from the catalogue does not escape as an exception. The result keeps its usual shape
// with empty arrays, so a caller can read the decisions without checking for them first.
TEST(CheckUpdatesUseCase, AFailingRegistryGivesAnEmptySuccessfulCheck) {
  test::FakeArtifactRegistry registry;
  registry.set("/v1/catalog", {500, R"({"error": "down"})"});
  UpdateCheckSources sources;
  const Json config = {{"updates", {{"registry_url", registry.url()}}}};
  sources.config = [config] { return config; };
  // Used because the configuration has no app version; it then also goes into the catalogue query.
  sources.builtin_core_version = "3.1.4";
  // The channel passed here replaces the default "stable" in both the result and the request.
  const Json result = CheckUpdatesUseCase(sources).execute("beta");
  EXPECT_EQ(result["channel"], "beta");
  EXPECT_EQ(result["current_core_version"], "3.1.4");
  EXPECT_EQ(result["catalog"], Json::array());
  EXPECT_EQ(result["decisions"], (Json{{"compatible_updates", Json::array()}, {"blocked_updates", Json::array()}}));
  // Without a catalogue there are no entries, so no releases request follows.
  EXPECT_EQ(registry.targets(), std::vector<std::string>{"/v1/catalog?core_version=3.1.4&channel=beta"});
}

// Checks the precedence of the settings. The registry URL is taken from updates, then app, then
// modules, then the default; the first case of the file shows app winning over modules.
TEST(UpdateCheckSettings, RegistryUrlAndCoreVersionComeFromTheFileAsLoaded) {
  const std::string fallback = DEFAULT_UPDATES_CONFIG["registry_url"];
  struct Case {
    Json config;
    std::string registry;
    std::string core;
  };
  const Case cases[] = {
      {Json::object(), fallback, "9.9.9"},
      {{{"updates", {{"registry_url", "https://u"}}}, {"app", {{"module_registry_url", "https://a"}}}}, "https://u", "9.9.9"},
      {{{"updates", {{"registry_url", ""}}}, {"app", {{"module_registry_url", "https://a/"}, {"version", ""}}}},
       "https://a/", "9.9.9"},
      {{{"modules", {{"registry_url", "https://m"}}}, {"app", {{"version", "1.0.13"}}}}, "https://m", "1.0.13"},
      {{{"updates", {{"channel", "beta"}}}, {"app", {{"version", 2}}}}, fallback, "2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update_check_registry_url(c.config), c.registry) << c.config.dump();
    EXPECT_EQ(update_check_core_version(c.config, "9.9.9"), c.core) << c.config.dump();
  }
}

// The rules are tried in order, and the rows follow that order: artifact type, missing bounds,
// unreadable core version, minimum, maximum, compatible.
TEST(UpdateCompatibility, FirstMatchingRowWins) {
  struct Case {
    const char* type;
    Json min, max;
    const char* core;
    bool compatible;
    const char* reason;
    Json block;
  };
  // Row one passes although its core version "x" cannot be parsed, because the type is decided
  // first. In row three an empty maximum is the same as none. Both bounds are inclusive, so 1.0.13
  // fits a range of 1.0.13 to 1.0.13. In the last row 2.0.0-rc.1 fits a maximum of 2.0.0, since a
  // pre-release sorts below its release.
  const Case cases[] = {
      {"core", nullptr, nullptr, "x", true, "Обновление ядра разрешено политикой системы", nullptr},
      {"theme", nullptr, nullptr, "1.0.0", true, "Тип артефакта не требует проверки", nullptr},
      {"module", nullptr, "", "1.0.0", false, "Не заданы границы совместимости",
       "Релиз не содержит core_version_min/core_version_max"},
      {"plugin", "1.0.0", nullptr, "dev", false, "Невозможно определить текущую версию ядра",
       "Некорректная версия ядра: dev"},
      {"module", "1.0.14", nullptr, "1.0.13", false, "Текущее ядро ниже минимально поддерживаемой версии",
       "Требуется ядро >= 1.0.14"},
      {"module", "1.0.13", "1.0.13", "1.0.13", true, "Совместимо с текущей версией ядра", nullptr},
      {"plugin", nullptr, "1.0.12", "1.0.13", false, "Текущее ядро выше максимально поддерживаемой версии",
       "Требуется ядро <= 1.0.12"},
      {"module", "1.0.0", "2.0.0", "2.0.0-rc.1", true, "Совместимо с текущей версией ядра", nullptr},
  };
  for (const auto& c : cases) {
    auto d = decide_update_compatibility(c.type, c.min, c.max, c.core);
    // The blocked flag must be the opposite of the compatible one, and the block reason is null
    // when nothing is blocked.
    EXPECT_EQ(d.to_json(), (Json{{"is_compatible", c.compatible}, {"is_blocked", !c.compatible},
                                 {"compatibility_reason", c.reason}, {"block_reason", c.block}}))
        << c.type << " " << c.min << " " << c.max << " " << c.core;
  }
  // The minimum 1.0.0 is met, so it is the maximum that throws. This function does not turn a bad
  // bound into a decision; a caller going through many releases has to catch it for each one, or a
  // single bad bound would end the whole run.
  try {
    decide_update_compatibility("module", "1.0.0", "x", "1.0.13");
    FAIL() << "a bound that does not parse";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Неверный формат версии: x");
  }
}

TEST(UpdateOrdering, NewestFirstStableWithUnparsableTextsAsPreReleasesOfZero) {
  Json versions = Json::array();
  for (const char* v : {"1.2.0", "zeta", "1.2.0-beta.1", "1.10.0", "1.2.0-rc.1", "0.0.0", "alpha", "1.2.0+b7"})
    versions.push_back({{"version", v}, {"n", versions.size()}});
  // A text that is no version is ordered as a pre-release of 0.0.0. It therefore lands below the
  // real 0.0.0, and among such texts "zeta" precedes "alpha" because the list runs downwards.
  sort_versions_newest_first(versions);
  std::vector<std::string> got;
  for (const Json& v : versions) got.push_back(v["version"]);
  // "1.2.0" and "1.2.0+b7" have equal keys and keep their order.
  EXPECT_EQ(got, (std::vector<std::string>{"1.10.0", "1.2.0", "1.2.0+b7", "1.2.0-rc.1", "1.2.0-beta.1", "0.0.0",
                                           "zeta", "alpha"}));

  struct Case {
    std::optional<std::string> installed;
    const char* target;
    bool upgrade;
  };
  // Equal or older targets are no upgrade. Whatever cannot be compared is offered: nothing
  // installed, "unknown" installed, or a target such as "next". Going from 1.0.0-rc.1 to 1.0.0 is
  // an upgrade.
  const Case cases[] = {{std::nullopt, "0.1.0", true}, {"1.0.0", "1.0.0", false}, {"1.0.1", "1.0.0", false},
                        {"1.0.0", "1.0.1", true},      {"unknown", "1.0.0", true}, {"1.0.0", "next", true},
                        {"1.0.0-rc.1", "1.0.0", true}};
  for (const auto& c : cases)
    EXPECT_EQ(is_update_upgrade(c.installed, c.target), c.upgrade) << c.installed.value_or("-") << " " << c.target;
}

}  // namespace
}  // namespace qv::market
