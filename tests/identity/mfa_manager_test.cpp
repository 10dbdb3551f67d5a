// TOTP codes at a moved clock: the RFC 6238 SHA-1 vectors, the accepted window, refusals.
#include "identity/mfa_manager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "kernel/clock.hpp"
#include "support/log_capture.hpp"

namespace qv::identity {
namespace {

// Base32 of the RFC's key "12345678901234567890".
const std::string kRfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// Makes a clock that stands at the given Unix second. Codes change every 30 s, so the chosen
// second picks the time step: 59 / 30 gives step 1, and 1111111109 / 30 gives step 37037036.
std::shared_ptr<ManualClock> clock_at(long long unix_seconds) {
  return std::make_shared<ManualClock>(std::chrono::system_clock::time_point{std::chrono::seconds{unix_seconds}});
}

TEST(MFAManager, RfcVectors) {
  // The code is kept as text because leading zeros count, as in "081804".
  struct Case {
    long long at;
    const char* code;
  } cases[] = {{59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
               {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"}};
  // The clock's nanoseconds end in 2262: the last vector is reached through the offset.
  MFAManager at_epoch("Quillvane", clock_at(0));
  // Each vector is reached by an offset from a clock at 0; those the clock can hold are then
  // reached again with the clock standing at that second.
  for (const auto& c : cases) {
    EXPECT_EQ(at_epoch.generate_totp(kRfcSecret, c.at), c.code) << c.at;
    if (c.at > 2000000000) continue;
    MFAManager m("Quillvane", clock_at(c.at));
    EXPECT_EQ(m.generate_totp(kRfcSecret), c.code) << c.at;
    EXPECT_EQ(m.generate_totp("gezdgnbvgy3tqojqgezdgnbvgy3tqojq"), c.code) << "lower case, " << c.at;
    EXPECT_TRUE(m.verify_totp(kRfcSecret, c.code)) << c.at;
  }
  // The offset is in seconds, not steps: 1111111109 + 2 passes 1111111110, which is 30 * 37037037,
  // and so gives the next step's code.
  EXPECT_EQ(MFAManager("Quillvane", clock_at(1111111109)).generate_totp(kRfcSecret, 2), "050471");
}

TEST(MFAManager, WindowOfOneStepEachWay) {
  // This is 30 * 41152263, the first second of a step, so offsets of 30 and 60 land exactly one
  // and two steps away.
  auto clock = clock_at(1234567890);
  MFAManager m("Quillvane", clock);
  const std::string now = m.generate_totp(kRfcSecret);
  const std::string before = m.generate_totp(kRfcSecret, -30);
  const std::string due = m.generate_totp(kRfcSecret, 30);
  const std::string old = m.generate_totp(kRfcSecret, -60);
  // Were two of these codes equal by chance, the acceptances and refusals below would prove
  // nothing about the window.
  ASSERT_EQ(std::set<std::string>({now, before, due, old}).size(), 4u);
  EXPECT_TRUE(m.verify_totp(kRfcSecret, now));
  EXPECT_TRUE(m.verify_totp(kRfcSecret, before));
  EXPECT_TRUE(m.verify_totp(kRfcSecret, due));
  EXPECT_FALSE(m.verify_totp(kRfcSecret, old));
  // The third argument widens the window to two steps each way, which takes in the code from 60 s
  // ago.
  EXPECT_TRUE(m.verify_totp(kRfcSecret, old, 2));
  // The code is now two steps old, one more than the default window accepts.
  clock->advance(std::chrono::seconds(60));
  EXPECT_FALSE(m.verify_totp(kRfcSecret, now));
}

TEST(MFAManager, Refusals) {
  test::LogCapture logs;
  MFAManager m("Quillvane", clock_at(59));
  // The right code at second 59 is 287082, so these are that code short of a digit, with one too
  // many and with a blank in place of the last, besides empty text and letters.
  for (const char* code : {"", "87082", "2870820", "28708 ", "abcdef"})
    EXPECT_FALSE(m.verify_totp(kRfcSecret, code)) << code;
  // An unreadable secret gives an empty code and a log entry instead of an exception.
  EXPECT_EQ(m.generate_totp("not base32!"), "");
  EXPECT_FALSE(m.verify_totp("not base32!", "287082"));
  EXPECT_TRUE(logs.contains("Ошибка при генерации TOTP: ")) << logs.text();
  // A secret of no bytes is no secret: it opens nothing.
  EXPECT_EQ(m.generate_totp(""), "");
}

TEST(MFAManager, SecretsAndProvisioningUri) {
  MFAManager m("Quillvane", clock_at(59));
  std::string a = m.generate_secret(), b = m.generate_secret();
  // 32 Base32 characters of 5 bits each carry 160 bits, or 20 bytes, and need no "=" padding.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << a;
  // Proves that the new secret can be decoded, since an unreadable one would give an empty code.
  EXPECT_EQ(m.generate_totp(a).size(), 6u);
  EXPECT_EQ(m.get_provisioning_uri("anna", kRfcSecret), "otpauth://totp/Quillvane:anna?secret=" + kRfcSecret +
                                                            "&issuer=Quillvane&algorithm=SHA1&digits=6&period=30");
  // The label and the issuer are URI text: a name's blanks, delimiters and non-ASCII letters
  // must not end the label early or add parameters an authenticator would read.
  struct Case {
    const char* username;
    const char* label;
  } cases[] = {{"bob smith", "bob%20smith"},
               {"x?secret=AAAA&", "x%3Fsecret%3DAAAA%26"},
               {"a#b/c:d", "a%23b%2Fc%3Ad"},
               {"ann@x.io", "ann@x.io"},
               {"Анна", "%D0%90%D0%BD%D0%BD%D0%B0"}};
  // The colon between issuer and user name stays as it is, while one inside a name becomes %3A, so
  // the two cannot be confused.
  for (const auto& c : cases)
    EXPECT_EQ(m.get_provisioning_uri(c.username, kRfcSecret),
              std::string("otpauth://totp/Quillvane:") + c.label + "?secret=" + kRfcSecret +
                  "&issuer=Quillvane&algorithm=SHA1&digits=6&period=30")
        << c.username;
  // The issuer stands in the URI twice, in the label and as a parameter, and has to be escaped in
  // both. A raw "&" would end the parameter after "Acme Gate".
  EXPECT_EQ(MFAManager("Acme Gate & Co", clock_at(59)).get_provisioning_uri("anna", kRfcSecret),
            "otpauth://totp/Acme%20Gate%20%26%20Co:anna?secret=" + kRfcSecret +
                "&issuer=Acme%20Gate%20%26%20Co&algorithm=SHA1&digits=6&period=30");
}

}  // namespace
}  // namespace qv::identity
