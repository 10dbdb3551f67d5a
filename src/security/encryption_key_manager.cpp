#include "security/encryption_key_manager.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "kernel/base64.hpp"
#include "kernel/config_loader.hpp"
#include "kernel/time_util.hpp"
#include "kernel/json_reader.hpp"

namespace qv::security {

namespace fs = std::filesystem;

namespace {

constexpr int kIterations = 100000;

std::string text_setting(const Json& config, const char* key, const std::string& def) {
  const Json& v = json_member(config, key);
  return v.is_string() ? v.get<std::string>() : def;
}

}  // namespace

std::string EncryptionKeyManager::derive_key(const std::string& master_key, const std::string& key_id) {
  unsigned char out[32];
  if (PKCS5_PBKDF2_HMAC(master_key.data(), static_cast<int>(master_key.size()),
                        reinterpret_cast<const unsigned char*>(key_id.data()), static_cast<int>(key_id.size()),
                        kIterations, EVP_sha256(), sizeof out, out) != 1)
    throw std::runtime_error("PBKDF2 failed");
  return base64_encode(std::string_view(reinterpret_cast<const char*>(out), sizeof out), Base64Alphabet::url);
}

EncryptionKeyManager::EncryptionKeyManager(const Json& config, std::shared_ptr<Clock> clock,
                                           std::shared_ptr<RandomSource> random)
    : clock_(clock ? std::move(clock) : Clock::system()),
      keys_file_(text_setting(config, "keys_file", "encryption_keys.json")) {
  master_key_ = text_setting(config, "master_key", "");
  if (master_key_.empty())
    if (const char* env = std::getenv("ENCRYPTION_MASTER_KEY")) master_key_ = env;
  if (master_key_.empty()) {
    if (!random) random = RandomSource::secure();
    master_key_ = base64_encode(random->bytes(32), Base64Alphabet::url);
    log_.warning("Мастер-ключ не установлен. Используется временный ключ (небезопасно для production!)");
  }
  std::lock_guard lock(mu_);
  load_keys();
  if (keys_.empty()) {
    keys_.push_back({"default", derive_key(master_key_, "default"), clock_->unix_seconds()});
    save_keys();
  }
}

EncryptionKeyManager::Entry* EncryptionKeyManager::find(const std::string& key_id) {
  for (auto& e : keys_)
    if (e.key_id == key_id) return &e;
  return nullptr;
}

std::string EncryptionKeyManager::get_key(const std::string& key_id) {
  std::lock_guard lock(mu_);
  if (Entry* e = find(key_id)) return e->key;
  keys_.push_back({key_id, derive_key(master_key_, key_id), clock_->unix_seconds()});
  std::string key = keys_.back().key;
  save_keys();
  return key;
}

void EncryptionKeyManager::load_keys() {
  std::error_code ec;
  if (!fs::exists(keys_file_, ec)) return;
  try {
    std::ifstream in(keys_file_, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + keys_file_.string());
    std::stringstream text;
    text << in.rdbuf();
    Json data = read_json_or_throw(text.str());
    if (!data.is_object()) throw std::runtime_error("the key file holds no JSON object");
    for (const auto& [key_id, value] : data.items()) {
      // A member may be the key text alone (no rotation date).
      const Json& stored = value.is_string() ? value : json_member(value, "key");
      if (!stored.is_string()) throw std::runtime_error("no key text for " + key_id);
      auto key = base64_decode(stored.get<std::string>());
      if (!key) throw std::runtime_error("the key of " + key_id + " is not base64");
      Entry e{key_id, *key, std::nullopt};
      const Json& date = json_member(value, "rotation_date");
      if (date.is_number()) e.rotation_date = date.get<double>();
      keys_.push_back(std::move(e));
    }
    log_.info("Загружено " + std::to_string(keys_.size()) + " ключей шифрования");
  } catch (const std::exception& e) {
    file_unreadable_ = true;
    log_.error(std::string("Ошибка при загрузке ключей: ") + e.what());
  }
}

void EncryptionKeyManager::save_keys() {
  try {
    Json data = Json::object();
    // Ids another manager of this process wrote since we read the file stay in it.
    std::error_code ec;
    if (!file_unreadable_ && fs::exists(keys_file_, ec)) {
      std::ifstream in(keys_file_, std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      Json on_disk = read_json_or_discarded(text);
      if (on_disk.is_object())
        for (const auto& [key_id, value] : on_disk.items())
          if (!find(key_id)) data[key_id] = value;
    }
    const double now = clock_->unix_seconds();
    for (const auto& e : keys_)
      data[e.key_id] = Json{{"key", base64_encode(e.key)}, {"rotation_date", e.rotation_date.value_or(now)}};
    if (file_unreadable_ && fs::exists(keys_file_, ec)) {
      // Keys that could not be read are set aside, not written over.
      fs::path aside = keys_file_.string() + ".unreadable." + format_utc(utc_now(*clock_), "%Y%m%d%H%M%S");
      fs::rename(keys_file_, aside);
      log_.warning("Нечитаемый файл ключей сохранён как " + aside.string());
    }
    file_unreadable_ = false;
    replace_file(keys_file_, data.dump(2));
    log_.debug("Ключи шифрования сохранены");
  } catch (const std::exception& e) {
    log_.error(std::string("Ошибка при сохранении ключей: ") + e.what());
  }
}

}  // namespace qv::security
