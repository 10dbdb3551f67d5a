/*
 * Finds the directories and the configuration file the program works with, all starting from one
 * root: the executable's directory, or an override held behind a mutex. The resource and
 * configuration paths are worked out from that root on each call, so a changed override shows at
 * once, while the executable's directory is looked up once and kept.
 */
#include "kernel/paths.hpp"

#include <mutex>
#include <system_error>

namespace qv {

namespace {

// Allocated once and never freed, so it stays usable while static objects are destroyed at exit.
std::mutex& override_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::optional<std::filesystem::path>& root_override() {
  static auto* p = new std::optional<std::filesystem::path>;
  return *p;
}

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

}  // namespace

std::filesystem::path get_app_root_path() {
  {
    std::lock_guard lk(override_mutex());
    if (root_override()) return *root_override();
  }
  static const std::filesystem::path dir = executable_dir();
  return dir;
}

std::string get_app_root() { return get_app_root_path().string(); }

std::string get_bundle_root() {
  std::filesystem::path start = get_app_root_path();
  std::error_code ec;
  // From /a/b the candidates are /a/b, /a and /, in that order.
  for (auto dir = start; !dir.empty(); dir = dir.parent_path()) {
    if (std::filesystem::is_directory(dir / "web" / "templates", ec)) return dir.string();
    // The parent of / is / itself, so without this check the climb would never end.
    if (dir == dir.parent_path()) break;
  }
  return start.string();
}

std::filesystem::path get_web_templates_path() { return std::filesystem::path(get_bundle_root()) / "web" / "templates"; }

std::filesystem::path get_web_static_path() { return std::filesystem::path(get_bundle_root()) / "web" / "static"; }

std::filesystem::path choose_config_file(const std::filesystem::path& dir) {
  std::error_code ec;
  for (const char* name : {"config.yml", "config.yaml", "config.json"}) {
    auto p = dir / name;
    if (std::filesystem::is_regular_file(p, ec)) return p;
  }
  return dir / "config.yml";
}

std::filesystem::path get_config_path() { return choose_config_file(get_app_root_path()); }

void set_application_root_for_tests(std::optional<std::filesystem::path> root) {
  std::lock_guard lk(override_mutex());
  root_override() = std::move(root);
}

}  // namespace qv
