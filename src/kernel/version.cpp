/*
 * Checks whether a module may run on this core version and works out how the application is
 * distributed. A version manager parses the two built-in versions once, when constructed, and
 * compares against them in each check. The distribution comes from the configuration if it names a
 * known mode, and from the build otherwise.
 */
#include "kernel/version.hpp"


#include <stdexcept>

namespace qv {

std::string_view to_text(VersionType t) { return t == VersionType::core ? "core" : "module"; }

VersionManager::VersionManager()
    : core_version(Version::parse(CORE_VERSION)), min_core_version(Version::parse(MIN_CORE_VERSION)) {}

std::pair<bool, std::optional<std::string>> VersionManager::check_module_compatibility(
    std::string_view module_name, std::string_view /*module_version*/,
    const std::optional<std::string>& required_core_version, std::string_view level) const {
  // A module that states no requirement skips to the minimum version check, which applies to every
  // module.
  if (required_core_version) {
    Version required;
    try {
      required = Version::parse(*required_core_version);
    } catch (const std::invalid_argument& e) {
      return {false, std::string("Неверный формат требуемой версии ядра: ") + e.what()};
    }
    if (!core_version.is_compatible_with(required, level)) {
      return {false, "Модуль " + std::string(module_name) + " требует версию ядра " + *required_core_version +
                         ", но установлена версия " + core_version.to_string()};
    }
  }
  if (core_version < min_core_version) {
    return {false, "Версия ядра " + core_version.to_string() + " ниже минимальной требуемой " +
                       min_core_version.to_string()};
  }
  return {true, std::nullopt};
}

std::string_view to_text(DistributionMode m) { return m == DistributionMode::binary ? "binary" : "dev"; }

DistributionMode runtime_distribution() {
#ifdef QV_PACKAGED_BUILD
  return DistributionMode::binary;
#else
  return DistributionMode::dev;
#endif
}

DistributionMode get_app_distribution(const Json& config) {
  if (config.is_object()) {
    const auto app = config.find("app");
    if (app != config.end() && app->is_object()) {
      const auto d = app->find("distribution");
      // A missing, non-text or differently spelled value, such as "Dev", falls through to the
      // build's own mode.
      if (d != app->end() && d->is_string()) {
        const auto& s = d->get_ref<const std::string&>();
        if (s == "dev") return DistributionMode::dev;
        if (s == "binary") return DistributionMode::binary;
      }
    }
  }
  return runtime_distribution();
}

}  // namespace qv
