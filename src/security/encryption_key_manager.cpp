/*
 * Keeps a list of named keys in memory, derives missing ones from the master key, and shares the
 * list with other managers through a JSON file. The constructor loads the file; after that, a
 * method that adds or rotates a key changes the list and then calls save_keys(), which first
 * merges what the file now holds and then replaces it. Public methods that touch the list take
 * mu_, and the private helpers expect it to be held already. Locks are taken in the order mu_,
 * process-wide save lock, lock file.
 */
#include "security/encryption_key_manager.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "kernel/base64.hpp"
#include "kernel/config_loader.hpp"
#include "kernel/json_reader.hpp"
#include "kernel/time_util.hpp"

namespace qv::security {

namespace fs = std::filesystem;

namespace {

// Part of the derivation: another count gives different keys for the same master key and id, so an
// id not yet in the file would no longer match earlier derivations.
constexpr int kIterations = 100000;
constexpr double kSecondsPerDay = 86400;

std::string key_setting(const Json& config, const char* key, const std::string& def) {
  const Json& v = json_member(config, key);
  return v.is_string() ? v.get<std::string>() : def;
}

// Every manager of the process saves under this lock; other processes wait on the advisory
// lock of the key file's lock file. Between them, the re-read and the replace of one save see
// no other save.
std::mutex& process_save_lock() {
  static std::mutex m;
  return m;
}

// Exclusive lock between processes, held for the object's lifetime. It sits on a separate file
// because the key file itself may be renamed away during a save, and a lock on it would go with
// the old file.
class FileLock {
 public:
  // Close-on-exec keeps a program started by this process from inheriting the descriptor and so
  // holding the lock longer.
  explicit FileLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    while (::flock(fd_, LOCK_EX) != 0) {
      // A signal can interrupt the wait without anything being wrong, so it is resumed.
      if (errno == EINTR) continue;
      // errno is saved before close() can overwrite it. The descriptor is closed by hand because
      // the destructor does not run when the constructor throws.
      const int err = errno;
      ::close(fd_);
      throw std::system_error(err, std::generic_category(), "cannot lock " + path.string());
    }
  }
  ~FileLock() { ::close(fd_); }  // closing releases the lock
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

// Undoes only the file's own base64 layer. The result is the key text as get_key() returns it,
// which for a derived key is itself URL-safe base64.
std::string stored_key(const Json& text, const std::string& key_id) {
  if (!text.is_string()) throw std::runtime_error("no key text for " + key_id);
  auto key = base64_decode(text.get<std::string>());
  if (!key) throw std::runtime_error("the key of " + key_id + " is not base64");
  return *key;
}

void drop_value(std::vector<std::string>& list, const std::string& value) {
  list.erase(std::remove(list.begin(), list.end(), value), list.end());
}

}  // namespace

// Deterministic: the same master key and id give the same key, and the id as salt gives each id
// its own.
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
      keys_file_(key_setting(config, "keys_file", "encryption_keys.json")),
      auto_rotation_(json_truthy(json_member(config, "auto_rotation"))),
      rotation_interval_days_(json_number_or(config, "rotation_interval_days", 90)) {
  master_key_ = key_setting(config, "master_key", "");
  if (master_key_.empty())
    if (const char* env = std::getenv("ENCRYPTION_MASTER_KEY")) master_key_ = env;
  if (master_key_.empty()) {
    // The random source is needed only here, so the default one is created only when no master key
    // was configured.
    if (!random) random = RandomSource::secure();
    master_key_ = base64_encode(random->bytes(32), Base64Alphabet::url);
    log_.warning("Мастер-ключ не установлен. Используется временный ключ (небезопасно для production!)");
  }
  std::lock_guard lock(mu_);
  load_keys();
  // Also reached when the file exists but yielded no entry; the save then sets an unreadable file
  // aside before writing "default".
  if (keys_.empty()) {
    add_derived("default");
    save_keys();
  }
}

// The pointer goes stale as soon as keys_ grows, which both add_derived() and the merge inside
// save_keys() can cause.
EncryptionKeyManager::Entry* EncryptionKeyManager::find(const std::string& key_id) {
  for (auto& e : keys_)
    if (e.key_id == key_id) return &e;
  return nullptr;
}

const EncryptionKeyManager::Entry* EncryptionKeyManager::find(const std::string& key_id) const {
  for (const auto& e : keys_)
    if (e.key_id == key_id) return &e;
  return nullptr;
}

EncryptionKeyManager::Entry& EncryptionKeyManager::add_derived(const std::string& key_id) {
  keys_.push_back({key_id, derive_key(master_key_, key_id), clock_->unix_seconds(), {}});
  return keys_.back();
}

std::string EncryptionKeyManager::get_key(const std::string& key_id) {
  std::lock_guard lock(mu_);
  if (Entry* e = find(key_id)) return e->key;
  add_derived(key_id);
  save_keys();
  // Looked up again because the merge may have moved the entries, or replaced this key with one
  // the file dates later.
  return find(key_id)->key;
}

std::vector<std::string> EncryptionKeyManager::get_keys(const std::string& key_id) {
  std::lock_guard lock(mu_);
  if (!find(key_id)) {
    add_derived(key_id);
    save_keys();
  }
  const Entry* e = find(key_id);
  std::vector<std::string> out{e->key};
  out.insert(out.end(), e->previous.begin(), e->previous.end());
  return out;
}

std::string EncryptionKeyManager::rotate_key(const std::string& key_id) {
  std::lock_guard lock(mu_);
  log_.info("Ротация ключа шифрования: " + key_id);
  std::string fresh = derive_key(master_key_, key_id);
  Entry* e = find(key_id);
  if (!e) {
    keys_.push_back({key_id, fresh, std::nullopt, {}});
    e = &keys_.back();
  } else if (e->key != fresh) {
    // The old key goes to the front before it is overwritten. Dropping the fresh key afterwards
    // covers a return to an earlier master key: with B current and [A] previous, rotating to A
    // gives [B, A], then [B].
    e->previous.insert(e->previous.begin(), e->key);
    e->key = fresh;
    drop_value(e->previous, fresh);
  }
  // Must be set before saving: the merge picks the current key by the later date, and with the old
  // date a differing key in the file could win over this rotation.
  e->rotation_date = clock_->unix_seconds();
  save_keys();
  return find(key_id)->key;
}

bool EncryptionKeyManager::check_key_rotation_needed(const std::string& key_id) const {
  if (!auto_rotation_) return false;
  std::lock_guard lock(mu_);
  const Entry* e = find(key_id);
  // An unknown id or a key without a date never asks for rotation. This method only reports and
  // derives nothing.
  if (!e || !e->rotation_date) return false;
  return (clock_->unix_seconds() - *e->rotation_date) / kSecondsPerDay >= rotation_interval_days_;
}

std::vector<std::string> EncryptionKeyManager::key_ids() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : keys_) out.push_back(e.key_id);
  return out;
}

std::size_t EncryptionKeyManager::keys_count() const {
  std::lock_guard lock(mu_);
  return keys_.size();
}

void EncryptionKeyManager::read_key_file(std::string_view text, std::vector<Entry>& out) {
  Json data = read_json_or_throw(text);
  if (!data.is_object()) throw std::runtime_error("the key file holds no JSON object");
  for (const auto& [key_id, value] : data.items()) {
    // A member may be the key text alone (no rotation date).
    Entry e{key_id, stored_key(value.is_string() ? value : json_member(value, "key"), key_id), std::nullopt, {}};
    const Json& date = json_member(value, "rotation_date");
    if (date.is_number()) e.rotation_date = date.get<double>();
    const Json& previous = json_member(value, "previous_keys");
    if (previous.is_array())
      for (const auto& p : previous) e.previous.push_back(stored_key(p, key_id));
    out.push_back(std::move(e));
  }
}

namespace {

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

void EncryptionKeyManager::load_keys() {
  std::error_code ec;
  if (!fs::exists(keys_file_, ec)) return;
  // Declared outside the try so that entries read before a failure are still kept.
  std::vector<Entry> read;
  try {
    read_key_file(file_text(keys_file_), read);
    file_unreadable_ = false;
  } catch (const std::exception& e) {
    // Remembered so that the next save moves the damaged file aside instead of replacing it.
    file_unreadable_ = true;
    log_.error(std::string("Ошибка при загрузке ключей: ") + e.what());
  }
  for (auto& f : read) keys_.push_back(std::move(f));
  if (!file_unreadable_) log_.info("Загружено " + std::to_string(keys_.size()) + " ключей шифрования");
}

// Takes in what the file holds now: ids of other managers join ours; where both hold an id
// with different keys, the later rotation is the current key and the other stays a previous
// one. A file that cannot be read is set aside, not written over.
void EncryptionKeyManager::merge_from_disk() {
  std::error_code ec;
  if (!fs::exists(keys_file_, ec)) return;
  std::vector<Entry> disk;
  bool unreadable = false;
  try {
    read_key_file(file_text(keys_file_), disk);
  } catch (const std::exception&) {
    unreadable = true;
  }
  // Stands in for a missing date: any dated key beats an undated one, and when both are undated
  // ours stays current.
  constexpr double kNever = -std::numeric_limits<double>::infinity();
  for (auto& d : disk) {
    Entry* ours = find(d.key_id);
    if (!ours) {
      keys_.push_back(std::move(d));
      continue;
    }
    if (d.key == ours->key) {
      ours->rotation_date = std::max(ours->rotation_date.value_or(kNever), d.rotation_date.value_or(kNever));
      // Both sides were undated, so the placeholder is removed again and never reaches the file as
      // a date.
      if (*ours->rotation_date == kNever) ours->rotation_date.reset();
    } else if (d.rotation_date.value_or(kNever) > ours->rotation_date.value_or(kNever)) {
      // Taken out of the previous keys before it becomes current, so it is not listed twice.
      // Example: ours is A dated 100, the file has B dated 200 with [A] previous; B becomes
      // current, [A] previous, and the loop below skips the file's A.
      drop_value(ours->previous, d.key);
      ours->previous.insert(ours->previous.begin(), ours->key);
      ours->key = d.key;
      ours->rotation_date = d.rotation_date;
    } else {
      drop_value(ours->previous, d.key);
      ours->previous.insert(ours->previous.begin(), d.key);
    }
    for (auto& p : d.previous)
      if (p != ours->key && std::find(ours->previous.begin(), ours->previous.end(), p) == ours->previous.end())
        ours->previous.push_back(p);
  }
  if (unreadable || file_unreadable_) {
    std::string stamp = format_utc(utc_now(*clock_), "%Y%m%d%H%M%S");
    fs::path aside = keys_file_.string() + ".unreadable." + stamp;
    // A second file set aside within the same second gets ".1", then ".2", so an earlier copy is
    // not overwritten.
    for (int n = 1; fs::exists(aside, ec); ++n) aside = keys_file_.string() + ".unreadable." + stamp + "." + std::to_string(n);
    // A failed rename throws, which abandons the save before the key file is replaced and leaves
    // the flag set for the next one.
    fs::rename(keys_file_, aside);
    log_.warning("Нечитаемый файл ключей сохранён как " + aside.string());
  }
  file_unreadable_ = false;
}

void EncryptionKeyManager::save_keys() {
  try {
    std::lock_guard process(process_save_lock());
    FileLock other_processes(keys_file_.string() + ".lock");
    // Must come before the JSON is built, or keys that another process saved since our last read
    // would be lost.
    merge_from_disk();
    Json data = Json::object();
    const double now = clock_->unix_seconds();
    for (const auto& e : keys_) {
      // An undated key is written with the current time; the next merge reads that date back into
      // memory, so its age counts from this save.
      Json member{{"key", base64_encode(e.key)}, {"rotation_date", e.rotation_date.value_or(now)}};
      if (!e.previous.empty()) {
        Json previous = Json::array();
        for (const auto& p : e.previous) previous.push_back(base64_encode(p));
        member["previous_keys"] = std::move(previous);
      }
      data[e.key_id] = std::move(member);
    }
    replace_file(keys_file_, data.dump(2));
    log_.debug("Ключи шифрования сохранены");
  } catch (const std::exception& e) {
    // A failed save is only logged: callers still get their key from memory, and the next save
    // writes the whole list again.
    log_.error(std::string("Ошибка при сохранении ключей: ") + e.what());
  }
}

}  // namespace qv::security
