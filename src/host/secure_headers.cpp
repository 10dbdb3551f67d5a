#include "host/secure_headers.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <string_view>

#include "host/embed_framing.hpp"
#include "http/app.hpp"
#include "http/context.hpp"
#include "http/folded_text.hpp"
#include "kernel/config_loader.hpp"

namespace qv::host {

namespace {

// The fields this hook reads, adds, replaces or drops; a bit each.
enum Field : std::uint32_t {
  kAllowOrigin = 1u << 0,
  kAllowMethods = 1u << 1,
  kAllowHeaders = 1u << 2,
  kMaxAge = 1u << 3,
  kTransportSecurity = 1u << 4,
  kContentTypeOptions = 1u << 5,
  kContentSecurityPolicy = 1u << 6,
  kFrameOptions = 1u << 7,
  kReferrerPolicy = 1u << 8,
  kResourcePolicy = 1u << 9,
  kSetCookie = 1u << 10,
};

struct Named {
  Field field;
  http::FieldText name;  // known valid: the reply writer copies the hook's fields unchecked
};

using http::known_name;
using http::known_value;

constexpr Named kNames[] = {
    {kAllowOrigin, known_name("Access-Control-Allow-Origin")},
    {kAllowMethods, known_name("Access-Control-Allow-Methods")},
    {kAllowHeaders, known_name("Access-Control-Allow-Headers")},
    {kMaxAge, known_name("Access-Control-Max-Age")},
    {kTransportSecurity, known_name("Strict-Transport-Security")},
    {kContentTypeOptions, known_name("X-Content-Type-Options")},
    {kContentSecurityPolicy, known_name("Content-Security-Policy")},
    {kFrameOptions, known_name("X-Frame-Options")},
    {kReferrerPolicy, known_name("Referrer-Policy")},
    {kResourcePolicy, known_name("Cross-Origin-Resource-Policy")},
    {kSetCookie, known_name("Set-Cookie")},
};

constexpr bool names_in_bit_order() {
  for (std::size_t i = 0; i < std::size(kNames); ++i)
    if (kNames[i].field != 1u << i) return false;
  return true;
}
static_assert(names_in_bit_order());

constexpr http::FieldText name_of(Field f) { return kNames[std::countr_zero(static_cast<std::uint32_t>(f))].name; }

// The hook's fields by the length of their names (all shorter than 32).
constexpr auto kByLength = [] {
  std::array<std::uint32_t, 32> by_length{};
  for (const Named& n : kNames) by_length[n.name.view().size()] |= n.field;
  return by_length;
}();

// Which of the hook's fields the reply has: one pass, the length first.
std::uint32_t fields_present(const http::Headers& headers) {
  std::uint32_t present = 0;
  for (const auto& [name, value] : headers) {
    if (name.size() >= kByLength.size()) continue;
    for (std::uint32_t candidates = kByLength[name.size()]; candidates != 0; candidates &= candidates - 1) {
      const Named& known = kNames[std::countr_zero(candidates)];
      if (http::iequals_same_size(known.name.view().data(), name.data(), name.size())) {
        present |= known.field;
        break;
      }
    }
  }
  return present;
}

// Missing CORS fields are added, the security fields replace any the reply has, the framing
// fields follow the path and the content type, and the cookies go last, amended. The names and
// values are constants, written over the slots that the reply's list kept from the reply before
// it: mostly the same texts, so mostly a comparison each and no allocation.
template <class ConfigFn>
void apply_secure_headers(http::RequestContext& ctx, http::Response& reply, ConfigFn&& config) {
  const std::string& path = ctx.request().path;
  const bool embeddable = is_embeddable_file_delivery_path(path);
  const bool under_api = path.starts_with("/api/");
  const bool html = !embeddable && response_is_html(reply);
  // config() gives the whole configuration map; it is read only for the replies that get a
  // Content-Security-Policy (pages and embeddable file deliveries), not for every API reply.
  std::string policy;
  if (embeddable) policy = build_embeddable_delivery_csp(config());
  else if (html) policy = build_admin_html_csp(config());

  http::Headers& headers = reply.headers;
  const std::uint32_t present = fields_present(headers);
  std::uint32_t replaced = kTransportSecurity | kContentTypeOptions | kContentSecurityPolicy | kFrameOptions |
                           kReferrerPolicy;
  if (embeddable || !under_api) replaced |= kResourcePolicy;
  for (const Named& n : kNames)
    if (present & replaced & n.field) headers.erase(n.name.view());

  // The cookies, moved behind the others, take the "Set-Cookie" spelling and the attributes
  // they lack; the added fields go in front of them.
  std::size_t cookies = 0;
  if (present & kSetCookie) {
    const bool tls = ctx.request().is_tls;
    constexpr std::string_view kCookie = name_of(kSetCookie).view();
    const auto jar = headers.move_to_back(kCookie);
    cookies = jar.size();
    for (auto& [name, c] : jar) {
      if (std::string_view(name) != kCookie) name = kCookie;
      const bool same_site = http::contains_folded(c, "samesite=");
      const bool secure = !tls || http::contains_folded(c, "secure");
      const bool http_only = http::contains_folded(c, "httponly");
      if (!same_site) c += "; SameSite=Lax";
      if (!secure) c += "; Secure";
      if (!http_only) c += "; HttpOnly";
    }
  }
  http::Headers::Field added[std::size(kNames)];
  std::size_t count = 0;
  auto put = [&](Field f, http::FieldText value) { added[count++] = {name_of(f), value}; };
  if (!(present & kAllowOrigin)) put(kAllowOrigin, known_value("*"));
  if (!(present & kAllowMethods)) put(kAllowMethods, known_value("GET,POST,PUT,DELETE,PATCH,OPTIONS"));
  if (!(present & kAllowHeaders)) put(kAllowHeaders, known_value("Authorization,Content-Type,X-API-Key,X-Requested-With"));
  put(kTransportSecurity, known_value("max-age=63072000; includeSubDomains; preload"));
  put(kContentTypeOptions, known_value("nosniff"));
  if (embeddable || html) {
    put(kContentSecurityPolicy, std::move(policy));  // built from the configuration: checked when written
    put(kFrameOptions, embeddable ? known_value("SAMEORIGIN") : known_value("DENY"));
  }
  put(kReferrerPolicy, known_value("strict-origin-when-cross-origin"));
  if (!embeddable && !under_api) put(kResourcePolicy, known_value("same-origin"));
  if (under_api && !(present & kMaxAge)) put(kMaxAge, known_value("3600"));
  headers.insert(headers.size() - cookies, {added, count});
}

}  // namespace

void add_secure_headers(http::RequestContext& ctx, http::Response& reply, const Json& config) {
  apply_secure_headers(ctx, reply, [&config]() -> const Json& { return config; });
}

void register_secure_headers(http::App& app, const ConfigLoader& config) {
  app.after_request(
      [&config](http::RequestContext& ctx, http::Response& reply) {
        // The live section, read when a policy is built: a reload applies to the next reply.
        apply_secure_headers(ctx, reply, [&config] { return Json{{"files", config.get("files", Json())}}; });
      },
      http::HookMode::nonblocking);
}

}  // namespace qv::host
