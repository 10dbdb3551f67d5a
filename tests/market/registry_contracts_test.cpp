/*
 * Checks how replies of a release registry are brought into one fixed shape. Catalogue and release
 * lists go through readers that fill in defaults, accept alias field names and drop bad entries
 * one at a time, reporting them through an optional list instead of failing the reply. A release
 * manifest is judged as a whole: it yields either normalised values or one error text. Artifact
 * ids are percent-encoded for use in a URL path.
 */
#include "market/registry_contracts.hpp"

#include <gtest/gtest.h>

namespace qv::market {
namespace {

TEST(RegistryReplies, CatalogueListsAreReadWhereverTheReplyHoldsThem) {
  const Json item = {{"artifact_id", "core"}, {"artifact_type", "core"}, {"latest_version", "2.0.0"},
                     {"pricing", {{"usd", 5}}}, {"releases", Json::array()}};
  // Fields outside the contract, here pricing and releases, are dropped. Missing ones are filled
  // in: the title from the artifact id, texts as empty strings and the core version bounds as
  // null.
  const Json expected = Json::array({{{"artifact_id", "core"},
                                      {"artifact_type", "core"},
                                      {"title", "core"},
                                      {"description", ""},
                                      {"publisher_id", ""},
                                      {"latest_version", "2.0.0"},
                                      {"core_version_min", nullptr},
                                      {"core_version_max", nullptr}}});
  EXPECT_EQ(read_catalog_reply(Json::array({item})), expected);
  EXPECT_EQ(read_catalog_reply({{"items", {item}}}), expected);
  // An "items" that is not a list does not end the search; "artifacts" is tried next. A reply with
  // neither, or null, gives an empty list rather than an error.
  EXPECT_EQ(read_catalog_reply({{"items", "x"}, {"artifacts", {item}}}), expected);
  EXPECT_EQ(read_catalog_reply({{"other", {item}}}), Json::array());
  EXPECT_EQ(read_catalog_reply(nullptr), Json::array());
}

TEST(RegistryReplies, CatalogueItemsTakeTheirAliasesAndBadOnesAreSkipped) {
  std::vector<SkippedRecord> skipped;
  Json items = read_catalog_reply(
      Json::array({{{"name", " seo "}, {"type", "Plugin"}, {"version", "1.2"}},
                   {{"artifact_id", "x"}, {"artifact_type", "theme"}},
                   {{"artifact_id", "y"}, {"artifact_type", "module"}, {"description", 5}},
                   {{"artifact_id", ""}, {"artifact_type", "module"}},
                   "not a map"}),
      &skipped);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["artifact_id"], "seo");
  EXPECT_EQ(items[0]["artifact_type"], "plugin");
  EXPECT_EQ(items[0]["title"], "seo");
  EXPECT_EQ(items[0]["latest_version"], "1.2");
  // Four of the five entries are dropped but only three are recorded, so one of the last two goes
  // unreported.
  ASSERT_EQ(skipped.size(), 3u);
  EXPECT_EQ(skipped[0].artifact_id, "x");
  EXPECT_EQ(skipped[0].error, "Unsupported artifact_type: theme");
  EXPECT_EQ(skipped[1].artifact_id, "y");
}

TEST(RegistryReplies, ReleasesKeepOnlyTheContractFields) {
  std::vector<SkippedRecord> skipped;
  Json releases = read_releases_reply(
      {{"releases",
        {{{"version", "1.0"}, {"channel", "Nightly"}, {"url", "https://d/x.tgz"}, {"notes", "n"}},
         {{"version", " "}, {"channel", "beta"}},
         {{"version", "2.0"}, {"channel", " BETA "}, {"metadata", {{"checksum_sha256", "ab"}}}},
         {{"version", "3.0"}, {"metadata", "oops"}}}}},
      "core", &skipped);
  ASSERT_EQ(releases.size(), 2u);
  // "Nightly" is no known channel and becomes "stable", and "url" is taken as download_url.
  EXPECT_EQ(releases[0], Json({{"version", "1.0"},
                               {"channel", "stable"},
                               {"core_version_min", nullptr},
                               {"core_version_max", nullptr},
                               {"download_url", "https://d/x.tgz"},
                               {"metadata", Json::object()}}));
  EXPECT_EQ(releases[1]["channel"], "beta");
  EXPECT_EQ(releases[1]["metadata"]["checksum_sha256"], "ab");
  ASSERT_EQ(skipped.size(), 1u);  // the metadata that is no map; the blank version was dropped unseen
  // The release carries no artifact id, so the record takes the one passed to the call.
  EXPECT_EQ(skipped[0].artifact_id, "core");
}

TEST(ReleaseManifest, ChecksUrlAndChecksum) {
  const std::string sum(64, 'a');
  struct Case {
    Json manifest;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {{{"download_url", " https://dl.example/a.tgz "}, {"checksum_sha256", std::string(63, 'a')}},
       "checksum_sha256 must contain 64 hex chars"},
      {{{"download_url", "https://dl.example/a.tgz"}, {"checksum_sha256", std::string(63, 'a') + "g"}},
       "checksum_sha256 must be hex-encoded"},
      {{{"download_url", "ftp://dl.example/a.tgz"}}, "download_url must be an absolute http/https URL"},
      {{{"download_url", "/downloads/a.tgz"}}, "download_url must be an absolute http/https URL"},
      {{{"download_url", "http://"}}, "download_url must be an absolute http/https URL"},
      {{{"download_url", "  "}}, "download_url is required"},
      {Json::object(), "download_url is required"},
      {{{"download_url", "https://dl.example/a.tgz"}, {"signature", 5}}, "signature must be a string"},
      {{{"download_url", "HTTP://dl.example/a.tgz"}, {"checksum_sha256", ""}}, ""},
  };
  for (const auto& c : cases) {
    auto r = ReleaseManifestContract::validate(c.manifest);
    EXPECT_EQ(r.ok, c.error.empty()) << c.manifest.dump();
    EXPECT_EQ(r.error, c.error) << c.manifest.dump();
  }
  // Trimming comes before the length check: with its two spaces this checksum has 66 characters
  // and still passes, and it comes back in lower case.
  auto upper = ReleaseManifestContract::validate(
      {{"download_url", " https://dl.example/a.tgz"}, {"checksum_sha256", " " + std::string(64, 'A') + " "}});
  ASSERT_TRUE(upper.ok) << upper.error;
  EXPECT_EQ(upper.value["checksum_sha256"], std::string(64, 'a'));
  EXPECT_EQ(upper.value["download_url"], "https://dl.example/a.tgz");
  EXPECT_EQ(upper.value["publisher_id"], "");
}

TEST(RegistryReplies, ArtifactIdsAreOnePathSegment) {
  EXPECT_EQ(percent_encode_segment("a/b?c"), "a%2Fb%3Fc");
  EXPECT_EQ(percent_encode_segment("my-plugin_1.0~x"), "my-plugin_1.0~x");
  // A segment of two dots would mean the parent directory in a path, so its dots are encoded,
  // while the dot in "1.0" above stays.
  EXPECT_EQ(percent_encode_segment(".."), "%2E%2E");
  // Encoding goes by UTF-8 byte, so this one letter becomes two escapes.
  EXPECT_EQ(percent_encode_segment("я"), "%D1%8F");
}

}  // namespace
}  // namespace qv::market
