/*
 * Checks encryption of texts, bytes and JSON fields with Fernet tokens, and the key manager that
 * supplies the keys. Each test gives the manager a key file in its own temporary directory and
 * sets or clears the master key variable for its duration. Keys are derived from the master key
 * and an id, stored in the file, and read back from there by later instances, so many tests build
 * a second instance on the same file to see what persisted. Others let several managers, threads
 * or processes save to one file, or rotate keys on a manual clock.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "kernel/base64.hpp"
#include "kernel/clock.hpp"
#include "security/data_encryption.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace qv::security {
namespace {

// The published Fernet test vector.
const std::string kSpecKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
// The token fixes the key, time stamp, IV and text together, so encryption must reproduce it
// character for character.
const std::string kSpecToken =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";

// Bytes 0, 1, 2, ... as the vector's IV.
class CountingRandom : public RandomSource {
 public:
  // Each call starts again at 0, so a request for the 16-byte IV gets 0 to 15 every time and the
  // output becomes repeatable.
  void fill(void* buf, std::size_t n) override {
    for (std::size_t i = 0; i < n; ++i) static_cast<unsigned char*>(buf)[i] = static_cast<unsigned char>(i);
  }
};

// Unsets ENCRYPTION_MASTER_KEY (or sets it) for one test.
class MasterKeyEnv {
 public:
  explicit MasterKeyEnv(const char* value = nullptr) {
    // The old value is copied before the variable changes, because setenv and unsetenv may
    // invalidate the pointer.
    if (const char* old = std::getenv("ENCRYPTION_MASTER_KEY")) old_ = old;
    if (value) setenv("ENCRYPTION_MASTER_KEY", value, 1);
    else unsetenv("ENCRYPTION_MASTER_KEY");
  }
  // Restoring in the destructor covers early returns from a failed ASSERT as well. Objects in
  // nested or successive declarations unwind in reverse, so each puts back what it found.
  ~MasterKeyEnv() {
    if (old_) setenv("ENCRYPTION_MASTER_KEY", old_->c_str(), 1);
    else unsetenv("ENCRYPTION_MASTER_KEY");
  }

 private:
  // Empty means the variable was not set, which differs from being set to an empty string; the
  // destructor unsets it in the first case only.
  std::optional<std::string> old_;
};

Json config_for(const test::TempDir& dir, Json key_manager = Json::object()) {
  // The path is written last and replaces any the caller passed. DataEncryption takes these
  // settings nested under "key_manager", while EncryptionKeyManager takes the inner object
  // directly.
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
  // The token's time stamp is decades old and it still decrypts, so no age limit applies to stored
  // values.
  EXPECT_EQ(DataEncryption::fernet_decrypt(kSpecKey, kSpecToken), "hello");
}

TEST(DataEncryption, ReadsTheVectorThroughAKeyFile) {
  MasterKeyEnv env;
  test::TempDir dir;
  // The entry is a bare string here, not the object with "key" and "rotation_date" that the
  // manager writes itself, so both forms must stay readable. Keys and tokens are already base64
  // text and get a second layer of base64 around them.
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
  // A Fernet key is 44 characters of text; encoding those again gives 15 groups of 4, which is 60.
  EXPECT_EQ(file["default"]["key"].get<std::string>().size(), 60u);
  EXPECT_TRUE(file["default"]["rotation_date"].is_number());

  DataEncryption second(config_for(dir));
  // The second instance has drawn a different random master key, so this works only because the
  // stored key is used and not derived again.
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
  // The text "value" makes a 73-byte token, 100 characters long, so index 50 falls in the
  // ciphertext (bytes 25 to 40). Swapping one base64 letter for another keeps the encoding valid,
  // which leaves the signature check to reject it.
  token[token.size() - 50] = token[token.size() - 50] == 'A' ? 'B' : 'A';
  // The cases fail at different depths: a broken signature, text that is not base64, base64 that
  // holds no token, and nothing at all. All must surface as the same exception type.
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
  // Fixed results tie down the derivation: if it changed, a manager with a new key file could no
  // longer read values encrypted under the same master key and id.
  EXPECT_EQ(keys.get_key(), "06uBJ-VL3xOXW3y6Z9vpfBoeqvhsc7PNPqlxmaw-sY0=");
  EXPECT_EQ(keys.get_key("alerts"), "B2WRV-iV6kp_Lvr4YWEHMw_mepNUDlieOzMPslWDpPs=");
  Json file = Json::parse(test::read_file(dir.file("k.json")));
  EXPECT_EQ(file["alerts"]["key"], base64_encode("B2WRV-iV6kp_Lvr4YWEHMw_mepNUDlieOzMPslWDpPs="));

  // The environment variable stands in for a missing setting.
  MasterKeyEnv from_env("master");
  test::TempDir dir2;
  // The second manager has its own empty directory, so the equal key must come from the variable
  // and not from the first key file.
  EXPECT_EQ(EncryptionKeyManager(Json{{"keys_file", dir2.file("k.json")}}).get_key(), keys.get_key());
}

TEST(EncryptionKeyManager, AnUnreadableKeyFileIsSetAsideNotOverwritten) {
  MasterKeyEnv env("master");
  test::TempDir dir;
  test::write_file(dir.file("k.json"), "{broken");
  test::LogCapture log;
  EncryptionKeyManager keys(Json{{"keys_file", dir.file("k.json")}});
  EXPECT_TRUE(log.contains("Ошибка при загрузке ключей: "));
  // Work goes on with a key derived from the master key, the same one a new file would get.
  EXPECT_EQ(keys.get_key(), "06uBJ-VL3xOXW3y6Z9vpfBoeqvhsc7PNPqlxmaw-sY0=");
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().rfind("k.json.unreadable.", 0) == 0) {
      // The broken content must survive unchanged under the new name, since it may be the only
      // copy of keys that someone can still repair.
      ++aside;
      EXPECT_EQ(test::read_file(e.path().string()), "{broken");
    }
  EXPECT_EQ(aside, 1);
}

TEST(EncryptionKeyManager, KeysOfAnotherManagerOnTheFileAreKept) {
  MasterKeyEnv env("master");
  test::TempDir dir;
  EncryptionKeyManager a(Json{{"keys_file", dir.file("k.json")}});
  // Both managers exist before either adds a key, so neither has loaded the other's. Each save
  // therefore has to merge with what the file holds at that moment, or b would wipe out "from_a".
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
  // The names are case-sensitive, and a value that is not a string is refused with the same
  // exception type.
  for (const Json& bad : {Json("fernet"), Json("AES"), Json(1)}) {
    Json c = config_for(dir);
    c["algorithm"] = bad;
    EXPECT_THROW(DataEncryption{c}, std::invalid_argument) << bad;
  }
}

// Which members came out encrypted: each chosen text decrypts to the original, every other
// value is copied unchanged.
std::set<std::string> encrypted_members(DataEncryption& enc, const Json& original, const Json& out) {
  std::set<std::string> changed;
  for (const auto& [k, v] : original.items()) {
    EXPECT_TRUE(out.contains(k)) << k;
    // Any difference counts as encrypted. A changed value that was not text would then fail in the
    // get<std::string> calls below, so numbers, lists and nested objects have to come through
    // untouched.
    if (out[k] == v) continue;
    changed.insert(k);
    EXPECT_EQ(enc.decrypt(out[k].get<std::string>()), v.get<std::string>()) << k;
  }
  // Each original key was found above, so equal sizes also rule out an added one.
  EXPECT_EQ(out.size(), original.size());
  return changed;
}

TEST(DataEncryption, DictFieldsAreChosenByTheFieldRules) {
  MasterKeyEnv env("master");
  test::TempDir dir;
  DataEncryption enc(config_for(dir));
  const Json data = {{"name", "Иван"}, {"empty", ""},        {"n", 5},           {"flag", true},
                     {"nested", {{"x", "y"}}}, {"list", {"a"}}, {"none", nullptr}, {"note", "текст"}};
  struct Case {
    const char* what;
    // No list and an empty list mean opposite things: the first picks by content, the second picks
    // nothing.
    std::optional<std::vector<std::string>> fields;
    std::set<std::string> encrypted;
  };
  const Case cases[] = {
      {"no list: every non-empty text", std::nullopt, {"name", "note"}},
      {"listed texts, an empty one too; a listed number and a missing field stay out",
       std::vector<std::string>{"empty", "n", "missing", "name"},
       {"empty", "name"}},
      {"an empty list chooses nothing", std::vector<std::string>{}, {}},
  };
  for (const auto& c : cases) {
    Json out = enc.encrypt_dict(data, c.fields);
    EXPECT_EQ(encrypted_members(enc, data, out), c.encrypted) << c.what;
    // Decrypting with the same choice must restore the input. Without a list the empty text was
    // left plain, so decryption has to pass over it without failing.
    EXPECT_EQ(enc.decrypt_dict(out, c.fields), data) << c.what;
  }
  // A chosen value that does not decrypt stays as it was; the others are decrypted.
  Json mixed = enc.encrypt_dict(data, std::nullopt);
  mixed["note"] = "не шифр";
  Json back = enc.decrypt_dict(mixed, std::nullopt);
  EXPECT_EQ(back["note"], "не шифр");
  EXPECT_EQ(back["name"], "Иван");
}

TEST(DataEncryption, BytesAreEncryptedAsGiven) {
  MasterKeyEnv env("master");
  test::TempDir dir;
  DataEncryption enc(config_for(dir));
  const std::byte utf8[] = {std::byte{0xD0}, std::byte{0xAF}};  // "Я"
  EXPECT_EQ(enc.decrypt(enc.encrypt(std::span<const std::byte>(utf8))), "Я");
  // Bytes that are no text encrypt; reading them back as text fails.
  const std::byte binary[] = {std::byte{0xFF}, std::byte{0x00}, std::byte{0x80}};
  const std::string token = enc.encrypt(std::span<const std::byte>(binary));
  // The static call returns raw bytes with no text check, so it can show that the content is
  // intact. The explicit length 3 is needed because the literal contains a zero byte.
  EXPECT_EQ(DataEncryption::fernet_decrypt(enc.key_manager().get_key(), *base64_decode(token)), std::string("\xFF\0\x80", 3));
  EXPECT_THROW(enc.decrypt(token), DecryptionError);
}

TEST(EncryptionKeyManager, ManagersSavingAtOnceFromSeveralThreadsKeepEveryKey) {
  // Each manager saves once, right after the others: a save that dropped what another had just
  // written would not be repaired by a later one.
  MasterKeyEnv env("master");
  // A lost update depends on timing and may not show in one round, so the race is repeated on a
  // new file.
  for (int round = 0; round < 5; ++round) {
    test::TempDir dir;
    const Json config{{"keys_file", dir.file("k.json")}};
    std::vector<std::unique_ptr<EncryptionKeyManager>> managers;
    // All managers load the file before any thread starts, so none of them knows the other ids
    // when it saves.
    for (int i = 0; i < 8; ++i) managers.push_back(std::make_unique<EncryptionKeyManager>(config));
    std::vector<std::thread> threads;
    // The index is captured by value because the loop changes it while threads already run.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { managers[i]->get_key("id" + std::to_string(i)); });
    for (auto& t : threads) t.join();
    Json file = Json::parse(test::read_file(dir.file("k.json")));
    // Eight ids plus the "default" key that construction creates.
    ASSERT_EQ(file.size(), 9u) << "round " << round << ": " << file.dump(2);
  }
}

TEST(EncryptionKeyManager, ProcessesSavingAtOnceKeepEveryKey) {
  MasterKeyEnv env("master");
  for (int round = 0; round < 3; ++round) {
    test::TempDir dir;
    const Json config{{"keys_file", dir.file("k.json")}};
    // This temporary writes the file with its default key before the first fork, so the children
    // start from one existing file.
    EncryptionKeyManager{config};
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 6; ++i) {
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // A child that kept its inherited write end open would hold the pipe open itself, and the
        // read below would never see the end of the data.
        close(gate[1]);
        // The file is loaded before the wait, so each child later saves with a view that lacks its
        // siblings' keys.
        EncryptionKeyManager other(config);
        char c;
        (void)!read(gate[0], &c, 1);  // all start when the parent closes its end
        other.get_key("child" + std::to_string(i));
        // _exit skips destructors and exit handlers. A normal return would run the parent's
        // clean-up in the child and carry on with the remaining tests there.
        _exit(0);
      }
      children.push_back(child);
    }
    close(gate[0]);
    // This is the starting signal: once no write end is left open, the blocked reads return 0 and
    // the children go on.
    close(gate[1]);
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      // A child killed by a signal or an uncaught exception fails here, before the key count could
      // hide the cause.
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    Json file = Json::parse(test::read_file(dir.file("k.json")));
    // Six children plus the default key.
    ASSERT_EQ(file.size(), 7u) << "round " << round << ": " << file.dump(2);
  }
}

TEST(EncryptionKeyManager, RotationUnderAChangedMasterKeyKeepsTheReplacedKey) {
  test::TempDir dir;
  std::string before;
  {
    MasterKeyEnv env("first master");
    DataEncryption first(config_for(dir));
    before = first.encrypt("до ротации");
  }
  MasterKeyEnv env("second master");
  test::LogCapture log;
  DataEncryption second(config_for(dir));  // loads the first master's key
  EXPECT_EQ(second.decrypt(before), "до ротации");
  // Rotation derives the key from the current master key, so the changed variable is what makes
  // the result differ from the stored key.
  const std::string fresh = second.key_manager().rotate_key();
  EXPECT_TRUE(log.contains("Ротация ключа шифрования: default"));
  EXPECT_EQ(fresh, EncryptionKeyManager::derive_key("second master", "default"));
  const std::string after = second.encrypt("после ротации");
  EXPECT_EQ(second.decrypt(before), "до ротации");
  Json file = Json::parse(test::read_file(dir.file("encryption_keys.json")));
  ASSERT_EQ(file["default"]["previous_keys"].size(), 1u);
  EXPECT_EQ(*base64_decode(file["default"]["previous_keys"][0].get<std::string>()),
            EncryptionKeyManager::derive_key("first master", "default"));

  // A later run reads both keys from the file; the new text is under the new key alone.
  DataEncryption later(config_for(dir));
  EXPECT_EQ(later.decrypt(before), "до ротации");
  EXPECT_EQ(later.decrypt(after), "после ротации");
  test::TempDir fresh_dir;
  // With a new file this instance knows only the key derived from the second master, so what it
  // can and cannot read tells which key each text was encrypted under.
  DataEncryption only_new(config_for(fresh_dir));
  EXPECT_EQ(only_new.decrypt(after), "после ротации");
  EXPECT_THROW(only_new.decrypt(before), DecryptionError);

  // A damaged previous key in the file does not keep the others from being tried.
  Json edited = Json::parse(test::read_file(dir.file("encryption_keys.json")));
  auto& previous = edited["default"]["previous_keys"];
  // The damaged entry goes in front of the good one, so a search from the front meets it first and
  // has to carry on past it.
  previous.insert(previous.begin(), base64_encode("damaged"));
  test::write_file(dir.file("encryption_keys.json"), edited.dump());
  DataEncryption edited_run(config_for(dir));
  EXPECT_EQ(edited_run.decrypt(before), "до ротации");
}

TEST(EncryptionKeyManager, RotationUnderTheSameMasterKeyMovesOnlyTheDate) {
  MasterKeyEnv env("master");
  test::TempDir dir;
  auto clock = std::make_shared<ManualClock>();
  EncryptionKeyManager keys(Json{{"keys_file", dir.file("k.json")}}, clock);
  const std::string key = keys.get_key();
  clock->advance(std::chrono::hours(1));
  EXPECT_EQ(keys.rotate_key(), key);
  // The second rotation would expose a version that files the unchanged key under the previous
  // ones each time.
  EXPECT_EQ(keys.rotate_key(), key);
  Json file = Json::parse(test::read_file(dir.file("k.json")));
  EXPECT_EQ(file["default"]["rotation_date"], clock->unix_seconds());
  EXPECT_FALSE(file["default"].contains("previous_keys"));
}

TEST(EncryptionKeyManager, RotationIsDueAfterTheIntervalOnlyWithAutoRotation) {
  MasterKeyEnv env("master");
  test::TempDir dir;
  auto clock = std::make_shared<ManualClock>();
  EncryptionKeyManager off(Json{{"keys_file", dir.file("off.json")}}, clock);
  EncryptionKeyManager on(Json{{"keys_file", dir.file("on.json")}, {"auto_rotation", true}}, clock);
  EncryptionKeyManager weekly(
      Json{{"keys_file", dir.file("weekly.json")}, {"auto_rotation", true}, {"rotation_interval_days", 7}}, clock);
  // All three managers made their keys at the same clock reading. One second short of 90 days the
  // default interval is not yet over, while the 7-day one has long passed; the next second reaches
  // exactly 90 days, and that already counts as due.
  clock->advance(std::chrono::hours(24 * 90) - std::chrono::seconds(1));
  EXPECT_FALSE(on.check_key_rotation_needed());
  EXPECT_TRUE(weekly.check_key_rotation_needed());
  clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(on.check_key_rotation_needed());
  // An id without a key has no rotation date, so nothing is due, and the question itself must not
  // fail.
  EXPECT_FALSE(on.check_key_rotation_needed("never made"));
  clock->advance(std::chrono::hours(24 * 400));
  EXPECT_FALSE(off.check_key_rotation_needed());
  // The master key is unchanged, so the key stays the same; moving the date is enough to start a
  // new interval.
  on.rotate_key();
  EXPECT_FALSE(on.check_key_rotation_needed());
}

}  // namespace
}  // namespace qv::security
