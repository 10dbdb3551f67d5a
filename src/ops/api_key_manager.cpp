/*
 * Creates, edits, deletes and checks API keys held in the api_keys table, where a key is stored as
 * its SHA-256 digest and the plain text leaves only in the reply to its creation. A check hashes
 * the presented key, looks in a shared digest-keyed cache, and on a miss reads the row and caches
 * it. Changes commit to the database first and invalidate the cache afterwards; a generation
 * counter discards cache data that was read before an invalidation. Last-use times from cache hits
 * are queued and written by a background thread, so a hit does not wait for the database.
 */
#include "ops/api_key_manager.hpp"

#include <algorithm>

#include "db/orm_session.hpp"
#include "db/row_values.hpp"
#include "kernel/digest.hpp"
#include "kernel/py_json.hpp"
#include "kernel/json_reader.hpp"

namespace qv::ops {

namespace {

// Callers append a WHERE clause directly, so the trailing space matters. The list has to hold what
// info_from_row reads, plus key_hash, which reload_cache and update_api_key take from the same
// rows.
constexpr std::string_view kInfoColumns =
    "SELECT id, name, key_hash, key_prefix, permissions, key_type, linked_service_name, allowed_entities, enabled, "
    "expires_at FROM api_keys ";

constexpr const char* kSaveKeyMessage = "Сохраните ключ - он больше не будет показан";
constexpr const char* kNotFound = "API ключ не найден";

// A list of texts from a list, or from JSON text holding a list; anything else gives none.
std::vector<std::string> text_list(const Json& value) {
  // Works on a copy, because JSON text is replaced by its parsed form. The text ["a", 1] gives "a"
  // and "1"; text that does not parse fails the array test below and gives an empty list.
  Json list = value;
  if (value.is_string()) {
    list = read_json_or_discarded(value.get<std::string>());
  }
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& v : list) out.push_back(v.is_string() ? v.get<std::string>() : py_str(v));
  return out;
}

Json json_list(const std::vector<std::string>& items) { return Json(items); }

std::string stored_list(const std::vector<std::string>& items) {
  return py_json_dumps(json_list(items), PyJsonOptions{.ensure_ascii = false});
}

// Matches the two exact names only; "db:" followed by anything else does not count.
bool lists_db_permission(const std::vector<std::string>& permissions) {
  return std::find(permissions.begin(), permissions.end(), "db:query") != permissions.end() ||
         std::find(permissions.begin(), permissions.end(), "db:*") != permissions.end();
}

bool valid_key_type(std::string_view t) {
  return std::find(VALID_KEY_TYPES.begin(), VALID_KEY_TYPES.end(), t) != VALID_KEY_TYPES.end();
}

// The first field rule the key breaks, in rule order; the linked-service rules differ on update.
std::optional<std::string> field_rule_error(const std::string& key_type, const std::optional<std::string>& linked,
                                            const std::vector<std::string>& permissions,
                                            const std::vector<std::string>& allowed, bool creating) {
  // An empty service name counts as no link, the same as null.
  const bool has_link = linked && !linked->empty();
  if (!valid_key_type(key_type)) return "key_type должен быть public или service, получено: " + key_type;
  // The link rules run on creation only. On update, update_api_key clears the link of a public key
  // itself, so a leftover stored link must not cause a rejection.
  if (creating && key_type == "service" && !has_link) return "linked_service_name обязателен для service key";
  if (creating && key_type == "public" && has_link) return "linked_service_name должен быть null для public key";
  // An empty whitelist would make check_entity_whitelist refuse each db:query call, so such a key
  // is rejected up front. The rule covers db:* as well.
  if (lists_db_permission(permissions) && allowed.empty())
    return "allowed_entities обязателен (непустой) при permission db:query/db:*";
  return std::nullopt;
}

// Date-times are stored to the second, as the columns hold them.
UtcTime whole_second(UtcTime t) { return std::chrono::floor<std::chrono::seconds>(t); }

// No time becomes SQL NULL. Fractions are dropped, not rounded: 12:00:05.9 is stored as 12:00:05.
Json time_param(const std::optional<UtcTime>& t) { return t ? Json(db::sql_datetime(whole_second(*t))) : Json(); }

Json iso_or_null(const std::optional<UtcTime>& t) { return t ? Json(isoformat(*t)) : Json(); }

// An expiry from a request: ISO-8601 text (an offset converted to UTC); "" and null clear it.
std::optional<UtcTime> expiry_from(const Json& value) {
  // Nothing to parse, so the result is empty, which time_param turns into NULL and thereby removes
  // the expiry.
  if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) return std::nullopt;
  // Numbers and other JSON types are refused by throwing; update_api_key catches this and returns
  // it as an error result before its UPDATE has run. For valid text, 12:00+03:00 becomes 09:00
  // UTC.
  if (!value.is_string()) throw std::invalid_argument("expires_at должен быть датой ISO-8601");
  return fromisoformat(value.get<std::string>()).to_utc();
}

// Builds the in-memory form used for checks and for the cache. An unknown or missing key_type
// comes out as "service", and the list columns may hold JSON text.
ApiKeyInfo info_from_row(const Json& row) {
  ApiKeyInfo i;
  i.id = db::row_int(row, "id");
  i.name = db::row_text(row, "name");
  i.prefix = db::row_text(row, "key_prefix");
  i.permissions = text_list(db::row_value(row, "permissions"));
  i.key_type = normalize_key_type(row);
  i.linked_service_name = db::row_opt_text(row, "linked_service_name");
  i.allowed_entities = normalize_allowed_entities(row);
  i.enabled = db::row_bool(row, "enabled", true);
  i.expires_at = db::row_opt_time(row, "expires_at");
  return i;
}

// Keeps a string as it is, without JSON quotes, and gives other values their text form, so callers
// need not test the type first.
std::string text_or_repr(const Json& v) { return v.is_string() ? v.get<std::string>() : py_str(v); }

}  // namespace

// Built on first call and kept for the life of the process, so the returned reference stays valid.
const Json& api_key_permissions_catalog() {
  static const Json catalog = Json::array({
      {{"id", "db:query"}, {"label", "БД — запрос по сущности и действию"}, {"group", "public_api"}, {"key_types", {"public", "service"}}},
      {{"id", "db:*"}, {"label", "БД — полный доступ"}, {"group", "public_api"}, {"key_types", {"service"}}},
      {{"id", "mail:send"}, {"label", "Почта — отправка"}, {"group", "public_api"}, {"key_types", {"public", "service"}}},
      {{"id", "files:read"}, {"label", "Файлы — чтение"}, {"group", "public_api"}, {"key_types", {"public", "service"}}},
      {{"id", "files:write"}, {"label", "Файлы — запись"}, {"group", "public_api"}, {"key_types", {"service"}}},
  });
  return catalog;
}

// Takes either a database row or a JSON object, since both name the member key_type. The match is
// exact, so "Public" is not recognised and gives "service".
std::string normalize_key_type(const Json& info) {
  const Json& t = json_member(info, "key_type");
  if (t.is_string() && valid_key_type(t.get<std::string>())) return t.get<std::string>();
  return "service";
}

// Goes through text_list, so both a JSON array and a string holding one are accepted; a missing or
// unreadable list ends up empty, which check_entity_whitelist treats as no entity allowed.
std::vector<std::string> normalize_allowed_entities(const Json& info) {
  return text_list(json_member(info, "allowed_entities"));
}

// Compares whole names with no wildcard handling: holding "db:*" does not make
// has_permission("db:query") true. Callers must ask for each name they accept.
bool ApiKeyInfo::has_permission(std::string_view id) const {
  return std::find(permissions.begin(), permissions.end(), id) != permissions.end();
}

// An absent link or expiry is written as null, so the set of members is the same for each key.
Json ApiKeyInfo::to_json() const {
  return Json{{"id", id},
              {"name", name},
              {"prefix", prefix},
              {"permissions", json_list(permissions)},
              {"key_type", key_type},
              {"linked_service_name", linked_service_name ? Json(*linked_service_name) : Json()},
              {"allowed_entities", json_list(allowed_entities)},
              {"enabled", enabled},
              {"expires_at", iso_or_null(expires_at)}};
}

// Reads leniently: a member that is missing or has the wrong JSON type leaves the field at its
// default instead of throwing. Permissions must be a real array here, and entries that are not
// strings are skipped.
ApiKeyInfo ApiKeyInfo::from_json(const Json& info) {
  ApiKeyInfo i;
  if (auto id = json_whole_number(json_member(info, "id"))) i.id = *id;
  const Json& name = json_member(info, "name");
  if (name.is_string()) i.name = name.get<std::string>();
  const Json& prefix = json_member(info, "prefix");
  if (prefix.is_string()) i.prefix = prefix.get<std::string>();
  const Json& permissions = json_member(info, "permissions");
  if (permissions.is_array())
    for (const auto& p : permissions)
      if (p.is_string()) i.permissions.push_back(p.get<std::string>());
  i.key_type = normalize_key_type(info);
  const Json& linked = json_member(info, "linked_service_name");
  if (linked.is_string()) i.linked_service_name = linked.get<std::string>();
  i.allowed_entities = normalize_allowed_entities(info);
  const Json& enabled = json_member(info, "enabled");
  if (enabled.is_boolean()) i.enabled = enabled.get<bool>();
  return i;
}

// Returns whether the entity may be used and, if not, the reason to show. Just the whitelist is
// decided here, so a true result does not show that the key holds a database permission.
std::pair<bool, std::optional<std::string>> check_entity_whitelist(const ApiKeyInfo& info,
                                                                   const std::optional<std::string>& entity) {
  // The whitelist binds db:query alone. A key with db:* passes for any entity, and a key with
  // neither permission passes because the list does not concern it.
  if (info.has_permission("db:*") || !info.has_permission("db:query")) return {true, std::nullopt};
  if (!entity || entity->empty()) return {false, "entity обязателен для db:query"};
  if (info.allowed_entities.empty()) return {false, "entity не в whitelist (список пуст — deny-by-default)"};
  for (const auto& allowed : info.allowed_entities) {
    if (allowed == *entity) return {true, std::nullopt};
    // A trailing '*' makes the entry a prefix; elsewhere it is an ordinary character. "sales.*" is
    // cut to "sales." and admits "sales.orders" but not "sales", while a lone "*" is cut to an
    // empty prefix and admits any entity. The emptiness test must come first, since back() on an
    // empty string is undefined.
    if (!allowed.empty() && allowed.back() == '*' &&
        entity->starts_with(std::string_view(allowed).substr(0, allowed.size() - 1)))
      return {true, std::nullopt};
  }
  return {false, "entity '" + *entity + "' не разрешён для этого ключа"};
}

// Returns a datasource id and a database name. The platform pair, "core" with the configured
// database, is the fallback for public keys, keys without a link, and services that have no row.
std::pair<std::string, std::string> resolve_db_for_api_key(const ApiKeyInfo& info, const Json& platform_database_section,
                                                           const std::shared_ptr<db::OrmEngine>& engine) {
  const Json& db_name = json_member(platform_database_section, "database");
  std::pair<std::string, std::string> platform{"core", db_name.is_null() ? "" : text_or_repr(db_name)};
  if (info.key_type == "public" || !info.linked_service_name || info.linked_service_name->empty()) return platform;
  // A service may have several rows; ordering by id makes the lowest one win each time.
  auto res = db::execute_once(engine,
                              "SELECT datasource_id, database_name FROM service_databases WHERE service_name = :s "
                              "ORDER BY id LIMIT 1",
                              Json{{"s", *info.linked_service_name}});
  const Json* row = res.first();
  if (!row) return platform;
  std::string ds = db::row_text(*row, "datasource_id");
  std::string name = db::row_text(*row, "database_name");
  // Each half falls back by itself: a row with datasource "dw" and an empty name, on a platform
  // database "main", gives {"dw", "main"}.
  return {ds.empty() ? "core" : ds, name.empty() ? platform.second : name};
}

// --- cache ---

std::shared_ptr<ApiKeyCache> ApiKeyCache::process_wide() {
  static const auto cache = std::make_shared<ApiKeyCache>();
  return cache;
}

// Returns a copy, so the caller can go on using it after the lock is released and the entry is
// replaced or erased. Expiry and the enabled flag are left to the caller.
std::optional<ApiKeyInfo> ApiKeyCache::find(const std::string& digest) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(digest);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// Call this before reading the database and pass the result to fill or replace. Taken after the
// read, it could not reveal an invalidation that happened during the read.
uint64_t ApiKeyCache::begin_fill() const {
  std::lock_guard lock(mu_);
  return generation_;
}

void ApiKeyCache::fill(uint64_t generation, const std::string& digest, ApiKeyInfo info) {
  std::lock_guard lock(mu_);
  // Stores the entry only if nothing changed since begin_fill. If that returned 4 and an update
  // raised the counter to 5 meanwhile, the row may predate the update and is dropped; the next
  // check simply reads it again.
  if (generation == generation_) entries_.insert_or_assign(digest, std::move(info));
}

// Without a digest the whole cache is cleared.
void ApiKeyCache::invalidate(const std::optional<std::string>& digest) {
  std::lock_guard lock(mu_);
  // Raised even when one digest is erased, or when it was not cached at all, because a reader may
  // be holding the old row and about to store it. Fills of other keys in progress are dropped too,
  // at the cost of one more read each.
  ++generation_;
  if (digest) entries_.erase(*digest);
  else entries_.clear();
}

void ApiKeyCache::replace(uint64_t generation, std::unordered_map<std::string, ApiKeyInfo> entries) {
  std::lock_guard lock(mu_);
  if (generation != generation_) return;
  // The new map is itself a change: fills and reloads that began before it can no longer write
  // over it. Of two reloads started at the same generation, the first to finish wins.
  ++generation_;
  entries_ = std::move(entries);
}

std::size_t ApiKeyCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// --- manager ---

APIKeyManager::APIKeyManager(std::shared_ptr<db::OrmEngine> engine, std::shared_ptr<Clock> clock,
                             std::shared_ptr<RandomSource> random, std::shared_ptr<ApiKeyCache> cache)
    : engine_(std::move(engine)),
      clock_(clock ? std::move(clock) : Clock::system()),
      random_(random ? std::move(random) : RandomSource::secure()),
      cache_(cache ? std::move(cache) : ApiKeyCache::process_wide()) {}

// Destroying the std::jthread asks it to stop and joins it, and last_used_loop writes what is
// still queued before it returns. The thread member therefore has to be destroyed before the
// mutex, condition variable, queue and engine it uses.
APIKeyManager::~APIKeyManager() = default;

UtcTime APIKeyManager::now() const { return utc_now(*clock_); }

// Validation failures and database errors come back as error results, not exceptions. The key is
// committed before the cache is touched.
ResultMap APIKeyManager::create_api_key(const ApiKeyCreateRequest& request) {
  const std::string key_type = request.key_type.empty() ? "service" : request.key_type;
  const std::vector<std::string> permissions = request.permissions.value_or(std::vector<std::string>{});
  const std::vector<std::string> allowed = request.allowed_entities.value_or(std::vector<std::string>{});
  if (auto error = field_rule_error(key_type, request.linked_service_name, permissions, allowed, true))
    return result_error(*error);
  int64_t id = 0;
  std::string key;
  try {
    db::Session s = db::session_on(engine_);
    std::string digest;
    // key_hash identifies a key in lookups and in the cache, so a new random key is drawn until
    // its digest is not in the table.
    do {
      key = random_->hex(32);
      digest = sha256_hex(key);
    } while (s.execute("SELECT id FROM api_keys WHERE key_hash = :h", Json{{"h", digest}}).first());
    // A public key may arrive with an empty service name, which passes the rules; it is stored as
    // null.
    const Json linked = key_type == "service" && request.linked_service_name ? Json(*request.linked_service_name) : Json();
    // The digest goes into the table in place of the key itself. The first 8 characters are stored
    // openly as the prefix, so a key can be recognised in listings.
    auto res = s.execute(
        "INSERT INTO api_keys (name, key_hash, key_prefix, description, permissions, key_type, linked_service_name, "
        "allowed_entities, enabled, expires_at, created_at, created_by) VALUES (:name, :hash, :prefix, :description, "
        ":permissions, :key_type, :linked, :allowed, TRUE, :expires_at, :created_at, :created_by)",
        Json{{"name", request.name ? Json(*request.name) : Json()},
             {"hash", digest},
             {"prefix", key.substr(0, 8)},
             {"description", request.description ? Json(*request.description) : Json()},
             {"permissions", stored_list(permissions)},
             {"key_type", key_type},
             {"linked", linked},
             {"allowed", stored_list(allowed)},
             {"expires_at", time_param(request.expires_at ? std::optional(request.expires_at->to_utc()) : std::nullopt)},
             {"created_at", time_param(now())},
             {"created_by", request.created_by ? Json(*request.created_by) : Json()}});
    // If the driver reports no insert id, the row is found again by its digest, within the same
    // session and before the commit.
    if (res.last_insert_id) {
      id = static_cast<int64_t>(*res.last_insert_id);
    } else if (auto row = s.execute("SELECT id FROM api_keys WHERE key_hash = :h", Json{{"h", digest}}); row.first()) {
      id = db::row_int(*row.first(), "id");
    }
    s.commit();
  } catch (const std::exception& e) {
    log_.error("Ошибка при создании API ключа: %s", e.what());
    return result_error(e.what());
  }
  // The key exists now and is shown only in this reply: a failed cache reload must not lose it.
  try {
    // Clears first and then reloads. If the reload throws, the cache is left empty and
    // check_api_key falls back to reading the database.
    cache_->invalidate();
    reload_cache();
  } catch (const std::exception& e) {
    log_.error("Ошибка при обновлении кэша API ключей: %s", e.what());
  }
  return result_ok(Json{{"id", id}, {"key", key}, {"prefix", key.substr(0, 8)}, {"key_type", key_type},
                        {"message", kSaveKeyMessage}});
}

// Gives nothing for an unknown, disabled or expired key, without saying which. Database errors on
// the miss path are not caught here and reach the caller.
std::optional<ApiKeyInfo> APIKeyManager::check_api_key(const std::string& key) {
  const std::string digest = sha256_hex(key);
  const UtcTime t = now();
  if (auto hit = cache_->find(digest)) {
    // Cached entries can expire while they sit in the cache, so the expiry is tested on each hit.
    // The comparison is strict: a key expiring at 12:00:00 still passes at exactly 12:00:00, as it
    // does on the database path below.
    if (!hit->enabled || (hit->expires_at && t > *hit->expires_at)) return std::nullopt;
    note_last_use(hit->id, t);
    return hit;
  }
  // Must come before the query, so that an update or deletion committed while the row is being
  // read prevents fill from caching the old state.
  const uint64_t generation = cache_->begin_fill();
  db::Session s = db::session_on(engine_);
  auto res = s.execute(std::string(kInfoColumns) + "WHERE key_hash = :h AND enabled = TRUE", Json{{"h", digest}});
  const Json* row = res.first();
  // A failed lookup is not cached, so an unknown key costs a query each time, and a newly added
  // key is found without any invalidation.
  if (!row) return std::nullopt;
  ApiKeyInfo info = info_from_row(*row);
  if (info.expires_at && *info.expires_at < t) return std::nullopt;
  // On a miss the time is written directly, since a session is already open. The cache is filled
  // only after the commit, so a failed write leaves nothing cached.
  s.execute("UPDATE api_keys SET last_used = :t WHERE id = :id", Json{{"t", time_param(t)}, {"id", info.id}});
  s.commit();
  cache_->fill(generation, digest, info);
  return info;
}

std::optional<Json> APIKeyManager::validate_api_key(const std::string& key) {
  auto info = check_api_key(key);
  if (!info) return std::nullopt;
  return info->to_json();
}

// Lists all keys, disabled and expired ones included, newest first, with id settling equal
// creation times. The digest is not selected and so cannot reach the reply.
ResultMap APIKeyManager::get_api_keys() {
  auto res = db::execute_once(engine_,
                              "SELECT id, name, key_prefix, description, permissions, key_type, linked_service_name, "
                              "allowed_entities, enabled, last_used, expires_at, created_at, created_by FROM api_keys "
                              "ORDER BY created_at DESC, id DESC");
  Json keys = Json::array();
  for (const auto& row : res.rows) {
    // Shows the stored type as it is, with only an empty one read as "service"; info_from_row
    // would also turn an unknown type into "service".
    const std::string stored_type = db::row_text(row, "key_type");
    keys.push_back(Json{{"id", db::row_int(row, "id")},
                        {"name", db::row_text(row, "name")},
                        {"prefix", db::row_text(row, "key_prefix")},
                        {"description", db::row_value(row, "description")},
                        {"permissions", json_list(text_list(db::row_value(row, "permissions")))},
                        {"key_type", stored_type.empty() ? "service" : stored_type},
                        {"linked_service_name", db::row_value(row, "linked_service_name")},
                        {"allowed_entities", json_list(normalize_allowed_entities(row))},
                        {"enabled", db::row_bool(row, "enabled", true)},
                        {"last_used", iso_or_null(db::row_opt_time(row, "last_used"))},
                        {"expires_at", iso_or_null(db::row_opt_time(row, "expires_at"))},
                        {"created_at", iso_or_null(db::row_opt_time(row, "created_at"))},
                        {"created_by", db::row_value(row, "created_by")}});
  }
  return result_ok(Json{{"keys", keys}});
}

// Changes just the members present in fields, but checks the rules on the merged result of request
// and stored row. Adding db:query alone therefore succeeds if the row already has allowed
// entities.
ResultMap APIKeyManager::update_api_key(int64_t key_id, const Json& fields) {
  const Json request = fields.is_object() ? fields : Json::object();
  std::string digest;
  try {
    db::Session s = db::session_on(engine_);
    auto res = s.execute(std::string(kInfoColumns) + "WHERE id = :id", Json{{"id", key_id}});
    const Json* row = res.first();
    if (!row) return result_error(kNotFound);
    // The cache is keyed by digest while the caller knows only the id, so the digest is kept for
    // the invalidation after the commit.
    digest = db::row_text(*row, "key_hash");

    // Tells an absent member from one set to null: without expires_at the expiry stays, while
    // expires_at: null removes it.
    auto named = [&](const char* f) { return request.contains(f); };
    const std::string stored_type = db::row_text(*row, "key_type");
    // A key_type that is not a string is turned into text, so field_rule_error rejects it with a
    // message that shows the value.
    const std::string key_type = named("key_type") ? text_or_repr(request["key_type"])
                                                   : (stored_type.empty() ? "service" : stored_type);
    const Json linked = named("linked_service_name") ? request["linked_service_name"] : db::row_value(*row, "linked_service_name");
    const auto permissions = text_list(named("permissions") ? request["permissions"] : db::row_value(*row, "permissions"));
    const auto allowed = text_list(named("allowed_entities") ? request["allowed_entities"] : db::row_value(*row, "allowed_entities"));
    if (auto error = field_rule_error(key_type, linked.is_string() ? std::optional(linked.get<std::string>()) : std::nullopt,
                                      permissions, allowed, false))
      return result_error(*error);

    std::string sets;
    Json params{{"id", key_id}};
    // Adds one assignment whose parameter has the column's own name: name and enabled give "name =
    // :name, enabled = :enabled". Column names go into the SQL text directly, so pass literals
    // here, never request data; values travel as parameters.
    auto set = [&](const char* column, Json value) {
      sets += (sets.empty() ? "" : ", ") + std::string(column) + " = :" + column;
      params[column] = std::move(value);
    };
    if (named("name")) set("name", request["name"]);
    if (named("description")) set("description", request["description"]);
    if (named("permissions")) set("permissions", stored_list(permissions));
    if (named("key_type")) set("key_type", key_type);
    // A public key has its link cleared on each update, even if the request names neither the type
    // nor the link. This keeps a switch from service to public from leaving the old link behind.
    if (key_type == "public") set("linked_service_name", nullptr);
    else if (named("linked_service_name")) set("linked_service_name", linked);
    if (named("allowed_entities")) set("allowed_entities", stored_list(allowed));
    // Any JSON value is accepted and judged by truthiness, not only true and false.
    if (named("enabled")) set("enabled", json_truthy(request["enabled"]));
    if (named("expires_at")) set("expires_at", time_param(expiry_from(request["expires_at"])));
    // With no assignments the UPDATE would not be valid SQL, so it is skipped and the call still
    // succeeds.
    if (!sets.empty()) s.execute("UPDATE api_keys SET " + sets + " WHERE id = :id", params);
    s.commit();
  } catch (const std::exception& e) {
    log_.error("Ошибка при обновлении API ключа: %s", e.what());
    return result_error(e.what());
  }
  // From here on every check sees the change: the cached entry is gone before the reply.
  cache_->invalidate(digest);
  // Failure here is only logged: the change is committed and the stale entry already erased, so
  // the next check of this key reads the new row.
  try {
    reload_cache();
  } catch (const std::exception& e) {
    log_.error("Ошибка при обновлении кэша API ключей: %s", e.what());
  }
  return result_ok();
}

ResultMap APIKeyManager::delete_api_key(int64_t key_id) {
  std::string digest;
  try {
    db::Session s = db::session_on(engine_);
    auto res = s.execute("SELECT key_hash FROM api_keys WHERE id = :id", Json{{"id", key_id}});
    if (!res.first()) return result_error(kNotFound);
    // Read before the DELETE, because the digest cannot be looked up once the row is gone.
    digest = db::row_text(*res.first(), "key_hash");
    s.execute("DELETE FROM api_keys WHERE id = :id", Json{{"id", key_id}});
    s.commit();
  } catch (const std::exception& e) {
    log_.error("Ошибка при удалении API ключа: %s", e.what());
    return result_error(e.what());
  }
  // Erasing the entry is enough and no reload is needed: later checks miss the cache and find no
  // row. Fills that read the row before the deletion are dropped by the raised generation.
  cache_->invalidate(digest);
  return result_ok();
}

// Gives a prefix for public keys only. A missing or zero id, an unknown id and any other stored
// type, empty included, give nothing.
std::optional<std::string> APIKeyManager::get_public_key_prefix(std::optional<int64_t> key_id) {
  if (!key_id || *key_id == 0) return std::nullopt;
  auto res = db::execute_once(engine_, "SELECT key_prefix, key_type FROM api_keys WHERE id = :id", Json{{"id", *key_id}});
  const Json* row = res.first();
  if (!row || db::row_text(*row, "key_type") != "public") return std::nullopt;
  return db::row_text(*row, "key_prefix");
}

// Loads all enabled keys at once. Expired ones are loaded too and are refused by the expiry test
// in check_api_key. Should the cache change during the query, replace discards the result and the
// current entries stay.
void APIKeyManager::reload_cache() {
  const uint64_t generation = cache_->begin_fill();
  auto res = db::execute_once(engine_, std::string(kInfoColumns) + "WHERE enabled = TRUE");
  std::unordered_map<std::string, ApiKeyInfo> entries;
  for (const auto& row : res.rows) entries.emplace(db::row_text(row, "key_hash"), info_from_row(row));
  cache_->replace(generation, std::move(entries));
}

// --- last use after cache hits ---

void APIKeyManager::note_last_use(int64_t key_id, UtcTime at) {
  std::lock_guard lock(last_used_mu_);
  auto [it, fresh] = last_used_pending_.try_emplace(key_id, at);
  if (!fresh && it->second < at) it->second = at;
  // The writer starts with the first cache hit. The test is made under the lock, so concurrent
  // hits cannot start two threads.
  if (!last_used_writer_.joinable())
    last_used_writer_ = std::jthread([this](std::stop_token stop) { last_used_loop(stop); });
  // Wakes all waiters, because the writer and flush_last_used wait on the same condition variable
  // and waking one could pick the wrong one.
  last_used_cv_.notify_all();
}

void APIKeyManager::last_used_loop(std::stop_token stop) {
  std::unique_lock lock(last_used_mu_);
  while (true) {
    // Returns when there is work or a stop is requested. A stop with entries still queued goes on
    // to write them, and the loop ends once the queue is empty.
    last_used_cv_.wait(lock, stop, [this] { return !last_used_pending_.empty(); });
    if (last_used_pending_.empty()) return;  // stopping, nothing left to write
    auto batch = std::move(last_used_pending_);
    // A moved-from map has unspecified contents, so it is cleared explicitly before new entries
    // are added.
    last_used_pending_.clear();
    last_used_writing_ = true;
    // The lock is released during the database work, so note_last_use can queue further hits
    // without waiting. The writing flag, set beforehand, tells flush_last_used that the empty
    // queue does not yet mean finished.
    lock.unlock();
    for (const auto& [id, at] : batch) {
      try {
        // The condition keeps the stored time from moving backwards when a later use has already
        // been written, for instance by a cache miss. Each key is handled separately: a failure is
        // logged, its time is dropped, and the rest of the batch goes on.
        db::execute_once(engine_,
                         "UPDATE api_keys SET last_used = :t WHERE id = :id AND (last_used IS NULL OR last_used < :t)",
                         Json{{"t", time_param(at)}, {"id", id}});
      } catch (const std::exception& e) {
        log_.error("Ошибка при обновлении last_used: %s", e.what());
      }
    }
    lock.lock();
    last_used_writing_ = false;
    last_used_cv_.notify_all();
  }
}

// Blocks until the queue is empty and no batch is being written, with no time limit; hits arriving
// meanwhile extend the wait. It reports only that the writes were attempted, as failed ones are
// logged and not retried.
void APIKeyManager::flush_last_used() {
  std::unique_lock lock(last_used_mu_);
  last_used_cv_.wait(lock, [this] { return last_used_pending_.empty() && !last_used_writing_; });
}

}  // namespace qv::ops
