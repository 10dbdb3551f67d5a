/*
 * Stores whole configurations as numbered rows of YAML text and turns rows back into result maps.
 * A save reads the highest version and inserts the one after it; a restore is a read followed by a
 * save, so it goes through the same numbering. Errors thrown by the database or by the YAML
 * conversion are logged and answered as a map with success false. The secret functions at the end
 * work on JSON alone: one replaces secret values with a fixed mask, the other puts current values
 * back where a returned configuration still holds that mask.
 */
#include "admin/config_history_manager.hpp"

#include "db/orm_session.hpp"
#include "db/query_result.hpp"
#include "db/row_values.hpp"
#include "kernel/config_loader.hpp"
#include "kernel/time_util.hpp"

namespace qv::admin {

namespace {

// Counts the first try too: a duplicate on the third insert is rethrown and becomes an error
// answer.
constexpr int kSnapshotAttempts = 3;

Json opt_json(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(); }

// An empty text (an empty configuration stored) reads as an empty map.
Json config_of(const std::string& yaml) {
  if (yaml.empty()) return Json::object();
  Json c = parse_yaml_text(yaml);
  // A parse that yields null is turned into an empty object too, so readers of a version get a map
  // in both cases.
  return c.is_null() ? Json::object() : c;
}

// Shared by the list and the single version, so both queries must select these six columns.
// Missing optional values become null rather than absent keys. The YAML text is left to the
// callers, which need it in different forms.
Json item_of(const Json& row) {
  auto changed_by = db::row_opt_int(row, "changed_by");
  auto description = db::row_opt_text(row, "description");
  auto created = db::row_opt_time(row, "created_at");
  return Json{{"id", db::row_int(row, "id")},
              {"version", db::row_int(row, "version")},
              {"changed_by", opt_json(changed_by)},
              {"change_type", db::row_text(row, "change_type")},
              {"description", description ? Json(*description) : Json()},
              {"created_at", created ? Json(isoformat(*created)) : Json()}};
}

// Counted in characters, as the column is.
int64_t char_count(const std::string& s) {
  int64_t n = 0;
  // UTF-8 continuation bytes have the bits 10xxxxxx and are skipped, so one byte per code point is
  // counted: "Да" is D0 94 D0 B0, 94 and B0 are skipped, and the result is 2.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

// A null clock falls back to the system one, because save_snapshot dereferences clock_ without a
// check.
ConfigHistoryManager::ConfigHistoryManager(std::shared_ptr<db::OrmEngine> engine, std::shared_ptr<Clock> clock)
    : engine_(std::move(engine)), clock_(clock ? std::move(clock) : Clock::system()) {}

Json ConfigHistoryManager::save_snapshot(const Json& config, std::optional<int64_t> changed_by,
                                         const std::string& change_type,
                                         const std::optional<std::string>& description) {
  try {
    // A null configuration is stored as empty text, which config_of reads back as an empty map.
    // Sorting the keys keeps the text independent of the order in which they were set.
    const std::string yaml = config.is_null() ? std::string() : to_yaml_text(config, /*sort_keys=*/true);
    // Only an absent description gets the default text; an empty one is stored as given.
    const std::string desc = description ? *description : "Изменение конфигурации (" + change_type + ")";
    for (int attempt = 1;; ++attempt) {
      // Opened inside the loop, so the session of a refused insert is gone before the maximum is
      // read again.
      db::Session s = db::session_on(engine_);
      auto top = s.execute("SELECT MAX(version) AS v FROM config_history");
      // MAX over an empty table gives a row holding NULL; the fallback 0 then makes the first
      // version 1. With 7 as the highest version the next is 8.
      const int64_t next = (top.first() ? db::row_int(*top.first(), "v", 0) : 0) + 1;
      try {
        auto ins = s.execute(
            "INSERT INTO config_history (version, config_yaml, changed_by, change_type, description, created_at) "
            "VALUES (:version, :config_yaml, :changed_by, :change_type, :description, :created_at)",
            Json{{"version", next},
                 {"config_yaml", yaml},
                 {"changed_by", opt_json(changed_by)},
                 {"change_type", change_type},
                 {"description", desc},
                 {"created_at", db::sql_datetime(utc_now(*clock_))}});
        // The commit sits inside the inner try, so a duplicate reported only at this point is
        // retried like one from the insert.
        s.commit();
        const int64_t id = static_cast<int64_t>(ins.last_insert_id.value_or(0));
        log_.info("Configuration snapshot saved", field("version", next), field("change_type", change_type),
                  field("changed_by", opt_json(changed_by)));
        return Json{{"success", true}, {"version", next}, {"id", id}};
      } catch (const std::exception& e) {
        // Another writer stored this number between our read and insert: take the next one.
        if (attempt >= kSnapshotAttempts || !db::is_duplicate_key_error(e.what())) throw;
      }
    }
  } catch (const std::exception& e) {
    // Reached by a failed YAML conversion, by errors other than duplicates, and by the last
    // duplicate.
    log_.error("Error saving config history: %s", e.what());
    return Json{{"success", false}, {"error", e.what()}};
  }
}

Json ConfigHistoryManager::get_history(int64_t limit, int64_t offset) {
  try {
    db::Session s = db::session_on(engine_);
    auto total = s.execute("SELECT COUNT(*) AS n FROM config_history");
    // Negative arguments are raised to 0: a limit of -5 asks for LIMIT 0 and answers an empty
    // page, while the total still counts all rows.
    auto res = s.execute(
        "SELECT id, version, config_yaml, changed_by, change_type, description, created_at FROM config_history "
        "ORDER BY version DESC LIMIT :limit OFFSET :offset",
        Json{{"limit", std::max<int64_t>(0, limit)}, {"offset", std::max<int64_t>(0, offset)}});
    s.commit();
    Json history = Json::array();
    for (const auto& row : res.rows) {
      Json item = item_of(row);
      // The list carries the size of the text instead of the configuration itself; get_version is
      // the call that returns the content.
      item["config_size"] = char_count(db::row_text(row, "config_yaml"));
      history.push_back(std::move(item));
    }
    return Json{{"success", true},
                {"history", std::move(history)},
                {"total", total.first() ? db::row_int(*total.first(), "n", 0) : 0}};
  } catch (const std::exception& e) {
    log_.error("Error getting config history: %s", e.what());
    return Json{{"success", false}, {"error", e.what()}, {"history", Json::array()}, {"total", 0}};
  }
}

Json ConfigHistoryManager::get_version(int64_t version) {
  try {
    db::Session s = db::session_on(engine_);
    auto res = s.execute(
        "SELECT id, version, config_yaml, changed_by, change_type, description, created_at FROM config_history "
        "WHERE version = :version",
        Json{{"version", version}});
    s.commit();
    // An unknown version is an ordinary answer, so it is returned without an error in the log.
    if (res.rows.empty())
      return Json{{"success", false}, {"error", "Version " + std::to_string(version) + " not found"}};
    const Json& row = res.rows[0];
    Json item = item_of(row);
    return Json{{"success", true},
                {"version", item["version"]},
                {"config", config_of(db::row_text(row, "config_yaml"))},
                {"changed_by", item["changed_by"]},
                {"change_type", item["change_type"]},
                {"description", item["description"]},
                {"created_at", item["created_at"]}};
  } catch (const std::exception& e) {
    log_.error("Error getting config version: %s", e.what());
    return Json{{"success", false}, {"error", e.what()}};
  }
}

Json ConfigHistoryManager::restore_version(int64_t version, std::optional<int64_t> changed_by,
                                           const std::optional<std::string>& description) {
  try {
    // get_version reports its failures in the map instead of throwing, so the flag has to be
    // tested before the configuration is used.
    Json fetched = get_version(version);
    if (!fetched.value("success", false)) return fetched;
    Json config = fetched["config"];
    // The configuration is only lent to the save here, because it is moved into the answer
    // afterwards. The save's own failure does not throw either; it shows as a null new_version.
    Json saved = save_snapshot(config, changed_by, "restore",
                               description ? *description : "Восстановление из версии " + std::to_string(version));
    return Json{{"success", true},
                {"restored_version", version},
                {"new_version", saved.value("success", false) ? saved["version"] : Json()},
                {"config", std::move(config)}};
  } catch (const std::exception& e) {
    log_.error("Error restoring config version: %s", e.what());
    return Json{{"success", false}, {"error", e.what()}};
  }
}

// ---- secrets ----------------------------------------------------------------------------

bool is_secret_key(std::string_view key) {
  for (std::string_view k : {"password", "secret", "secret_key", "master_key", "token", "api_key"})
    if (key == k) return true;
  // The size test asks for something before the ending: "db_password" matches, a bare "_token"
  // does not, and neither does "token_count".
  for (std::string_view end : {"_password", "_secret", "_token"})
    if (key.size() > end.size() && key.ends_with(end)) return true;
  return false;
}

// Rebuilds the tree recursively and leaves the argument untouched: {"db": {"password": "x",
// "port": 1}} comes back with the mask for password and 1 for port. A null under a secret key
// stays visible as a value that is not set.
Json mask_config_secrets(const Json& config) {
  if (config.is_array()) {
    Json out = Json::array();
    for (const auto& e : config) out.push_back(mask_config_secrets(e));
    return out;
  }
  if (!config.is_object()) return config;
  Json out = Json::object();
  for (const auto& [k, v] : config.items())
    out[k] = is_secret_key(k) && !v.is_null() && !v.is_object() && !v.is_array() ? Json(kSecretMask)
                                                                                 : mask_config_secrets(v);
  return out;
}

void keep_masked_secrets(Json& incoming, const Json& current) {
  if (incoming.is_array()) {
    // List elements are paired by index, not by content. With three incoming and two current
    // elements, the third is compared with null, so a masked secret in it is dropped.
    for (std::size_t i = 0; i < incoming.size(); ++i)
      keep_masked_secrets(incoming[i], current.is_array() && i < current.size() ? current[i] : Json());
    return;
  }
  if (!incoming.is_object()) return;
  // Keys are collected and erased after the loop, since erasing from the object while iterating it
  // would invalidate the iteration.
  std::vector<std::string> dropped;
  for (auto& [k, v] : incoming.items()) {
    const Json* cur = current.is_object() && current.contains(k) ? &current[k] : nullptr;
    // Both conditions count: the mask text under an ordinary key is kept as a plain value, and a
    // new secret under a secret key replaces the current one.
    if (is_secret_key(k) && v == Json(kSecretMask)) {
      if (cur) v = *cur;
      else dropped.push_back(k);  // the mask is no value: nothing to keep, nothing written
      continue;
    }
    keep_masked_secrets(v, cur ? *cur : Json());
  }
  for (const auto& k : dropped) incoming.erase(k);
}

}  // namespace qv::admin
