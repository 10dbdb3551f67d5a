#pragma once
// Symmetric keys derived from one master key, one per key id, kept in a key file beside the
// process so that data encrypted in one run can be read in the next. Thread-safe.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv::security {

class EncryptionKeyManager {
 public:
  // config: the `key_manager` map (keys_file, master_key, auto_rotation, rotation_interval_days),
  // or null. The master key is `master_key`, else the ENCRYPTION_MASTER_KEY environment
  // variable, else a random key for this run only. Loads the key file when it exists; with no
  // key loaded, derives "default" and writes the file.
  explicit EncryptionKeyManager(const Json& config = nullptr, std::shared_ptr<Clock> clock = nullptr,
                                std::shared_ptr<RandomSource> random = nullptr);

  // The key of that id: 44 characters of URL-safe base64 (32 bytes). An id without a key gets
  // one derived now, and the file is rewritten.
  std::string get_key(const std::string& key_id = "default");
  // The current key, then the keys rotations replaced, newest first: what a decryption tries.
  std::vector<std::string> get_keys(const std::string& key_id = "default");
  // Derives the key again from the master key and dates it now. When that changes its value (the
  // master key changed), the replaced key stays as a previous key so older data still decrypts.
  std::string rotate_key(const std::string& key_id = "default");
  // True when auto_rotation is on and the key is at least rotation_interval_days old.
  bool check_key_rotation_needed(const std::string& key_id = "default") const;

  std::vector<std::string> key_ids() const;
  std::size_t keys_count() const;
  bool auto_rotation() const { return auto_rotation_; }
  const std::filesystem::path& keys_file() const { return keys_file_; }

  // PBKDF2-HMAC-SHA256 of the master key, salt = the key id, 100000 rounds, 32 bytes, as
  // URL-safe base64 with padding.
  static std::string derive_key(const std::string& master_key, const std::string& key_id);

  // One member of the key file.
  struct Entry {
    std::string key_id;
    std::string key;
    std::optional<double> rotation_date;
    std::vector<std::string> previous;  // newest first
  };
  // The members of key-file text in file order. Throws at the first member it cannot read,
  // with the members before it in `out`.
  static void read_key_file(std::string_view text, std::vector<Entry>& out);

 private:
  Entry* find(const std::string& key_id);
  const Entry* find(const std::string& key_id) const;
  Entry& add_derived(const std::string& key_id);
  void load_keys();
  void save_keys();
  void merge_from_disk();

  Logger log_{"security.encryption"};
  std::shared_ptr<Clock> clock_;
  std::filesystem::path keys_file_;
  std::string master_key_;
  bool auto_rotation_ = false;
  double rotation_interval_days_ = 90;
  mutable std::mutex mu_;
  std::vector<Entry> keys_;  // few ids; file order kept
  bool file_unreadable_ = false;
};

}  // namespace qv::security
