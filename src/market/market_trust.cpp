/*
 * Decides whether an artifact may come from the place that offers it. Hosts of the configured
 * first-party URLs and of the download URL are extracted by the same function, so they can be
 * compared as plain text, and publisher trust is folded to one of four levels. Two evaluators
 * combine these with the host rules of the policy store: the card evaluator takes source type,
 * host and trust from its caller, while the artifact evaluator works them out itself. In both,
 * plugins must be first-party, third-party modules are subject to rules, and other types pass.
 */
#include "market/market_trust.hpp"

#include "kernel/ascii_text.hpp"
#include "kernel/utf8.hpp"
#include "market/market_db_store.hpp"

namespace qv::market {
namespace {

std::string trust_fold(std::string_view s) { return ascii_lower(strip_ascii_space(s)); }

bool is_url_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// A JSON value as the text a publisher id is compared by: texts as they are, null as "".
std::string publisher_id_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  // Other values are compared by their JSON spelling, so the number 42 becomes "42"; invalid UTF-8
  // is replaced instead of making dump throw.
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

PolicyResult refused_policy(std::string_view reason) {
  PolicyResult r;
  r.allowed = false;
  r.reason = std::string(reason);
  return r;
}

// No rule can name an empty host, so a URL without one is never allowed from elsewhere.
bool module_host_allowed(MarketPolicyPort& store, const std::string& host) {
  // The empty test comes first, so the store is not asked about a URL that has no host.
  return !host.empty() && store.is_third_party_host_allowed(host, "module");
}

}  // namespace

// The enum value serves as the index, so TrustLevel and ALLOWED_TRUST_PROFILES must keep the same
// order; the reverse lookup in normalize_trust_level depends on it too.
std::string_view trust_level_text(TrustLevel level) { return ALLOWED_TRUST_PROFILES[static_cast<std::size_t>(level)]; }

TrustLevel normalize_trust_level(std::string_view value) {
  const std::string v = trust_fold(value);
  for (std::size_t i = 0; i < ALLOWED_TRUST_PROFILES.size(); ++i)
    if (v == ALLOWED_TRUST_PROFILES[i]) return static_cast<TrustLevel>(i);
  // Unknown or empty text ends here, so a level that is not in the list can never count as
  // trusted.
  return TrustLevel::unverified;
}

std::string resolve_trust_profile(std::string_view value) {
  return std::string(trust_level_text(normalize_trust_level(value)));
}

std::string resolve_trust_profile(const Json& value) {
  return value.is_string() ? resolve_trust_profile(std::string_view(value.get_ref<const std::string&>()))
                           : std::string(trust_level_text(TrustLevel::unverified));
}

Json PolicyResult::to_json() const {
  Json out = {{"allowed", allowed}, {"reason", reason}, {"requires_explicit_confirm", requires_explicit_confirm}};
  if (source_host) out["source_host"] = *source_host;
  if (source_type) out["source_type"] = *source_type;
  if (publisher_trust) out["publisher_trust"] = *publisher_trust;
  return out;
}

std::string extract_host(std::string_view url) {
  // Tabs and line breaks inside a URL are dropped and blanks around it ignored, as URL readers do.
  std::string text;
  for (char c : strip_ascii_space(url))
    if (c != '\t' && c != '\r' && c != '\n') text.push_back(c);
  std::string_view rest = text;
  // The first colon ends a scheme only if the text starts with a letter and holds nothing but
  // scheme characters before it. In "//host:80/x" the first character is a slash, so the port's
  // colon is left alone.
  const auto colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 &&
      ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z'))) {
    bool scheme = true;
    for (std::size_t i = 0; i < colon; ++i) scheme = scheme && is_url_scheme_char(rest[i]);
    if (scheme) rest.remove_prefix(colon + 1);
  }
  // Without "//" there is no network location: "mailto:a@b" is cut to "a@b" and gives an empty
  // host.
  if (rest.substr(0, 2) != "//") return {};
  rest.remove_prefix(2);
  // If none of the three delimiters occurs, find_first_of gives npos and substr takes the whole
  // rest.
  std::string_view netloc = rest.substr(0, rest.find_first_of("/?#"));
  // An unbalanced IPv6 bracket makes the URL unreadable.
  const bool open = netloc.find('[') != std::string_view::npos;
  const bool close = netloc.find(']') != std::string_view::npos;
  if (open != close) return {};
  return trust_fold(netloc);
}

std::set<std::string> collect_first_party_hosts(const Json& updates_config) {
  std::set<std::string> hosts;
  auto add = [&](const Json& v) {
    // Settings that are absent or no text are skipped, as are URLs without a host, so the set
    // never holds an empty entry.
    if (!v.is_string()) return;
    std::string h = extract_host(v.get_ref<const std::string&>());
    if (!h.empty()) hosts.insert(std::move(h));
  };
  add(json_member(updates_config, "registry_url"));
  add(json_member(updates_config, "download_base_url"));
  const Json& mirrors = json_member(updates_config, "mirror_urls");
  if (mirrors.is_array())
    for (const Json& m : mirrors) add(m);
  return hosts;
}

bool is_first_party_source(std::string_view url, const Json& updates_config) {
  const std::string host = extract_host(url);
  return !host.empty() && collect_first_party_hosts(updates_config).count(host) > 0;
}

PolicyResult evaluate_card_policy(MarketPolicyPort& store, const Json& card, std::string_view source_type,
                                  std::string_view source_host, std::string_view publisher_trust) {
  const Json& type_value = json_member(card, "artifact_type");
  const std::string type = type_value.is_string() ? trust_fold(type_value.get_ref<const std::string&>()) : "";
  // Tests for anything but first-party, so an unfamiliar source type refuses a plugin as well.
  if (type == "plugin" && source_type != SOURCE_FIRST_PARTY) return refused_policy(REASON_PLUGIN_THIRD_PARTY_FORBIDDEN);
  if (type == "module" && source_type == SOURCE_THIRD_PARTY) {
    // The host rule comes before the publisher's trust, so a card that fails both reports the
    // host.
    if (!module_host_allowed(store, std::string(source_host))) return refused_policy(REASON_THIRD_PARTY_HOST_NOT_ALLOWED);
    const TrustLevel trust = normalize_trust_level(publisher_trust);
    if (trust == TrustLevel::blocked) return refused_policy(REASON_PUBLISHER_BLOCKED);
    // Verified and unverified publishers end here: allowed stays true, but confirmation is asked
    // for. A trusted publisher falls through to the plain result.
    if (trust != TrustLevel::trusted) {
      PolicyResult r;
      r.reason = std::string(REASON_THIRD_PARTY_REQUIRES_CONFIRMATION);
      r.requires_explicit_confirm = true;
      return r;
    }
  }
  return PolicyResult{};
}

std::string release_publisher_id(const Json& release_metadata, std::string_view entry_publisher_id) {
  std::string id = publisher_id_text(json_member(release_metadata, "publisher_id"));
  if (id.empty()) id = std::string(entry_publisher_id);
  return std::string(strip_ascii_space(id));
}

ArtifactOrigin artifact_origin(const Json& entry) {
  ArtifactOrigin origin;
  const Json& url = json_member(entry, "download_url");
  if (url.is_string()) origin.download_url = url.get<std::string>();
  // Both ids go through the same text conversion, so a numeric id works in the entry as well as in
  // its metadata.
  origin.publisher_id = release_publisher_id(json_member(entry, "metadata"), publisher_id_text(json_member(entry, "publisher_id")));
  return origin;
}

PolicyResult evaluate_artifact_policy(MarketPolicyPort& store, const Json& updates_config,
                                      std::string_view artifact_type, const ArtifactOrigin& origin) {
  const std::string host = extract_host(origin.download_url);
  const bool first_party = !host.empty() && collect_first_party_hosts(updates_config).count(host) > 0;
  const std::string type = trust_fold(artifact_type);
  // Stamps host, source type and trust on every outcome, so refusals tell the caller what they
  // were based on.
  auto finish = [&](PolicyResult r, std::string_view source_type, std::string trust) {
    r.source_host = host;
    r.source_type = std::string(source_type);
    r.publisher_trust = std::move(trust);
    return r;
  };
  // Decided before the store is asked about the publisher, which is why the trust reported here is
  // "unverified" whatever the store holds.
  if (type == "plugin" && !first_party)
    return finish(refused_policy(REASON_PLUGIN_THIRD_PARTY_FORBIDDEN), SOURCE_THIRD_PARTY,
                  std::string(trust_level_text(TrustLevel::unverified)));
  // The trust affects the decision only for third-party modules; for everything else that gets
  // here it is just reported.
  std::string trust = resolve_trust_profile(store.get_publisher_trust(origin.publisher_id));
  if (type == "module" && !first_party) {
    if (!module_host_allowed(store, host))
      return finish(refused_policy(REASON_THIRD_PARTY_HOST_NOT_ALLOWED), SOURCE_THIRD_PARTY, std::move(trust));
    if (trust == trust_level_text(TrustLevel::blocked))
      return finish(refused_policy(REASON_PUBLISHER_BLOCKED), SOURCE_THIRD_PARTY, std::move(trust));
    // allowed keeps its default of true, so a caller must also look at requires_explicit_confirm
    // before going on.
    PolicyResult r;
    r.reason = std::string(REASON_THIRD_PARTY_MODULE_ALLOWED_WITH_CONFIRM);
    r.requires_explicit_confirm = true;
    return finish(std::move(r), SOURCE_THIRD_PARTY, std::move(trust));
  }
  // Reached by first-party artifacts of every type and by third-party ones that are neither plugin
  // nor module.
  return finish(PolicyResult{}, first_party ? SOURCE_FIRST_PARTY : SOURCE_THIRD_PARTY, std::move(trust));
}

}  // namespace qv::market
