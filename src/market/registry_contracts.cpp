/*
 * Turns the loosely shaped JSON of a registry into records with a fixed set of checked fields. A
 * reader finds the list inside a reply, maps alternative field names onto one candidate per entry
 * and passes it to the matching contract; accepted records are collected, and refused ones are
 * noted with their error if the caller supplies a list for them. The contracts build new objects,
 * so top-level fields they do not know are dropped. The manifest contract checks a single object
 * and is not used by the readers.
 */
#include "market/registry_contracts.hpp"

#include <algorithm>

#include "kernel/ascii_text.hpp"
#include "kernel/utf8.hpp"
#include "market/json_fields.hpp"

namespace qv::market {
namespace {

std::string trimmed(std::string_view s) { return std::string(strip_ascii_space(s)); }

// The field's value, or `def` when absent.
Json field_or(const Json& item, const char* key, Json def) {
  // Only absence brings in the default. A field that is present with null comes back as null,
  // which check_text then refuses unless the field is nullable.
  auto it = item.find(key);
  return it == item.end() ? def : *it;
}

bool allowed(std::string_view v, auto& set) { return std::find(set.begin(), set.end(), v) != set.end(); }

// Text fields must hold text; those marked nullable may hold null too.
bool check_text(const Json& v, const char* name, bool nullable, std::string& error) {
  if (v.is_string() || (nullable && v.is_null())) return true;
  error = std::string(name) + (nullable ? " must be a string or null" : " must be a string");
  return false;
}

// The value of a refusal is null, so callers must test ok before reading it.
ContractResult refused(std::string error) { return {false, nullptr, std::move(error)}; }

// Empty text passes and capitals fail, so the caller has to lower-case the text and check its
// length beforehand.
bool is_hex_lower(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The list a reply holds directly or under the first of `keys` whose value is a list.
const Json* list_in(const Json& reply, std::initializer_list<const char*> keys) {
  // The result points into the reply, so it is valid only while the reply lives unchanged.
  if (reply.is_array()) return &reply;
  if (!reply.is_object()) return nullptr;
  for (const char* k : keys) {
    // A key whose value is no list is passed over: for {"items": null, "catalog": [...]} the
    // search goes on and returns the catalog list.
    auto it = reply.find(k);
    if (it != reply.end() && it->is_array()) return &*it;
  }
  return nullptr;
}

}  // namespace

// Stops at the first field that fails, so the error names one problem even if there are several.
ContractResult RegistryCatalogItemContract::validate(const Json& item) {
  if (!item.is_object()) return refused("catalog item must be an object");
  std::string error;
  Json id = field_or(item, "artifact_id", nullptr);
  // The null default makes a missing id fail here. This check must also come before the emptiness
  // test, because get_ref throws when the value is not a string.
  if (!check_text(id, "artifact_id", false, error)) return refused(error);
  if (id.get_ref<const std::string&>().empty()) return refused("artifact_id must not be empty");
  // Case and outer blanks do not matter: " Plugin " is stored as "plugin". The normalised text is
  // what goes into the record.
  std::string type = ascii_lower(trimmed(as_text(field_or(item, "artifact_type", nullptr))));
  if (!allowed(type, ALLOWED_ARTIFACT_TYPES)) return refused("Unsupported artifact_type: " + type);
  Json out = {{"artifact_id", id}, {"artifact_type", type}};
  // An absent field becomes an empty string, whereas an explicit null is refused.
  for (const char* k : {"title", "description", "publisher_id", "latest_version"}) {
    Json v = field_or(item, k, "");
    if (!check_text(v, k, false, error)) return refused(error);
    out[k] = std::move(v);
  }
  // For the version bounds, absent and null both end as null, so an accepted record always has the
  // two keys.
  for (const char* k : {"core_version_min", "core_version_max"}) {
    Json v = field_or(item, k, nullptr);
    if (!check_text(v, k, true, error)) return refused(error);
    out[k] = std::move(v);
  }
  return {true, std::move(out), {}};
}

ContractResult RegistryReleaseContract::validate(const Json& release) {
  if (!release.is_object()) return refused("release must be an object");
  std::string error;
  Json version = field_or(release, "version", nullptr);
  if (!check_text(version, "version", false, error)) return refused(error);
  if (version.get_ref<const std::string&>().empty()) return refused("version must not be empty");
  std::string channel = as_text(field_or(release, "channel", "stable"));
  channel = ascii_lower(trimmed(channel.empty() ? "stable" : channel));
  // Unlike an unsupported artifact type, an unknown channel does not refuse the record; the
  // release is filed under "stable".
  if (!allowed(channel, ALLOWED_CHANNELS)) channel = "stable";
  Json out = {{"version", version}, {"channel", channel}};
  for (const char* k : {"core_version_min", "core_version_max"}) {
    Json v = field_or(release, k, nullptr);
    if (!check_text(v, k, true, error)) return refused(error);
    out[k] = std::move(v);
  }
  Json url = field_or(release, "download_url", "");
  if (!check_text(url, "download_url", false, error)) return refused(error);
  out["download_url"] = std::move(url);
  // Absent metadata becomes an empty object, but an explicit null is refused on the next line.
  // read_releases_reply replaces such values before it calls this contract.
  Json metadata = field_or(release, "metadata", Json::object());
  if (!metadata.is_object()) return refused("metadata must be an object");
  out["metadata"] = std::move(metadata);
  return {true, std::move(out), {}};
}

ContractResult ReleaseManifestContract::validate(const Json& manifest) {
  if (!manifest.is_object()) return refused("manifest must be an object");
  std::string url = trimmed(as_text(field_or(manifest, "download_url", nullptr)));
  if (url.empty()) return refused("download_url is required");
  // Tested on the trimmed text, which is also what gets stored, so outer blanks neither fail the
  // check nor reach the caller.
  if (!is_absolute_http_url(url)) return refused("download_url must be an absolute http/https URL");
  std::string sum = ascii_lower(trimmed(as_text(field_or(manifest, "checksum_sha256", ""))));
  // The checksum is optional at this level: an empty one is passed on as "", so a caller that
  // needs it has to test for that.
  if (!sum.empty()) {
    // SHA-256 has 256 bits, written as 64 hex digits of 4 bits each. Capitals were lowered above,
    // so both spellings are accepted and one is stored.
    if (sum.size() != 64) return refused("checksum_sha256 must contain 64 hex chars");
    if (!is_hex_lower(sum)) return refused("checksum_sha256 must be hex-encoded");
  }
  Json out = {{"download_url", url}, {"checksum_sha256", sum}};
  std::string error;
  for (const char* k : {"signature", "signature_cert_id", "install_type", "publisher_id"}) {
    Json v = field_or(manifest, k, "");
    if (!check_text(v, k, false, error)) return refused(error);
    out[k] = std::move(v);
  }
  return {true, std::move(out), {}};
}

// A reply without a usable list gives an empty array, just like a reply whose list is empty.
Json read_catalog_reply(const Json& reply, std::vector<SkippedRecord>* skipped) {
  Json out = Json::array();
  const Json* list = list_in(reply, {"items", "catalog", "artifacts"});
  if (list == nullptr) return out;
  for (const Json& item : *list) {
    // Entries that are no objects are dropped without a trace; `skipped` receives only what the
    // contract refuses.
    if (!item.is_object()) continue;
    std::string id = trimmed(as_text(first_truthy(item, {"artifact_id", "name"})));
    // Alternative field names are resolved here, so the contract knows just one spelling of each.
    // An entry without a usable title shows its id instead.
    Json candidate = {
        {"artifact_id", id},
        {"artifact_type", trimmed(as_text(first_truthy(item, {"artifact_type", "type"})))},
        {"title", json_truthy(json_member(item, "title")) ? item["title"] : Json(id)},
        {"description", field_or(item, "description", "")},
        {"publisher_id", field_or(item, "publisher_id", "")},
        {"latest_version", trimmed(as_text(first_truthy(item, {"latest_version", "version"})))},
        {"core_version_min", field_or(item, "core_version_min", nullptr)},
        {"core_version_max", field_or(item, "core_version_max", nullptr)}};
    auto r = RegistryCatalogItemContract::validate(candidate);
    if (r.ok) {
      out.push_back(std::move(r.value));
    } else if (skipped != nullptr) {
      // If the id itself was empty, the recorded id is empty too, and only the error text explains
      // the entry.
      skipped->push_back({id, r.error});
    }
  }
  return out;
}

Json read_releases_reply(const Json& reply, const std::string& artifact_id, std::vector<SkippedRecord>* skipped) {
  Json out = Json::array();
  const Json* list = list_in(reply, {"releases", "items"});
  if (list == nullptr) return out;
  for (const Json& item : *list) {
    if (!item.is_object()) continue;
    std::string version = trimmed(as_text(json_member(item, "version")));
    // A release without a version is passed over silently and does not appear in `skipped`.
    if (version.empty()) continue;
    Json metadata = json_member(item, "metadata");
    Json candidate = {{"version", version},
                      {"channel", field_or(item, "channel", "stable")},
                      {"core_version_min", field_or(item, "core_version_min", nullptr)},
                      {"core_version_max", field_or(item, "core_version_max", nullptr)},
                      {"download_url", first_truthy(item, {"download_url", "url"})},
                      {"metadata", json_truthy(metadata) ? metadata : Json::object()}};
    // When neither URL field gives a value the candidate holds null, which the contract would
    // refuse; the empty string keeps such a release in the list.
    if (candidate["download_url"].is_null()) candidate["download_url"] = "";
    auto r = RegistryReleaseContract::validate(candidate);
    if (r.ok) {
      out.push_back(std::move(r.value));
    } else if (skipped != nullptr) {
      // Refused releases are recorded under the id of their artifact, so several records may carry
      // the same id.
      skipped->push_back({artifact_id, r.error});
    }
  }
  return out;
}

bool is_absolute_http_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string scheme = ascii_lower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // Leaves out both brackets. For "[]" the closing one is at index 1, the length is 0 and the
    // empty host is refused below.
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  return !host.empty();
}

// Encodes one path segment, not a whole path: "a/b" becomes "a%2Fb". A percent sign is encoded as
// well, so text that is already encoded changes again, "%20" to "%2520".
std::string percent_encode_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // "." and ".." would climb in the path: written encoded, they stay one segment.
  if (text == "." || text == "..") return text.size() == 1 ? "%2E" : "%2E%2E";
  std::string out;
  out.reserve(text.size());
  // Works byte by byte, so a UTF-8 "é" (C3 A9) becomes "%C3%A9". The unsigned type matters: a
  // negative char would give a negative index into kHex.
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high four bits come first, then the low four: "/" is 0x2F, giving digits 2 and 15,
      // written "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace qv::market
