/*
 * Checks at run time whether the host's prerequisites are present and recent enough, and reports
 * the result as JSON with Russian messages. Shared libraries are probed by loading them,
 * executables by a PATH search and resource directories by a look under the resource root.
 * Versions come first from the dpkg status records, then from the program's own --version output.
 * Each group check runs the same per-item check and folds the results into one success flag. The
 * full check joins the required group, the group of the configured database driver and the
 * development tools, which count towards success only when APP_ENV is "development".
 */
#include "host/dependency_checker.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "kernel/config_loader.hpp"
#include "kernel/logger.hpp"
#include "kernel/paths.hpp"

namespace qv::host {
namespace {

Logger& logger() {
  static Logger log("utils.dependency_checker");
  return log;
}

bool app_env_development() {
  const char* v = std::getenv("APP_ENV");
  return v && std::string(v) == "development";
}

// Returns the first executable match, or an empty string, which callers read as absent. A name
// containing a slash is tested as given and never searched for. Empty PATH entries are skipped,
// and a fixed list of directories stands in when PATH is unset.
std::string find_in_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0 ? program : "";
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    std::string full = dir + "/" + program;
    if (access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

// First "x.y[.z]" token in a text such as "cmake version 3.25.1".
std::string first_version_token(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!isdigit(static_cast<unsigned char>(text[i]))) continue;
    // A digit right after a letter or digit belongs to a word, so the 3 in "libssl3" does not
    // start a version.
    if (i > 0 && (isalnum(static_cast<unsigned char>(text[i - 1])))) continue;
    std::size_t j = i;
    while (j < text.size() && (isdigit(static_cast<unsigned char>(text[j])) || text[j] == '.')) ++j;
    std::string tok = text.substr(i, j - i);
    while (!tok.empty() && tok.back() == '.') tok.pop_back();
    // A bare number is passed over: in "build 12, version 5.2.15(1)" the token "12" has no dot, so
    // the scan goes on and returns "5.2.15".
    if (tok.find('.') != std::string::npos) return tok;
    i = j;
  }
  return "";
}

std::string program_version(const std::string& path) {
  // Fixed argv, no shell: the path comes from PATH lookup, never from outside input.
  std::string cmd = "'" + path + "' --version 2>/dev/null";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return "";
  char buf[512];
  std::string out;
  while (out.size() < 4096 && fgets(buf, sizeof buf, f)) out += buf;
  pclose(f);
  return first_version_token(out);
}

}  // namespace

// The first field is both the package name looked up in the dpkg records and the key in the
// results; the target is what gets probed. They can differ: the cmake entry looks for the ctest
// program. An empty minimum turns the version comparison off.
DependencyChecker::Groups DependencyChecker::default_groups() {
  using K = Prerequisite::Kind;
  Groups g;
  // The web framework is Boost.Beast/Asio (compiled in) with Boost.URL as its shared part.
  g.required = {
      {"libboost-url1.81.0", K::shared_library, "libboost_url.so.1.81.0", "1.81.0"},
      {"libyaml-cpp0.7", K::shared_library, "libyaml-cpp.so.0.7", "0.7.0"},
      {"libssl3", K::shared_library, "libssl.so.3", "3.0.0"},
      {"libjemalloc2", K::shared_library, "libjemalloc.so.2", "5.0.0"},
      {"bash", K::executable, "bash", "5.0"},
      {"web/templates", K::resource_dir, "web/templates", ""},
      {"web/static", K::resource_dir, "web/static", ""},
  };
  g.mysql = {{"libmariadb3", K::shared_library, "libmariadb.so.3", "3.1.0"}};
  g.postgresql = {{"libpq5", K::shared_library, "libpq.so.5", "12.0"}};
  g.development = {
      {"cmake", K::executable, "ctest", "3.25.0"},
      {"cppcheck", K::executable, "cppcheck", "2.10"},
      {"clang-format", K::executable, "clang-format", "14.0.0"},
  };
  return g;
}

DependencyChecker::DependencyChecker()
    : DependencyChecker(default_groups(), "/var/lib/dpkg/status", get_bundle_root()) {}

DependencyChecker::DependencyChecker(Groups groups, std::filesystem::path package_records,
                                     std::filesystem::path resource_root)
    : groups_(std::move(groups)),
      package_records_(std::move(package_records)),
      resource_root_(std::move(resource_root)) {}

// Reduces a Debian version to its upstream part by dropping the epoch, then everything from the
// first '-', '+' or '~'. "1:10.11.6-0+deb12u1" becomes "10.11.6". The epoch has to go, or its part
// "1:10" would not count as a number in version_sufficient().
std::string DependencyChecker::upstream_version(const std::string& v) {
  std::string s = v;
  if (auto c = s.find(':'); c != std::string::npos) s = s.substr(c + 1);
  auto cut = s.find_first_of("-+~");
  if (cut != std::string::npos) s = s.substr(0, cut);
  return s;
}

bool DependencyChecker::version_sufficient(const std::string& installed, const std::string& minimum) {
  auto split = [](const std::string& s) {
    std::vector<std::string> parts;
    std::stringstream ss(s);
    std::string p;
    while (std::getline(ss, p, '.')) parts.push_back(p);
    return parts;
  };
  auto a = split(installed), b = split(minimum);
  auto whole = [](const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return isdigit(c); });
  };
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    // A part that is not purely digits cannot be ordered here, so the comparison stops and the
    // version is accepted.
    if (!whole(a[i]) || !whole(b[i])) return true;
    // Compare as numbers without overflow: strip leading zeros, then by length and text.
    auto norm = [](std::string s) {
      // For an all-zero part the search gives npos, so size() - 1 wins and one "0" is kept: "00"
      // becomes "0". The check above rules out empty parts, so the subtraction cannot wrap.
      s.erase(0, std::min(s.find_first_not_of('0'), s.size() - 1));
      return s;
    };
    std::string x = norm(a[i]), y = norm(b[i]);
    if (x.size() != y.size()) return x.size() > y.size();
    if (x != y) return x > y;
  }
  return true;
}

// Reads the dpkg status file as stanzas separated by blank lines, gathering name, status and
// version until a stanza ends. The leading space in " installed" matters: it keeps "not-installed"
// from matching. An unreadable file yields no lines and so an empty version.
std::string DependencyChecker::recorded_version(const std::string& package) const {
  std::ifstream in(package_records_);
  std::string line, current;
  bool installed = false;
  std::string version;
  auto flush = [&]() -> bool { return current == package && installed && !version.empty(); };
  while (std::getline(in, line)) {
    if (line.empty()) {
      if (flush()) return upstream_version(version);
      current.clear(); version.clear(); installed = false;
      continue;
    }
    if (line.rfind("Package: ", 0) == 0) current = line.substr(9);
    else if (line.rfind("Status: ", 0) == 0) installed = line.find(" installed") != std::string::npos;
    else if (line.rfind("Version: ", 0) == 0) version = line.substr(9);
  }
  // The last stanza may end at the end of the file without a blank line, so it is tested once more
  // here.
  if (flush()) return upstream_version(version);
  return "";
}

std::string DependencyChecker::reported_version(const Prerequisite& c) const {
  if (c.kind == Prerequisite::Kind::executable) {
    std::string p = find_in_path(c.target);
    return p.empty() ? "" : program_version(p);
  }
  return "";
}

// Presence is decided by the probe alone; the package records only supply a version. Every path
// sets "sufficient", and "message" is set whenever that is false, which check_group() relies on.
Json DependencyChecker::check_package(const Prerequisite& c, const std::string& minimum) const {
  Json r = Json::object();
  bool found = false;
  std::string load_error;
  switch (c.kind) {
    case Prerequisite::Kind::shared_library: {
      void* h = dlopen(c.target.c_str(), RTLD_LAZY | RTLD_LOCAL);
      if (h) { found = true; dlclose(h); }
      else {
        const char* e = dlerror();
        std::string err = e ? e : "";
        // An error that merely says the file is missing means "not installed". Other loader errors
        // are kept, so that a library which exists but cannot be loaded is reported with its
        // cause.
        if (err.find("No such file") == std::string::npos && err.find("cannot open") == std::string::npos) load_error = err;
      }
      break;
    }
    case Prerequisite::Kind::executable: found = !find_in_path(c.target).empty(); break;
    case Prerequisite::Kind::resource_dir: found = std::filesystem::is_directory(resource_root_ / c.target); break;
  }
  if (!found) {
    r["installed"] = false;
    r["sufficient"] = false;
    r["message"] = load_error.empty() ? "Пакет " + c.name + " не установлен"
                                      : "Ошибка при проверке пакета " + c.name + ": " + load_error;
    return r;
  }
  std::string version = recorded_version(c.name);
  if (version.empty()) version = reported_version(c);
  // An item that is present but whose version cannot be found passes as "unknown" rather than
  // failing. Resource directories depend on this, as reported_version() gives nothing for them.
  if (version.empty()) version = "unknown";
  r["installed"] = true;
  r["version"] = version;
  r["min_version"] = minimum.empty() ? Json(nullptr) : Json(minimum);
  if (!minimum.empty() && version != "unknown" && !version_sufficient(version, minimum)) {
    r["sufficient"] = false;
    r["message"] = "Версия пакета " + c.name + " (" + version + ") ниже требуемой (" + minimum + ")";
    return r;
  }
  r["sufficient"] = true;
  return r;
}

// One insufficient item makes the group fail, but the loop carries on so that the results cover
// the whole group. An empty group succeeds with empty results.
Json DependencyChecker::check_group(const std::vector<Prerequisite>& group, bool log_warnings) const {
  Json results = Json::object();
  bool ok = true;
  for (const auto& c : group) {
    Json r = check_package(c, c.min_version);
    if (!r["sufficient"].get<bool>()) {
      ok = false;
      if (log_warnings) logger().warning(r["message"].get<std::string>());
    }
    results[c.name] = std::move(r);
  }
  return Json{{"success", ok}, {"results", std::move(results)}};
}

Json DependencyChecker::check_required_packages() const {
  Json g = check_group(groups_.required, true);
  g["message"] = g["success"].get<bool>() ? "Все обязательные зависимости установлены"
                                          : "Не все обязательные зависимости установлены";
  return g;
}

// "psql" and "postgresql" share one group, and "sqlite" maps to an empty one, so it succeeds. An
// unsupported type returns early without a "results" key.
Json DependencyChecker::check_db_packages(const std::string& type) const {
  const std::vector<Prerequisite>* group = nullptr;
  static const std::vector<Prerequisite> none;
  if (type == "mysql") group = &groups_.mysql;
  else if (type == "psql" || type == "postgresql") group = &groups_.postgresql;
  else if (type == "sqlite") group = &none;
  if (!group) return Json{{"success", false}, {"message", "Неподдерживаемый тип БД: " + type}};
  Json g = check_group(*group, true);
  g["message"] = g["success"].get<bool>() ? "Все зависимости для " + type + " установлены"
                                          : "Не все зависимости для " + type + " установлены";
  return g;
}

Json DependencyChecker::check_dev_packages() const {
  Json g = check_group(groups_.development, app_env_development());
  g["message"] = g["success"].get<bool>() ? "Все зависимости для разработки установлены"
                                          : "Не все зависимости для разработки установлены";
  return g;
}

// Takes the driver from the configuration, at the default location if the path is empty. A
// configuration that fails to load does not stop the check: the driver falls back to "mysql".
Json DependencyChecker::check_all(const std::filesystem::path& config_path) const {
  Json required = check_required_packages();
  std::string type = "mysql";
  try {
    ConfigLoader cfg = config_path.empty() ? ConfigLoader() : ConfigLoader(config_path);
    cfg.load();
    Json d = cfg.get("database.driver", "mysql");
    if (d.is_string()) type = d.get<std::string>();
  } catch (const std::exception&) {
    type = "mysql";
  }
  // Unrecognised drivers are checked as "mysql" too, so the unsupported-type answer of
  // check_db_packages() is not reached from here.
  if (type != "mysql" && type != "psql" && type != "postgresql" && type != "sqlite") type = "mysql";
  Json db = check_db_packages(type);
  Json dev = check_dev_packages();
  bool ok = required["success"].get<bool>() && db["success"].get<bool>();
  if (app_env_development()) ok = ok && dev["success"].get<bool>();
  Json out = Json::object();
  out["success"] = ok;
  out["required"] = std::move(required);
  // Keyed by the driver name as configured, so "psql" and "postgresql" give different keys for the
  // same checks.
  out["database"] = Json{{type, std::move(db)}};
  out["development"] = std::move(dev);
  out["message"] = ok ? "Все необходимые зависимости установлены" : "Не все необходимые зависимости установлены";
  return out;
}

}  // namespace qv::host
