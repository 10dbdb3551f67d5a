// Trust levels, the hosts of download URLs, the first-party hosts, and the card and artifact
// decisions over a store on a scratch MariaDB (a source rule of type "any", publishers of each
// trust level), including the two points where the decisions differ.
#include "market/market_trust.hpp"

#include <gtest/gtest.h>

#include "db/orm_session.hpp"
#include "db/schema_test_db.hpp"
#include "market/market_db_store.hpp"

namespace qv::market {
namespace {

TEST(MarketTrust, HostsTrustLevelsAndFirstPartySources) {
  const std::pair<const char*, const char*> hosts[] = {
      {"HTTPS://Mirror.Example:8443/x", "mirror.example:8443"},
      {"https://u@h/", "u@h"},
      {"mirror.example", ""},
      {"mirror.example:8443/x", ""},
      {"//Cdn.Example?x=1", "cdn.example"},
      {"  http://a.b#frag  ", "a.b"},
      {"http://[::1]:80/", "[::1]:80"},
      {"http://[::1/", ""},
      {"file:///tmp/x", ""},
      {"", ""},
  };
  for (const auto& [url, host] : hosts) EXPECT_EQ(extract_host(url), host) << url;

  // Levels are compared trimmed and without regard to case. An unknown word, null or a number
  // falls back to "unverified", so a malformed value neither grants trust nor blocks.
  const std::pair<Json, const char*> levels[] = {
      {" Trusted ", "trusted"}, {"BLOCKED", "blocked"}, {"verified", "verified"},
      {"weird", "unverified"},  {nullptr, "unverified"}, {5, "unverified"},
  };
  for (const auto& [value, level] : levels) EXPECT_EQ(resolve_trust_profile(value), level) << value.dump();

  // Of these five values only two give a host. The empty base URL, the bare name and the number
  // are passed over without an error, and the port stays part of the mirror's host.
  const Json updates = {{"registry_url", "https://registry.example/api/v1"},
                        {"download_base_url", ""},
                        {"mirror_urls", {"HTTPS://Mirror.Example:8443/pub", "bare.example", 5}}};
  EXPECT_EQ(collect_first_party_hosts(updates), (std::set<std::string>{"mirror.example:8443", "registry.example"}));
  EXPECT_TRUE(is_first_party_source("https://mirror.example:8443/seo.tar.gz", updates));
  // Hosts match with their port: the mirror is listed with 8443, so the same name without a port
  // is another source.
  EXPECT_FALSE(is_first_party_source("https://mirror.example/seo.tar.gz", updates));
  // An empty URL has no host and must not match the empty download_base_url.
  EXPECT_FALSE(is_first_party_source("", updates));
}

TEST(MarketTrust, ThePublisherOfAReleaseIsItsMetadatasElseTheEntrys) {
  EXPECT_EQ(artifact_origin({{"download_url", "https://a/x"},
                             {"publisher_id", "entry"},
                             {"metadata", {{"publisher_id", " release "}}}})
                .publisher_id,
            "release");
  // An empty id in the metadata counts as absent, so the entry's is used, trimmed too.
  EXPECT_EQ(artifact_origin({{"publisher_id", " entry "}, {"metadata", {{"publisher_id", ""}}}}).publisher_id, "entry");
  // No publisher in either place is no error: the id stays empty and the URL is still read.
  const ArtifactOrigin none = artifact_origin({{"download_url", "https://a/x"}, {"metadata", Json::object()}});
  EXPECT_EQ(none.publisher_id, "");
  EXPECT_EQ(none.download_url, "https://a/x");
}

// Gives each test its own database and store with one host rule and three publishers. The store is
// declared after the database, so it is destroyed first, while the database it works on still
// exists.
class MarketDecisionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    db_ = std::make_unique<test::ScratchDatabase>("market_trust");
    store_ = std::make_unique<MarketDbStore>(db::OrmEngine::from_section(db_->section()));
    store_->upsert_source_policy("third.example", "any", "allow", true);
    store_->upsert_publisher_trust("pub-trusted", "trusted");
    // The level goes in with capitals and spaces here, and as an unknown word below; the cases
    // expect them to act as "blocked" and "unverified".
    store_->upsert_publisher_trust("pub-blocked", " Blocked ");
    store_->upsert_publisher_trust("pub-odd", "weird");
  }
  std::unique_ptr<test::ScratchDatabase> db_;
  std::unique_ptr<MarketDbStore> store_;
};

TEST_F(MarketDecisionsTest, CardAndArtifactDecisions) {
  const Json updates = {{"registry_url", "https://registry.example/api"}, {"download_base_url", ""},
                        {"mirror_urls", Json::array()}};
  // The two arrays are read by position, so their values must stay in the order of card_keys and
  // artifact_keys below.
  struct Case {
    const char* type;
    const char* url;
    const char* publisher;
    Json card;      // {allowed, reason, requires_explicit_confirm}
    Json artifact;  // the same plus source_host, source_type, publisher_trust
  };
  const char* third = "https://third.example/a.tar.gz";
  const char* first = "https://registry.example/a.tar.gz";
  // For a third-party module a blocked publisher is refused, and so is a host with no allow rule,
  // even when the publisher is trusted. A first-party source passes even with a blocked publisher,
  // and so does a core from a third-party host. A third-party plugin is refused despite the host
  // rule, and its artifact reports "unverified" though pub-trusted is stored as trusted.
  // "third.example/a.tar.gz" has no "//", so its host is empty and the rule does not match.
  const Case cases[] = {
      {"module", third, "pub-new", {true, "third_party_requires_confirmation", true},
       {true, "third_party_module_allowed_with_confirm", true, "third.example", "third_party", "unverified"}},
      {"module", third, "pub-odd", {true, "third_party_requires_confirmation", true},
       {true, "third_party_module_allowed_with_confirm", true, "third.example", "third_party", "unverified"}},
      // The two decisions differ: a trusted publisher's card reads "ok", its artifact asks.
      {" Module ", third, "pub-trusted", {true, "ok", false},
       {true, "third_party_module_allowed_with_confirm", true, "third.example", "third_party", "trusted"}},
      {"module", third, "pub-blocked", {false, "publisher_blocked", false},
       {false, "publisher_blocked", false, "third.example", "third_party", "blocked"}},
      {"module", first, "pub-blocked", {true, "ok", false},
       {true, "ok", false, "registry.example", "first_party", "blocked"}},
      {"module", "https://fourth.example/a.tar.gz", "pub-trusted", {false, "third_party_host_not_allowed", false},
       {false, "third_party_host_not_allowed", false, "fourth.example", "third_party", "trusted"}},
      {"module", "third.example/a.tar.gz", "pub-trusted", {false, "third_party_host_not_allowed", false},
       {false, "third_party_host_not_allowed", false, "", "third_party", "trusted"}},
      {"plugin", third, "pub-trusted", {false, "plugin_third_party_forbidden", false},
       {false, "plugin_third_party_forbidden", false, "third.example", "third_party", "unverified"}},
      {"plugin", "", "pub-trusted", {false, "plugin_third_party_forbidden", false},
       {false, "plugin_third_party_forbidden", false, "", "third_party", "unverified"}},
      {"plugin", first, "pub-blocked", {true, "ok", false},
       {true, "ok", false, "registry.example", "first_party", "blocked"}},
      {"core", third, "pub-blocked", {true, "ok", false},
       {true, "ok", false, "third.example", "third_party", "blocked"}},
  };
  const char* card_keys[] = {"allowed", "reason", "requires_explicit_confirm"};
  const char* artifact_keys[] = {"allowed",     "reason",      "requires_explicit_confirm",
                                 "source_host", "source_type", "publisher_trust"};
  for (const Case& c : cases) {
    const std::string label = std::string(c.type) + " " + c.url + " " + c.publisher;
    // The card side as the catalogue's enrichment calls it.
    const std::string host = extract_host(c.url);
    // A card's caller works out the source, host and trust level and passes them in, while
    // evaluate_artifact_policy derives them from its own arguments. Both get the type as written,
    // so " Module " has to be normalised inside each.
    const bool first_party = is_first_party_source(c.url, updates);
    const Json card = {{"artifact_id", "a"}, {"artifact_type", c.type}, {"publisher_id", c.publisher}};
    PolicyResult card_result =
        evaluate_card_policy(*store_, card, first_party ? SOURCE_FIRST_PARTY : SOURCE_THIRD_PARTY, host,
                             resolve_trust_profile(store_->get_publisher_info(c.publisher).trust_profile));
    // Whole objects are compared, so a missing or extra key fails the case as a wrong value does.
    Json expected_card = Json::object();
    for (std::size_t i = 0; i < 3; ++i) expected_card[card_keys[i]] = c.card[i];
    EXPECT_EQ(card_result.to_json(), expected_card) << label;

    PolicyResult artifact = evaluate_artifact_policy(*store_, updates, c.type, {c.url, c.publisher});
    Json expected_artifact = Json::object();
    for (std::size_t i = 0; i < 6; ++i) expected_artifact[artifact_keys[i]] = c.artifact[i];
    EXPECT_EQ(artifact.to_json(), expected_artifact) << label;
  }

  // A release that names no publisher is judged as the empty publisher: "unverified".
  PolicyResult anonymous = evaluate_artifact_policy(*store_, updates, "module",
                                                    artifact_origin({{"download_url", third}, {"metadata", Json::object()}}));
  EXPECT_EQ(anonymous.publisher_trust, "unverified");
  EXPECT_EQ(anonymous.reason, "third_party_module_allowed_with_confirm");

  // Disabling the rule takes the permission back.
  store_->upsert_source_policy("third.example", "any", "allow", false);
  // A rule that is switched off counts like no rule at all, as with fourth.example, and the
  // publisher's trust does not make up for it.
  EXPECT_EQ(evaluate_artifact_policy(*store_, updates, "module", {third, "pub-trusted"}).reason,
            "third_party_host_not_allowed");
}

}  // namespace
}  // namespace qv::market
