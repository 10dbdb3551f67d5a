#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "kernel/json.hpp"

namespace qv::host {

// One runtime prerequisite. Its name is the Debian package that provides it.
struct Prerequisite {
  enum class Kind { shared_library, executable, resource_dir };
  std::string name;
  Kind kind = Kind::shared_library;
  std::string target;       // soname, program name, or directory under the resource root
  std::string min_version;  // empty: any version
};

// The prerequisite check run by --check-deps and --dev before anything else.
class DependencyChecker {
 public:
  struct Groups {
    std::vector<Prerequisite> required;
    std::vector<Prerequisite> mysql;
    std::vector<Prerequisite> postgresql;
    std::vector<Prerequisite> development;
  };

  DependencyChecker();
  // For tests: another table, package-records file and resource root.
  DependencyChecker(Groups groups, std::filesystem::path package_records, std::filesystem::path resource_root);

  Json check_package(const Prerequisite& component, const std::string& minimum) const;
  Json check_required_packages() const;
  Json check_db_packages(const std::string& type) const;
  Json check_dev_packages() const;
  // database type from the configuration file at config_path (default: the application's).
  Json check_all(const std::filesystem::path& config_path = {}) const;

  // Pairwise comparison of dot-separated parts, stopping at the shorter or at a non-number.
  static bool version_sufficient(const std::string& installed, const std::string& minimum);
  // "1:0.7.0+dfsg-8+b1" -> "0.7.0": the upstream part of a Debian version.
  static std::string upstream_version(const std::string& debian_version);

  static Groups default_groups();

 private:
  Json check_group(const std::vector<Prerequisite>& group, bool log_warnings) const;
  std::string recorded_version(const std::string& package) const;
  std::string reported_version(const Prerequisite& c) const;

  Groups groups_;
  std::filesystem::path package_records_;
  std::filesystem::path resource_root_;
};

}  // namespace qv::host
