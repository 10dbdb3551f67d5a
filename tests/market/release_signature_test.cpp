/*
 * Pins three things a release check rests on: the exact text that is signed, the choice of
 * configured public keys, and the verdict on real openssl signatures. The signature test builds
 * its message with the same function the first test fixes byte for byte. It then makes a key pair
 * and a signature in a temporary directory and tries each algorithm with good and damaged input.
 * Failures are expected as a plain false, never as an exception.
 */
#include "market/release_signature.hpp"

#include <gtest/gtest.h>

#include "market/release_signing_keys.hpp"
#include "support/test_env.hpp"

using namespace qv;
using namespace qv::market;

TEST(ReleaseSignature, SignedTextIsFixedLinesWithLowerCaseChecksum) {
  EXPECT_EQ(release_signed_text("core", "quillvane", "2.1.0", "ABCdef", true),
            "quillvane-release-v1\ncore\nquillvane\n2.1.0\nabcdef\nallow_downgrade=true");
  EXPECT_EQ(release_signed_text("module", "m", "1", "00", false),
            "quillvane-release-v1\nmodule\nm\n1\n00\nallow_downgrade=false");
}

TEST(ReleaseSignature, TrustedKeysWinOverPublicKeysAndBadEntriesAreDropped) {
  // A number and an empty string are no keys, so only "a" is left. One usable trusted key is
  // enough to leave "b" out; the two sections are not merged.
  Json both = {{"trusted_signing_keys", {{"a", "PEM-A"}, {"bad", 5}, {"empty", ""}}},
               {"signing_public_keys", {{"b", "PEM-B"}}}};
  EXPECT_EQ(configured_signing_keys(both), (std::map<std::string, std::string>{{"a", "PEM-A"}}));
  // An empty trusted section counts as absent, so the public keys are used.
  Json fallback = {{"trusted_signing_keys", Json::object()}, {"signing_public_keys", {{"b", "PEM-B"}}}};
  EXPECT_EQ(configured_signing_keys(fallback), (std::map<std::string, std::string>{{"b", "PEM-B"}}));
  EXPECT_TRUE(configured_signing_keys(Json{{"trusted_signing_keys", "x"}}).empty());
  EXPECT_TRUE(configured_signing_keys(Json()).empty());
}

// Keys and signatures made by the openssl CLI, as a publisher would make them.
TEST(ReleaseSignature, OpensslSignaturesVerifyAndNothingElseDoes) {
  qv::test::TempDir dir;
  const std::string message = release_signed_text("core", "quillvane", "2.1.0", std::string(64, 'a'), false);
  const std::string other = release_signed_text("core", "quillvane", "2.1.1", std::string(64, 'a'), false);
  for (std::string alg : {"ed25519", "ec", "rsa"}) {
    SCOPED_TRACE(alg);
    qv::test::make_signing_key(dir.path(), alg, alg);
    // An ASSERT inside a helper returns only from that helper, so the test has to stop itself.
    ASSERT_FALSE(HasFatalFailure());
    const std::string sig = qv::test::openssl_sign(dir.path(), alg, alg, message);
    ASSERT_FALSE(HasFatalFailure());
    const std::string pub_file = dir.path() + "/" + alg + ".pub";
    const std::string pub_pem = qv::test::read_file(pub_file);
    EXPECT_TRUE(verify_release_signature(pub_pem, message, sig));
    EXPECT_TRUE(verify_release_signature(pub_file, message, sig));
    // Wrapped base64 reads the same.
    EXPECT_TRUE(verify_release_signature(pub_pem, message, sig.substr(0, 20) + "\n" + sig.substr(20)));
    EXPECT_FALSE(verify_release_signature(pub_pem, other, sig));
    std::string flipped = sig;
    // The replacement is also a base64 letter, so the text still decodes and only the signature
    // bytes differ.
    flipped[4] = flipped[4] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(verify_release_signature(pub_pem, message, flipped));
    EXPECT_FALSE(verify_release_signature(pub_pem, message, "not base64!"));
    EXPECT_FALSE(verify_release_signature(pub_pem, message, ""));
    EXPECT_FALSE(verify_release_signature(dir.path() + "/missing.pub", message, sig));
    EXPECT_FALSE(verify_release_signature("-----BEGIN PUBLIC KEY-----\ngarbage\n-----END PUBLIC KEY-----\n", message, sig));
  }
  // A signature under one key does not pass under another.
  const std::string ed_sig = qv::test::openssl_sign(dir.path(), "ed25519", "ed25519", message);
  EXPECT_FALSE(verify_release_signature(qv::test::read_file(dir.path() + "/ec.pub"), message, ed_sig));
}
