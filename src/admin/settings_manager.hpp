#pragma once
// Typed system settings in `system_settings`: each value kept as text with its type, read back
// converted, and cached per key for 300 s on the manager's clock. A setting flagged
// `is_encrypted` is stored encrypted through the cipher the host hands in and decrypted on read,
// so its column never holds the clear value. Calls block (ORM sessions); any thread may call.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv::db {
class OrmEngine;
}

namespace qv::admin {

// Encryption of the flagged values (the web server's data encryption). decrypt throws on a
// text it cannot read.
struct SettingsCipher {
  std::function<std::string(const std::string&)> encrypt;
  std::function<std::string(const std::string&)> decrypt;
};

struct SettingWrite {
  std::string key;
  Json value;
  std::string value_type = "string";
  std::string category = "general";
  std::optional<std::string> description;
  bool is_encrypted = false;
  std::optional<int64_t> updated_by;
};

class SettingsManager {
 public:
  static constexpr std::chrono::seconds kCacheTtl{300};

  // Without an engine, sessions go to the process-wide one.
  SettingsManager(std::shared_ptr<db::OrmEngine> engine, std::shared_ptr<Clock> clock, SettingsCipher cipher);

  // The stored text of a value: null gives ""; "json" the JSON text (non-ASCII kept); other types
  // the value's text (numbers in decimal, booleans "True"/"False", texts unchanged, maps and
  // lists as JSON text).
  static std::string serialize_value(const Json& value, const std::string& value_type);
  // The read form: no text gives null; "integer" a whole number (0 when none); "boolean" true for
  // "true", "1", "yes", "on" in any case; "json" the value ({} when no JSON); others the text.
  static Json parse_value(const std::optional<std::string>& text, const std::string& value_type);

  // The cached value, else the row's (then cached), else def (not cached). Database failures throw.
  Json get_setting(const std::string& key, const Json& def = nullptr);
  // {success, key} or {success: false, error}.
  Json set_setting(const SettingWrite& w);
  // {success, settings}: one category's items, or every item (by category, then key). Throws.
  Json get_settings_by_category(const std::string& category);
  Json get_all_settings();
  // {success} or {success: false, error} ("Настройка не найдена" for a missing key).
  Json delete_setting(const std::string& key);
  void clear_cache();

 private:
  struct Cached {
    Json value;
    std::chrono::steady_clock::time_point at;
  };
  Json list(const std::optional<std::string>& category);
  Json item_of(const Json& row);
  // The row's value in clear text (decrypted when flagged; a text that does not decrypt as is).
  std::optional<std::string> clear_text(const Json& row);
  void remember(const std::string& key, Json value);
  std::string key_column() const;

  std::shared_ptr<db::OrmEngine> engine_;
  std::shared_ptr<Clock> clock_;
  SettingsCipher cipher_;
  Logger log_{"admin.settings"};
  std::mutex mu_;
  std::unordered_map<std::string, Cached> cache_;
};

}  // namespace qv::admin
