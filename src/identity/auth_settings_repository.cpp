/*
 * Resolves the lockout and public-account settings from the configuration, the `auth_settings`
 * rows and the built-in table. Both typed getters call resolve(), which takes what configured()
 * finds and fetches the remaining keys through stored(), then turn the JSON into typed fields. The
 * update methods collect checked entries first and pass them to store() as one batch. They answer
 * by reading back through the getters, so a configuration override shows up there instead of the
 * value just saved. Database errors are swallowed on reads but rise from writes.
 */
#include "identity/auth_settings_repository.hpp"

#include <stdexcept>

#include "db/orm_session.hpp"
#include "db/role_permission_merges.hpp"
#include "db/row_values.hpp"
#include "kernel/clock.hpp"
#include "kernel/py_json.hpp"
#include "kernel/time_util.hpp"
#include "kernel/json_reader.hpp"

namespace qv::identity {

namespace {

// The part before the dot names the section under `auth` in the configuration, the part after it
// the field in an update. configured() and field_of() both split there, and resolve() expects each
// of these keys in the built-in table.
constexpr const char* kMaxAttempts = "lockout.max_attempts";
constexpr const char* kWindow = "lockout.window_seconds";
constexpr const char* kDuration = "lockout.duration_seconds";
constexpr const char* kRequireVerification = "public.require_email_verification";
constexpr const char* kAllowRegistration = "public.allow_public_registration";
constexpr const char* kDefaultRole = "public.default_role_id";
constexpr const char* kBaseUrl = "public.confirmation_base_url";

// Null for a key outside the table. The pointer leads into what auth_settings_defaults() returns,
// so that table has to outlive its use. resolve() and get_lockout_config() dereference the result
// unchecked and may be given built-in keys only.
const Json* builtin_default(const std::string& key) {
  for (const auto& [k, v] : db::auth_settings_defaults())
    if (k == key) return &v;
  return nullptr;
}

// The record field of a stored key ("max_attempts" of "lockout.max_attempts").
std::string field_of(const std::string& key) { return key.substr(key.find('.') + 1); }

// True for signed and unsigned integers; 3.0 is a float in JSON and fails. Whether the role exists
// is a separate query in update_public_settings().
bool is_role_id(const Json& v) { return v.is_number_integer(); }

}  // namespace

Json LockoutSettings::to_json() const {
  return Json{{"max_attempts", max_attempts}, {"window_seconds", window_seconds}, {"duration_seconds", duration_seconds}};
}

Json PublicSettings::to_json() const {
  return Json{{"require_email_verification", require_email_verification},
              {"allow_public_registration", allow_public_registration},
              {"default_role_id", default_role_id},
              {"confirmation_base_url", confirmation_base_url}};
}

AuthSettingsRepository::AuthSettingsRepository(std::optional<Json> config, std::shared_ptr<db::OrmEngine> engine,
                                               std::shared_ptr<Clock> clock)
    : config_(config ? std::move(*config) : Json()),
      engine_(std::move(engine)),
      clock_(clock ? std::move(clock) : Clock::system()) {}

// "lockout.max_attempts" is looked up as auth, lockout, max_attempts. Keys without a dot or with
// another prefix have no override. The pointer leads into config_, so it is valid as long as the
// repository is.
const Json* AuthSettingsRepository::configured(const std::string& key) const {
  const auto dot = key.find('.');
  if (dot == std::string::npos) return nullptr;
  const std::string group = key.substr(0, dot);
  if (group != "lockout" && group != "public") return nullptr;
  const Json* section = json_object_at(json_object_at(&config_, "auth"), group);
  if (!section) return nullptr;
  auto it = section->find(key.substr(dot + 1));
  // Presence alone decides: an entry that is explicitly null still overrides the stored value.
  return it == section->end() ? nullptr : &*it;
}

Json AuthSettingsRepository::stored(const std::vector<std::string>& keys) const {
  Json out = Json::object();
  // An empty list would produce `IN ()`, which MySQL rejects; returning here also spares the query
  // when the configuration covers every key.
  if (keys.empty()) return out;
  try {
    std::string sql = "SELECT `key`, value_json FROM auth_settings WHERE `key` IN (";
    Json params = Json::object();
    // Keys travel as named parameters, never as SQL text: two keys give `IN (:k0, :k1)` with k0
    // and k1 bound.
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::string name = "k" + std::to_string(i);
      sql += (i ? ", :" : ":") + name;
      params[name] = keys[i];
    }
    sql += ")";
    for (const auto& row : db::execute_once(engine_, sql, params).rows) {
      std::string text = db::row_text(row, "value_json");
      if (text.empty()) continue;
      Json value = read_json_or_discarded(text);
      if (value.is_discarded()) continue;  // undecodable: the default stands
      out[db::row_text(row, "key")] = std::move(value);
    }
  } catch (const std::exception&) {
    // No database, or it failed: the defaults stand in.
  }
  return out;
}

// Each requested key is present in the result, so the getters can index it without a check.
Json AuthSettingsRepository::resolve(std::initializer_list<const char*> keys) const {
  Json out = Json::object();
  std::vector<std::string> wanted;
  for (const char* key : keys) {
    if (const Json* c = configured(key)) out[key] = *c;
    else wanted.emplace_back(key);
  }
  Json found = stored(wanted);
  // A stored JSON null counts as found: a saved null for `default_role_id` wins over the built-in
  // default.
  for (const auto& key : wanted) out[key] = found.contains(key) ? found[key] : *builtin_default(key);
  return out;
}

Json AuthSettingsRepository::get_value(const std::string& key, const Json& def) const {
  if (const Json* c = configured(key)) return *c;
  Json found = stored({key});
  if (found.contains(key)) return found[key];
  const Json* d = builtin_default(key);
  return d ? *d : def;
}

LockoutSettings AuthSettingsRepository::get_lockout_config() const {
  Json v = resolve({kMaxAttempts, kWindow, kDuration});
  // Falls back for the one bad key only; the other two keep their effective values. As nothing is
  // cached, the warning repeats on every call until the value is corrected.
  auto whole = [&](const char* key) {
    const Json& value = v[key];
    if (auto n = json_whole_number(value)) return *n;
    const int64_t fallback = builtin_default(key)->get<int64_t>();
    log_.warning("Настройка %s не целое число (%s): используется %d", key, value.dump(), fallback);
    return fallback;
  };
  // The fields are filled by position and share one type, so the compiler would not notice a
  // swapped pair: keep the order of LockoutSettings.
  return LockoutSettings{whole(kMaxAttempts), whole(kWindow), whole(kDuration)};
}

PublicSettings AuthSettingsRepository::get_public_config() const {
  Json v = resolve({kRequireVerification, kAllowRegistration, kDefaultRole, kBaseUrl});
  PublicSettings p;
  // A stored or configured flag may be something other than a boolean, such as 1, on which
  // get<bool>() would throw; truthiness accepts it.
  p.require_email_verification = json_truthy(v[kRequireVerification]);
  p.allow_public_registration = json_truthy(v[kAllowRegistration]);
  p.default_role_id = v[kDefaultRole];
  const Json& url = v[kBaseUrl];
  // Null becomes empty text and any other non-text value its JSON form, so 5 reads as "5".
  p.confirmation_base_url = url.is_string() ? url.get<std::string>() : url.is_null() ? "" : url.dump();
  return p;
}

Json AuthSettingsRepository::get_all_public_settings() const {
  return Json{{"public", get_public_config().to_json()}, {"lockout", get_lockout_config().to_json()}};
}

// Checks neither the key nor the type of the value; the typed getters do their own conversion when
// reading.
void AuthSettingsRepository::set_value(const std::string& key, const Json& value) const {
  store(Json{{key, value}});
}

// One transaction: every entry is stored or none.
void AuthSettingsRepository::store(const Json& entries) const {
  // An update without known fields ends here, before a session is opened.
  if (entries.empty()) return;
  // Taken once, so all rows of a batch carry the same updated_at.
  const std::string now = db::sql_datetime(std::chrono::floor<std::chrono::seconds>(utc_now(*clock_)));
  db::Session s = db::session_on(engine_);
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    // The upsert depends on a unique index over `key`; without one, every save would add another
    // row.
    s.execute(
        "INSERT INTO auth_settings (`key`, value_json, updated_at) VALUES (:key, :value, :now) "
        "ON DUPLICATE KEY UPDATE value_json = VALUES(value_json), updated_at = VALUES(updated_at)",
        Json{{"key", it.key()}, {"value", py_json_dumps(it.value())}, {"now", now}});
  }
  s.commit();
}

PublicSettings AuthSettingsRepository::update_public_settings(const Json& updates) const {
  Json entries = Json::object();
  // Picks one field out of `updates` by its short name. An absent field adds no entry, so its row
  // stays untouched, and an `updates` that is no object counts as having no fields.
  auto take = [&](const char* key, auto check, const char* rule) {
    const std::string field = field_of(key);
    if (!updates.is_object() || !updates.contains(field)) return;
    const Json& value = updates[field];
    if (!check(value)) throw std::invalid_argument(field + ": " + rule);
    entries[key] = value;
  };
  take(kRequireVerification, [](const Json& v) { return v.is_boolean(); }, "must be true or false");
  take(kAllowRegistration, [](const Json& v) { return v.is_boolean(); }, "must be true or false");
  take(kDefaultRole, [](const Json& v) { return v.is_null() || is_role_id(v); }, "must be null or a role id");
  take(kBaseUrl, [](const Json& v) { return v.is_null() || v.is_string(); }, "must be text or null");
  // The role is looked up only after all types have passed, and before anything is written. Null
  // skips the query, since it means no default role.
  if (entries.contains(kDefaultRole) && !entries[kDefaultRole].is_null()) {
    auto found = db::execute_once(engine_, "SELECT id FROM roles WHERE id = :id", Json{{"id", entries[kDefaultRole]}});
    if (!found.first()) throw std::invalid_argument("default_role_id: no role has this id");
  }
  store(entries);
  return get_public_config();
}

LockoutSettings AuthSettingsRepository::update_lockout_settings(const Json& updates) const {
  Json entries = Json::object();
  // A larger duration would overflow the lock time computed from it.
  constexpr int64_t kMost = 2147483647;
  auto take = [&](const char* key, int64_t least) {
    const std::string field = field_of(key);
    if (!updates.is_object() || !updates.contains(field)) return;
    const Json& value = updates[field];
    // Unsigned values are compared as unsigned, because 18446744073709551615 would become -1 as
    // int64_t. Negative numbers reach the second branch and fail against `least`. A float such as
    // 5.0 fails both, and 2147483648 is one too many.
    const bool in_range =
        value.is_number_unsigned()
            ? value.get<uint64_t>() >= static_cast<uint64_t>(least) && value.get<uint64_t>() <= kMost
            : value.is_number_integer() && value.get<int64_t>() >= least && value.get<int64_t>() <= kMost;
    if (!in_range)
      throw std::invalid_argument(field + ": must be a whole number from " + std::to_string(least) + " to " +
                                  std::to_string(kMost));
    entries[key] = value;
  };
  take(kMaxAttempts, 1);
  take(kWindow, 0);
  take(kDuration, 0);
  store(entries);
  return get_lockout_config();
}

}  // namespace qv::identity
