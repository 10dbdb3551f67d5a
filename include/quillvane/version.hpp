#pragma once
// Semantic versions, shared by the core and extensions.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillvane/sdk_api.hpp"

namespace qv {

// A semantic version: major.minor.patch[-prerelease][+build].
// The build part never takes part in ordering, equality or compatibility.
struct QV_SDK_API Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::optional<std::string> prerelease;
  std::optional<std::string> build;

  // Throws std::invalid_argument("Неверный формат версии: <text>") on anything malformed.
  static Version parse(std::string_view text);

  // -1, 0 or 1. A release ranks above its pre-releases; pre-releases compare as plain text
  // (so beta.10 < beta.2).
  int compare(const Version& other) const;

  // level "major", "minor" or "patch"; any other level is never compatible.
  bool is_compatible_with(const Version& other, std::string_view level = "minor") const;

  std::string to_string() const;

  friend bool operator==(const Version& a, const Version& b) { return a.compare(b) == 0; }
  friend std::strong_ordering operator<=>(const Version& a, const Version& b) { return a.compare(b) <=> 0; }
};

}  // namespace qv
