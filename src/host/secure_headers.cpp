#include "host/secure_headers.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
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

// What the hook reads of the reply in one pass, the length first: which of its fields the reply
// has, the first Content-Type, and where the cookies stand.
struct Seen {
  std::uint32_t present = 0;
  const std::string* content_type = nullptr;
  std::size_t cookies = 0;    // Set-Cookie items
  bool cookies_last = true;   // no other item follows one of them
};

constexpr std::string_view kContentType = "Content-Type";
static_assert(kByLength[kContentType.size()] == 0, "no field of the hook is as long as Content-Type");

Seen scan_fields(const http::Headers& headers) {
  Seen seen;
  for (const auto& [name, value] : headers) {
    std::uint32_t field = 0;
    if (name.size() == kContentType.size()) {
      if (!seen.content_type && http::iequals_same_size(kContentType.data(), name.data(), name.size()))
        seen.content_type = &value;
    } else if (name.size() < kByLength.size()) {
      for (std::uint32_t candidates = kByLength[name.size()]; candidates != 0; candidates &= candidates - 1) {
        const Named& known = kNames[std::countr_zero(candidates)];
        if (http::iequals_same_size(known.name.view().data(), name.data(), name.size())) {
          field = known.field;
          break;
        }
      }
    }
    seen.present |= field;
    if (field == kSetCookie) ++seen.cookies;
    else if (seen.cookies != 0) seen.cookies_last = false;
  }
  return seen;
}

// Added only when the reply lacks them; the other fields of a kind's list always are.
constexpr std::uint32_t kWhenMissing = kAllowOrigin | kAllowMethods | kAllowHeaders | kMaxAge;

// What decides a reply's fields besides the path being under /api/: an embeddable file
// delivery, a page, or neither.
enum Framing : std::size_t { kPlain, kPage, kEmbeddable };
constexpr std::size_t kind_of(bool under_api, Framing framing) { return framing * 2 + (under_api ? 1 : 0); }

// The fields added to each kind of reply, in their order, for a reply that has none of the
// hook's fields: built once per configuration tree. All but the policies are known valid, and
// so copied out unchecked.
class FieldLists {
 public:
  struct List {
    http::Headers::Field fields[std::size(kNames)];
    Field tags[std::size(kNames)];
    std::size_t count = 0;
    std::uint32_t all = 0;  // the tags together
    // The fields' wire text, when every one is known valid: the reply takes it as it is.
    std::string text;
    bool ready = false;
  };

  FieldLists() = default;
  FieldLists(const FieldLists&) = delete;  // the lists view the policies in place
  FieldLists& operator=(const FieldLists&) = delete;

  // config is the whole configuration map (read for the framing policies).
  void build(const Json& config) {
    page_policy_ = build_admin_html_csp(config);
    file_policy_ = build_embeddable_delivery_csp(config);
    for (const bool under_api : {false, true})
      for (const Framing framing : {kPlain, kPage, kEmbeddable})
        fill(lists_[kind_of(under_api, framing)], under_api, framing);
  }

  // Handed to MultiDict::insert as it is: views of constants and of the policies, which it
  // copies and leaves as they are.
  List& list(bool under_api, Framing framing) { return lists_[kind_of(under_api, framing)]; }

 private:
  void fill(List& list, bool under_api, Framing framing) const {
    list.count = 0;
    list.all = 0;
    auto put = [&list](Field f, http::FieldText value) {
      list.fields[list.count] = {name_of(f), value};
      list.tags[list.count++] = f;
      list.all |= f;
    };
    put(kAllowOrigin, known_value("*"));
    put(kAllowMethods, known_value("GET,POST,PUT,DELETE,PATCH,OPTIONS"));
    put(kAllowHeaders, known_value("Authorization,Content-Type,X-API-Key,X-Requested-With"));
    put(kTransportSecurity, known_value("max-age=63072000; includeSubDomains; preload"));
    put(kContentTypeOptions, known_value("nosniff"));
    if (framing != kPlain) {
      const bool embeddable = framing == kEmbeddable;
      // Made from the configuration: checked when written.
      put(kContentSecurityPolicy, std::string_view(embeddable ? file_policy_ : page_policy_));
      put(kFrameOptions, embeddable ? known_value("SAMEORIGIN") : known_value("DENY"));
    }
    put(kReferrerPolicy, known_value("strict-origin-when-cross-origin"));
    if (framing != kEmbeddable && !under_api) put(kResourcePolicy, known_value("same-origin"));
    if (under_api) put(kMaxAge, known_value("3600"));
    list.text.clear();
    list.ready = true;
    for (std::size_t i = 0; i < list.count; ++i) {
      const http::Headers::Field& f = list.fields[i];
      list.ready = list.ready && f.name.is_known_name() && f.value.is_known_value();
      list.text.append(f.name.view()).append(": ").append(f.value.view()).append("\r\n");
    }
  }

  std::string page_policy_, file_policy_;
  List lists_[kind_of(true, kEmbeddable) + 1];
};

// The last answer of a pure function of a short text, kept per thread with the text's bytes:
// the replies of a connection mostly carry the same texts, and comparing one costs less than
// reading it again. A longer text is not kept.
template <class Verdict, std::size_t Room>
class LastVerdict {
 public:
  template <class Compute>
  Verdict operator()(std::string_view text, Compute compute) {
    if (text.size() == size_ && std::memcmp(text.data(), text_, size_) == 0) [[likely]] return verdict_;
    return renew(text, compute);
  }

 private:
  template <class Compute>
  [[gnu::noinline]] Verdict renew(std::string_view text, Compute compute) {
    verdict_ = compute(text);
    size_ = text.size() <= Room ? text.size() : kNone;
    if (size_ != kNone) std::memcpy(text_, text.data(), size_);
    return verdict_;
  }

  // No text is this long, so none matches it (Room + 1 would, reading past text_).
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  char text_[Room];
  std::size_t size_ = kNone;
  Verdict verdict_{};
};

bool html_type(std::string_view content_type) {
  thread_local LastVerdict<bool, 64> last;
  return last(content_type, [](std::string_view t) { return is_html_content_type(t); });
}

// The attributes a cookie of a reply must carry, and whether it does (Secure only over TLS). No
// word looked for holds a ';', so each lies wholly before the cookie's first ';' (its name and
// value, which change from reply to reply) or after it (its attributes, mostly the same from
// reply to reply: their verdict is kept, see LastVerdict). The name and value are read only for
// what the attributes lack.
struct CookieAttributes {
  bool same_site, secure, http_only;
  CookieAttributes(std::string_view cookie, bool tls) {
    const std::size_t semi = cookie.find(';');
    const std::string_view pair = cookie.substr(0, semi);
    const Words in_attributes = semi == std::string_view::npos ? Words{} : attributes(cookie.substr(semi));
    same_site = in_attributes.same_site || http::contains_folded(pair, "samesite=");
    secure = !tls || in_attributes.secure || http::contains_folded(pair, "secure");
    http_only = in_attributes.http_only || http::contains_folded(pair, "httponly");
  }
  bool all() const { return same_site && secure && http_only; }

 private:
  struct Words {
    bool same_site = false, secure = false, http_only = false;
  };
  static Words attributes(std::string_view text) {
    thread_local LastVerdict<Words, 128> last;
    return last(text, [](std::string_view t) {
      return Words{http::contains_folded(t, "samesite="), http::contains_folded(t, "secure"),
                   http::contains_folded(t, "httponly")};
    });
  }
};

// The rarer steps of apply_secure_headers, out of its way.
[[gnu::noinline]] void drop_fields(http::Headers& headers, std::uint32_t fields) {
  for (; fields != 0; fields &= fields - 1) headers.erase(kNames[std::countr_zero(fields)].name.view());
}

// Moves the cookies behind the other fields, spelled "Set-Cookie" and with the attributes they
// lack; returns how many there are.
[[gnu::noinline]] std::size_t amend_cookies(http::Headers& headers, bool tls) {
  constexpr std::string_view kCookie = name_of(kSetCookie).view();
  const auto jar = headers.move_to_back(kCookie);
  for (auto& [name, c] : jar) {
    if (std::string_view(name) != kCookie) name = kCookie;
    const CookieAttributes has(c, tls);
    if (!has.same_site) c += "; SameSite=Lax";
    if (!has.secure) c += "; Secure";
    if (!has.http_only) c += "; HttpOnly";
  }
  return jar.size();
}

// The list's fields but those the reply has already (`skipped`), inserted at `at`.
[[gnu::noinline]] void insert_missing(http::Headers& headers, std::size_t at, const FieldLists::List& list,
                                      std::uint32_t skipped) {
  http::Headers::Field added[std::size(kNames)];
  std::size_t count = 0;
  for (std::size_t i = 0; i < list.count; ++i)
    if (!(list.tags[i] & skipped)) added[count++] = list.fields[i];
  headers.insert(at, {added, count});
}

// Missing CORS fields are added, the security fields replace any the reply has, the framing
// fields follow the path and the content type, and the cookies go last, amended. The added
// fields, views of the prebuilt list, go to the reply as their ready wire text when all are known
// valid (the server copies it out in one piece); else they are written over the slots that the
// reply's list kept from the reply before it: mostly the same texts, so mostly a comparison each
// and no allocation.
void apply_secure_headers(http::RequestContext& ctx, http::Response& reply, FieldLists& lists) {
  const std::string& path = ctx.request().path;
  const bool embeddable = is_embeddable_file_delivery_path(path);
  const bool under_api = path.starts_with("/api/");

  http::Headers& headers = reply.headers;
  const Seen seen = scan_fields(headers);
  const std::uint32_t present = seen.present;
  const bool html = !embeddable && seen.content_type && html_type(*seen.content_type);
  std::uint32_t replaced = kTransportSecurity | kContentTypeOptions | kContentSecurityPolicy | kFrameOptions |
                           kReferrerPolicy;
  if (embeddable || !under_api) replaced |= kResourcePolicy;
  if (const std::uint32_t drop = present & replaced) [[unlikely]] drop_fields(headers, drop);

  // The cookies, moved behind the others, take the "Set-Cookie" spelling and the attributes
  // they lack; the added fields go in front of them. Mostly they already stand last, spelled so
  // and whole: then they are left as they are.
  std::size_t cookies = 0;
  if (present & kSetCookie) {
    const bool tls = ctx.request().is_tls;
    constexpr std::string_view kCookie = name_of(kSetCookie).view();
    bool as_they_are = seen.cookies_last;
    for (const auto& [name, c] : headers.items().last(seen.cookies)) {
      if (!as_they_are) break;
      as_they_are = std::string_view(name) == kCookie && CookieAttributes(c, tls).all();
    }
    cookies = as_they_are ? seen.cookies : amend_cookies(headers, tls);
  }
  FieldLists::List& list = lists.list(under_api, embeddable ? kEmbeddable : html ? kPage : kPlain);
  const std::size_t at = headers.size() - cookies;
  const std::uint32_t skipped = present & kWhenMissing & list.all;
  if (skipped == 0) [[likely]] {
    if (list.ready) reply.ready = {list.text, {list.fields, list.count}, at};
    else headers.insert(at, {list.fields, list.count});
    return;
  }
  insert_missing(headers, at, list, skipped);
}

// This thread's lists for the loader's tree now, rebuilt when the tree changes (a reload applies
// to the next reply): a reply reads no configuration and takes no lock.
FieldLists& live_lists(const ConfigLoader& config) {
  thread_local FieldLists lists;
  thread_local std::uint64_t built_for = 0;  // no tree has version 0
  const std::uint64_t version = config.version();
  if (version != built_for) {
    lists.build(Json{{"files", config.get("files", Json())}});
    built_for = version;
  }
  return lists;
}

}  // namespace

void register_secure_headers(http::App& app, const ConfigLoader& config) {
  app.after_request(
      [&config](http::RequestContext& ctx, http::Response& reply) { apply_secure_headers(ctx, reply, live_lists(config)); },
      http::HookMode::nonblocking);
}

}  // namespace qv::host
