/*
 * Turns hand-written service entries from the configuration into a uniform shape and finds out
 * which version a service runs. Two validators answer with a flag and a message for the user,
 * while the normalising functions fill gaps with defaults and throw only for a port they cannot
 * read. They share the small text and port helpers at the top, so a port given as 8080 or as "
 * 8080 " means the same throughout. The version probe works on a raw or a normalised entry and
 * makes one blocking GET when no version is configured.
 */
#include "gateway/discovery/static_services.hpp"

#include <cctype>
#include <chrono>
#include <cmath>
#include <regex>
#include <stdexcept>

#include "http/blocking_http_client.hpp"
#include "kernel/ascii_text.hpp"
#include "kernel/time_util.hpp"

namespace qv::gateway {

namespace {

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  // Text of blanks alone ends here, so the search from the end below is sure to find a character.
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// Text of a scalar as it would print (numbers as numbers), "" for null.
std::string text_of(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  // Booleans, fractions, arrays and objects come out as JSON text, so true becomes "true".
  return v.dump();
}

// A whole number, or a text holding one (blanks around allowed); nothing otherwise.
std::optional<int64_t> port_number(const Json& port) {
  if (port.is_boolean()) return std::nullopt;
  if (port.is_number_integer()) return port.get<int64_t>();
  if (port.is_number_float()) {
    double d = port.get<double>();
    // 8080.0 gives 8080 and 80.5 gives nothing. The bound keeps the cast inside int64_t and in the
    // range where a double holds whole numbers exactly.
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 1e15) return static_cast<int64_t>(d);
    return std::nullopt;
  }
  if (!port.is_string()) return std::nullopt;
  std::string t = trim(port.get<std::string>());
  // At most fifteen digits are let through, so std::stoll below cannot overflow. "+8080" gives
  // 8080, while "80a" and an empty text give nothing.
  static const std::regex digits("[+-]?[0-9]{1,15}");
  if (!std::regex_match(t, digits)) return std::nullopt;
  return std::stoll(t);
}

// Anything but the two known values, null included, becomes "http"; validate_endpoint reports such
// a value instead.
std::string normalized_protocol(const Json& p) {
  std::string v = ascii_lower(trim(text_of(p)));
  return (v == "http" || v == "https") ? v : "http";
}

}  // namespace

Validation validate_service_name(const Json& name) {
  if (!name.is_string() || name.get<std::string>().empty()) return {false, "Имя сервиса обязательно"};
  static const std::regex rule("[A-Za-z][A-Za-z0-9_-]{0,63}");
  // The whole trimmed text must match, which allows 1 to 64 characters. Trimming serves the check
  // alone, so the caller still holds the name as given. A name of blanks passes the test above and
  // is turned down here.
  if (!std::regex_match(trim(name.get<std::string>()), rule))
    return {false, "Имя сервиса: латиница, цифры, дефис/подчёркивание; начинается с буквы"};
  return {true, std::nullopt};
}

// Checks host, then port, then protocol, and reports the first failure only.
Validation validate_endpoint(const Json& host, const Json& port, const Json& protocol) {
  if (trim(text_of(host)).empty()) return {false, "Host обязателен"};
  auto p = port_number(port);
  if (!p) return {false, "Port должен быть числом"};
  // The literal is split after \x93 because a hex escape takes in every hex digit that follows,
  // and would swallow 65535.
  if (*p < 1 || *p > 65535) return {false, "Port должен быть в диапазоне 1\xE2\x80\x93" "65535"};
  // Null means "http", but an empty or blank text is not null and is rejected below.
  std::string proto = protocol.is_null() ? "http" : ascii_lower(trim(text_of(protocol)));
  if (proto != "http" && proto != "https") return {false, "Protocol должен быть одним из: http, https"};
  return {true, std::nullopt};
}

// "status" becomes "/status"; null or blank text becomes "/health".
std::string normalize_health_path(const Json& path) {
  std::string p = trim(text_of(path));
  if (p.empty()) return "/health";
  if (p[0] != '/') p = "/" + p;
  return p;
}

// Never checks the port's range: a missing port becomes 0, which resolve_service_version takes as
// no address, and 70000 is kept as it is.
Json normalize_static_service_entry(const Json& raw) {
  const Json src = raw.is_object() ? raw : Json::object();
  // The const operator[] requires the key to exist, so contains is asked first; a missing key
  // reads as null.
  auto get = [&](const char* k) { return src.contains(k) ? src[k] : Json(); };
  int64_t port = 0;
  Json p = get("port");
  if (!p.is_null()) {
    auto n = port_number(p);
    if (!n) throw std::invalid_argument("invalid literal for int() with base 10: " + text_of(p));
    port = *n;
  }
  std::string env = ascii_lower(trim(text_of(get("environment"))));
  if (env != "staging" && env != "production" && env != "development") env = "production";
  Json out{{"host", trim(text_of(get("host")))},
           {"port", port},
           {"protocol", normalized_protocol(get("protocol"))},
           {"environment", env},
           {"health_path", normalize_health_path(get("health_path"))}};
  // These two keys are written only when they hold text, so in the result an absent key means not
  // set.
  for (const char* k : {"version", "database_config_path"}) {
    std::string v = trim(text_of(get(k)));
    if (!v.empty()) out[k] = v;
  }
  return out;
}

// Picks fields without normalising them. A null protocol or health_path gets its default, but a
// host or port stored as null stays null, since value() falls back only when the key is absent.
Json entry_to_endpoint(const Json& entry) {
  const Json e = entry.is_object() ? entry : Json::object();
  return Json{{"host", e.value("host", Json(""))},
              {"port", e.value("port", Json(0))},
              {"protocol", e.contains("protocol") && !e["protocol"].is_null() ? e["protocol"] : Json("http")},
              {"health_path", e.contains("health_path") && !e["health_path"].is_null() ? e["health_path"] : Json("/health")}};
}

std::set<std::string> known_static_service_names(const Json& section) {
  std::set<std::string> names;
  if (section.is_object())
    for (auto it = section.begin(); it != section.end(); ++it) names.insert(it.key());
  return names;
}

std::set<std::string> get_known_service_names(const Json& configuration) {
  const Json* routing = json_object_at(&configuration, "routing");
  return known_static_service_names(routing ? json_member(*routing, "static_services") : Json());
}

Json get_static_services_from_config(const Json& configuration) {
  Json out = Json::object();
  if (!configuration.is_object() || !configuration.contains("routing") || !configuration["routing"].is_object())
    return out;
  // value() returns a temporary, and binding it to this const reference keeps it alive to the end
  // of the function.
  const Json& ss = configuration["routing"].value("static_services", Json());
  if (!ss.is_object()) return out;
  // Entries that are not maps are left out, so a name from known_static_service_names may be
  // absent here. The exception for an unreadable port is not caught and reaches the caller.
  for (auto it = ss.begin(); it != ss.end(); ++it)
    if (it->is_object()) out[it.key()] = normalize_static_service_entry(*it);
  return out;
}

std::string resolve_service_version(const Json& entry, double timeout_seconds, const std::string& version_path) {
  try {
    const Json e = entry.is_object() ? entry : Json::object();
    std::string configured = trim(text_of(e.value("version", Json())));
    if (!configured.empty()) return configured;
    std::string host = trim(text_of(e.value("host", Json())));
    auto port = port_number(e.value("port", Json()));
    // Port 0 is what normalisation writes for a missing port, so there is nothing to ask.
    if (host.empty() || !port || *port == 0) return UNKNOWN_VERSION;
    // "version" becomes "/version", and an empty path becomes "/".
    std::string path = version_path.empty() || version_path[0] != '/' ? "/" + version_path : version_path;
    std::string url = normalized_protocol(e.value("protocol", Json())) + "://" + host + ":" + std::to_string(*port) + path;

    // A negative timeout counts as zero. The one value then bounds all three timeouts of the
    // client.
    auto total = clamped_millis(std::max(0.0, timeout_seconds) * 1000);
    http::ClientOptions opts;
    opts.timeouts = http::Timeouts{total, total, total};
    http::BlockingHttpClient client(opts);  // a client for this call alone
    auto res = client.try_request(http::ClientRequest("GET", url));
    if (!res) return UNKNOWN_VERSION;
    int st = res.response.status;
    if (st != 200 && st != 201 && st != 204) return UNKNOWN_VERSION;
    std::string v = trim(res.response.body);
    // An accepted status with a blank body, as with 204, still leaves the version unknown.
    return v.empty() ? UNKNOWN_VERSION : v;
  } catch (...) {
    return UNKNOWN_VERSION;
  }
}

}  // namespace qv::gateway
