// Where an artifact may come from: publisher trust levels, the hosts of download URLs, the
// first-party hosts of the updates configuration, and the two source decisions: one for a
// catalogue card, one for an artifact about to be installed or updated.
#pragma once
#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kernel/json.hpp"

namespace qv::market {

class MarketPolicyPort;

enum class TrustLevel { trusted, verified, unverified, blocked };

std::string_view trust_level_text(TrustLevel level);
// The value trimmed and lower-cased when it names a level; "unverified" otherwise.
TrustLevel normalize_trust_level(std::string_view value);

// The levels an administrator may store.
inline constexpr std::array<std::string_view, 4> ALLOWED_TRUST_PROFILES = {"trusted", "verified", "unverified",
                                                                           "blocked"};

// normalize_trust_level as text; a value that is no text (absent, null, a number) gives "unverified".
std::string resolve_trust_profile(std::string_view value);
std::string resolve_trust_profile(const Json& value);
inline std::string resolve_trust_profile(const std::string& value) { return resolve_trust_profile(std::string_view(value)); }
inline std::string resolve_trust_profile(const char* value) {
  return resolve_trust_profile(value ? std::string_view(value) : std::string_view());
}

inline constexpr std::string_view SOURCE_FIRST_PARTY = "first_party";
inline constexpr std::string_view SOURCE_THIRD_PARTY = "third_party";

inline constexpr std::string_view REASON_OK = "ok";
inline constexpr std::string_view REASON_PLUGIN_THIRD_PARTY_FORBIDDEN = "plugin_third_party_forbidden";
inline constexpr std::string_view REASON_THIRD_PARTY_HOST_NOT_ALLOWED = "third_party_host_not_allowed";
inline constexpr std::string_view REASON_PUBLISHER_BLOCKED = "publisher_blocked";
inline constexpr std::string_view REASON_THIRD_PARTY_REQUIRES_CONFIRMATION = "third_party_requires_confirmation";
inline constexpr std::string_view REASON_THIRD_PARTY_MODULE_ALLOWED_WITH_CONFIRM =
    "third_party_module_allowed_with_confirm";

// A source decision. Card decisions fill the first three; artifact decisions all six.
struct PolicyResult {
  bool allowed = true;
  std::string reason = "ok";
  bool requires_explicit_confirm = false;
  std::optional<std::string> source_host;
  std::optional<std::string> source_type;
  std::optional<std::string> publisher_trust;
  // {allowed, reason, requires_explicit_confirm[, source_host, source_type, publisher_trust]}
  Json to_json() const;
};

// The network location of a URL (after the "//" that follows the scheme or opens the text, up to
// the first "/", "?" or "#"; user part and port kept), trimmed and lower-cased; empty when there
// is none (a bare name without "//" has none).
std::string extract_host(std::string_view url);
// The non-empty hosts of `registry_url`, `download_base_url` and each of `mirror_urls` of a
// resolved updates section.
std::set<std::string> collect_first_party_hosts(const Json& updates_config);
// False for an empty host; otherwise whether the URL's host is first-party.
bool is_first_party_source(std::string_view url, const Json& updates_config);

// The card decision. The type is the card's `artifact_type`; the caller gives the source type
// ("first_party" when the card's download host is first-party), the host and the normalised trust.
PolicyResult evaluate_card_policy(MarketPolicyPort& store, const Json& card, std::string_view source_type,
                                  std::string_view source_host, std::string_view publisher_trust);

// What the artifact decision reads of a release's decision entry.
struct ArtifactOrigin {
  std::string download_url;
  std::string publisher_id;  // the release metadata's publisher, else the entry's own, trimmed
};
// The publisher of a release: `release_metadata.publisher_id` when it gives a non-empty text,
// else `entry_publisher_id`; trimmed.
std::string release_publisher_id(const Json& release_metadata, std::string_view entry_publisher_id);
// From a decision entry as JSON: `download_url`, and the publisher of `metadata` / `publisher_id`.
ArtifactOrigin artifact_origin(const Json& entry);

// The artifact decision over the resolved updates section. A module from elsewhere, when its
// host is allowed and its publisher not blocked, always asks for confirmation (trusted included).
PolicyResult evaluate_artifact_policy(MarketPolicyPort& store, const Json& updates_config,
                                      std::string_view artifact_type, const ArtifactOrigin& origin);

}  // namespace qv::market
