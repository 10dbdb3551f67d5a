#pragma once
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kernel/core_version.hpp"
#include "kernel/json.hpp"
#include "quillvane/version.hpp"

namespace qv {

// Oldest core release that extensions may still be checked against.
inline constexpr std::string_view kMinCoreVersion = "1.0.0";

enum class VersionType { core, module };
std::string_view to_text(VersionType t);

class VersionManager {
 public:
  static constexpr std::string_view CORE_VERSION = kCoreVersion;
  static constexpr std::string_view MIN_CORE_VERSION = kMinCoreVersion;

  VersionManager();

  Version get_core_version() const { return core_version; }
  std::string get_core_version_string() const { return core_version.to_string(); }

  // (compatible, reason when not). The module's own version does not affect the outcome.
  std::pair<bool, std::optional<std::string>> check_module_compatibility(
      std::string_view module_name, std::string_view module_version,
      const std::optional<std::string>& required_core_version = std::nullopt,
      std::string_view level = "minor") const;

  Version core_version;
  Version min_core_version;
};

// How this process is distributed: an installed binary or a development build.
enum class DistributionMode { dev, binary };
std::string_view to_text(DistributionMode m);

// The runtime default for this process: "binary" for a packaged build (the build option
// QV_PACKAGED_BUILD), "dev" otherwise.
DistributionMode runtime_distribution();

// `app.distribution` from the configuration when it is exactly "dev" or "binary",
// otherwise the runtime default.
DistributionMode get_app_distribution(const Json& config = nullptr);

}  // namespace qv
