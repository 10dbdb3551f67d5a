/*
 * Decides whether a load test may be aimed at a URL, and turns the request body and config section
 * into bounded numbers. check_load_test_target parses the URL, takes its host as an address
 * literal or resolves it, tests the results against loopback, the allowed hosts and the known
 * endpoints, and pins the connection to the first address. A refusal comes back as text in the
 * variant, not as an exception. LoadTestCaps::from_config supplies the limits that
 * parse_load_test_body applies to each number.
 */
#include "monitoring/load_test_target.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "kernel/ascii_text.hpp"
#include "kernel/number_text.hpp"

namespace qv::monitoring {

namespace {

// The canonical text of an address literal, or nullopt for a name.
std::optional<std::string> address_text(const std::string& host) {
  // Sized for IPv6, so the same buffer serves both families.
  unsigned char buf[sizeof(in6_addr)];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return inet_ntop(AF_INET, buf, out, sizeof out);
  // Going to binary and back gives one spelling per address: "0:0:0:0:0:0:0:1" becomes "::1". That
  // is what lets same_host compare addresses as strings.
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) return inet_ntop(AF_INET6, buf, out, sizeof out);
  return std::nullopt;
}

// Expects an address literal; a host name fails both conversions and counts as not loopback.
bool is_loopback(const std::string& address) {
  unsigned char b[sizeof(in6_addr)];
  if (inet_pton(AF_INET, address.c_str(), b) == 1) return b[0] == 127;
  if (inet_pton(AF_INET6, address.c_str(), b) != 1) return false;
  static const unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(b, b + 16, loop6)) return true;
  return std::equal(b, b + 12, mapped) && b[12] == 127;  // ::ffff:127.x.y.z
}

std::vector<std::string> system_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::vector<std::string> out;
  // A failed lookup gives an empty list, which check_load_test_target refuses.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    // This only forms a pointer; the family test below runs before inet_ntop reads through it.
    const void* addr = p->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
                                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
    if ((p->ai_family == AF_INET || p->ai_family == AF_INET6) && inet_ntop(p->ai_family, addr, text, sizeof text) &&
        std::find(out.begin(), out.end(), text) == out.end())
      out.emplace_back(text);
  }
  freeaddrinfo(res);
  return out;
}

// The same host, by name (letter case aside) or by address.
bool same_host(const std::string& a, const std::string& b) {
  if (ascii_lower(a) == ascii_lower(b)) return true;
  auto x = address_text(a), y = address_text(b);
  return x && y && *x == *y;
}

}  // namespace

std::string refused_target_message(const std::string& host) { return "Цель нагрузочного теста не разрешена: " + host; }

std::variant<BenchmarkTarget, std::string> check_load_test_target(const std::string& url, const LoadTestPolicy& policy) {
  // parse_uri demands a scheme, so a relative reference such as "/path" fails here and is refused
  // with the whole text in place of a host.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return url;
  boost::urls::url u(*parsed);
  // An IPv6 host is taken without its URL brackets, as inet_pton expects it.
  std::string host = u.host_type() == boost::urls::host_type::ipv6 ? u.host_ipv6_address().to_string()
                                                                    : std::string(u.host_address());
  const std::string scheme = ascii_lower(std::string(u.scheme()));
  if (host.empty()) return url;
  if (scheme != "http" && scheme != "https") return host;
  const int port = u.has_port() ? u.port_number() : (scheme == "https" ? 443 : 80);
  // A port that is written but reads as 0 is refused; it would otherwise not match the port really
  // meant.
  if (u.has_port() && port == 0) return host;

  auto allowed_host = [&](const std::string& h) {
    return std::any_of(policy.allowed_hosts.begin(), policy.allowed_hosts.end(),
                       [&](const std::string& a) { return same_host(a, h); });
  };
  auto known_endpoint = [&](const std::string& h) {
    return std::any_of(policy.endpoints.begin(), policy.endpoints.end(),
                       [&](const auto& e) { return e.second == port && same_host(e.first, h); });
  };
  // When the host itself is listed, by name or with its port, the addresses it resolves to need no
  // further check.
  const bool named_ok = allowed_host(host) || known_endpoint(host);

  std::vector<std::string> addresses;
  if (auto literal = address_text(host)) addresses.push_back(*literal);
  else addresses = policy.resolve ? policy.resolve(host) : system_resolve(host);
  if (addresses.empty()) return host;
  for (const auto& a : addresses)
    if (!named_ok && !is_loopback(a) && !allowed_host(a) && !known_endpoint(a)) return host;

  BenchmarkTarget t;
  t.url = url;
  const std::string& use = addresses.front();
  if (use != host) {
    boost::urls::url pinned = u;
    if (use.find(':') != std::string::npos) pinned.set_host_ipv6(boost::urls::ipv6_address(use));
    else pinned.set_host_ipv4(boost::urls::ipv4_address(use));
    t.connect_url = std::string(pinned.buffer());
    // Taken from u, not from pinned, which by now carries the address.
    t.host_header = std::string(u.encoded_host_and_port());
    if (scheme == "https") t.server_name = host;
  }
  return t;
}

LoadTestCaps LoadTestCaps::from_config(const Json& section) {
  LoadTestCaps c;
  auto read = [&](const char* key, std::int64_t& slot) {
    const Json& v = json_member(section, key);
    // A missing, negative or non-integer setting leaves the default cap in place. 0 is accepted
    // and makes 0 the only value that passes for that field.
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) slot = v.get<std::int64_t>();
  };
  read("max_rps", c.max_rps);
  read("max_duration_seconds", c.max_duration_seconds);
  read("max_connections", c.max_connections);
  read("max_requests", c.max_requests);
  return c;
}

ParsedLoadTest parse_load_test_body(const Json& body, const LoadTestCaps& caps) {
  if (!body.is_object()) throw std::invalid_argument("Тело запроса должно быть JSON-объектом");
  ParsedLoadTest p;
  // Both fields are checked before either is read below, so the get calls there meet strings only.
  for (const char* key : {"url", "test_type"}) {
    const Json& v = json_member(body, key);
    if (v.is_null()) throw std::invalid_argument(std::string("Поле ") + key + " обязательно");
    if (!v.is_string()) throw std::invalid_argument(std::string("Поле ") + key + " должно быть строкой");
  }
  p.url = body["url"].get<std::string>();
  p.test_type = body["test_type"].get<std::string>();
  struct Field {
    const char* name;
    std::int64_t def;
    std::int64_t cap;
    std::int64_t* slot;
  };
  // Each row ties a field to its default, its cap and the member of p that receives it; the
  // pointers stay good because p is local to this call.
  const Field fields[] = {{"target_rps", 10000, caps.max_rps, &p.target_rps},
                          {"duration_seconds", 60, caps.max_duration_seconds, &p.duration_seconds},
                          {"max_connections", 100000, caps.max_connections, &p.max_connections},
                          {"num_requests", 10000, caps.max_requests, &p.num_requests}};
  for (const auto& f : fields) {
    const Json& v = json_member(body, f.name);
    // With the default caps an omitted target_rps becomes 1000 rather than 10000, and
    // max_connections 500 rather than 100000.
    std::int64_t n = std::min(f.def, f.cap);
    if (!v.is_null()) {
      std::optional<std::int64_t> text_number;
      // Numbers may also come as text or as floats with no fraction: 60.0 is taken as 60, while
      // 60.5 is rejected. The 9e15 bound keeps floats in the range where a double still holds
      // whole numbers exactly and the cast cannot overflow.
      if (v.is_string()) text_number = parse_whole_number(v.get_ref<const std::string&>());
      if (v.is_number_integer()) n = v.get<std::int64_t>();
      else if (text_number) n = *text_number;
      else if (v.is_number_float() && std::isfinite(v.get<double>()) && std::trunc(v.get<double>()) == v.get<double>() &&
               std::fabs(v.get<double>()) < 9e15)
        n = static_cast<std::int64_t>(v.get<double>());
      else
        throw std::invalid_argument(std::string("Поле ") + f.name + " должно быть целым числом");
      // Only the first offending field is reported, in table order. The loop goes on regardless,
      // so a later field of the wrong type still throws and takes precedence over this message.
      if ((n < 0 || n > f.cap) && !p.out_of_range)
        p.out_of_range = std::string("Параметр ") + f.name + " вне допустимого диапазона (0–" + std::to_string(f.cap) + ")";
    }
    *f.slot = n;
  }
  return p;
}

}  // namespace qv::monitoring
