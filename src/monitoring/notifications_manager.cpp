/*
 * Stores notification channels and rules in the database and delivers events to the channels that
 * matching rules name. send_notification fills the rule cache when it is empty, picks rules with
 * matching_rules, finds each channel through channel() and hands it to send_to_channel, which
 * chooses the webhook, Slack, Telegram or email sender. Writes commit first and then refill the
 * in-memory caches. One mutex, mu_, guards both caches and the mail gateway pointer; it is held
 * for copies and swaps, not during database, HTTP or mail calls. Credentials are masked in
 * listings and in transport error texts.
 */
#include "monitoring/notifications_manager.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "db/orm_session.hpp"
#include "db/row_values.hpp"
#include "http/blocking_http_client.hpp"
#include "kernel/py_json.hpp"
#include "kernel/time_util.hpp"
#include "kernel/json_reader.hpp"

namespace qv::monitoring {

namespace {

// One text for two outcomes: a refused save in mail_refusal and a skipped delivery in send_email.
constexpr const char* kMailUnavailable = "Плагин почты недоступен. Невозможно включить email-канал.";
// Goes out as a warning on a save that succeeded; a degraded gateway does not block the channel.
constexpr const char* kMailDegraded = "Почта в режиме degraded: проверьте настройки транспорта.";
constexpr const char* kNotFound = "Канал не найден";
// In seconds; post_json turns it into 10000 milliseconds. Slack and Telegram use it as it is,
// webhooks when their own timeout is missing or unusable.
constexpr double kDefaultTimeout = 10;

// The columns an update may write (id aside).
const char* const kChannelColumns[] = {"name",        "channel_type", "enabled",    "config",
                                       "description", "created_at",   "created_by", "updated_at"};

Json failure(const std::string& error) { return Json{{"success", false}, {"error", error}}; }

// "INSERT INTO table (a, b) VALUES (:a, :b)" for the keys of `row` (column names of ours).
std::string insert_sql(std::string_view table, const Json& row) {
  // Both lists grow in the same pass, so the positions of columns and placeholders agree. The
  // caller passes the same `row` as parameters, which binds each :name to the value under that
  // key. The names become part of the SQL text and so must come from code, not from input.
  std::string columns, values;
  for (const auto& [column, value] : row.items()) {
    columns += (columns.empty() ? "" : ", ") + column;
    values += (values.empty() ? ":" : ", :") + column;
  }
  return "INSERT INTO " + std::string(table) + " (" + columns + ") VALUES (" + values + ")";
}

// Compact, with non-ASCII text left as it is. Bytes that are not valid UTF-8 are replaced; with
// the library's default handler dump would throw and the save would fail.
std::string json_text(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A stored JSON column; `fallback` when it does not parse.
Json parse_column(const Json& row, const char* column, Json fallback) {
  // Text that does not parse shows up as a discarded value, not as an exception, so one damaged
  // column does not stop a whole listing or refill.
  Json v = read_json_or_discarded(db::row_text(row, column));
  return v.is_discarded() ? fallback : v;
}

// Rules may hold ids as numbers or as digit texts. At most 18 digits are accepted, since any such
// number fits in 64 bits and stoll cannot overflow: "42" gives 42, while "", "-1" and a 19-digit
// text give nothing.
std::optional<std::int64_t> channel_id_of(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (!s.empty() && s.size() < 19 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }))
      return std::stoll(s);
  }
  return std::nullopt;
}

// Text comes out without JSON quotes. Header values are both sent and collected as secrets through
// this function, so the secret searched for is exactly the text that was sent.
std::string value_text(const Json& v) { return v.is_string() ? v.get<std::string>() : py_str(v); }

// Entries that are not text are dropped, and a value that is not an array gives an empty list.
std::vector<std::string> text_list(const Json& v) {
  std::vector<std::string> out;
  if (v.is_array())
    for (const auto& x : v)
      if (x.is_string()) out.push_back(x.get<std::string>());
  return out;
}

// Shared by the cache refill and the single lookup, whose queries select the same columns, so a
// channel looks the same whichever way it was found.
NotificationsManager::Channel channel_of_row(const Json& row) {
  NotificationsManager::Channel c;
  c.id = db::row_int(row, "id");
  c.name = db::row_text(row, "name");
  c.channel_type = db::row_text(row, "channel_type");
  c.config = parse_column(row, "config", Json::object());
  c.enabled = db::row_bool(row, "enabled", true);
  return c;
}

// The listing's copy of a configuration: credentials shown as the mask.
Json masked(const std::string& channel_type, Json config) {
  if (!config.is_object()) return config;
  // Header names stay readable and just their values are hidden. prepare_config has to know the
  // same members, since it exchanges a returned mask for the stored value.
  const Json mask(NotificationsManager::kMask);
  if (channel_type == "telegram" && config.contains("bot_token")) config["bot_token"] = mask;
  if (channel_type == "slack" && config.contains("webhook_url")) config["webhook_url"] = mask;
  if (channel_type == "webhook" && config.contains("headers") && config["headers"].is_object())
    for (auto& [name, value] : config["headers"].items()) value = mask;
  return config;
}

// `text` with every occurrence of each secret shown as the mask; the longer first, so that no
// part of one is left beside the mask of a shorter one it contains.
std::string without_secrets(std::string text, std::vector<std::string> secrets) {
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  const std::string_view mask = NotificationsManager::kMask;
  for (const auto& secret : secrets) {
    // An empty secret would be found at every position, and the loop below would go on inserting
    // masks without end.
    if (secret.empty()) continue;
    // The search resumes behind the inserted mask, so it ends even when the mask itself contains
    // the secret.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + mask.size()))
      text.replace(at, secret.size(), mask);
  }
  return text;
}

// Recognises the value that get_channels hands out in place of a credential. A client that edits a
// listed channel and sends it back returns this text for whatever it left alone.
bool is_mask(const Json& v) { return v.is_string() && v.get_ref<const std::string&>() == NotificationsManager::kMask; }

std::optional<std::string> optional_column(const Json& row, const char* column) { return db::row_opt_text(row, column); }

}  // namespace

NotificationsManager::NotificationsManager(NotificationsOptions options) : options_(std::move(options)) {
  // Later code dereferences options_.clock without a check, so it must be set from here on.
  if (!options_.clock) options_.clock = Clock::system();
  http::ClientOptions client;
  // A redirect is handed back as a reply instead of being followed, so the body and the headers go
  // to the configured address alone.
  client.follow_redirects = false;
  client.tls.verify = true;
  client.tls.ca_file = options_.ca_file;
  http_ = std::make_unique<http::BlockingHttpClient>(client);
}

// Defined where BlockingHttpClient is a complete type, which the unique_ptr member needs in order
// to delete it.
NotificationsManager::~NotificationsManager() = default;

// Users copy the pointer under the same lock and call the gateway after releasing it, so a gateway
// replaced meanwhile lives until those calls end. With a null pointer, email configurations are
// refused and email deliveries skipped.
void NotificationsManager::set_mail(std::shared_ptr<NotificationMail> mail) {
  std::lock_guard lock(mu_);
  mail_ = std::move(mail);
}

// An engine given in the options takes precedence over the shared db::get_session.
db::Session NotificationsManager::session() const {
  return options_.engine ? db::Session(options_.engine) : db::get_session();
}

// ---------------------------------------------------------------------------------------------
// Channels

std::optional<Json> NotificationsManager::mail_refusal(bool enabled, bool& degraded) {
  std::shared_ptr<NotificationMail> mail;
  {
    std::lock_guard lock(mu_);
    mail = mail_;
  }
  // Without the mail gateway an e-mail configuration can be neither checked nor used.
  std::string readiness = mail ? mail->readiness() : "unavailable";
  // A disabled channel may be saved while the gateway reports unavailable, but not when there is
  // no gateway at all. `degraded` is written only when nothing is refused.
  if (!mail || (enabled && readiness == "unavailable"))
    return Json{{"success", false}, {"error", kMailUnavailable}, {"code", "mail_unavailable"}};
  degraded = readiness == "degraded";
  return std::nullopt;
}

NotificationsManager::Prepared NotificationsManager::prepare_config(const std::string& channel_type, Json config,
                                                                    bool enabled, const Json* stored) {
  // The result carries either a refusal or the configuration to store, so callers must test
  // `refusal` first. `stored` is null for a new channel and the parsed old configuration for an
  // update.
  Prepared p;
  if (!config.is_object()) {
    p.refusal = failure("config должен быть объектом");
    return p;
  }
  // An empty object stands in for a missing or malformed old configuration, so the contains checks
  // below simply find nothing to restore.
  const Json& before = stored && stored->is_object() ? *stored : Json::object();
  if (channel_type == "email") {
    // The assignment is also the test: a refusal is kept in the result and returned before the
    // gateway is asked to check anything.
    if ((p.refusal = mail_refusal(enabled, p.degraded))) return p;
    std::shared_ptr<NotificationMail> mail;
    {
      std::lock_guard lock(mu_);
      mail = mail_;
    }
    // The gateway checks the configuration as submitted and normalizes it only if it passed; the
    // normalized form is what gets stored.
    auto [ok, message] = mail->validate_channel_config(config);
    if (!ok) {
      p.refusal = failure(message);
      return p;
    }
    p.config = mail->normalize_channel_config(config);
    return p;
  }
  if (channel_type == "telegram" && config.contains("bot_token")) {
    // `token` refers into `config`, so both branches change the configuration that is stored
    // below. A restored token skips encryption, because send_telegram decrypts just once.
    Json& token = config["bot_token"];
    if (is_mask(token) && before.contains("bot_token")) {
      token = before["bot_token"];  // already stored encrypted (or as an older row kept it)
    } else if (token.is_string() && !token.get_ref<const std::string&>().empty() && !is_mask(token)) {
      // Without an encryption function a new token is refused, not stored in plain text.
      if (!options_.encrypt_secret) {
        p.refusal = failure("Шифрование данных недоступно: токен бота не может быть сохранён");
        return p;
      }
      token = options_.encrypt_secret(token.get<std::string>());
    }
  }
  if (channel_type == "slack" && is_mask(json_member(config, "webhook_url")) && before.contains("webhook_url"))
    config["webhook_url"] = before["webhook_url"];
  if (channel_type == "webhook" && config.contains("headers") && config["headers"].is_object()) {
    // Headers are restored one by one by name, so a client can change one and send the others back
    // masked. With stored A and B, sending A masked and B as "new" keeps the old A and stores
    // "new" for B. A stored header that is not submitted is dropped.
    const Json& old_headers = json_member(before, "headers");
    for (auto& [name, value] : config["headers"].items())
      if (is_mask(value) && old_headers.is_object() && old_headers.contains(name)) value = old_headers[name];
  }
  p.config = std::move(config);
  return p;
}

Json NotificationsManager::create_channel(const std::string& name, const std::string& channel_type, const Json& config,
                                          const std::optional<std::string>& description, bool enabled,
                                          std::optional<std::int64_t> created_by) {
  // Runs before a session is opened, so a refused configuration touches no table.
  Prepared p = prepare_config(channel_type, config, enabled, nullptr);
  if (p.refusal) return *p.refusal;
  std::int64_t id = 0;
  try {
    auto s = session();
    const std::string now = db::sql_datetime(utc_now(*options_.clock));
    const Json row{{"name", name},
                   {"channel_type", channel_type},
                   {"enabled", enabled},
                   {"config", json_text(p.config)},
                   {"description", description ? Json(*description) : Json()},
                   {"created_at", now},
                   {"created_by", created_by ? Json(*created_by) : Json()},
                   {"updated_at", now}};
    auto r = s.execute(insert_sql("notification_channels", row), row);
    s.commit();
    id = static_cast<std::int64_t>(r.last_insert_id.value_or(0));
  } catch (const std::exception& e) {
    log_.error(std::string("Ошибка при создании канала уведомлений: ") + e.what());
    return failure(e.what());
  }
  // Comes after the commit so that the new row is seen. A database error in the refill is caught
  // there, so a channel that was saved is still reported as a success.
  refill_channels();
  Json out{{"success", true}, {"id", id}};
  if (channel_type == "email" && enabled && p.degraded) out["warning"] = kMailDegraded;
  return out;
}

Json NotificationsManager::get_channels(const std::optional<std::string>& channel_type) {
  auto s = session();
  // Disabled channels are left out of this listing. The type filter is added with a bound
  // parameter, so the caller's text does not become part of the SQL.
  std::string sql =
      "SELECT id, name, channel_type, config, description, enabled, created_at FROM notification_channels "
      "WHERE enabled = 1";
  Json params = Json::object();
  if (channel_type) {
    sql += " AND channel_type = :channel_type";
    params["channel_type"] = *channel_type;
  }
  auto r = s.execute(sql + " ORDER BY id", params);
  s.commit();
  Json list = Json::array();
  for (const auto& row : r.rows) {
    const std::string type = db::row_text(row, "channel_type");
    auto created = db::row_opt_time(row, "created_at");
    auto description = optional_column(row, "description");
    list.push_back(Json{{"id", db::row_int(row, "id")},
                        {"name", db::row_text(row, "name")},
                        {"channel_type", type},
                        {"config", masked(type, parse_column(row, "config", Json::object()))},
                        {"description", description ? Json(*description) : Json()},
                        {"enabled", db::row_bool(row, "enabled", true)},
                        {"created_at", created ? Json(isoformat(*created)) : Json()}});
  }
  return Json{{"success", true}, {"channels", std::move(list)}};
}

Json NotificationsManager::update_channel(std::int64_t channel_id, const Json& fields_in) {
  // Input that is not an object counts as empty, and the update then changes just updated_at.
  const Json fields = fields_in.is_object() ? fields_in : Json::object();
  bool degraded = false;
  std::string type;
  bool enabled_after = true;
  try {
    auto s = session();
    // The old row is needed first: it tells an unknown id apart and supplies the type, the enabled
    // flag and the configuration for whatever the input leaves out.
    auto found = s.execute("SELECT * FROM notification_channels WHERE id = :id", Json{{"id", channel_id}});
    if (!found.first()) return failure(kNotFound);
    const Json& row = *found.first();
    const bool stored_enabled = db::row_bool(row, "enabled", true);
    // The type in force after the update decides how the configuration is prepared, so a change of
    // type and configuration in one call follows the rules of the new type.
    const Json& new_type = json_member(fields, "channel_type");
    type = new_type.is_string() ? new_type.get<std::string>() : db::row_text(row, "channel_type");
    const Json& new_enabled = json_member(fields, "enabled");
    // Asks whether the field is present, not what it holds, so that an explicit false is not
    // mistaken for a missing field.
    enabled_after = fields.contains("enabled") ? json_truthy(new_enabled) : stored_enabled;

    Json sets = Json::object();
    if (fields.contains("config")) {
      const Json stored = parse_column(row, "config", Json::object());
      Prepared p = prepare_config(type, fields["config"], enabled_after, &stored);
      if (p.refusal) return *p.refusal;
      degraded = p.degraded;
      sets["config"] = json_text(p.config);
    }
    // The names end up in the SQL text below, so this fixed list decides which fields pass, and
    // other keys are ignored. The prepared configuration is already in `sets` and must not be
    // overwritten by the raw one from the input.
    for (const char* column : kChannelColumns)
      if (fields.contains(column) && !sets.contains(column)) sets[column] = fields[column];
    // A caller's own updated_at wins. Setting it otherwise also ensures that the SET clause has at
    // least one column.
    if (!sets.contains("updated_at")) sets["updated_at"] = db::sql_datetime(utc_now(*options_.clock));
    std::string sql = "UPDATE notification_channels SET ";
    bool first = true;
    for (const auto& [column, value] : sets.items()) {
      sql += (first ? "" : ", ") + column + " = :" + column;
      first = false;
    }
    Json params = sets;
    params["id"] = channel_id;
    s.execute(sql + " WHERE id = :id", params);
    s.commit();
  } catch (const std::exception& e) {
    log_.error(std::string("Ошибка при обновлении канала: ") + e.what());
    return failure(e.what());
  }
  refill_channels();
  Json out{{"success", true}};
  if (type == "email" && enabled_after) {
    // When the update carried a configuration, prepare_config has already reported the gateway's
    // state; otherwise it is asked here. A missing gateway gives no warning.
    if (!fields.contains("config")) {
      std::shared_ptr<NotificationMail> mail;
      {
        std::lock_guard lock(mu_);
        mail = mail_;
      }
      degraded = mail && mail->readiness() == "degraded";
    }
    if (degraded) out["warning"] = kMailDegraded;
  }
  return out;
}

Json NotificationsManager::delete_channel(std::int64_t channel_id) {
  try {
    auto s = session();
    // The lookup tells an unknown id from a real deletion, since DELETE on its own would quietly
    // remove nothing.
    auto found = s.execute("SELECT id FROM notification_channels WHERE id = :id", Json{{"id", channel_id}});
    if (!found.first()) return failure(kNotFound);
    s.execute("DELETE FROM notification_channels WHERE id = :id", Json{{"id", channel_id}});
    s.commit();
  } catch (const std::exception& e) {
    log_.error(std::string("Ошибка при удалении канала: ") + e.what());
    return failure(e.what());
  }
  refill_channels();
  return Json{{"success", true}};
}

void NotificationsManager::refill_channels() {
  // Filled without holding the lock and then swapped in whole, so readers see the old map or the
  // new one, not one half changed.
  std::map<std::int64_t, Channel> fresh;
  try {
    auto s = session();
    auto r = s.execute("SELECT id, name, channel_type, config, enabled FROM notification_channels WHERE enabled = 1");
    s.commit();
    for (const auto& row : r.rows) {
      Channel c = channel_of_row(row);
      fresh.emplace(c.id, std::move(c));
    }
  } catch (const std::exception& e) {
    // The write went through; lookups read the table until the next refill.
    log_.warning(std::string("Не удалось обновить кэш каналов уведомлений: ") + e.what());
  }
  // The swap happens after a failure too: an empty or partial map sends lookups to the table,
  // whereas the old map could go on serving a channel that was changed or deleted.
  std::lock_guard lock(mu_);
  channels_ = std::move(fresh);
}

std::optional<NotificationsManager::Channel> NotificationsManager::channel(std::int64_t id) {
  {
    // Returns a copy, so the caller can go on using the channel after a refill has replaced the
    // map.
    std::lock_guard lock(mu_);
    if (auto it = channels_.find(id); it != channels_.end()) return it->second;
  }
  auto s = session();
  // Unlike the refill, this query also finds disabled channels and they are cached as well, so the
  // caller has to check `enabled`. An id without a row is not cached and is looked up again next
  // time.
  auto r = s.execute("SELECT id, name, channel_type, config, enabled FROM notification_channels WHERE id = :id",
                     Json{{"id", id}});
  s.commit();
  if (!r.first()) return std::nullopt;
  Channel c = channel_of_row(*r.first());
  std::lock_guard lock(mu_);
  channels_[id] = c;
  return c;
}

// ---------------------------------------------------------------------------------------------
// Rules

Json NotificationsManager::create_rule(const std::string& name, const std::string& event_type, const Json& conditions,
                                       const Json& channel_ids, const std::optional<std::string>& description,
                                       bool enabled, std::int64_t priority, std::optional<std::int64_t> created_by) {
  std::int64_t id = 0;
  try {
    auto s = session();
    const std::string now = db::sql_datetime(utc_now(*options_.clock));
    // Conditions and channel ids are stored as given; matching_rules and send_notification check
    // their shape when they use them.
    const Json row{{"name", name},
                   {"event_type", event_type},
                   {"conditions", json_text(conditions)},
                   {"channel_ids", json_text(channel_ids)},
                   {"enabled", enabled},
                   {"priority", priority},
                   {"description", description ? Json(*description) : Json()},
                   {"created_at", now},
                   {"created_by", created_by ? Json(*created_by) : Json()},
                   {"updated_at", now}};
    auto r = s.execute(insert_sql("notification_rules", row), row);
    s.commit();
    id = static_cast<std::int64_t>(r.last_insert_id.value_or(0));
  } catch (const std::exception& e) {
    log_.error(std::string("Ошибка при создании правила уведомлений: ") + e.what());
    return failure(e.what());
  }
  // refill_rules lets exceptions out, unlike refill_channels. The rule is already committed here,
  // so a failed refill must not be reported as a failed creation, and the old list would lack the
  // new rule.
  try {
    refill_rules();
  } catch (const std::exception& e) {
    log_.warning(std::string("Не удалось обновить кэш правил уведомлений: ") + e.what());
    std::lock_guard lock(mu_);
    rules_.clear();  // refilled before the next match
  }
  return Json{{"success", true}, {"id", id}};
}

Json NotificationsManager::get_rules() {
  auto s = session();
  // Lists disabled rules too, in the order in which matching rules are applied: higher priority
  // first, then lower id.
  auto r = s.execute(
      "SELECT id, name, event_type, conditions, channel_ids, description, enabled, priority, created_at "
      "FROM notification_rules ORDER BY priority DESC, id");
  s.commit();
  Json list = Json::array();
  for (const auto& row : r.rows) {
    auto created = db::row_opt_time(row, "created_at");
    auto description = optional_column(row, "description");
    list.push_back(Json{{"id", db::row_int(row, "id")},
                        {"name", db::row_text(row, "name")},
                        {"event_type", db::row_text(row, "event_type")},
                        {"conditions", parse_column(row, "conditions", Json::object())},
                        {"channel_ids", parse_column(row, "channel_ids", Json::array())},
                        {"description", description ? Json(*description) : Json()},
                        {"enabled", db::row_bool(row, "enabled", true)},
                        {"priority", db::row_int(row, "priority")},
                        {"created_at", created ? Json(isoformat(*created)) : Json()}});
  }
  return Json{{"success", true}, {"rules", std::move(list)}};
}

void NotificationsManager::refill_rules() {
  // The id order of this query is what matching_rules keeps for equal priorities. `rules_` is
  // replaced after the last row has been read, so an exception on the way leaves the old list in
  // place.
  auto s = session();
  auto r = s.execute(
      "SELECT id, name, event_type, conditions, channel_ids, enabled, priority FROM notification_rules "
      "WHERE enabled = 1 ORDER BY id");
  s.commit();
  std::vector<Rule> fresh;
  for (const auto& row : r.rows) {
    Rule rule;
    rule.id = db::row_int(row, "id");
    rule.name = db::row_text(row, "name");
    rule.event_type = db::row_text(row, "event_type");
    rule.conditions = parse_column(row, "conditions", Json());
    rule.channel_ids = parse_column(row, "channel_ids", Json::array());
    rule.enabled = db::row_bool(row, "enabled", true);
    rule.priority = db::row_int(row, "priority");
    fresh.push_back(std::move(rule));
  }
  std::lock_guard lock(mu_);
  rules_ = std::move(fresh);
}

std::vector<NotificationsManager::Rule> NotificationsManager::matching_rules(const std::string& event_type,
                                                                             const Json& metadata) {
  std::vector<Rule> rules;
  {
    // Works on a copy, so a refill during matching changes nothing here and matched rules can be
    // moved out of it.
    std::lock_guard lock(mu_);
    rules = rules_;
  }
  std::vector<Rule> out;
  for (auto& rule : rules) {
    if (!rule.enabled || rule.event_type != event_type) continue;
    // A missing condition map matches every event of the type; one that is no map matches none.
    const Json& conditions = rule.conditions.is_null() ? Json::object() : rule.conditions;
    if (!conditions.is_object()) continue;
    // Each condition must be present in the metadata and equal as JSON, so text does not match a
    // number: {"cpu": 1} fits {"cpu": 1, "host": "a"} but not {"cpu": "1"}. An empty map leaves
    // this true.
    bool all = true;
    for (const auto& [key, expected] : conditions.items())
      if (!metadata.is_object() || !metadata.contains(key) || metadata[key] != expected) {
        all = false;
        break;
      }
    if (all) out.push_back(std::move(rule));
  }
  // A stable sort keeps the id order among equal priorities: ids 1, 2, 3 with priorities 0, 5, 5
  // come out as 2, 3, 1.
  std::stable_sort(out.begin(), out.end(), [](const Rule& a, const Rule& b) { return a.priority > b.priority; });
  return out;
}

// ---------------------------------------------------------------------------------------------
// Sending

Json NotificationsManager::send_notification(const std::string& event_type, const std::string& title,
                                             const std::string& message, const std::string& severity,
                                             const Json& metadata_in) {
  const Json metadata = metadata_in.is_object() ? metadata_in : Json::object();
  std::vector<Rule> rules;
  try {
    bool empty;
    {
      std::lock_guard lock(mu_);
      empty = rules_.empty();
    }
    // An empty cache can mean that it was not loaded yet, that create_rule cleared it, or that no
    // rule is enabled; in the last case the table is read again for each event.
    if (empty) refill_rules();
    rules = matching_rules(event_type, metadata);
  } catch (const std::exception& e) {
    log_.error(std::string("Ошибка при отправке уведомления: ") + e.what());
    return Json{{"success", false}, {"sent", 0}, {"errors", Json::array({e.what()})}};
  }
  // An event that no rule asks for is a success with nothing sent, not an error.
  if (rules.empty()) {
    log_.debug("Нет правил для события " + event_type);
    return Json{{"success", true}, {"sent", 0}, {"message", "Нет подходящих правил"}};
  }
  int sent = 0;
  Json errors = Json::array();
  for (const auto& rule : rules) {
    if (!rule.channel_ids.is_array()) continue;
    for (const auto& id_value : rule.channel_ids) {
      // The try sits inside the loop, so one failing channel does not keep the message from the
      // rest. A channel named by two matching rules is sent to once for each of them.
      try {
        auto id = channel_id_of(id_value);
        std::optional<Channel> ch = id ? channel(*id) : std::nullopt;
        if (!ch || !ch->enabled) continue;  // rules keep the ids of deleted channels
        Json r = send_to_channel(*ch, rule, title, message, severity, metadata);
        // Three outcomes: a delivery is counted, a skipped one is just logged, and anything else
        // adds an error. One of each gives sent 1, one error and success false; one sent and one
        // skipped give success true.
        if (json_truthy(json_member(r, "success"))) {
          ++sent;
        } else if (json_truthy(json_member(r, "skipped"))) {
          log_.warning("Email-канал пропущен: " + ch->name + " (" + value_text(json_member(r, "code")) + ")");
        } else {
          const Json& why = r.contains("error") ? r["error"] : json_member(r, "message");
          errors.push_back("Канал " + ch->name + ": " + value_text(why));
        }
      } catch (const std::exception& e) {
        log_.error(std::string("Ошибка при отправке уведомления: ") + e.what());
        // The lookup itself may have failed, so no channel name is at hand and the error quotes
        // the id from the rule.
        errors.push_back("Канал " + value_text(id_value) + ": " + e.what());
      }
    }
  }
  return Json{{"success", errors.empty()}, {"sent", sent}, {"errors", std::move(errors)}};
}

Json NotificationsManager::send_to_channel(const Channel& ch, const Rule& rule, const std::string& title,
                                           const std::string& message, const std::string& severity,
                                           const Json& metadata) {
  // Exceptions from the senders become failure maps here, so that send_notification can put the
  // channel's name before the error. The text is logged as it comes, so a sender has to mask its
  // secrets before throwing, as post_json does.
  try {
    if (ch.channel_type == "webhook") return send_webhook(ch, title, message, severity, metadata);
    if (ch.channel_type == "slack") return send_slack(ch, title, message, severity);
    if (ch.channel_type == "telegram") return send_telegram(ch, title, message, severity);
    if (ch.channel_type == "email") return send_email(ch, rule, title, message, severity, metadata);
    const std::string text = "Неподдерживаемый тип канала: " + ch.channel_type;
    log_.warning(text);
    return failure(text);
  } catch (const std::exception& e) {
    log_.error("Ошибка при отправке в канал " + ch.channel_type + ": " + e.what());
    return failure(e.what());
  }
}

Json NotificationsManager::post_json(const std::string& url, const std::string& body, const Json& headers,
                                     double timeout_seconds, const std::vector<std::string>& secrets) {
  http::ClientRequest req("POST", url);
  req.headers.emplace_back("Content-Type", "application/json");
  // Slack and Telegram pass null, which leaves Content-Type as the one header set here.
  if (headers.is_object())
    for (const auto& [name, value] : headers.items()) req.headers.emplace_back(name, value_text(value));
  req.body = body;
  // Seconds become milliseconds, 2.5 giving 2500, and the one limit fills all three timeouts of
  // the request.
  const auto limit = clamped_millis(timeout_seconds * 1000);
  req.timeouts = http::Timeouts{limit, limit, limit};
  // Client errors quote the address, and a reply may echo what it was sent. Only those parts are
  // masked: a short secret masked in our own words would show what it is.
  http::BlockingHttpClient::Result r;
  try {
    r = http_->try_request(std::move(req));
  } catch (const std::exception& e) {
    // Thrown again with the masked text, because send_to_channel logs and returns what()
    // unchanged.
    throw std::runtime_error(without_secrets(e.what(), secrets));
  }
  if (!r) return failure(r.detail.empty() ? r.error.message() : without_secrets(r.detail, secrets) + ": " + r.error.message());
  // The status alone decides: below 400 the body is not looked at, and from 400 on it becomes part
  // of the error.
  if (r.response.status < 400) return Json{{"success", true}};
  return failure("HTTP " + std::to_string(r.response.status) + ": " + without_secrets(r.response.body, secrets));
}

Json NotificationsManager::send_webhook(const Channel& ch, const std::string& title, const std::string& message,
                                        const std::string& severity, const Json& metadata) {
  const Json& url = json_member(ch.config, "url");
  if (!json_truthy(url)) return failure("URL не указан");
  double timeout = json_number_or(ch.config, "timeout", kDefaultTimeout);
  // Written as a negation so that NaN is caught too, since comparing it with 0 is false. Zero,
  // negative and infinite values also fall back to 10 seconds.
  if (!(timeout > 0) || !std::isfinite(timeout)) timeout = kDefaultTimeout;
  Json body{{"title", title},
            {"message", message},
            {"severity", severity},
            {"timestamp", isoformat(utc_now(*options_.clock))},
            {"metadata", metadata}};
  // Header values are masked in listings; so they are in what a failure says.
  const Json& headers = json_member(ch.config, "headers");
  // Collected with value_text, the same conversion post_json applies to the headers, so the masks
  // fit what was really sent.
  std::vector<std::string> secrets;
  if (headers.is_object())
    for (const auto& [name, value] : headers.items()) secrets.push_back(value_text(value));
  return post_json(value_text(url), py_json_dumps(body), headers, timeout, secrets);
}

Json NotificationsManager::send_slack(const Channel& ch, const std::string& title, const std::string& message,
                                      const std::string& severity) {
  const Json& url = json_member(ch.config, "webhook_url");
  if (!json_truthy(url)) return failure("Webhook URL не указан");
  // This colour stays for info and for a severity text not listed below.
  std::string color = "#36a64f";
  if (severity == "warning") color = "#ff9900";
  else if (severity == "error") color = "#ff0000";
  else if (severity == "critical") color = "#8b0000";
  Json attachment{{"color", color},
                  {"title", title},
                  {"text", message},
                  {"footer", "Quillvane"},
                  {"ts", static_cast<std::int64_t>(std::floor(options_.clock->unix_seconds()))}};
  // The address is the credential (masked in listings), and client errors quote it.
  return post_json(value_text(url), py_json_dumps(Json{{"attachments", Json::array({attachment})}}), nullptr,
                   kDefaultTimeout, {value_text(url)});
}

Json NotificationsManager::send_telegram(const Channel& ch, const std::string& title, const std::string& message,
                                         const std::string& severity) {
  const Json& stored = json_member(ch.config, "bot_token");
  const Json& chat_id = json_member(ch.config, "chat_id");
  if (!json_truthy(stored) || !json_truthy(chat_id)) return failure("Bot token или chat_id не указаны");
  std::string token = value_text(stored);
  if (options_.decrypt_secret) {
    try {
      // When this throws, the assignment does not happen and `token` keeps the stored text.
      token = options_.decrypt_secret(token);
    } catch (const std::exception&) {
      // A token stored before tokens were encrypted is used as it is.
    }
  }
  Json body{{"chat_id", chat_id},
            {"text", "*" + title + "*\n\n" + message + "\n\nSeverity: " + severity},
            {"parse_mode", "Markdown"}};
  // The token is part of the address, which transport errors quote.
  return post_json(options_.telegram_api_base + "/bot" + token + "/sendMessage", py_json_dumps(body), nullptr,
                   kDefaultTimeout, {token});
}

Json NotificationsManager::send_email(const Channel& ch, const Rule& rule, const std::string& title,
                                      const std::string& message, const std::string& severity, const Json& metadata) {
  std::shared_ptr<NotificationMail> mail;
  {
    std::lock_guard lock(mu_);
    mail = mail_;
  }
  // Marked as skipped, so send_notification logs it and adds no error; a missing gateway does not
  // turn the result for the other channels into a failure.
  if (!mail) return Json{{"success", false}, {"skipped", true}, {"code", "mail_unavailable"}, {"error", kMailUnavailable}};
  NotificationMail::Letter letter;
  letter.to = text_list(json_member(ch.config, "to"));
  letter.cc = text_list(json_member(ch.config, "cc"));
  letter.subject = title;
  letter.text = message;
  const Json& tmpl = json_member(ch.config, "template");
  letter.template_name = json_truthy(tmpl) ? value_text(tmpl) : "system.notification";
  letter.variables = Json{{"title", title}, {"message", message}, {"severity", severity}};
  const Json& rule_id = json_member(metadata, "rule_id");
  // For channel 3 and title "Disk full" the key is "alert:r7:3:Disk full" with rule_id "r7" in the
  // metadata, "alert:12:3:Disk full" when rule 12 matched and the metadata has other members only,
  // and "alert:channel:3:Disk full" when the metadata is empty. Message and severity are not part
  // of it, so events that differ just there share a key.
  const std::string channel_id = std::to_string(ch.id);
  // Without a rule id in the metadata the key names the rule that reached the channel.
  if (!metadata.empty())
    letter.idempotency_key =
        "alert:" + (rule_id.is_null() ? std::to_string(rule.id) : value_text(rule_id)) + ":" + channel_id + ":" + title;
  else
    letter.idempotency_key = "alert:channel:" + channel_id + ":" + title;
  // A missing rule id stays an empty text here; the matched rule's own id goes into the key alone.
  Json context{{"channel_id", ch.id}, {"rule_id", rule_id.is_null() ? Json("") : rule_id}};
  NotificationMail::Result r = mail->enqueue(letter, context);
  if (r.success) return Json{{"success", true}, {"job_id", r.job_id}};
  // A skip reported by the gateway keeps its code, which send_notification writes to the log.
  if (r.skipped) return Json{{"success", false}, {"skipped", true}, {"code", r.code}, {"error", r.message}};
  return Json{{"success", false},
              {"code", r.code},
              {"error", r.message.empty() ? std::string("Ошибка отправки email") : r.message}};
}

}  // namespace qv::monitoring
