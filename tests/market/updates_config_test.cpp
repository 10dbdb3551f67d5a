/*
 * Checks how a given updates section is laid over the defaults and how a flag is read from the
 * result. The merge works on top-level keys only, and a section that is not an object counts as
 * none at all.
 */
#include "market/updates_config.hpp"

#include <gtest/gtest.h>

#include "kernel/config_loader.hpp"

namespace qv::market {
namespace {

TEST(UpdatesConfig, NoSectionGivesTheDefaultsWithoutTheAgentOnlyKeys) {
  for (const Json& section : {Json(nullptr), Json("text"), Json::array()}) {
    Json c = resolved_updates_config(section);
    EXPECT_EQ(c.size(), 23u);
    EXPECT_EQ(c, DEFAULT_UPDATES_CONFIG);
  }
  // The cast picks the loader overload; a bare nullptr could also be turned into a Json.
  EXPECT_EQ(resolved_updates_config(static_cast<const ConfigLoader*>(nullptr)), DEFAULT_UPDATES_CONFIG);
  EXPECT_FALSE(DEFAULT_UPDATES_CONFIG.contains("agent_service_name"));
  EXPECT_EQ(DEFAULT_UPDATES_CONFIG["agent_socket"], "/run/quillvane-update-agent.sock");
  EXPECT_EQ(DEFAULT_UPDATES_CONFIG["rollback_reason_min_length"], 12);
  // The loader writes the same defaults into a new file, plus the five agent-only keys.
  EXPECT_EQ(ConfigLoader::default_config()["updates"].size(), 28u);
}

TEST(UpdatesConfig, AGivenKeyReplacesTheDefaultWholeAndUnknownKeysStay) {
  Json c = resolved_updates_config(Json{{"mirror_urls", {"https://m.example"}},
                                        {"trusted_publishers", nullptr},
                                        {"trusted_signing_keys", {{"k1", "pem"}}}});
  EXPECT_EQ(c["mirror_urls"], Json::array({"https://m.example"}));
  EXPECT_TRUE(c["trusted_publishers"].is_null());
  EXPECT_EQ(c["trusted_signing_keys"]["k1"], "pem");
  EXPECT_EQ(c["channel"], "stable");
  // Three keys were given and the count went from 23 to 24, so two replaced defaults and one was
  // new. The null counted as a given value.
  EXPECT_EQ(c.size(), 24u);
}

TEST(UpdatesConfig, FlagsReadFalseTextAsFalse) {
  struct Case {
    Json value;
    bool expected;
  };
  const Case cases[] = {{"false", false}, {" FALSE ", false}, {false, false}, {0, false}, {"", false},
                        {nullptr, false}, {"true", true},     {"0", true},     {1, true},  {true, true}};
  for (const auto& c : cases) {
    // The default handed in is the opposite of what is expected, so a value that was ignored in
    // favour of the default would fail the check.
    EXPECT_EQ(updates_flag(Json{{"use_db_store", c.value}}, "use_db_store", !c.expected), c.expected)
        << c.value.dump();
  }
  EXPECT_TRUE(updates_flag(Json::object(), "use_db_store", true));
}

}  // namespace
}  // namespace qv::market
