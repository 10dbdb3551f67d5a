#include "security/integrations_manager.hpp"

#include <algorithm>
#include <cctype>

#include "db/orm_session.hpp"
#include "db/row_values.hpp"
#include "http/blocking_http_client.hpp"
#include "kernel/json_reader.hpp"
#include "kernel/time_util.hpp"
#include "kernel/ascii_text.hpp"
#include "kernel/utf8.hpp"

namespace qv::security {

namespace {

constexpr const char* kNotFound = "Интеграция не найдена";
// The error text is stored in a TEXT column (64 KiB), its prefix included.
constexpr std::size_t kMaxErrorBody = 60 * 1024;
constexpr std::uint64_t kMaxReplyBody = 8 * 1024 * 1024;

const char* const kEditable[] = {"name", "integration_type", "enabled", "config", "description"};

Json failure(const std::string& error) { return Json{{"success", false}, {"error", error}}; }

std::string json_text(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool secret_key(const std::string& key) {
  const std::string k = ascii_lower(key);
  if (k == "password" || k == "token" || k == "secret" || k == "api_key") return true;
  for (std::string_view tail : {"_key", "_password", "_token", "_secret"})
    if (ends_with(k, tail)) return true;
  return false;
}

// "scheme://user:pass@host/..." with the password masked; other text as it is.
std::string mask_url_password(const std::string& s) {
  auto scheme = s.find("://");
  if (scheme == std::string::npos) return s;
  const std::size_t start = scheme + 3;
  std::size_t end = s.find_first_of("/?#", start);
  if (end == std::string::npos) end = s.size();
  const std::size_t at = s.rfind('@', end - 1);
  if (at == std::string::npos || at < start || end == start) return s;
  const std::size_t colon = s.find(':', start);
  if (colon == std::string::npos || colon > at) return s;
  return s.substr(0, colon + 1) + std::string(IntegrationsManager::kMask) + s.substr(at);
}

Json masked_value(const std::string& key, const Json& v) {
  if (secret_key(key) && !v.is_null()) return Json(IntegrationsManager::kMask);
  if (v.is_string()) return mask_url_password(v.get<std::string>());
  if (v.is_object()) return IntegrationsManager::masked(v);
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(masked_value("", e));
    return out;
  }
  return v;
}

std::string trimmed_base(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string text_of(const Json& config, const char* key) {
  const Json& v = json_member(config, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// At most 60 KiB of a reply, as valid UTF-8.
std::string reply_excerpt(const std::string& body) {
  return utf8_drop_invalid(std::string_view(body).substr(0, kMaxErrorBody));
}

Json time_or_null(const Json& row, const char* column) {
  auto t = db::row_opt_time(row, column);
  return t ? Json(isoformat(*t)) : Json();
}

}  // namespace

IntegrationsManager::IntegrationsManager(IntegrationsOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = Clock::system();
  http::ClientOptions client;
  client.follow_redirects = false;
  client.max_body_bytes = kMaxReplyBody;
  client.tls.verify = true;
  client.tls.ca_file = options_.ca_file;
  http_ = std::make_unique<http::BlockingHttpClient>(client);
}

IntegrationsManager::~IntegrationsManager() = default;

db::Session IntegrationsManager::session() const { return db::session_on(options_.engine); }

Json IntegrationsManager::masked(const Json& config) {
  if (!config.is_object()) return config;
  Json out = Json::object();
  for (const auto& [k, v] : config.items()) out[k] = masked_value(k, v);
  return out;
}

Json IntegrationsManager::unmasked(const Json& incoming, const Json& stored) {
  if (!incoming.is_object() || !stored.is_object()) return incoming;
  Json out = incoming;
  for (auto& [k, v] : out.items()) {
    if (!stored.contains(k)) continue;
    const Json& before = stored[k];
    if (v.is_object() && before.is_object()) {
      v = unmasked(v, before);
      continue;
    }
    const Json shown = masked_value(k, before);
    if (shown != before && v == shown) v = before;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Records

Json IntegrationsManager::create_integration(const std::string& name, const std::string& integration_type,
                                             const Json& config, const std::optional<std::string>& description,
                                             bool enabled, std::optional<std::int64_t> created_by) {
  if (!config.is_object()) return failure("config должен быть объектом");
  try {
    auto s = session();
    const std::string now = db::sql_datetime(utc_now(*options_.clock));
    auto r = s.execute(
        "INSERT INTO integrations (name, integration_type, enabled, config, description, created_at, created_by, "
        "updated_at) VALUES (:name, :type, :enabled, :config, :description, :now, :created_by, :now)",
        Json{{"name", name},
             {"type", integration_type},
             {"enabled", enabled},
             {"config", json_text(config)},
             {"description", description ? Json(*description) : Json()},
             {"now", now},
             {"created_by", created_by ? Json(*created_by) : Json()}});
    std::int64_t id = static_cast<std::int64_t>(r.last_insert_id.value_or(0));
    if (!r.last_insert_id) {
      auto back = s.execute("SELECT id FROM integrations WHERE name = :name", Json{{"name", name}});
      if (back.first()) id = db::row_int(*back.first(), "id");
    }
    s.commit();
    return Json{{"success", true}, {"id", id}};
  } catch (const std::exception& e) {
    log_.error(std::string("Ошибка при создании интеграции: ") + e.what());
    return failure(e.what());
  }
}

Json IntegrationsManager::get_integrations(const std::optional<std::string>& integration_type, bool enabled_only) {
  std::string sql = "SELECT * FROM integrations WHERE 1 = 1";
  Json params = Json::object();
  db::and_where(sql, params, integration_type, "integration_type = :type", "type");
  if (enabled_only) sql += " AND enabled = :enabled";
  if (enabled_only) params["enabled"] = true;
  auto s = session();
  auto r = s.execute(sql + " ORDER BY created_at DESC, id DESC", params);
  s.commit();
  Json list = Json::array();
  for (const auto& row : r.rows) {
    auto description = db::row_opt_text(row, "description");
    auto status = db::row_opt_text(row, "sync_status");
    auto error = db::row_opt_text(row, "sync_error");
    list.push_back(Json{{"id", db::row_int(row, "id")},
                        {"name", db::row_text(row, "name")},
                        {"integration_type", db::row_text(row, "integration_type")},
                        {"config", masked(Json::parse(db::row_text(row, "config")))},
                        {"description", description ? Json(*description) : Json()},
                        {"enabled", db::row_bool(row, "enabled", true)},
                        {"last_sync", time_or_null(row, "last_sync")},
                        {"sync_status", status ? Json(*status) : Json()},
                        {"sync_error", error ? Json(*error) : Json()},
                        {"created_at", time_or_null(row, "created_at")},
                        {"updated_at", time_or_null(row, "updated_at")}});
  }
  return Json{{"success", true}, {"integrations", std::move(list)}};
}

Json IntegrationsManager::update_integration(std::int64_t integration_id, const Json& fields_in) {
  const Json fields = fields_in.is_object() ? fields_in : Json::object();
  try {
    auto s = session();
    auto found = s.execute("SELECT config FROM integrations WHERE id = :id", Json{{"id", integration_id}});
    if (!found.first()) return failure(kNotFound);
    Json sets = Json::object();
    for (const char* column : kEditable) {
      if (!fields.contains(column)) continue;
      const Json& v = fields[column];
      if (std::string_view(column) == "config") {
        if (!v.is_object()) return failure("config должен быть объектом");
        Json stored = read_json_or_discarded(db::row_text(*found.first(), "config"));
        sets["config"] = json_text(unmasked(v, stored.is_discarded() ? Json::object() : stored));
      } else if (std::string_view(column) == "enabled") {
        sets["enabled"] = json_truthy(v);
      } else {
        sets[column] = v.is_string() || v.is_null() ? v : Json(json_text(v));
      }
    }
    sets["updated_at"] = db::sql_datetime(utc_now(*options_.clock));
    std::string sql = "UPDATE integrations SET ";
    bool first = true;
    for (const auto& [column, value] : sets.items()) {
      sql += (first ? "" : ", ") + column + " = :" + column;
      first = false;
    }
    Json params = sets;
    params["id"] = integration_id;
    s.execute(sql + " WHERE id = :id", params);
    s.commit();
    return Json{{"success", true}};
  } catch (const std::exception& e) {
    log_.error(std::string("Ошибка при обновлении интеграции: ") + e.what());
    return failure(e.what());
  }
}

Json IntegrationsManager::delete_integration(std::int64_t integration_id) {
  try {
    auto s = session();
    auto found = s.execute("SELECT id FROM integrations WHERE id = :id", Json{{"id", integration_id}});
    if (!found.first()) return failure(kNotFound);
    s.execute("DELETE FROM integrations WHERE id = :id", Json{{"id", integration_id}});
    s.commit();
    return Json{{"success", true}};
  } catch (const std::exception& e) {
    log_.error(std::string("Ошибка при удалении интеграции: ") + e.what());
    return failure(e.what());
  }
}

// ---------------------------------------------------------------------------------------------
// Sync

Json IntegrationsManager::sync_integration(std::int64_t integration_id) {
  std::string type;
  Json config;
  {
    auto s = session();
    auto found = s.execute("SELECT * FROM integrations WHERE id = :id", Json{{"id", integration_id}});
    s.commit();
    if (!found.first()) return failure(kNotFound);
    const Json& row = *found.first();
    if (!db::row_bool(row, "enabled", true)) return failure("Интеграция отключена");
    type = db::row_text(row, "integration_type");
    config = Json::parse(db::row_text(row, "config"));  // not JSON: the route's 500
  }
  try {
    db::execute_once(options_.engine,
                     "UPDATE integrations SET sync_status = 'pending', sync_error = NULL, updated_at = :now WHERE id = :id",
                     Json{{"now", db::sql_datetime(utc_now(*options_.clock))}, {"id", integration_id}});
    Json result = probe(type, config);
    const bool ok = json_truthy(json_member(result, "success"));
    const Json& error = json_member(result, "error");
    const std::string now = db::sql_datetime(utc_now(*options_.clock));
    db::execute_once(options_.engine,
                     "UPDATE integrations SET last_sync = :now, sync_status = :status, sync_error = :error, "
                     "updated_at = :now WHERE id = :id",
                     Json{{"now", now},
                          {"status", ok ? "success" : "failed"},
                          {"error", ok ? Json() : Json(error.is_string() ? error.get<std::string>() : json_text(error))},
                          {"id", integration_id}});
    return result;
  } catch (const std::exception& e) {
    const std::string text = e.what();
    try {
      db::execute_once(options_.engine,
                       "UPDATE integrations SET sync_status = 'failed', sync_error = :error WHERE id = :id",
                       Json{{"error", text}, {"id", integration_id}});
    } catch (const std::exception&) {
    }
    log_.error("Ошибка при синхронизации интеграции: " + text);
    return failure(text);
  }
}

Json IntegrationsManager::probe(const std::string& type, const Json& config) {
  if (type == "prometheus") {
    const std::string push = text_of(config, "pushgateway_url");
    if (push.empty()) return Json{{"success", true}, {"message", "Prometheus собирает метрики через /metrics endpoint"}};
    log_.info("Синхронизация с Prometheus Pushgateway");
    const std::string body = options_.metrics_text ? options_.metrics_text() : std::string();
    Json r = exchange("POST", trimmed_base(push) + "/metrics/job/quillvane", "", body);
    if (json_truthy(json_member(r, "success"))) return Json{{"success", true}, {"message", "Метрики отправлены в Pushgateway"}};
    return r;
  }
  if (type == "grafana") {
    const std::string url = text_of(config, "api_url");
    const std::string key = text_of(config, "api_key");
    if (url.empty() || key.empty()) return failure("API URL или ключ не указаны");
    Json r = exchange("GET", trimmed_base(url) + "/api/dashboards/home", "Bearer " + key, "");
    if (json_truthy(json_member(r, "success"))) return Json{{"success", true}, {"message", "Grafana синхронизирована"}};
    return r;
  }
  if (type == "elasticsearch") {
    const std::string url = text_of(config, "url");
    if (url.empty()) return failure("URL Elasticsearch не указан");
    Json r = exchange("GET", trimmed_base(url) + "/_cluster/health", "", "");
    if (json_truthy(json_member(r, "success"))) return Json{{"success", true}, {"message", "Elasticsearch доступен"}};
    return r;
  }
  return failure("Неподдерживаемый тип интеграции: " + type);
}

// success true below 400; else "HTTP {status}: {body}" or the exchange's error.
Json IntegrationsManager::exchange(const std::string& method, const std::string& url, const std::string& authorization,
                                   const std::string& body) {
  http::ClientRequest req(method, url);
  if (!authorization.empty()) req.headers.emplace_back("Authorization", authorization);
  if (method == "POST") {
    req.headers.emplace_back("Content-Type", "text/plain; version=0.0.4");
    req.body = body;
  }
  const auto limit = options_.probe_timeout;
  req.timeouts = http::Timeouts{limit, limit, limit};
  auto r = http_->try_request(std::move(req));
  if (!r) return failure(utf8_drop_invalid(r.detail.empty() ? r.error.message() : r.detail + ": " + r.error.message()));
  if (r.response.status < 400) return Json{{"success", true}};
  return failure("HTTP " + std::to_string(r.response.status) + ": " + reply_excerpt(r.response.body));
}

}  // namespace qv::security
