/*
 * Stores typed settings as text in the system_settings table and turns them back into JSON values,
 * encrypting those marked for it. Writing goes from serialize_value through the cipher to the row;
 * reading goes from clear_text to parse_value. Single reads pass through a cache with a time
 * limit, guarded by mu_ and holding parsed, decrypted values; set_setting refreshes it and
 * delete_setting clears its key, both after the commit. Listings always query the table. Database
 * errors leave the read methods as exceptions, whereas set and delete log them and return success
 * false.
 */
#include "admin/settings_manager.hpp"

#include <charconv>
#include <stdexcept>

#include "db/orm_session.hpp"
#include "db/row_values.hpp"
#include "kernel/ascii_text.hpp"
#include "kernel/json_reader.hpp"
#include "kernel/py_json.hpp"
#include "kernel/time_util.hpp"

namespace qv::admin {

namespace {

constexpr std::size_t kKeyMax = 128;
constexpr std::size_t kTypeMax = 16;
constexpr std::size_t kCategoryMax = 64;
constexpr std::size_t kDescriptionMax = 512;

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The whole text must be one number that fits int64_t: " +42 " gives 42, while "42x", "4.2", ""
// and an overflowing value give nothing.
std::optional<int64_t> whole_number(std::string_view s) {
  s = trim_blanks(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Refuses what the columns cannot hold, before any session.
std::optional<std::string> column_refusal(const SettingWrite& w) {
  if (w.key.empty()) return "Ключ настройки не может быть пустым";
  if (w.key.size() > kKeyMax) return "Ключ настройки длиннее 128 символов";
  if (w.value_type.size() > kTypeMax) return "Тип значения длиннее 16 символов";
  if (w.category.size() > kCategoryMax) return "Категория длиннее 64 символов";
  if (w.description && w.description->size() > kDescriptionMax) return "Описание длиннее 512 символов";
  return std::nullopt;
}

}  // namespace

// A null clock is replaced by the system clock, so clock_ can be used without a check. A null
// engine is kept and handled at each use.
SettingsManager::SettingsManager(std::shared_ptr<db::OrmEngine> engine, std::shared_ptr<Clock> clock,
                                 SettingsCipher cipher)
    : engine_(std::move(engine)), clock_(clock ? std::move(clock) : Clock::system()), cipher_(std::move(cipher)) {}

// The declared type matters only for "json", where the text abc is stored with its quotes; under
// other types it is stored bare. Null becomes "" whatever the type.
std::string SettingsManager::serialize_value(const Json& value, const std::string& value_type) {
  if (value.is_null()) return "";
  PyJsonOptions keep_utf8;
  keep_utf8.ensure_ascii = false;
  if (value_type == "json") return py_json_dumps(value, keep_utf8);
  if (value.is_string()) return value.get<std::string>();
  // Written in the Python spelling; parse_value lowers the case, so "True" reads back as true.
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_number_float()) return py_float_repr(value.get<double>());
  if (value.is_number()) return value.dump();
  return py_json_dumps(value, keep_utf8);
}

// Never fails on bad text but falls back by type: "12" as integer gives 12 and "12.5" gives 0, an
// unknown boolean word gives false, and unreadable JSON gives {}. An absent value is null, and any
// other type returns the text unchanged.
Json SettingsManager::parse_value(const std::optional<std::string>& text, const std::string& value_type) {
  if (!text) return nullptr;
  if (value_type == "integer") return whole_number(*text).value_or(0);
  if (value_type == "boolean") {
    const std::string v = ascii_lower(*text);
    return v == "true" || v == "1" || v == "yes" || v == "on";
  }
  if (value_type == "json") {
    auto parsed = read_json(*text);
    return parsed ? std::move(*parsed) : Json::object();
  }
  return *text;
}

// The column name is a reserved word in MySQL and must be quoted, and the quote differs by
// database: double quotes for psql, backticks otherwise. Without an engine of its own the manager
// asks the shared one.
std::string SettingsManager::key_column() const {
  auto engine = engine_ ? engine_ : db::orm_engine();
  return engine && engine->driver_type() == "psql" ? "\"key\"" : "`key`";
}

std::optional<std::string> SettingsManager::clear_text(const Json& row) {
  auto text = db::row_opt_text(row, "value");
  // Empty text passes through even when marked encrypted, matching set_setting, which stores it
  // without calling the cipher.
  if (!text || text->empty() || !db::row_bool(row, "is_encrypted") || !cipher_.decrypt) return text;
  try {
    return cipher_.decrypt(*text);
  } catch (const std::exception& e) {
    // A value that cannot be decrypted is logged and returned as stored, so one such row does not
    // make a whole listing fail.
    log_.warning("Значение настройки " + db::row_text(row, "key") + " не расшифровано, прочитано как есть: " + e.what());
    return text;
  }
}

// Takes mu_ itself, and both callers reach it with no lock held. The age is measured on the steady
// clock, so changes to the wall clock do not extend or shorten it.
void SettingsManager::remember(const std::string& key, Json value) {
  std::lock_guard lock(mu_);
  cache_[key] = Cached{std::move(value), clock_->steady_now()};
}

Json SettingsManager::get_setting(const std::string& key, const Json& def) {
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      // An entry younger than kCacheTtl is returned without a query; an older one is dropped and
      // read again below.
      if (clock_->steady_now() - it->second.at < kCacheTtl) return it->second.value;
      cache_.erase(it);
    }
  }
  // The lock is released by now, so a slow query does not block other readers. Two threads that
  // miss together may both run it.
  const std::string k = key_column();
  auto rows = db::execute_once(engine_, "SELECT " + k + ", value, value_type, is_encrypted FROM system_settings WHERE " + k + " = :key",
                               Json{{"key", key}});
  const Json* row = rows.first();
  // A missing key is not cached: callers can pass different defaults, and a row added later is
  // seen at once.
  if (!row) return def;
  Json value = parse_value(clear_text(*row), db::row_text(*row, "value_type", "string"));
  remember(key, value);
  return value;
}

Json SettingsManager::set_setting(const SettingWrite& w) {
  // Refused input returns before the cipher or the database is used.
  if (auto refused = column_refusal(w)) return Json{{"success", false}, {"error", *refused}};
  try {
    const std::string text = serialize_value(w.value, w.value_type);
    // The plain text is kept beside the stored form because the cache is filled from it at the
    // end.
    std::string stored = text;
    if (w.is_encrypted && !text.empty()) {
      // With no cipher the write is refused rather than stored in the clear; the catch below turns
      // this into a failure result.
      if (!cipher_.encrypt) throw std::runtime_error("шифрование значений недоступно");
      stored = cipher_.encrypt(text);
    }
    Json params{{"key", w.key},
                {"value", stored},
                {"value_type", w.value_type},
                {"category", w.category},
                {"is_encrypted", w.is_encrypted},
                {"updated_by", w.updated_by ? Json(*w.updated_by) : Json(nullptr)},
                {"updated_at", db::sql_datetime(utc_now(*clock_))}};
    // On an update an empty or missing description leaves the stored one alone, as the column is
    // left out of the statement; on an insert it becomes NULL.
    const bool has_description = w.description && !w.description->empty();
    params["description"] = has_description ? Json(*w.description) : Json(nullptr);
    const std::string k = key_column();
    // An uncommitted session rolls back when it closes.
    db::Session s = db::session_on(engine_);
    {
      // FOR UPDATE locks a row that exists until the commit, so another writer of the same key
      // waits. Whether a row was found decides between update and insert.
      auto found = s.execute("SELECT id FROM system_settings WHERE " + k + " = :key FOR UPDATE", Json{{"key", w.key}});
      if (found.first()) {
        s.execute(std::string("UPDATE system_settings SET value = :value, value_type = :value_type, category = :category, ") +
                      (has_description ? "description = :description, " : "") +
                      "is_encrypted = :is_encrypted, updated_by = :updated_by, updated_at = :updated_at WHERE " + k +
                      " = :key",
                  params);
      } else {
        s.execute("INSERT INTO system_settings (" + k +
                      ", value, value_type, category, description, is_encrypted, updated_by, updated_at) VALUES "
                      "(:key, :value, :value_type, :category, :description, :is_encrypted, :updated_by, :updated_at)",
                  params);
      }
      s.commit();
    }
    // Runs only after the commit, so a failed write leaves the cache as it was. Parsing the text
    // gives what a later read would: "42" saved as integer is cached as the number 42.
    remember(w.key, parse_value(text, w.value_type));
    return Json{{"success", true}, {"key", w.key}};
  } catch (const std::exception& e) {
    log_.error(std::string("Ошибка при установке настройки: ") + e.what());
    return Json{{"success", false}, {"error", e.what()}};
  }
}

// Decrypts and parses as get_setting does, but leaves the cache alone.
Json SettingsManager::item_of(const Json& row) {
  const std::string type = db::row_text(row, "value_type", "string");
  auto at = db::row_opt_time(row, "updated_at");
  return Json{{"key", db::row_text(row, "key")},
              {"value", parse_value(clear_text(row), type)},
              {"value_type", type},
              {"category", db::row_text(row, "category")},
              {"description", db::row_value(row, "description")},
              {"is_encrypted", db::row_bool(row, "is_encrypted")},
              {"updated_at", at ? Json(isoformat(*at)) : Json(nullptr)},
              {"updated_by", db::row_value(row, "updated_by")}};
}

Json SettingsManager::list(const std::optional<std::string>& category) {
  const std::string k = key_column();
  std::string sql = "SELECT " + k + ", value, value_type, category, description, is_encrypted, updated_at, "
                    "updated_by FROM system_settings";
  Json params = Json::object();
  // The category is bound as a parameter; only the fixed column name is joined into the SQL.
  if (category) {
    sql += " WHERE category = :category";
    params["category"] = *category;
  }
  sql += " ORDER BY category, " + k;
  auto result = db::execute_once(engine_, sql, params);
  Json items = Json::array();
  for (const auto& row : result.rows) items.push_back(item_of(row));
  return Json{{"success", true}, {"settings", std::move(items)}};
}

Json SettingsManager::get_settings_by_category(const std::string& category) { return list(category); }

Json SettingsManager::get_all_settings() { return list(std::nullopt); }

Json SettingsManager::delete_setting(const std::string& key) {
  try {
    const std::string k = key_column();
    db::Session s = db::session_on(engine_);
    auto gone = s.execute("DELETE FROM system_settings WHERE " + k + " = :key", Json{{"key", key}});
    // Returns without a commit, since nothing was deleted; the session rolls back as it closes.
    if (gone.affected_rows == 0) return Json{{"success", false}, {"error", "Настройка не найдена"}};
    s.commit();
    // The cached value goes only once the deletion is committed; otherwise get_setting could go on
    // returning it until it expired.
    std::lock_guard lock(mu_);
    cache_.erase(key);
    return Json{{"success", true}};
  } catch (const std::exception& e) {
    log_.error(std::string("Ошибка при удалении настройки: ") + e.what());
    return Json{{"success", false}, {"error", e.what()}};
  }
}

// Makes the next get_setting of each key read the table, for instance after rows were changed by
// other means.
void SettingsManager::clear_cache() {
  std::lock_guard lock(mu_);
  cache_.clear();
}

}  // namespace qv::admin
