/*
 * Keeps webhook subscriptions in the database and sends events to them over HTTP, signed where a
 * secret is set, with retries and a delivery log. Create, update and delete check their input,
 * commit, and then rebuild an in-memory snapshot of the enabled rows; the commit must come first
 * or the snapshot would miss the change. A trigger picks hooks from that snapshot and awaits them
 * in turn: deliver builds and signs the body, send_once makes one request, and record writes the
 * log row. The snapshot pointer is shared between threads under a mutex and is replaced whole, so
 * a running trigger keeps the list it started with.
 */
#include "ops/webhook_manager.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "db/orm_session.hpp"
#include "db/row_values.hpp"
#include "http/async_utils.hpp"
#include "http/http_client.hpp"
#include "http/runtime.hpp"
#include "kernel/digest.hpp"
#include "kernel/hex.hpp"
#include "kernel/json_reader.hpp"
#include "kernel/py_json.hpp"
#include "kernel/time_util.hpp"
#include "kernel/utf8.hpp"

namespace qv::ops {

namespace asio = boost::asio;
template <class T>
using awaitable = asio::awaitable<T>;

namespace {

constexpr const char* kNotFound = "Webhook не найден";
constexpr const char* kNoMatch = "Нет подходящих webhooks";
constexpr const char* kNoAttempts = "Превышено количество попыток";
constexpr const char* kBadUrl = "URL webhook должен начинаться с http:// или https://";
constexpr const char* kSecretTooLong = "Секрет webhook слишком длинный";
// Compared with the encrypted text in bytes, not with the clear secret.
constexpr std::size_t kSecretColumn = 255;
// Counts requests in total, the first included: a retry_count of 5 means at most five requests,
// with pauses of 2, 4, 8 and 16 s between them.
constexpr int kMaxRetries = 5;
// In seconds, for one attempt rather than for the whole delivery.
constexpr int kMaxTimeout = 30;

// A field the store refuses before writing anything.
struct WebhookFieldError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Being noreturn, it lets the checks below use the value straight after the call, with no else
// branch.
[[noreturn]] void bad_value(const char* field) {
  throw WebhookFieldError(std::string("Недопустимое значение ") + field);
}

// Blocking work on the worker pool when called on an io thread, else here.
template <class F>
awaitable<void> blocking(F fn) {
  // Without a current runtime the job runs inline and blocks the caller until it is done.
  http::Runtime* rt = http::Runtime::current();
  if (!rt) {
    fn();
    co_return;
  }
  // std::function needs a copyable callable, so a job may not capture move-only values. The jobs
  // passed here capture references to locals of the awaiting coroutine, so they must be awaited
  // before those locals go out of scope.
  std::function<void()> job(std::move(fn));
  co_await rt->run_blocking_void(std::move(job));
}

// The token grammar of HTTP, used for header names and methods: no blanks, colons or control
// characters, and not empty. The unsigned char parameter matters, since isalnum is undefined for
// negative values.
bool is_token(std::string_view s) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || kExtra.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// The sizes are compared first because the three-iterator std::equal would otherwise read past the
// end of a shorter b.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// http:// or https:// with a host, no blanks or control characters.
void check_url(const Json& url) {
  if (!url.is_string()) throw WebhookFieldError(kBadUrl);
  const std::string& u = url.get_ref<const std::string&>();
  std::string_view rest;
  // The strict size comparison demands at least one character after the scheme, so a bare scheme
  // is refused here. The scheme is matched in any letter case.
  if (u.size() > 7 && iequals(std::string_view(u).substr(0, 7), "http://")) rest = std::string_view(u).substr(7);
  else if (u.size() > 8 && iequals(std::string_view(u).substr(0, 8), "https://")) rest = std::string_view(u).substr(8);
  else throw WebhookFieldError(kBadUrl);
  // Tested over the whole URL, not just the host: a line break or blank in the path would break
  // the request line. Bytes from 0x80 up pass.
  if (std::any_of(u.begin(), u.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7F; }))
    throw WebhookFieldError(kBadUrl);
  // The authority is cut off before the search for '@', so an '@' in the path is not taken for
  // user info. After the scheme, "u:p@host:8080/a@b" becomes "u:p@host:8080", then "host:8080",
  // then "host".
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // A bracketed IPv6 host contains colons itself, so it ends at ']' instead. With no ']' the
  // search gives npos, npos + 1 wraps to 0, and the host comes out empty and is refused below.
  if (!host.empty() && host.front() == '[') host = host.substr(0, host.find(']') + 1);
  else host = host.substr(0, host.find(':'));
  // Catches an authority with only a port, such as ":8080", or only user info, such as "u@".
  if (host.empty() || host == "[]") throw WebhookFieldError(kBadUrl);
}

// An empty array is accepted. Such a hook matches no event and is reached only by a trigger that
// names its id. Duplicates are kept and do no harm, as matching only asks whether the event is
// present.
std::vector<std::string> event_list(const Json& v) {
  if (!v.is_array()) bad_value("event_types");
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) bad_value("event_types");
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Header names the request framing owns are the client's, not the administrator's.
bool reserved_header(std::string_view name) {
  for (std::string_view r : {"host", "content-length", "transfer-encoding", "connection"})
    if (iequals(name, r)) return true;
  return false;
}

// An empty object passes. A single bad name or value refuses the whole set, so headers are not
// stored in part.
void check_headers(const Json& h) {
  if (!h.is_object()) bad_value("headers");
  for (const auto& [name, value] : h.items()) {
    if (!is_token(name) || reserved_header(name) || !value.is_string()) bad_value("headers");
    const auto& v = value.get_ref<const std::string&>();
    // The explicit length 3 keeps the NUL in the search set; built from the literal alone, the
    // view would end before it. A CR or LF in a value would start a new header line in the
    // request.
    if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) bad_value("headers");
  }
}

// Both bounds are inclusive. The value is compared as 64 bits before it is narrowed, so 4294967297
// is refused rather than turned into 1. Booleans, numeric strings and floats such as 3.0 are
// refused too.
int whole_number(const Json& v, const char* field, int lo, int hi) {
  if (!v.is_number_integer()) bad_value(field);
  const int64_t n = v.get<int64_t>();
  if (n < lo || n > hi) bad_value(field);
  return static_cast<int>(n);
}

// The token rule keeps blanks out of the request line. The letter case is stored as given.
void check_method(const Json& m) {
  if (!m.is_string() || m.get_ref<const std::string&>().size() > 16 || !is_token(m.get_ref<const std::string&>()))
    bad_value("method");
}

std::string stored_json(const Json& v) { return py_json_dumps(v, PyJsonOptions{.ensure_ascii = false}); }

// Falls back to def for a value that is not text and for text that does not parse. Valid JSON of
// another shape is returned as it is, so callers still test for array or object.
Json parsed_column(const Json& row, const char* column, Json def) {
  const Json& v = db::row_value(row, column);
  if (!v.is_string()) return def;
  Json parsed = read_json_or_discarded(v.get<std::string>());
  return parsed.is_discarded() ? def : parsed;
}

Json iso_or_null(const std::optional<UtcTime>& t) { return t ? Json(isoformat(*t)) : Json(); }

// Names stay readable and values become kMask, the same marker update_webhook recognises when a
// client sends the listing back.
Json masked_headers(const Json& headers) {
  Json out = Json::object();
  if (headers.is_object())
    for (const auto& [name, value] : headers.items()) out[name] = WebhookManager::kMask;
  return out;
}

// Lenient where the create and update checks are strict: a stored row with unusable events or
// headers still loads, with those parts dropped, so one odd row does not stop the whole snapshot.
CachedWebhook cached_from_row(const Json& row) {
  CachedWebhook h;
  h.id = db::row_int(row, "id");
  h.name = db::row_text(row, "name");
  h.url = db::row_text(row, "url");
  Json events = parsed_column(row, "event_types", Json::array());
  if (events.is_array())
    for (const auto& e : events)
      if (e.is_string()) h.event_types.push_back(e.get<std::string>());
  h.method = db::row_text(row, "method", "POST");
  if (h.method.empty()) h.method = "POST";
  h.headers = parsed_column(row, "headers", Json::object());
  if (!h.headers.is_object()) h.headers = Json::object();
  auto secret = db::row_opt_text(row, "secret");
  // An empty secret counts as none. deliver tests only whether the optional is set, so an empty
  // string let through here would be handed to decryption.
  if (secret && !secret->empty()) h.encrypted_secret = std::move(secret);
  h.timeout = static_cast<int>(db::row_int(row, "timeout", 10));
  h.retry_count = static_cast<int>(db::row_int(row, "retry_count", 3));
  h.enabled = db::row_bool(row, "enabled", true);
  return h;
}

// The trailing blank is needed, as callers append their WHERE or ORDER BY directly.
constexpr std::string_view kHookColumns =
    "SELECT id, name, url, event_types, secret, method, headers, enabled, retry_count, timeout, description, "
    "created_at, updated_at FROM webhooks ";

}  // namespace

// The digest is raw bytes and may contain NULs, so it is passed with its size. The result is 71
// characters: the 7 of the prefix and 64 hex digits.
std::string webhook_signature(const std::string& secret, const std::string& body) {
  const std::string mac = hmac_sha256(secret, body);
  return "sha256=" + to_hex(mac.data(), mac.size());
}

// answered decides which fields count: status and body when true, error when false. record stores
// null for the other side.
struct WebhookManager::Attempt {
  bool answered = false;
  int status = 0;
  std::string body;
  std::string error;
};

// Fills in the clock and sleeper once; the methods below use both without a null check. The
// snapshot stays null until the first reload.
WebhookManager::WebhookManager(WebhookOptions options) : opts_(std::move(options)) {
  if (!opts_.clock) opts_.clock = Clock::system();
  if (!opts_.sleeper) opts_.sleeper = [](std::chrono::nanoseconds d) { return http::async_sleep(d); };
}

// The lock covers only the copy of the pointer. The vector behind it is not changed once
// published, so callers read it without the lock for as long as they hold the pointer.
std::shared_ptr<const std::vector<CachedWebhook>> WebhookManager::cached() const {
  std::lock_guard lock(mu_);
  return cache_;
}

// The query and the row conversion run before the lock is taken, so triggers asking for the
// snapshot do not wait for the database. If the query throws, the old snapshot stays in place.
void WebhookManager::reload_cache() {
  auto res = db::execute_once(opts_.engine, std::string(kHookColumns) + "WHERE enabled = TRUE ORDER BY id");
  auto next = std::make_shared<std::vector<CachedWebhook>>();
  for (const auto& row : res.rows) next->push_back(cached_from_row(row));
  std::lock_guard lock(mu_);
  cache_ = std::move(next);
}

// Null and "" both mean no secret and give a null column. A real secret needs the encrypt
// callback; without one this throws rather than store clear text.
Json WebhookManager::stored_secret(const Json& secret) const {
  if (secret.is_null() || (secret.is_string() && secret.get_ref<const std::string&>().empty())) return nullptr;
  if (!secret.is_string()) bad_value("secret");
  if (!opts_.encrypt_secret) throw std::runtime_error("шифрование секретов webhook не настроено");
  std::string sealed = opts_.encrypt_secret(secret.get<std::string>());
  // The length is checked after encryption because the sealed text is what the column holds.
  if (sealed.size() > kSecretColumn) throw WebhookFieldError(kSecretTooLong);
  return sealed;
}

// The checks and the encryption run before a session is opened, so a refused field reaches no
// table. Field errors and database errors both come back as a failed result.
ResultMap WebhookManager::create_webhook(const Json& fields, std::optional<int64_t> created_by) {
  try {
    const Json& f = fields;
    // An explicit null is treated like a missing key and takes the default. The contains test must
    // come first, since operator[] on a const object requires the key to exist.
    auto get = [&](const char* k, Json def) { return f.contains(k) && !f[k].is_null() ? f[k] : def; };
    check_url(json_member(f, "url"));
    const std::vector<std::string> events = event_list(json_member(f, "event_types"));
    Json method = get("method", "POST");
    check_method(method);
    Json headers = get("headers", Json::object());
    check_headers(headers);
    // Only the upper bound is a real limit. Zero and negative counts are stored, and deliver then
    // answers without sending.
    const int retries = whole_number(get("retry_count", 3), "retry_count", INT32_MIN, kMaxRetries);
    const int timeout = whole_number(get("timeout", 10), "timeout", 1, kMaxTimeout);
    Json secret = stored_secret(json_member(f, "secret"));
    const std::string now = db::sql_datetime(std::chrono::floor<std::chrono::seconds>(utc_now(*opts_.clock)));

    int64_t id = 0;
    {
      // The block ends the session before reload_cache queries the table on its own.
      db::Session s = db::session_on(opts_.engine);
      // enabled goes through json_truthy whenever the key is present, null included; only a
      // missing key gives true.
      auto res = s.execute(
          "INSERT INTO webhooks (name, url, event_types, secret, method, headers, enabled, retry_count, timeout, "
          "description, created_at, created_by, updated_at) VALUES (:name, :url, :events, :secret, :method, :headers, "
          ":enabled, :retries, :timeout, :description, :now, :created_by, :now)",
          Json{{"name", json_member(f, "name")},
               {"url", f["url"]},
               {"events", stored_json(Json(events))},
               {"secret", secret},
               {"method", method},
               {"headers", stored_json(headers)},
               {"enabled", f.contains("enabled") ? json_truthy(f["enabled"]) : true},
               {"retries", retries},
               {"timeout", timeout},
               {"description", json_member(f, "description")},
               {"now", now},
               {"created_by", created_by ? Json(*created_by) : Json()}});
      // Where the driver reports no insert id, the row is looked up by name in the same session,
      // which sees its own uncommitted insert. If that finds nothing either, the id stays 0.
      if (res.last_insert_id) id = static_cast<int64_t>(*res.last_insert_id);
      else if (auto r = s.execute("SELECT id FROM webhooks WHERE name = :n", Json{{"n", json_member(f, "name")}}); r.first())
        id = db::row_int(*r.first(), "id");
      s.commit();
    }
    reload_cache();
    return result_ok(Json{{"id", id}});
  } catch (const std::exception& e) {
    log_.error("Ошибка при создании webhook: %s", e.what());
    return result_error(e.what());
  }
}

ResultMap WebhookManager::get_webhooks(bool enabled_only) {
  // created_at is written in whole seconds, so id breaks ties and keeps the order stable.
  auto res = db::execute_once(opts_.engine, std::string(kHookColumns) + (enabled_only ? "WHERE enabled = TRUE " : "") +
                                                "ORDER BY created_at DESC, id DESC");
  Json hooks = Json::array();
  for (const auto& row : res.rows) {
    Json events = parsed_column(row, "event_types", Json::array());
    // The query also selects the secret, but it is deliberately not copied here; keep it out when
    // adding fields.
    hooks.push_back(Json{{"id", db::row_int(row, "id")},
                         {"name", db::row_text(row, "name")},
                         {"url", db::row_text(row, "url")},
                         {"event_types", events.is_array() ? events : Json::array()},
                         {"method", db::row_text(row, "method", "POST")},
                         {"headers", masked_headers(parsed_column(row, "headers", Json::object()))},
                         {"enabled", db::row_bool(row, "enabled", true)},
                         {"retry_count", db::row_int(row, "retry_count", 3)},
                         {"timeout", db::row_int(row, "timeout", 10)},
                         {"description", db::row_value(row, "description")},
                         {"created_at", iso_or_null(db::row_opt_time(row, "created_at"))},
                         {"updated_at", iso_or_null(db::row_opt_time(row, "updated_at"))}});
  }
  return result_ok(Json{{"webhooks", hooks}});
}

ResultMap WebhookManager::update_webhook(int64_t webhook_id, const Json& fields) {
  // Anything but an object counts as an empty request, which for an existing row changes only
  // updated_at.
  const Json request = fields.is_object() ? fields : Json::object();
  try {
    {
      db::Session s = db::session_on(opts_.engine);
      // Read first for two reasons: to report an unknown id, and to have the stored headers at
      // hand for masked values.
      auto res = s.execute(std::string(kHookColumns) + "WHERE id = :id", Json{{"id", webhook_id}});
      const Json* row = res.first();
      if (!row) return result_error(kNotFound);
      auto named = [&](const char* k) { return request.contains(k); };
      std::string sets;
      Json params{{"id", webhook_id}};
      // The column name doubles as the parameter name, so a request with name and timeout gives
      // "name = :name, timeout = :timeout, updated_at = :updated_at". Column names come from the
      // literals below, not from the request; values travel as parameters. "id" is already taken
      // by the WHERE clause.
      auto set = [&](const char* column, Json value) {
        sets += (sets.empty() ? "" : ", ") + std::string(column) + " = :" + column;
        params[column] = std::move(value);
      };
      if (named("name")) set("name", request["name"]);
      if (named("url")) {
        check_url(request["url"]);
        set("url", request["url"]);
      }
      if (named("event_types")) set("event_types", stored_json(Json(event_list(request["event_types"]))));
      // The mask leaves the column alone, while null or "" clears the secret through
      // stored_secret.
      if (named("secret") && !(request["secret"].is_string() && request["secret"].get_ref<const std::string&>() == kMask))
        set("secret", stored_secret(request["secret"]));
      if (named("method")) {
        // Null resets the method to the default, as in create. The same holds for headers below,
        // but a null retry_count or timeout is refused here.
        Json m = request["method"].is_null() ? Json("POST") : request["method"];
        check_method(m);
        set("method", m);
      }
      if (named("headers")) {
        Json h = request["headers"].is_null() ? Json::object() : request["headers"];
        if (h.is_object()) {
          // A value sent back masked keeps the stored one.
          const Json stored = parsed_column(*row, "headers", Json::object());
          // Runs before check_headers, so restored values are checked as well. The result replaces
          // the whole stored object: with A and B stored, a request of A masked and C = "1" leaves
          // A with its old value, adds C and drops B.
          for (auto& [name, value] : h.items())
            if (value.is_string() && value.get_ref<const std::string&>() == kMask && stored.is_object() &&
                stored.contains(name))
              value = stored[name];
        }
        check_headers(h);
        set("headers", stored_json(h));
      }
      if (named("retry_count")) set("retry_count", whole_number(request["retry_count"], "retry_count", INT32_MIN, kMaxRetries));
      if (named("timeout")) set("timeout", whole_number(request["timeout"], "timeout", 1, kMaxTimeout));
      if (named("description")) set("description", request["description"]);
      if (named("enabled")) set("enabled", json_truthy(request["enabled"]));
      set("updated_at", db::sql_datetime(std::chrono::floor<std::chrono::seconds>(utc_now(*opts_.clock))));
      // sets cannot be empty here, because updated_at is added regardless of the request.
      s.execute("UPDATE webhooks SET " + sets + " WHERE id = :id", params);
      s.commit();
    }
    reload_cache();
    return result_ok();
  } catch (const std::exception& e) {
    log_.error("Ошибка при обновлении webhook: %s", e.what());
    return result_error(e.what());
  }
}

ResultMap WebhookManager::delete_webhook(int64_t webhook_id) {
  try {
    {
      db::Session s = db::session_on(opts_.engine);
      if (!s.execute("SELECT id FROM webhooks WHERE id = :id", Json{{"id", webhook_id}}).first())
        return result_error(kNotFound);
      // The log goes with its webhook, also where the table was made without the cascade.
      s.execute("DELETE FROM webhook_deliveries WHERE webhook_id = :id", Json{{"id", webhook_id}});
      s.execute("DELETE FROM webhooks WHERE id = :id", Json{{"id", webhook_id}});
      s.commit();
    }
    // Later triggers no longer find the webhook; one already running still holds the old snapshot
    // and may deliver to it.
    reload_cache();
    return result_ok();
  } catch (const std::exception& e) {
    log_.error("Ошибка при удалении webhook: %s", e.what());
    return result_error(e.what());
  }
}

ResultMap WebhookManager::get_deliveries(std::optional<int64_t> webhook_id, int64_t limit, int64_t offset) {
  std::string sql =
      "SELECT id, webhook_id, event_type, status_code, success, error_message, attempt, delivered_at, created_at "
      "FROM webhook_deliveries WHERE 1 = 1";
  Json params = Json::object();
  // The "1 = 1" in the base query lets this condition be appended with AND.
  if (webhook_id && *webhook_id != 0) db::and_where(sql, params, webhook_id, "webhook_id = :wid", "wid");
  sql += " ORDER BY created_at DESC, id DESC LIMIT :limit OFFSET :offset";
  // Negative values become 0, so a limit of -5 returns no rows rather than an SQL error.
  params["limit"] = std::max<int64_t>(limit, 0);
  params["offset"] = std::max<int64_t>(offset, 0);
  auto res = db::execute_once(opts_.engine, sql, params);
  Json out = Json::array();
  for (const auto& row : res.rows)
    out.push_back(Json{{"id", db::row_int(row, "id")},
                       {"webhook_id", db::row_int(row, "webhook_id")},
                       {"event_type", db::row_text(row, "event_type")},
                       {"status_code", db::row_value(row, "status_code")},
                       {"success", db::row_bool(row, "success", false)},
                       {"error_message", db::row_value(row, "error_message")},
                       {"attempt", db::row_int(row, "attempt", 1)},
                       {"delivered_at", iso_or_null(db::row_opt_time(row, "delivered_at"))},
                       {"created_at", iso_or_null(db::row_opt_time(row, "created_at"))}});
  return result_ok(Json{{"deliveries", out}});
}

// ---- deliveries ----

awaitable<Json> WebhookManager::trigger_webhook(std::string event_type, Json data, std::optional<int64_t> webhook_id) {
  // This local pointer must live to the end of the coroutine: selected holds raw pointers into the
  // vector, and a reload during an await would otherwise free it.
  auto hooks = cached();
  // Null means not loaded yet. A loaded but empty list is not null and causes no further query. A
  // database error during this load reaches the caller.
  if (!hooks) {
    auto load = [this] { reload_cache(); };
    co_await blocking(std::move(load));
    hooks = cached();
  }
  std::vector<const CachedWebhook*> selected;
  for (const auto& h : *hooks) {
    // A given id overrides the event filter, which allows sending an event the hook is not
    // subscribed to. Disabled hooks are still out of reach, since the snapshot holds enabled rows
    // only.
    if (webhook_id ? h.id == *webhook_id
                   : h.enabled && std::find(h.event_types.begin(), h.event_types.end(), event_type) != h.event_types.end())
      selected.push_back(&h);
  }
  // Having nobody to notify counts as success, with sent at 0.
  if (selected.empty()) co_return Json{{"success", true}, {"sent", 0}, {"message", kNoMatch}};
  Json results = Json::array();
  int sent = 0;
  for (const CachedWebhook* h : selected) {
    // Awaited one at a time, so the retries and pauses of one hook delay the hooks after it.
    Json r = co_await deliver(*h, event_type, data);
    if (r["success"] == true) ++sent;
    results.push_back(std::move(r));
  }
  const int total = static_cast<int>(selected.size());
  // success requires every selected hook to succeed: two out of three gives success false, sent 2,
  // total 3.
  co_return Json{{"success", sent == total}, {"sent", sent}, {"total", total}, {"results", std::move(results)}};
}

awaitable<Json> WebhookManager::deliver(const CachedWebhook& hook, const std::string& event_type, const Json& data) {
  Json envelope = Json::object();
  envelope["event_type"] = event_type;
  envelope["timestamp"] = isoformat(utc_now(*opts_.clock));
  envelope["data"] = data;
  // Serialised once, so the signed bytes are exactly the bytes sent, and retries repeat the same
  // body, timestamp and signature.
  const std::string body = py_json_dumps(envelope, PyJsonOptions{.ensure_ascii = false});

  std::optional<std::string> signature;
  if (hook.encrypted_secret) {
    // The message is carried out of the catch block because co_await is not allowed inside a
    // handler, and the log row is written with one.
    std::string error;
    try {
      if (!opts_.decrypt_secret) throw std::runtime_error("расшифровка секретов webhook не настроена");
      signature = webhook_signature(opts_.decrypt_secret(*hook.encrypted_secret), body);
    } catch (const std::exception& e) {
      error = std::string("Секрет webhook не удалось расшифровать: ") + e.what();
    }
    if (!signature) {
      // Never sent unsigned: the delivery fails and says why.
      Attempt failed;
      failed.error = error;
      // Logged as attempt 1 although no request went out. Decryption is not retried.
      auto rec = [this, &hook, &event_type, &body, &failed] { record(hook.id, event_type, body, failed, 1); };
      co_await blocking(std::move(rec));
      co_return Json{{"success", false}, {"error", error}};
    }
  }
  // Answers without a log row, since nothing was attempted.
  if (hook.retry_count <= 0) co_return Json{{"success", false}, {"error", kNoAttempts}};

  // With retry_count 3 the requests are separated by pauses of 2 s and 4 s. The last round returns
  // before the sleeper, so no pause follows it.
  for (int n = 1; n <= hook.retry_count; ++n) {
    Attempt a = co_await send_once(hook, body, signature);
    const bool last = n == hook.retry_count;
    // An attempt that got an HTTP answer is logged whatever its status. One without an answer is
    // logged only when it is the last, so three timeouts in a row leave a single row with attempt
    // 3.
    if (a.answered) {
      auto rec = [this, &hook, &event_type, &body, &a, n] { record(hook.id, event_type, body, a, n); };
      co_await blocking(std::move(rec));
      // Any other status is retried, including 3xx, as redirects are not followed, and 4xx.
      if (a.status >= 200 && a.status < 300) co_return Json{{"success", true}, {"status_code", a.status}};
      if (last)
        co_return Json{{"success", false},
                       {"status_code", a.status},
                       {"error", "HTTP " + std::to_string(a.status) + ": " + std::string(utf8_prefix(a.body, 200))}};
    } else if (last) {
      auto rec = [this, &hook, &event_type, &body, &a, n] { record(hook.id, event_type, body, a, n); };
      co_await blocking(std::move(rec));
      co_return Json{{"success", false}, {"error", a.error}};
    }
    co_await opts_.sleeper(std::chrono::seconds(int64_t{1} << n));
  }
  co_return Json{{"success", false}, {"error", kNoAttempts}};
}

awaitable<WebhookManager::Attempt> WebhookManager::send_once(const CachedWebhook& hook, const std::string& body,
                                                             const std::optional<std::string>& signature) {
  const std::chrono::milliseconds limit = std::chrono::seconds(hook.timeout);
  http::ClientOptions o;
  o.follow_redirects = false;  // a 3xx is the attempt's answer
  o.decompress = false;
  o.max_connections_per_host = 64;
  o.timeouts = http::Timeouts{limit, limit, limit};
  o.tls = opts_.tls;
  // Set after the copy from the options, so a caller's TLS settings cannot turn verification off.
  o.tls.verify = true;
  http::ClientRequest req(hook.method, hook.url);
  for (const auto& [name, value] : hook.headers.items()) {
    // These two are added below; letting stored ones through would send the header twice, and a
    // stored signature would not match the body.
    if (!value.is_string() || iequals(name, "Content-Type") || iequals(name, "X-Webhook-Signature")) continue;
    req.headers.emplace_back(name, value.get<std::string>());
  }
  req.headers.emplace_back("Content-Type", "application/json");
  if (signature) req.headers.emplace_back("X-Webhook-Signature", *signature);
  req.body = body;

  Attempt a;
  try {
    auto ex = co_await asio::this_coro::executor;
    http::HttpClient client(ex, o);
    const http::StreamLimits bounds{limit, limit, 16384};
    http::ClientStream stream = co_await client.open_stream(std::move(req), bounds);
    std::string answer;
    // The size is tested before a read, so the last chunk may overshoot: 60000 bytes plus a chunk
    // of 10000 gives 70000, cut to 65536 below.
    while (answer.size() < kMaxAnswerBytes) {
      auto chunk = co_await stream.read();
      if (!chunk) break;
      answer += *chunk;
    }
    // Reading can also stop because time ran out. Throwing here turns a partial answer into a
    // failed attempt instead of judging it by its status.
    if (stream.time_limit_reached())
      throw http::ClientError(http::ClientErrc::total_timeout,
                              "no whole answer within " + std::to_string(hook.timeout) + " s");
    if (answer.size() > kMaxAnswerBytes) answer.resize(kMaxAnswerBytes);
    // After the size cap the rest of the body is still unread, so the stream is closed rather than
    // drained.
    if (!stream.finished()) stream.close();
    a.answered = true;
    a.status = stream.status();
    // The answer may hold arbitrary bytes, and the cut can split a character; invalid sequences
    // are dropped before the text goes to the log and the error message.
    a.body = utf8_drop_invalid(answer);
  } catch (const std::exception& e) {
    // Starts afresh because the exception may come after answered was already set. The error is
    // kept non-empty so the log and the summary have a reason to show.
    a = Attempt{};
    a.error = e.what();
    if (a.error.empty()) a.error = "request failed";
  }
  co_return a;
}

// Swallows its own errors after logging them: a failed log write neither stops the retries nor
// changes the reported outcome.
void WebhookManager::record(int64_t webhook_id, const std::string& event_type, const std::string& payload,
                            const Attempt& a, int n) {
  try {
    const UtcTime now = std::chrono::floor<std::chrono::seconds>(utc_now(*opts_.clock));
    // The same 2xx rule as in deliver; change both together, or the log and the summary will
    // disagree. delivered_at is filled only when it holds.
    const bool ok = a.answered && a.status >= 200 && a.status < 300;
    db::Session s = db::session_on(opts_.engine);
    s.execute(
        "INSERT INTO webhook_deliveries (webhook_id, event_type, payload, status_code, response_body, success, "
        "error_message, attempt, delivered_at, created_at) VALUES (:wid, :event, :payload, :status, :body, :ok, "
        ":error, :attempt, :delivered, :now)",
        Json{{"wid", webhook_id},
             {"event", event_type},
             {"payload", payload},
             {"status", a.answered ? Json(a.status) : Json()},
             {"body", a.answered ? Json(std::string(utf8_prefix(a.body, 1000))) : Json()},
             {"ok", ok},
             {"error", a.answered ? Json() : Json(a.error)},
             {"attempt", n},
             {"delivered", ok ? Json(db::sql_datetime(now)) : Json()},
             {"now", db::sql_datetime(now)}});
    s.commit();
  } catch (const std::exception& e) {
    log_.error("Ошибка при сохранении результата доставки: %s", e.what());
  }
}

}  // namespace qv::ops
