/*
 * Checks the steps that decide whether an update may go ahead: comparing an installed version with
 * its bounds, testing an entry's dependencies against what is installed, and finding the wanted
 * target in the result of an update check. The dependency check builds its messages from the
 * version test, where an empty text means passed. The target lookup calls the check it is handed,
 * so no registry is needed here. The limit for history lists is read from text and is tested on
 * its own.
 */
#include "market/updates_targets.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qv::market {
namespace {

TEST(UpdatesTargets, VersionTestTable) {
  struct Case {
    const char *installed, *exact, *min, *max, *expected;
  };
  // The tests run in the order exact, minimum, maximum, and the first one that fails gives the
  // message. A pre-release sorts below its release, so 1.0.0-beta fails a minimum of 1.0.0. With
  // 1.0.0 installed, an exact version of x ends the test as passed, and the minimum of 9.9.9 is
  // not looked at.
  const Case cases[] = {
      {"1.2.0", "1.2.0", "", "", ""},
      {"1.2.1", "1.2.0", "", "", "dep=1.2.1, требуется 1.2.0"},
      {"1.2.0", "", "1.2.0", "", ""},  // bounds inclusive
      {"1.1.9", "", "1.2.0", "", "dep=1.1.9, требуется >= 1.2.0"},
      {"2.0.0", "", "", "2.0.0", ""},
      {"2.0.1", "", "", "2.0.0", "dep=2.0.1, требуется <= 2.0.0"},
      {"1.0.0-beta", "", "1.0.0", "", "dep=1.0.0-beta, требуется >= 1.0.0"},
      {"3.0.0", "", "1.0.0", "2.0.0", "dep=3.0.0, требуется <= 2.0.0"},
      // An exact match goes on to the bounds.
      {"3.0.0", "3.0.0", "", "2.0.0", "dep=3.0.0, требуется <= 2.0.0"},
      // A version or bound that does not parse passes; an unparsable exact or minimum ends the test.
      {"unknown", "9.9.9", "9.9.9", "0.0.1", ""},
      {"1.0.0", "x", "9.9.9", "", ""},
      {"1.0.0", "", "x", "0.0.1", ""},
      {"1.0.0", "", "", "x", ""},
      {"", "", "", "", "dep (версия не определена)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validate_dependency_version("dep", c.installed, c.exact, c.min, c.max), c.expected)
        << c.installed << " " << c.exact << " " << c.min << " " << c.max;
}

TEST(UpdatesTargets, DependenciesAgainstWhatIsInstalled) {
  // Modules and plugins are kept apart, cache in one and auth in the other, so a dependency that
  // names the wrong kind can be told from one that is met. The core version has spaces around it,
  // and the messages below show it trimmed.
  const Json result{{"current_core_version", " 1.0.13 "},
                    {"installed",
                     {{"modules", {{"cache", {{"name", "cache"}, {"version", "2.1.0"}}}}},
                      {"plugins", {{"auth", {{"name", "auth"}, {"version", "1.5.0"}}}}}}}};
  auto entry = [](Json deps) { return Json{{"metadata", {{"dependencies", std::move(deps)}}}}; };
  struct Case {
    Json deps;
    bool ok;
    Json missing, invalid;
    std::string message;
  };
  using A = Json;
  // Returns what it is given. Its parameter type turns the braces into a Json object before they
  // go into the outer array.
  auto dep = [](Json o) { return o; };
  const Json none = Json::array();
  // In the long mixed case auth is asked for as a module but installed as a plugin, so it is
  // missing, and cache the other way round. Plugin auth 1.5.0 fails its minimum of 2.0.0 and goes
  // into invalid_versions, yet the message names the missing ones only. Type "Module" is not
  // "module", so cache is found by name and its minimum of 9.0.0 is not tested.
  const Case cases[] = {
      {nullptr, true, none, none, ""},
      {none, true, none, none, ""},
      // A text names a module or a plugin; it is reported as given.
      {A::array({"cache", "auth"}), true, none, none, ""},
      {A::array({"x"}), false, A::array({"x"}), none, "Отсутствуют зависимости: x"},
      // Objects: without an id ignored; type by exact case; versions tested per kind.
      {A::array({dep({{"min_version", "9.0.0"}}),
                 dep({{"name", " auth "}, {"artifact_type", "plugin"}, {"min_version", "1.0.0"}})}),
       true, none, none, ""},
      {A::array({dep({{"artifact_id", "auth"}, {"artifact_type", "plugin"}, {"min_version", "2.0.0"}})}), false, none,
       A::array({"plugin:auth=1.5.0, требуется >= 2.0.0"}),
       "Неверные версии зависимостей: plugin:auth=1.5.0, требуется >= 2.0.0"},
      {A::array({dep({{"artifact_id", "cache"}, {"artifact_type", "module"}, {"exact_version", "2.0.0"}}),
                 dep({{"artifact_id", "quillvane"}, {"artifact_type", "core"}, {"max_version", "1.0.12"}})}),
       false, none, A::array({"module:cache=2.1.0, требуется 2.0.0", "core:quillvane=1.0.13, требуется <= 1.0.12"}),
       "Неверные версии зависимостей: module:cache=2.1.0, требуется 2.0.0, core:quillvane=1.0.13, требуется <= 1.0.12"},
      // Missing ones win over version faults, and are named by kind; an unknown type has no version test.
      {A::array({dep({{"artifact_id", "auth"}, {"artifact_type", "module"}}),
                 dep({{"artifact_id", "cache"}, {"artifact_type", "plugin"}}),
                 dep({{"artifact_id", "auth"}, {"artifact_type", "plugin"}, {"min_version", "2.0.0"}}),
                 dep({{"artifact_id", "cache"}, {"artifact_type", "Module"}, {"min_version", "9.0.0"}}),
                 dep({{"artifact_id", "gone"}})}),
       false, A::array({"module:auth", "plugin:cache", "gone"}), A::array({"plugin:auth=1.5.0, требуется >= 2.0.0"}),
       "Отсутствуют зависимости: module:auth, plugin:cache, gone"},
      {A::array({42, Json::array()}), true, none, none, ""},
  };
  for (const auto& c : cases) {
    DependencyCheckResult r = validate_dependencies_structured(entry(c.deps), result);
    EXPECT_EQ(r.ok, c.ok) << c.deps;
    EXPECT_EQ(Json(r.missing), c.missing) << c.deps;
    EXPECT_EQ(Json(r.invalid_versions), c.invalid) << c.deps;
    EXPECT_EQ(r.message, c.message) << c.deps;
    // The short form gives just the message, so an empty text is its only sign of success.
    EXPECT_EQ(validate_dependencies(entry(c.deps), result), c.message);
  }
  // Without a core version a core dependency is missing.
  Json no_core = result;
  no_core["current_core_version"] = "";
  // The id q does not show up in the message: there is one core, and it is reported by kind alone.
  EXPECT_EQ(validate_dependencies(entry(Json::array({Json{{"artifact_id", "q"}, {"artifact_type", "core"}}})), no_core),
            "Отсутствуют зависимости: core");
}

TEST(UpdatesTargets, TargetDecisionLooksInTheStableCheckCompatibleFirst) {
  auto entry = [](const char* id, const char* type, const char* version, Json reason) {
    return Json{{"artifact_id", id}, {"artifact_type", type}, {"target_version", version}, {"block_reason", reason}};
  };
  std::vector<std::string> asked;
  // Notes each channel it is asked for. Version 1.0.0 of m stands in both lists, so the reason
  // "shadowed" would come out if the blocked list were searched first.
  UpdateCheck check = [&asked, &entry](const std::string& channel) {
    asked.push_back(channel);
    return Json{{"decisions",
                 {{"compatible_updates", Json::array({entry("m", "module", "1.0.0", nullptr)})},
                  {"blocked_updates",
                   Json::array({entry("m", "module", "1.0.0", "shadowed"), entry("m", "module", "2.0.0", "late")})}}}};
  };
  TargetDecision found = resolve_target_decision(check, "m", "module", "1.0.0");
  EXPECT_TRUE(found.found);
  EXPECT_FALSE(found.is_blocked);
  EXPECT_FALSE(found.block_reason);
  EXPECT_EQ(found.entry["target_version"], "1.0.0");
  TargetDecision blocked = resolve_target_decision(check, "m", "module", "2.0.0");
  EXPECT_TRUE(blocked.found && blocked.is_blocked);
  EXPECT_EQ(blocked.block_reason, "late");
  // One field differs in each: the type, the letter case of the id, and the version. Versions are
  // matched as text, so 1.0 does not find 1.0.0.
  for (auto [id, type, version] : {std::tuple{"m", "plugin", "1.0.0"}, {"M", "module", "1.0.0"}, {"m", "module", "1.0"}}) {
    TargetDecision none = resolve_target_decision(check, id, type, version);
    EXPECT_FALSE(none.found);
    // A target that was not found also counts as blocked, so a caller that looks at is_blocked
    // alone still refuses it. The check's result is kept for the caller.
    EXPECT_TRUE(none.is_blocked);
    EXPECT_EQ(none.block_reason, "not_found");
    EXPECT_EQ(none.entry, Json::object());
    EXPECT_TRUE(none.updates_result.contains("decisions"));
  }
  // Two lookups above and three in the loop make five, each asking the check once.
  EXPECT_EQ(asked, std::vector<std::string>(5, "stable"));
  EXPECT_EQ(blocked.to_json()["block_reason"], "late");
  EXPECT_TRUE(found.to_json()["block_reason"].is_null());
}

TEST(UpdatesTargets, HistoryLimits) {
  struct Case {
    std::optional<std::string> text;
    std::int64_t expected;
  };
  // No text or an empty one gives 100, and numbers are held within 1 to 500: 0 and -5 become 1,
  // 501 becomes 500. 99999999999 is too large for 32 bits but is still read as a number and cut to
  // 500.
  for (const Case& c : {Case{std::nullopt, 100}, {"", 100}, {"0", 1}, {"-5", 1}, {"7", 7}, {" 42 ", 42}, {"501", 500},
                        {"99999999999", 500}})
    EXPECT_EQ(history_limit(c.text), c.expected) << c.text.value_or("<none>");
  // The whole text must be a number, so 12a is not read as 12. The last one has 21 digits, more
  // than 64 bits can hold, and is refused where a smaller excess is cut to 500.
  for (const char* bad : {"x", "1.5", "-", "12a", "999999999999999999999"})
    EXPECT_THROW(history_limit(std::string(bad)), std::invalid_argument) << bad;
}

}  // namespace
}  // namespace qv::market
