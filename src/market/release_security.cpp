/*
 * Decides whether a chosen release may be installed and, if not, gives the first reason against
 * it. The entry and its metadata are merged into one manifest, which must pass its contract first.
 * The checks then run in order: signing fields, certificate, signature, publisher, host, version.
 * Each helper returns a refusal text or nullopt, and the first text ends the walk. The public
 * forms differ in where settings and keys come from, and meet in one function that turns
 * exceptions into refusals.
 */
#include "market/release_security.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "kernel/ascii_text.hpp"
#include "kernel/utf8.hpp"
#include "kernel/version.hpp"
#include "market/registry_contracts.hpp"
#include "market/json_fields.hpp"
#include "market/release_signature.hpp"
#include "market/updates_config.hpp"

namespace qv::market {
namespace {

std::string trimmed(std::string_view s) { return std::string(strip_ascii_space(s)); }

// A manifest field: the value when present (the contract checks its type), else "".
Json field_or_empty(const Json& m, const char* key) {
  const Json& v = json_member(m, key);
  return v.is_null() ? Json("") : v;
}

// The entries of a trust list, trimmed; a lone text counts as a list of one, so that a
// mistyped setting never silently trusts everything.
std::vector<std::string> trust_list(const Json& config, const char* key) {
  // An empty result switches the caller's check off, so a blank text gives no entry at all rather
  // than one empty entry.
  std::vector<std::string> out;
  const Json& v = json_member(config, key);
  if (v.is_array()) {
    for (const Json& e : v) out.push_back(trimmed(as_text(e)));
  } else if (v.is_string() && !trimmed(v.get<std::string>()).empty()) {
    out.push_back(trimmed(v.get<std::string>()));
  }
  return out;
}

bool listed(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::optional<Version> parsed(const std::string& text) {
  try {
    return Version::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// "field: message" for the contract's refusal (its messages begin with the field's name).
std::string manifest_error(const std::string& message) {
  // A message "signature is bad" becomes "signature: signature is bad"; one without a space is
  // kept whole.
  auto space = message.find(' ');
  return "Некорректный manifest релиза: " +
         (space == std::string::npos ? message : message.substr(0, space) + ": " + message);
}

// Filled from the contract's output, with cert_id and publisher_id trimmed as the trust lists are,
// so that stray spaces do not break a match.
struct Manifest {
  std::string download_url, checksum, signature, cert_id, publisher_id;
};

// With signing keys configured: the publisher's signature must vouch for this very release.
std::optional<std::string> signature_refusal(const Json& entry, const Json& metadata, const Manifest& m,
                                             const std::map<std::string, std::string>& keys) {
  // Repeated from first_refusal because these three are needed here even when
  // require_signed_artifacts is off.
  if (m.checksum.empty()) return "Релиз отклонен: отсутствует checksum_sha256";
  if (m.signature.empty()) return "Релиз отклонен: отсутствует цифровая подпись";
  if (m.cert_id.empty()) return "Релиз отклонен: отсутствует signature_cert_id";
  // An id without a key is refused, not passed unverified: once one key is configured, a release
  // needs an id that has one.
  auto key = keys.find(m.cert_id);
  if (key == keys.end()) return "Релиз отклонен: нет ключа для signature_cert_id";
  // The text is rebuilt from the entry, so a signature made for another version, checksum or
  // artifact does not fit. allow_downgrade is part of it because rollback_refusal obeys that flag:
  // changing it in the metadata breaks the signature.
  const std::string message = release_signed_text(
      as_text(json_member(entry, "artifact_type")), as_text(json_member(entry, "artifact_id")),
      trimmed(as_text(json_member(entry, "target_version"))), m.checksum,
      json_flag(json_member(metadata, "allow_downgrade")));
  if (!verify_release_signature(key->second, message, m.signature))
    return "Релиз отклонен: цифровая подпись не прошла проверку";
  return std::nullopt;
}

std::optional<std::string> host_refusal(const Json& config, const std::string& download_url) {
  // The port counts: with only "host" configured, a download from "host:443" is refused. Settings
  // without an authority add nothing, and if none has one the host check is skipped.
  std::set<std::string> hosts;
  for (const char* k : {"registry_url", "download_base_url"})
    if (auto h = url_authority(as_text(json_member(config, k))); !h.empty()) hosts.insert(h);
  const Json& mirrors = json_member(config, "mirror_urls");
  if (mirrors.is_array())
    for (const Json& u : mirrors)
      if (auto h = url_authority(as_text(u)); !h.empty()) hosts.insert(h);
  if (!hosts.empty() && !hosts.count(url_authority(download_url)))
    return "Релиз отклонен: download_url вне доверенных источников";
  // Applies whether or not hosts are configured. The scheme is the text before the first colon,
  // compared in lower case, so "HTTPS" passes and a URL without a colon is refused.
  if (!updates_flag(config, "allow_insecure_sources", false)) {
    std::string_view url = strip_ascii_space(download_url);
    auto colon = url.find(':');
    if (colon == std::string_view::npos || ascii_lower(url.substr(0, colon)) != "https")
      return "Релиз отклонен: разрешены только HTTPS источники";
  }
  return std::nullopt;
}

std::optional<std::string> rollback_refusal(const Json& entry, const Json& metadata, const Json& config,
                                            std::string_view operation) {
  if (!updates_flag(config, "anti_rollback", true) || json_flag(json_member(metadata, "allow_downgrade")) ||
      (operation != "install" && operation != "core_update"))
    return std::nullopt;
  const std::string installed = trimmed(as_text(json_member(entry, "installed_version")));
  const std::string target = trimmed(as_text(json_member(entry, "target_version")));
  if (installed.empty() || target.empty()) return std::nullopt;
  auto a = parsed(installed);
  auto b = parsed(target);
  // Of two readable versions only a strictly newer target passes: 1.3.0 over 1.2.0 goes through,
  // 1.2.0 over 1.2.0 is refused.
  if (!a || !b || b->compare(*a) > 0) return std::nullopt;
  return "Релиз отклонен anti-rollback политикой: target_version=" + target + " <= installed_version=" + installed;
}

std::optional<std::string> first_refusal(const Json& entry, const Json& config, std::string_view operation,
                                         const std::map<std::string, std::string>& keys) {
  const Json& meta_in = json_member(entry, "metadata");
  const Json metadata = meta_in.is_object() ? meta_in : Json::object();
  Json entry_url = json_member(entry, "download_url");
  Json entry_publisher = json_member(entry, "publisher_id");
  // The two sources rank differently: for the download URL the entry wins over the metadata, for
  // the publisher the metadata wins over the entry. Missing fields become "", leaving the contract
  // to decide whether they may be empty.
  Json manifest = {
      {"download_url", json_truthy(entry_url) ? entry_url : field_or_empty(metadata, "download_url")},
      {"checksum_sha256", field_or_empty(metadata, "checksum_sha256")},
      {"signature", field_or_empty(metadata, "signature")},
      {"signature_cert_id", field_or_empty(metadata, "signature_cert_id")},
      {"install_type", field_or_empty(metadata, "install_type")},
      {"publisher_id", json_truthy(json_member(metadata, "publisher_id")) ? metadata["publisher_id"]
                       : json_truthy(entry_publisher)                     ? entry_publisher
                                                                          : Json("")}};
  auto checked = ReleaseManifestContract::validate(manifest);
  if (!checked.ok) return manifest_error(checked.error);
  const Json& v = checked.value;
  Manifest m{as_text(v["download_url"]), as_text(v["checksum_sha256"]), trimmed(as_text(v["signature"])),
             trimmed(as_text(v["signature_cert_id"])), trimmed(as_text(v["publisher_id"]))};

  // This asks only for presence; the signature itself is verified below, and only when keys are
  // configured.
  if (updates_flag(config, "require_signed_artifacts", true)) {
    if (m.checksum.empty()) return "Релиз отклонен: отсутствует checksum_sha256";
    if (m.signature.empty()) return "Релиз отклонен: отсутствует цифровая подпись";
    if (m.cert_id.empty()) return "Релиз отклонен: отсутствует signature_cert_id";
  }
  if (auto certs = trust_list(config, "trusted_signature_cert_ids"); !certs.empty() && !listed(certs, m.cert_id))
    return "Релиз отклонен: certificate не входит в trusted_signature_cert_ids";
  if (!keys.empty())
    if (auto refusal = signature_refusal(entry, metadata, m, keys)) return refusal;
  if (auto pubs = trust_list(config, "trusted_publishers"); !pubs.empty() && !listed(pubs, m.publisher_id))
    return "Релиз отклонен: publisher не входит в trusted_publishers";
  if (auto refusal = host_refusal(config, m.download_url)) return refusal;
  return rollback_refusal(entry, metadata, config, operation);
}

}  // namespace

std::string url_authority(std::string_view url) {
  url = strip_ascii_space(url);
  // A scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  std::size_t i = 0;
  auto colon = url.find(':');
  // Without a valid scheme i stays 0, so "//host:80/a" still works: its first colon follows
  // "//host", which is no scheme.
  if (colon != std::string_view::npos && colon > 0 &&
      std::isalpha(static_cast<unsigned char>(url[0])) &&
      std::all_of(url.begin(), url.begin() + colon, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      }))
    i = colon + 1;
  if (url.substr(i, 2) != "//") return {};
  std::string_view rest = url.substr(i + 2);
  return ascii_lower(rest.substr(0, rest.find_first_of("/?#")));
}

ReleaseSecurityResult validate_release_security(const Json& entry, const Json& updates_config,
                                                std::string_view operation,
                                                const std::map<std::string, std::string>& signing_keys) {
  try {
    // A config that is no object is replaced by the defaults, and such an entry by an empty
    // object, so the checks still run instead of stopping at the type.
    const Json& config = updates_config.is_object() ? updates_config : DEFAULT_UPDATES_CONFIG;
    if (auto refusal = first_refusal(entry.is_object() ? entry : Json::object(), config, operation, signing_keys))
      return {false, *refusal};
    return {true, {}};
  } catch (const std::exception& e) {
    // Never raises: an unexpected fault refuses the release.
    return {false, std::string("Релиз отклонен: ") + e.what()};
  }
}

ReleaseSecurityResult validate_release_security(const Json& entry, const Json& updates_config,
                                                std::string_view operation) {
  return validate_release_security(entry, updates_config, operation, configured_signing_keys(updates_config));
}

ReleaseSecurityResult _validate_security_policy(const ConfigLoader* config, const Json& decision_entry,
                                                std::string_view operation) {
  // Resolved once, so that the policy and the keys come from the same settings.
  const Json resolved = resolved_updates_config(config);
  return validate_release_security(decision_entry, resolved, operation, configured_signing_keys(resolved));
}

}  // namespace qv::market
