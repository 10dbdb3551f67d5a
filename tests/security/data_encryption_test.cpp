#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "kernel/base64.hpp"
#include "kernel/clock.hpp"
#include "security/data_encryption.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace qv::security {
namespace {

// The published Fernet test vector.
const std::string kSpecKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
const std::string kSpecToken =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";

// Bytes 0, 1, 2, ... as the vector's IV.
class CountingRandom : public RandomSource {
 public:
  void fill(void* buf, std::size_t n) override {
    for (std::size_t i = 0; i < n; ++i) static_cast<unsigned char*>(buf)[i] = static_cast<unsigned char>(i);
  }
};

// Unsets ENCRYPTION_MASTER_KEY (or sets it) for one test.
class MasterKeyEnv {
 public:
  explicit MasterKeyEnv(const char* value = nullptr) {
    if (const char* old = std::getenv("ENCRYPTION_MASTER_KEY")) old_ = old;
    if (value) setenv("ENCRYPTION_MASTER_KEY", value, 1);
    else unsetenv("ENCRYPTION_MASTER_KEY");
  }
  ~MasterKeyEnv() {
    if (old_) setenv("ENCRYPTION_MASTER_KEY", old_->c_str(), 1);
    else unsetenv("ENCRYPTION_MASTER_KEY");
  }

 private:
  std::optional<std::string> old_;
};

Json config_for(const test::TempDir& dir, Json key_manager = Json::object()) {
  key_manager["keys_file"] = dir.file("encryption_keys.json");
  return Json{{"key_manager", key_manager}};
}

unsigned file_mode(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(Fernet, PublishedVectorBothWays) {
  CountingRandom iv;
  EXPECT_EQ(DataEncryption::fernet_encrypt(kSpecKey, "hello", 499162800, iv), kSpecToken);
  EXPECT_EQ(DataEncryption::fernet_decrypt(kSpecKey, kSpecToken), "hello");
}

TEST(DataEncryption, ReadsTheVectorThroughAKeyFile) {
  MasterKeyEnv env;
  test::TempDir dir;
  test::write_file(dir.file("encryption_keys.json"), Json{{"default", base64_encode(kSpecKey)}}.dump());
  DataEncryption enc(config_for(dir));
  EXPECT_EQ(enc.decrypt(base64_encode(kSpecToken)), "hello");
}

TEST(DataEncryption, SecondInstanceOnTheSameFileReadsTheFirstsOutput) {
  MasterKeyEnv env;  // no master key anywhere: each run draws a random one
  test::TempDir dir;
  std::string encrypted;
  {
    test::LogCapture log;
    DataEncryption first(config_for(dir));
    EXPECT_TRUE(log.contains("Мастер-ключ не установлен. Используется временный ключ (небезопасно для production!)"));
    encrypted = first.encrypt("секрет 123");
    EXPECT_NE(first.encrypt("секрет 123"), encrypted);  // fresh IV and time stamp each time
  }
  EXPECT_EQ(file_mode(dir.file("encryption_keys.json")), 0600u);
  Json file = Json::parse(test::read_file(dir.file("encryption_keys.json")));
  ASSERT_TRUE(file["default"]["key"].is_string());
  EXPECT_EQ(file["default"]["key"].get<std::string>().size(), 60u);
  EXPECT_TRUE(file["default"]["rotation_date"].is_number());

  DataEncryption second(config_for(dir));
  EXPECT_EQ(second.decrypt(encrypted), "секрет 123");
  // A third run with a fresh file has another random master key and cannot read it.
  test::TempDir other;
  DataEncryption stranger(config_for(other));
  EXPECT_THROW(stranger.decrypt(encrypted), DecryptionError);
}

TEST(DataEncryption, TamperedOrForeignValuesThrowAndAreLogged) {
  MasterKeyEnv env;
  test::TempDir dir;
  test::LogCapture log;
  DataEncryption enc(config_for(dir, Json{{"master_key", "master"}}));
  const std::string good = enc.encrypt("value");
  std::string token = *base64_decode(good);
  token[token.size() - 50] = token[token.size() - 50] == 'A' ? 'B' : 'A';
  for (const std::string& bad : {base64_encode(token), std::string("not base64!"), base64_encode("short"), std::string()})
    EXPECT_THROW(enc.decrypt(bad), DecryptionError) << bad;
  EXPECT_TRUE(log.contains("Ошибка при расшифровке данных: "));
  EXPECT_THROW(enc.decrypt(good, "other"), DecryptionError);  // another key id, another key
  EXPECT_EQ(enc.decrypt(good), "value");
}

TEST(EncryptionKeyManager, KeysAreDerivedFromTheMasterKey) {
  MasterKeyEnv env;
  test::TempDir dir;
  EncryptionKeyManager keys(Json{{"keys_file", dir.file("k.json")}, {"master_key", "master"}});
  EXPECT_EQ(keys.get_key(), "06uBJ-VL3xOXW3y6Z9vpfBoeqvhsc7PNPqlxmaw-sY0=");
  EXPECT_EQ(keys.get_key("alerts"), "B2WRV-iV6kp_Lvr4YWEHMw_mepNUDlieOzMPslWDpPs=");
  Json file = Json::parse(test::read_file(dir.file("k.json")));
  EXPECT_EQ(file["alerts"]["key"], base64_encode("B2WRV-iV6kp_Lvr4YWEHMw_mepNUDlieOzMPslWDpPs="));

  // The environment variable stands in for a missing setting.
  MasterKeyEnv from_env("master");
  test::TempDir dir2;
  EXPECT_EQ(EncryptionKeyManager(Json{{"keys_file", dir2.file("k.json")}}).get_key(), keys.get_key());
}

TEST(EncryptionKeyManager, AnUnreadableKeyFileIsSetAsideNotOverwritten) {
  MasterKeyEnv env("master");
  test::TempDir dir;
  test::write_file(dir.file("k.json"), "{broken");
  test::LogCapture log;
  EncryptionKeyManager keys(Json{{"keys_file", dir.file("k.json")}});
  EXPECT_TRUE(log.contains("Ошибка при загрузке ключей: "));
  EXPECT_EQ(keys.get_key(), "06uBJ-VL3xOXW3y6Z9vpfBoeqvhsc7PNPqlxmaw-sY0=");
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().rfind("k.json.unreadable.", 0) == 0) {
      ++aside;
      EXPECT_EQ(test::read_file(e.path().string()), "{broken");
    }
  EXPECT_EQ(aside, 1);
}

TEST(EncryptionKeyManager, KeysOfAnotherManagerOnTheFileAreKept) {
  MasterKeyEnv env("master");
  test::TempDir dir;
  EncryptionKeyManager a(Json{{"keys_file", dir.file("k.json")}});
  EncryptionKeyManager b(Json{{"keys_file", dir.file("k.json")}});
  a.get_key("from_a");
  b.get_key("from_b");
  Json file = Json::parse(test::read_file(dir.file("k.json")));
  EXPECT_TRUE(file.contains("default"));
  EXPECT_TRUE(file.contains("from_a"));
  EXPECT_TRUE(file.contains("from_b"));
}

TEST(DataEncryption, OnlyTheTwoAlgorithmNamesAreAccepted) {
  MasterKeyEnv env("master");
  test::TempDir dir;
  for (const char* ok : {"FERNET", "AES256"}) {
    Json c = config_for(dir);
    c["algorithm"] = ok;
    EXPECT_NO_THROW(DataEncryption{c});
  }
  for (const Json& bad : {Json("fernet"), Json("AES"), Json(1)}) {
    Json c = config_for(dir);
    c["algorithm"] = bad;
    EXPECT_THROW(DataEncryption{c}, std::invalid_argument) << bad;
  }
}

}  // namespace
}  // namespace qv::security
