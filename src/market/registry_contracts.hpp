// The validated shapes of what the artifact registry sends (a catalogue item, a release) and of a
// release manifest, and the reading of the registry's replies into them. Pure functions over
// outside input: no I/O, cost linear in the reply.
#pragma once
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/json.hpp"

namespace qv::market {

inline constexpr std::array<std::string_view, 3> ALLOWED_ARTIFACT_TYPES{"core", "module", "plugin"};
inline constexpr std::array<std::string_view, 2> ALLOWED_CHANNELS{"stable", "beta"};

// A record that passed its contract (`value`, the contract's fields in order), or why not.
struct ContractResult {
  bool ok = false;
  Json value;
  std::string error;
};

// {artifact_id, artifact_type, title, description, publisher_id, latest_version, core_version_min,
// core_version_max}.
struct RegistryCatalogItemContract {
  static ContractResult validate(const Json& item);
};

// {version, channel, core_version_min, core_version_max, download_url, metadata}.
struct RegistryReleaseContract {
  static ContractResult validate(const Json& release);
};

// {download_url, checksum_sha256, signature, signature_cert_id, install_type, publisher_id}.
struct ReleaseManifestContract {
  static ContractResult validate(const Json& manifest);
};

// One element of a registry reply that its contract refused.
struct SkippedRecord {
  std::string artifact_id;
  std::string error;
};

// The catalogue in a reply: a list, or an object holding it under `items`, `catalog` or
// `artifacts` (the first that is a list); each map element read with its aliases (name, type,
// version) and validated. Anything but the contract's fields is dropped.
Json read_catalog_reply(const Json& reply, std::vector<SkippedRecord>* skipped = nullptr);
// The releases in a reply: a list, or an object holding it under `releases` or `items`; elements
// without a version dropped, the rest validated.
Json read_releases_reply(const Json& reply, const std::string& artifact_id,
                         std::vector<SkippedRecord>* skipped = nullptr);

// Whether `url` is an absolute http or https URL with a host (scheme in any case).
bool is_absolute_http_url(std::string_view url);
// `text` as one path segment: everything but letters, digits and "-._~" percent-encoded.
std::string percent_encode_segment(std::string_view text);

}  // namespace qv::market
