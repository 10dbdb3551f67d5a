// The release security policy: each check in its order with its text, over the default settings
// and over changed ones, and the signature of a release made with an openssl Ed25519 key.
#include "market/release_security.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "market/release_signature.hpp"
#include "market/updates_config.hpp"
#include "release_signing_keys.hpp"

namespace qv::market {
namespace {

// Well formed as a SHA-256 checksum, which is all these tests need, as no archive is downloaded or
// hashed.
const std::string kSum(64, 'a');

// A release that passes with the default settings.
Json passing_entry() {
  // Each case edits its own copy of this entry, so a field altered here moves the starting point
  // of them all. With the default settings the signature text only has to be present; the key test
  // below replaces it with a real one.
  return {{"artifact_id", "seo"},
          {"artifact_type", "module"},
          {"installed_version", "1.0.0"},
          {"target_version", "1.1.0"},
          {"download_url", "https://quillvane.io/downloads/seo-1.1.0.tar.gz"},
          {"metadata",
           {{"checksum_sha256", kSum}, {"signature", "c2ln"}, {"signature_cert_id", "cert-1"}, {"publisher_id", "acme"}}}};
}

TEST(ReleaseSecurityPolicy, ChecksInOrderWithTheirTexts) {
  using Edit = std::function<void(Json& entry, Json& config)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string error;  // empty: passes
  };
  const std::string manifest = "Некорректный manifest релиза: ";
  const std::string untrusted = "Релиз отклонен: download_url вне доверенных источников";
  const std::string http_only = "Релиз отклонен: разрешены только HTTPS источники";
  const Case cases[] = {
      {"defaults", [](Json&, Json&) {}, ""},
      {"no checksum", [](Json& e, Json&) { e["metadata"].erase("checksum_sha256"); },
       "Релиз отклонен: отсутствует checksum_sha256"},
      {"no checksum nor signature",
       [](Json& e, Json&) {
         // With both gone the error names the checksum, so that check comes before the one for the
         // signature.
         e["metadata"].erase("checksum_sha256");
         e["metadata"]["signature"] = "";
       },
       "Релиз отклонен: отсутствует checksum_sha256"},
      {"no signature", [](Json& e, Json&) { e["metadata"].erase("signature"); },
       "Релиз отклонен: отсутствует цифровая подпись"},
      {"no certificate id", [](Json& e, Json&) { e["metadata"]["signature_cert_id"] = ""; },
       "Релиз отклонен: отсутствует signature_cert_id"},
      {"signing off, 63-character checksum",
       [](Json& e, Json& c) {
         // Signing off lifts the demand for a checksum, not the check of its form: one that is
         // given must still have 64 characters.
         c["require_signed_artifacts"] = false;
         e["metadata"]["checksum_sha256"] = std::string(63, 'a');
       },
       manifest + "checksum_sha256: checksum_sha256 must contain 64 hex chars"},
      {"signing off, nothing signed",
       [](Json& e, Json& c) {
         // The text "false" switches signing off just as the boolean does.
         c["require_signed_artifacts"] = "false";
         e["metadata"] = Json::object();
       },
       ""},
      {"signing off, certificate list refuses an empty id",
       [](Json& e, Json& c) {
         // A certificate list that is not empty applies even with signing off, and an empty id
         // does not match it.
         c["require_signed_artifacts"] = false;
         c["trusted_signature_cert_ids"] = {"cert-1"};
         e["metadata"]["signature_cert_id"] = "";
       },
       "Релиз отклонен: certificate не входит в trusted_signature_cert_ids"},
      {"certificate list compared trimmed, exact case",
       [](Json& e, Json& c) {
         // Both sides are trimmed before comparing: " cert-1 " and "cert-1  " meet as "cert-1".
         c["trusted_signature_cert_ids"] = {" other ", " cert-1 "};
         e["metadata"]["signature_cert_id"] = "cert-1  ";
       },
       ""},
      {"certificate list is case-sensitive", [](Json&, Json& c) { c["trusted_signature_cert_ids"] = {"CERT-1"}; },
       "Релиз отклонен: certificate не входит в trusted_signature_cert_ids"},
      {"publisher untrusted", [](Json&, Json& c) { c["trusted_publishers"] = {"other"}; },
       "Релиз отклонен: publisher не входит в trusted_publishers"},
      {"publisher from the entry",
       [](Json& e, Json& c) {
         c["trusted_publishers"] = {"acme-entry"};
         e["metadata"].erase("publisher_id");
         e["publisher_id"] = "acme-entry";
       },
       ""},
      {"untrusted host", [](Json& e, Json&) { e["download_url"] = "https://evil.example/seo.tgz"; }, untrusted},
      {"trusted host with a port", [](Json& e, Json&) { e["download_url"] = "https://quillvane.io:8443/seo.tgz"; },
       untrusted},
      {"trusted host with a user part", [](Json& e, Json&) { e["download_url"] = "https://u@quillvane.io/seo.tgz"; },
       untrusted},
      {"host in another case, URL from the metadata",
       [](Json& e, Json&) {
         // An empty URL in the entry gives way to the metadata's. Trimmed and lowercased, its host
         // is quillvane.io, which the default settings trust.
         e["download_url"] = "";
         e["metadata"]["download_url"] = "  HTTPS://QuillVane.IO/x.tgz ";
       },
       ""},
      {"mirror host",
       [](Json& e, Json& c) {
         // The port is part of the match, so the mirror's URL and the release must both have 9443.
         // The empty text and the one without "//" add no trusted host.
         c["mirror_urls"] = {"https://mirror.example:9443/base", "", "no-authority"};
         e["download_url"] = "https://mirror.example:9443/seo.tgz";
       },
       ""},
      {"no trusted hosts at all",
       [](Json& e, Json& c) {
         // Neither setting gives a host, since "relative/path" has no "//". With no hosts to
         // compare with, the host check is passed over, while the other checks still apply.
         c["registry_url"] = "";
         c["download_base_url"] = "relative/path";
         e["download_url"] = "https://anywhere.example/seo.tgz";
       },
       ""},
      {"HTTP on a trusted host", [](Json& e, Json&) { e["download_url"] = "http://quillvane.io/seo.tgz"; }, http_only},
      {"HTTP allowed",
       [](Json& e, Json& c) {
         c["allow_insecure_sources"] = true;
         e["download_url"] = "http://quillvane.io/seo.tgz";
       },
       ""},
      {"equal version", [](Json& e, Json&) { e["target_version"] = "1.0.0"; },
       "Релиз отклонен anti-rollback политикой: target_version=1.0.0 <= installed_version=1.0.0"},
      {"older version, trimmed",
       [](Json& e, Json&) {
         e["target_version"] = " 0.9.0 ";
         e["installed_version"] = "1.0.0 ";
       },
       "Релиз отклонен anti-rollback политикой: target_version=0.9.0 <= installed_version=1.0.0"},
      {"equal version with allow_downgrade",
       [](Json& e, Json&) {
         e["target_version"] = "1.0.0";
         e["metadata"]["allow_downgrade"] = true;
       },
       ""},
      {"allow_downgrade as the text false",
       [](Json& e, Json&) {
         // The value is read as a flag, not by whether the text is empty: "false" leaves the
         // downgrade forbidden.
         e["target_version"] = "1.0.0";
         e["metadata"]["allow_downgrade"] = "false";
       },
       "Релиз отклонен anti-rollback политикой: target_version=1.0.0 <= installed_version=1.0.0"},
      {"anti-rollback off",
       [](Json& e, Json& c) {
         e["target_version"] = "1.0.0";
         c["anti_rollback"] = false;
       },
       ""},
      {"unparsable installed version",
       [](Json& e, Json&) {
         // A version that cannot be parsed gives nothing to compare with, so anti-rollback lets
         // the release through, even 0.1.0.
         e["installed_version"] = "unknown";
         e["target_version"] = "0.1.0";
       },
       ""},
      {"latest-version candidate",
       [](Json& e, Json&) {
         // The checksum is missing here too, yet the error is about the URL: the manifest is
         // checked before the demand for a checksum.
         e["download_url"] = "";
         e["metadata"] = Json::object();
       },
       manifest + "download_url: download_url is required"},
      {"metadata not a map", [](Json& e, Json&) { e["metadata"] = "x"; },
       "Релиз отклонен: отсутствует checksum_sha256"},
  };
  for (const auto& c : cases) {
    Json entry = passing_entry();
    Json config = DEFAULT_UPDATES_CONFIG;
    c.edit(entry, config);
    auto r = validate_release_security(entry, config, "install");
    EXPECT_EQ(r.ok, c.error.empty()) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
  }

  // Only installs and core updates are held to anti-rollback; the web form reads the defaults.
  Json same = passing_entry();
  // Equal to the installed 1.0.0, which anti-rollback refuses just as it does an older version.
  same["target_version"] = "1.0.0";
  EXPECT_FALSE(validate_release_security(same, DEFAULT_UPDATES_CONFIG, "core_update").ok);
  EXPECT_TRUE(validate_release_security(same, DEFAULT_UPDATES_CONFIG, "rollback").ok);
  EXPECT_EQ(_validate_security_policy(nullptr, Json::object(), "install").error,
            manifest + "download_url: download_url is required");
  EXPECT_TRUE(_validate_security_policy(nullptr, passing_entry(), "install").ok);
}

TEST(ReleaseSecurityPolicy, AConfiguredKeyVerifiesTheSignedRelease) {
  test::TempDir dir;
  test::make_signing_key(dir.path(), "pub", "ed25519");
  const std::string key = test::read_file(dir.file("pub.pub"));
  // Signs the text that release_signed_text builds from the type, id, version, checksum and
  // downgrade flag. The URL, publisher and certificate id are not passed in, so changing those
  // does not alter the signed text, while a changed version, checksum or flag makes the signature
  // fail.
  auto sign = [&](const std::string& version, const std::string& sum, bool downgrade) {
    return test::openssl_sign(dir.path(), "pub", "ed25519", release_signed_text("module", "seo", version, sum, downgrade));
  };
  Json config = DEFAULT_UPDATES_CONFIG;
  // Maps a certificate id to its public key; the id must equal the signature_cert_id of
  // passing_entry for the key to be found.
  config["trusted_signing_keys"] = {{"cert-1", key}};
  // Covers the version, checksum and absent downgrade flag of passing_entry, so the unedited entry
  // verifies.
  const std::string good = sign("1.1.0", kSum, false);
  const std::string bad_sig = "Релиз отклонен: цифровая подпись не прошла проверку";

  using Edit = std::function<void(Json& entry, Json& config)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string error;
  };
  // The signature covers the lower-case checksum, so the row with 64 capital letters passes only
  // because the policy lowercases it before verifying. A malformed signature and one that does not
  // match give the same error, but an id with no key has its own.
  const Case cases[] = {
      {"signed", [](Json&, Json&) {}, ""},
      {"signed, upper-case checksum",
       [](Json& e, Json&) { e["metadata"]["checksum_sha256"] = std::string(64, 'A'); }, ""},
      {"changed version", [](Json& e, Json&) { e["target_version"] = "1.1.1"; }, bad_sig},
      {"changed checksum", [](Json& e, Json&) { e["metadata"]["checksum_sha256"] = std::string(64, 'b'); }, bad_sig},
      {"allow_downgrade added", [](Json& e, Json&) { e["metadata"]["allow_downgrade"] = true; }, bad_sig},
      {"unknown certificate id", [](Json& e, Json&) { e["metadata"]["signature_cert_id"] = "cert-2"; },
       "Релиз отклонен: нет ключа для signature_cert_id"},
      {"signing off, no signature",
       [](Json& e, Json& c) {
         // Once keys are configured, a signature is required even with require_signed_artifacts
         // off; the next row shows the same for the checksum.
         c["require_signed_artifacts"] = false;
         e["metadata"].erase("signature");
       },
       "Релиз отклонен: отсутствует цифровая подпись"},
      {"signing off, no checksum",
       [](Json& e, Json& c) {
         c["require_signed_artifacts"] = false;
         e["metadata"].erase("checksum_sha256");
       },
       "Релиз отклонен: отсутствует checksum_sha256"},
      {"garbage signature", [](Json& e, Json&) { e["metadata"]["signature"] = "!!"; }, bad_sig},
      {"trusted certificate list checked before the key",
       [](Json&, Json& c) { c["trusted_signature_cert_ids"] = {"cert-9"}; },
       "Релиз отклонен: certificate не входит в trusted_signature_cert_ids"},
  };
  for (const auto& c : cases) {
    Json entry = passing_entry();
    // Set before the edit runs, so that a row can still replace or erase it.
    entry["metadata"]["signature"] = good;
    Json cfg = config;
    c.edit(entry, cfg);
    auto r = validate_release_security(entry, cfg, "install");
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(r.ok, c.error.empty()) << c.name;
  }

  // A downgrade the publisher signed passes anti-rollback.
  Json down = passing_entry();
  // 0.9.0 is below the installed 1.0.0, so it needs the flag to pass, and the flag is inside the
  // signed text.
  down["target_version"] = "0.9.0";
  down["metadata"]["allow_downgrade"] = true;
  down["metadata"]["signature"] = sign("0.9.0", kSum, true);
  EXPECT_TRUE(validate_release_security(down, config, "install").ok);
  // Clearing the flag breaks both the signature and anti-rollback. The error is the signature's,
  // so signatures are checked before versions.
  down["metadata"]["allow_downgrade"] = false;
  EXPECT_EQ(validate_release_security(down, config, "install").error, bad_sig);
}

TEST(ReleaseSecurityPolicy, AuthorityOfAUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {" HTTPS://User@Host.Example:8443/a?b ", "user@host.example:8443"},
      {"https://host.example", "host.example"},
      {"//host.example/x", "host.example"},
      {"host.example/x", ""},
      {"", ""},
      {"mailto:x@y", ""},
  };
  for (const auto& [url, authority] : cases) EXPECT_EQ(url_authority(url), authority) << url;
}

}  // namespace
}  // namespace qv::market
