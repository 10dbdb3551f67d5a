/*
 * Finds, fetches and parses the database configuration of a backend service, over HTTP from its
 * endpoints or from a local directory tree. A request first resolves the path, then refuses unsafe
 * names and paths, then tries HTTP and the local file in the order the caller prefers. Both
 * sources end in the same parser, chosen by the path's extension, and in the same success or
 * failure map. Successful HTTP documents are kept in a cache shared by all callers under a mutex,
 * which is released before a network fetch starts.
 */
#include "ops/service_database_config.hpp"

#include <fstream>
#include <system_error>

#include "http/blocking_http_client.hpp"
#include "kernel/ascii_text.hpp"
#include "kernel/clock.hpp"
#include "kernel/config_loader.hpp"
#include "kernel/json_reader.hpp"
#include "kernel/logger.hpp"
#include "kernel/utf8.hpp"
#include "ops/toml_text.hpp"

namespace qv::ops {

namespace fs = std::filesystem;

namespace {

const Logger& log() {
  static const Logger l("ops.service_db_config");
  return l;
}

std::string trim(std::string_view s) { return std::string(strip_ascii_space(s)); }

// A value that is not a string counts as unset and gives "", so the path look-up moves on to its
// next source.
std::string text_of(const Json& v) { return v.is_string() ? trim(v.get<std::string>()) : std::string(); }

// The cast matters where char is signed: without it, the bytes of UTF-8 text from 0x80 up would
// compare as negative and be taken for control characters.
bool has_control(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

// The default config_path is a null Json, which leaves that key out of the reply.
Json failure(const std::string& service_name, const std::string& error, const Json& config_path = Json()) {
  Json out{{"success", false}, {"error", error}, {"service_name", service_name}};
  if (!config_path.is_null()) out["config_path"] = config_path;
  return out;
}

// A service_name or config_path the document already carries wins over the arguments, but
// `success` is overwritten, so the document's own value for it has no effect. An `error` key is
// left in place for the callers to judge.
Json finish(Json doc, const std::string& service_name, const std::string& config_path) {
  if (!doc.contains("service_name")) doc["service_name"] = service_name;
  if (!doc.contains("config_path")) doc["config_path"] = config_path;
  doc["success"] = true;
  return doc;
}

// The body as UTF-8: ISO-8859-1 (Latin-1) is converted; UTF-8 and undeclared charsets are taken as
// they are (the JSON, YAML and TOML readers expect UTF-8).
std::string body_text(const http::ClientResponse& r) {
  const auto ct = r.header("Content-Type");
  if (!ct) return r.body;
  const std::string lower = ascii_lower(*ct);
  const auto at = lower.find("charset=");
  if (at == std::string::npos) return r.body;
  // For `application/json; charset="ISO-8859-1"; x=y` the text after `charset=` loses its opening
  // quote and is cut at the next quote, semicolon or space, which leaves iso-8859-1. With none of
  // these present find_first_of gives npos and the whole text stays.
  std::string cs = trim(lower.substr(at + 8));
  if (!cs.empty() && cs.front() == '"') cs.erase(0, 1);
  cs = cs.substr(0, cs.find_first_of("\"; "));
  if (cs != "iso-8859-1" && cs != "latin1" && cs != "latin-1" && cs != "l1") return r.body;
  std::string out;
  // Twice the size is the upper bound, since a byte becomes at most two.
  out.reserve(r.body.size() * 2);
  for (unsigned char c : r.body) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Latin-1 byte values equal code points U+0080 to U+00FF, which take two bytes in UTF-8. For
      // 0xE9 the first is 0xC0 | 3 = 0xC3 and the second 0x80 | 0x29 = 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string with_leading_slash(std::string p) { return p.starts_with('/') ? p : "/" + p; }

}  // namespace

ConfigFormat config_format_of(std::string_view path) {
  const std::string p = ascii_lower(path);
  if (p.ends_with(".json")) return ConfigFormat::json;
  if (p.ends_with(".yml") || p.ends_with(".yaml")) return ConfigFormat::yaml;
  if (p.ends_with(".toml")) return ConfigFormat::toml;
  return ConfigFormat::json;
}

Json parse_config_text(std::string_view text, ConfigFormat format) {
  switch (format) {
    case ConfigFormat::yaml: {
      // The reader passes bytes through; a reply must stay valid UTF-8.
      if (!valid_utf8(text)) throw std::runtime_error("Текст не в кодировке UTF-8");
      Json doc = parse_yaml_text(std::string(text));
      // An empty YAML document reads as null; turning it into an object lets it pass the is-object
      // checks of both fetchers.
      return doc.is_null() ? Json::object() : doc;
    }
    case ConfigFormat::toml: return parse_toml_text(text);
    case ConfigFormat::json: break;
  }
  return read_json_or_throw(text);
}

std::string get_config_path_for_service(std::string_view service_name, const Json& service_metadata,
                                        const Json& global_config) {
  if (auto p = text_of(json_member(service_metadata, "database_config_path")); !p.empty()) return p;
  if (auto p = text_of(json_member(json_member(global_config, "services_database"), "default_config_path")); !p.empty())
    return p;
  // static_services may be an object keyed by service name or an array of entries with a `name`.
  // In the array, a matching entry without a usable path does not end the search, so a later entry
  // of the same name can still supply one.
  const Json& statics = json_member(json_member(global_config, "routing"), "static_services");
  if (statics.is_object()) {
    if (auto p = text_of(json_member(json_member(statics, service_name), "database_config_path")); !p.empty())
      return p;
  } else if (statics.is_array()) {
    for (const auto& entry : statics)
      if (json_member(entry, "name") == service_name)
        if (auto p = text_of(json_member(entry, "database_config_path")); !p.empty()) return p;
  }
  return kDefaultServiceDbConfigPath;
}

// A result that is not an object is a failure too. An `error` of null or "" does not count, but a
// non-string value such as 0 or false does.
bool is_failed_config(const Json& result) {
  if (!result.is_object()) return true;
  if (json_member(result, "success") == false) return true;
  const Json& e = json_member(result, "error");
  return !e.is_null() && !(e.is_string() && e.get<std::string>().empty());
}

// The name becomes one directory component under the local base. `..` is refused anywhere in it,
// so "a..b" is refused as well.
bool is_safe_service_name(std::string_view name) {
  if (name.empty() || has_control(name)) return false;
  return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

// Without a clock the system one is used. Cache ages are taken from its steady time, so a change
// of the wall clock neither expires nor prolongs an entry.
ServiceDatabaseConfigFetcher::ServiceDatabaseConfigFetcher(std::function<Json()> global_config,
                                                           std::optional<double> cache_ttl_seconds,
                                                           std::shared_ptr<Clock> clock)
    : global_config_(std::move(global_config)), ttl_(cache_ttl_seconds), clock_(clock ? std::move(clock) : Clock::system()) {}

std::size_t ServiceDatabaseConfigFetcher::cached_entries() const {
  std::lock_guard lk(mu_);
  return cache_.size();
}

std::string ServiceDatabaseConfigFetcher::resolve_path(const std::string& service_name,
                                                       const containers::ServiceView& service) const {
  // An empty function stands for an empty configuration, which leaves the service's metadata and
  // the built-in default as sources.
  return get_config_path_for_service(service_name, service.metadata, global_config_ ? global_config_() : Json::object());
}

Json ServiceDatabaseConfigFetcher::get_service_database_config(const std::string& service_name,
                                                               const containers::ServiceView& service,
                                                               const std::optional<std::string>& config_path,
                                                               bool prefer_http,
                                                               const std::optional<std::string>& local_base_path) {
  const std::string path = config_path ? *config_path : resolve_path(service_name, service);
  // Both become part of a file path or a request line: refused before anything is touched.
  if (!is_safe_service_name(service_name) || has_control(path)) return failure(service_name, kUnsafeConfigPath);
  // Dereferences the optional unchecked, so it may be called only where local_base_path is set;
  // both call sites test that first.
  auto local = [&]() -> Json {
    auto file = safe_local_config_path(*local_base_path, service_name, path);
    if (!file) return failure(service_name, kUnsafeConfigPath);
    return fetch_from_file(service_name, *file);
  };
  if (prefer_http && !service.endpoints.empty()) {
    Json r = fetch_from_http(service_name, service, path);
    // An `error` key of whatever value, even null or "", sends the call on to the local file;
    // is_failed_config alone would accept those two. Without a local base the HTTP result is
    // returned as it is.
    if (!is_failed_config(r) && !r.contains("error")) return r;
    return local_base_path ? local() : r;
  }
  if (local_base_path) return local();
  // Reached without a local base, so HTTP is used even if it was not preferred. With no endpoints
  // this can still answer from the cache.
  return fetch_from_http(service_name, service, path);
}

Json ServiceDatabaseConfigFetcher::fetch_from_http(const std::string& service_name,
                                                   const containers::ServiceView& service,
                                                   const std::optional<std::string>& config_path) {
  const std::string path = with_leading_slash(config_path ? *config_path : resolve_path(service_name, service));
  // Repeated here because this method can be called directly. A space or a control character would
  // break up the request line that carries the path.
  if (has_control(path) || path.find(' ') != std::string::npos) return failure(service_name, kUnsafeConfigPath);
  // The key holds the path with its leading slash, so `config/db.json` and `/config/db.json` share
  // an entry. Endpoints are not part of it.
  const auto key = std::make_pair(service_name, path);
  if (ttl_) {
    // An entry goes only once its age exceeds the TTL: at 300 seconds, one aged exactly 300 is
    // still served. The look-up precedes the endpoint check, so a cached document stays available
    // after the service has lost its endpoints, until it expires.
    std::lock_guard lk(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) {
      const auto age = std::chrono::duration<double>(clock_->steady_now() - it->second.second).count();
      if (age > *ttl_) cache_.erase(it);
      else return it->second.first;  // a copy: callers may change theirs
    }
  }
  if (service.endpoints.empty()) return failure(service_name, "У сервиса нет доступных endpoint", path);

  // Taken from the path, not from the reply's Content-Type.
  const ConfigFormat format = config_format_of(path);
  std::string last_error;
  // Endpoints are tried in order until one gives a usable document. Each failure overwrites
  // last_error, so the final reply reports the last endpoint's failure.
  for (const auto& ep : service.endpoints) {
    const std::string host = ep.host.empty() ? "localhost" : ep.host;
    const std::string url = "http://" + host + (ep.port == 80 ? "" : ":" + std::to_string(ep.port)) + path;
    try {
      http::ClientOptions opts;
      // With redirects off, a 302 is recorded as "HTTP 302" and the next endpoint is tried, so the
      // document can come only from an address in the service's endpoint list.
      opts.follow_redirects = false;
      opts.max_body_bytes = kMaxServiceDbConfigBytes;
      opts.timeouts = http::Timeouts{std::chrono::seconds(5), std::chrono::seconds(10), std::chrono::seconds(10)};
      http::BlockingHttpClient client(opts);  // a new client for every attempt
      http::ClientRequest req("GET", url);
      req.follow_redirects = false;
      auto r = client.try_request(std::move(req));
      if (!r) {
        if (r.error == http::make_error_code(http::ClientErrc::body_too_large)) last_error = "Ответ слишком большой";
        else if (http::is_timeout(r.error)) last_error = "Таймаут запроса";
        else last_error = r.detail.empty() ? r.error.message() : r.error.message() + ": " + r.detail;
        if (!http::is_timeout(r.error)) log().debug("Ошибка загрузки конфигурации БД с %s: %s", url, last_error);
        continue;
      }
      if (r.response.status != 200) {
        last_error = "HTTP " + std::to_string(r.response.status);
        continue;
      }
      Json doc = parse_config_text(body_text(r.response), format);
      if (!doc.is_object()) {
        last_error = "Ответ не является объектом";
        continue;
      }
      doc = finish(std::move(doc), service_name, path);
      // A document holding `error` is a failed fetch: not cached, the caller falls back.
      if (doc.contains("error")) return doc;
      if (ttl_) {
        // Locked for the store alone: two callers that missed at the same time both fetch, and the
        // later store replaces the earlier.
        std::lock_guard lk(mu_);
        cache_[key] = {doc, clock_->steady_now()};
      }
      return doc;
    } catch (const std::exception& e) {
      // Parse errors land here as well, so an unreadable document moves on to the next endpoint
      // like a network failure.
      last_error = e.what();
      log().debug("Ошибка загрузки конфигурации БД с %s: %s", url, last_error);
    }
  }
  return failure(service_name, last_error, path);
}

Json ServiceDatabaseConfigFetcher::fetch_from_file(const std::string& service_name, const std::string& file_path) {
  if (file_path.empty()) return failure(service_name, "Не указан путь к файлу");
  std::error_code ec;
  fs::path p(file_path);
  if (p.is_relative()) p = fs::absolute(p, ec);
  // The message shows the absolute path, while config_path in the reply keeps the form the caller
  // passed.
  if (ec || !fs::is_regular_file(p, ec)) return failure(service_name, "Файл не найден: " + p.string(), file_path);
  try {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("не удалось открыть файл");
    // One byte more than the limit is asked for, so a file of exactly 1048576 bytes is accepted
    // and a read of 1048577 proves a larger one without loading the rest. A shorter file sets the
    // stream's fail state, so the length comes from gcount.
    std::string text(kMaxServiceDbConfigBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxServiceDbConfigBytes) throw std::runtime_error("Файл слишком большой");
    Json doc = parse_config_text(text, config_format_of(p.string()));
    if (!doc.is_object()) return failure(service_name, "Содержимое файла не является объектом");
    return finish(std::move(doc), service_name, file_path);
  } catch (const std::exception& e) {
    log().debug("Ошибка чтения файла конфигурации БД %s: %s", file_path, std::string(e.what()));
    return failure(service_name, e.what(), file_path);
  }
}

std::optional<std::string> ServiceDatabaseConfigFetcher::safe_local_config_path(const std::string& local_base_path,
                                                                               const std::string& service_name,
                                                                               const std::string& path) {
  if (!is_safe_service_name(service_name) || has_control(path)) return std::nullopt;
  const std::string base_text = trim(local_base_path);
  if (base_text.empty()) return std::nullopt;
  std::error_code ec;
  // weakly_canonical resolves links and `..` in the part that exists and accepts a missing tail. A
  // file that is not there therefore still gets a path, and fetch_from_file reports it.
  const fs::path base = fs::weakly_canonical(fs::absolute(base_text, ec), ec);
  if (ec) return std::nullopt;
  const fs::path dir = fs::weakly_canonical(base / service_name, ec);
  if (ec) return std::nullopt;
  std::string rel = path;
  // Joining a path that starts with a slash would replace `dir` altogether, so leading slashes go
  // first. For a path of slashes only, find_first_not_of gives npos, everything is erased, and the
  // result is the service's directory.
  rel.erase(0, rel.find_first_not_of('/'));
  const fs::path candidate = rel.empty() ? dir : fs::weakly_canonical(dir / rel, ec);
  if (ec) return std::nullopt;
  // The added slash makes the prefix test end at a component border: below /srv/app lies
  // /srv/app/x, but not /srv/app2/x.
  auto below = [](const fs::path& inner, const fs::path& outer) {
    std::string o = outer.string();
    if (!o.ends_with('/')) o += '/';
    return inner.string().starts_with(o);
  };
  // Tested after links are resolved, so a service directory that is a link to a place outside the
  // base is refused.
  if (!below(dir, base)) return std::nullopt;
  if (candidate != dir && !below(candidate, dir)) return std::nullopt;
  return candidate.string();
}

}  // namespace qv::ops
