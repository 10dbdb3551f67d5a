/*
 * Finds plugin shared objects, opens them and turns each into an initialised instance with a
 * context. Loading from a directory and loading a builtin file both end in load_unit(), which
 * claims the unit name, opens the code, reads the metadata from a probe instance and then builds
 * the real one with the permissions listed there. Two process-wide tables support this: the unit
 * names in use, which a failed load gives back, and the opened images, which stay open. A failure
 * within load_unit() ends as a log line and an empty result.
 */
#include "extensions/plugin_loader.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

#include "db/audit_logger.hpp"
#include "extensions/elf_symbol_reader.hpp"
#include "extensions/module_metadata.hpp"
#include "extensions/plugin_context.hpp"
#include "extensions/plugin_environment.hpp"
#include "kernel/config_loader.hpp"
#include "kernel/json_reader.hpp"

namespace qv::extensions {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCompiled = ".so";
constexpr std::string_view kSource = ".cpp";
constexpr std::string_view kBuiltinSuffix = "_plugin";

// Names of units that are loaded or being loaded. A name is entered before its file is opened and,
// after a successful load, stays until release_code_unit() is called for it.
struct UnitRegistry {
  std::mutex mu;
  std::set<std::string> names;
};
UnitRegistry& units() {
  // Allocated once and never destroyed, so the table can still be used while other static objects
  // are torn down at exit.
  static auto* r = new UnitRegistry;
  return *r;
}

bool register_unit(const std::string& unit_name) {
  auto& r = units();
  std::lock_guard lock(r.mu);
  // insert() tells whether the name was new, so check and claim are one step under the lock: of
  // two concurrent loads of one unit, only one gets true.
  return r.names.insert(unit_name).second;
}

// A load failure with the text the log line carries after the plugin's name.
struct LoadFailure {
  // Written to the log as the whole line, whereas other exceptions get an "Error loading" prefix.
  // The type is no std::exception, so it needs a catch clause of its own.
  std::string message;
};

struct EntryPoints {
  qv_plugin_create_fn create = nullptr;
};

// RTLD_NOW makes an unresolved function fail in dlopen(), where it can be reported, rather than at
// its first call. RTLD_LOCAL keeps the entry points, which have the same names in each plugin, out
// of the lookup of other libraries.
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE;

// What tells a plugin file replaced on disk from the one opened before under its name.
struct FileIdentity {
  dev_t dev;
  ino_t ino;
  off_t size;
  int64_t mtime_ns;
  // Each field counts: a file replaced by rename normally has another inode, while one rewritten
  // in place keeps its inode and differs only in size or modification time.
  bool operator==(const FileIdentity&) const = default;
};

// One file content that was opened. Several entries may share a path, one for each version loaded
// from it.
struct OpenedImage {
  std::string path;
  FileIdentity identity;
  void* handle;
};

// Images are never closed, so opening a file name again would hand back the image of the
// file that name had first. Each file content gets an image of its own: an unchanged file
// is opened once, one replaced since is opened through a private copy.
struct ImageTable {
  std::mutex mu;
  std::vector<OpenedImage> images;
};
ImageTable& images() {
  static auto* t = new ImageTable;
  return *t;
}

// The loader's refusal, naming the symbol the file needs and nothing provides (the usual cause:
// a plugin built against other versions of the SDK or of the libraries it shares with the core).
[[noreturn]] void throw_open_error(const fs::path& file) {
  // dlerror() returns the last error and clears it, so callers must make no other dl call between
  // the failed dlopen() and this point.
  const char* err = dlerror();
  const std::string text = err ? err : "cannot load " + file.string();
  static constexpr std::string_view kUndefined = "undefined symbol: ";
  auto at = text.find(kUndefined);
  if (at == std::string::npos) throw std::runtime_error(text);
  std::string symbol = text.substr(at + kUndefined.size());
  // Cuts off what follows the name: "undefined symbol: _Z3foov (needed by x)" leaves _Z3foov,
  // which is then reported as "foo() (_Z3foov)". A name that does not demangle is reported bare.
  symbol = symbol.substr(0, symbol.find_first_of(" \t,("));
  int status = -1;
  std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status),
                                                 std::free);
  std::string named = status == 0 && readable ? std::string(readable.get()) + " (" + symbol + ")" : symbol;
  throw std::runtime_error(file.string() + " needs the symbol " + named +
                           ", which neither the core nor its libraries provide: build the plugin against this "
                           "core's SDK and library versions");
}

// The file's content in an anonymous memory file, opened by its /proc name. The descriptor is
// never closed: a name that came back would be taken for the image opened under it.
void* open_private_copy(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  // Close-on-exec keeps the descriptor, which stays open for good after a successful load, out of
  // programs this process starts.
  int fd = ::memfd_create("quillvane-plugin", MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::string("cannot copy a replaced plugin file: ") + std::strerror(errno));
  char buffer[1 << 16];
  while (in) {
    in.read(buffer, sizeof buffer);
    // The last read usually comes up short and ends the outer loop, yet gcount() still counts its
    // bytes: a file of 70000 bytes is written as 65536 and then 4464. The inner loop continues
    // after a partial write.
    for (std::streamsize done = 0, n = in.gcount(); done < n;) {
      ssize_t w = ::write(fd, buffer + done, std::size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // Saved first, because close() may overwrite errno.
        int e = errno;
        ::close(fd);
        throw std::runtime_error(std::string("cannot copy a replaced plugin file: ") + std::strerror(e));
      }
      done += w;
    }
  }
  void* handle = dlopen(("/proc/self/fd/" + std::to_string(fd)).c_str(), kOpenFlags);
  // No image was opened under this name, so here the descriptor may be closed and its number used
  // again.
  if (!handle) {
    ::close(fd);
    throw_open_error(file);
  }
  return handle;
}

// Loads of one file run one at a time (the manager's per-plugin lock), so the table's lock is
// not held while the plugin's static initialisers run.
void* open_image(const fs::path& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) throw std::runtime_error(file.string() + ": " + std::strerror(errno));
  // The modification time becomes one count of nanoseconds: 5 s and 7 ns give 5000000007.
  FileIdentity identity{st.st_dev, st.st_ino, st.st_size, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  // Different spellings such as a/./plugin.so and a/plugin.so must give the same key, or the table
  // would miss an image that is already open.
  std::string path = fs::absolute(file).lexically_normal().string();
  auto& t = images();
  bool replaced = false;
  {
    std::lock_guard lock(t.mu);
    // An entry with another identity does not end the search, as a later one may match. After
    // version A was replaced by B, the first load of B meets only A and takes a private copy; the
    // next load passes A and returns the handle of B.
    for (const auto& image : t.images) {
      if (image.path != path) continue;
      if (image.identity == identity) return image.handle;
      replaced = true;
    }
  }
  // The absolute path contains a slash, so dlopen() opens this very file and does not search the
  // library directories.
  void* handle = replaced ? open_private_copy(file) : dlopen(path.c_str(), kOpenFlags);
  if (!handle) throw_open_error(file);
  std::lock_guard lock(t.mu);
  t.images.push_back({path, identity, handle});
  return handle;
}

// Opens the shared object (never closed) and checks its entry points and ABI.
EntryPoints open_code(const fs::path& file, const std::string& missing_class) {
  void* handle = open_image(file);
  auto abi = reinterpret_cast<qv_plugin_abi_version_fn>(dlsym(handle, "qv_plugin_abi_version"));
  auto create = reinterpret_cast<qv_plugin_create_fn>(dlsym(handle, "qv_plugin_create"));
  if (!abi || !create) throw LoadFailure{missing_class};
  // Asked before create is used, so code with another ABI number never builds an instance. Its
  // static initialisers have already run by then.
  int version = abi();
  if (version != QV_PLUGIN_ABI_VERSION)
    throw std::runtime_error("built for plugin ABI " + std::to_string(version) + ", the core has " +
                             std::to_string(QV_PLUGIN_ABI_VERSION));
  return {create};
}

// A new instance; it owns its context, which outlives it.
std::shared_ptr<sdk::BasePlugin> construct(qv_plugin_create_fn create, const std::shared_ptr<PluginContextImpl>& ctx) {
  sdk::BasePlugin* raw = create(ctx.get());
  if (!raw) throw std::runtime_error("the plugin created no instance");
  // The deleter's copy of ctx is dropped only after the delete, so the plugin's destructor can
  // still use its context.
  std::shared_ptr<sdk::BasePlugin> instance(raw, [ctx](sdk::BasePlugin* p) { delete p; });
  ctx->bind_instance(instance);
  return instance;
}

// Rethrows to get at the type, since an exception_ptr cannot be inspected directly. The pointer
// must not be null.
std::string text_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const LoadFailure& f) {
    return f.message;
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

std::optional<std::string> min_of(const sdk::PluginMetadata* m) {
  return m ? m->core_version_min : std::nullopt;
}

}  // namespace

// Looks for plugin.so and, in binary mode only, for a plugin.cpp to report as refused; in other
// modes a source file goes unmentioned. File system errors count as an absent file.
PluginCodeFile find_plugin_code_file(const fs::path& dir, DistributionMode mode) {
  PluginCodeFile out;
  std::error_code ec;
  fs::path compiled = dir / (std::string("plugin") + std::string(kCompiled));
  fs::path source = dir / (std::string("plugin") + std::string(kSource));
  if (fs::is_regular_file(compiled, ec)) out.compiled = compiled;
  if (mode == DistributionMode::binary && fs::is_regular_file(source, ec)) out.refused_source = source;
  return out;
}

std::string builtin_plugin_name(const fs::path& file) {
  std::string stem = file.stem().string();
  // Removes each occurrence and not just the ending, searching from the start again:
  // a_plugin_plugin becomes a_plugin and then a.
  for (auto pos = stem.find(kBuiltinSuffix); pos != std::string::npos; pos = stem.find(kBuiltinSuffix))
    stem.erase(pos, kBuiltinSuffix.size());
  return stem;
}

bool code_unit_registered(const std::string& unit_name) {
  auto& r = units();
  std::lock_guard lock(r.mu);
  return r.names.count(unit_name) != 0;
}

// Frees only the name, and an unknown name is ignored. The image stays open, so loading the
// unchanged file again gets the same handle: static initialisers do not run again and static data
// keeps its values.
void release_code_unit(const std::string& unit_name) {
  auto& r = units();
  std::lock_guard lock(r.mu);
  r.names.erase(unit_name);
}

// An absent symbol and text that cannot be parsed both give nullopt, so callers cannot tell them
// apart.
std::optional<sdk::PluginMetadata> read_exported_metadata(const fs::path& file) {
  auto text = read_exported_data_symbol(file, "qv_plugin_metadata");
  if (!text) return std::nullopt;
  try {
    return sdk::PluginMetadata::from_json(read_json_or_throw(*text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

PluginLoader::PluginLoader(std::shared_ptr<PluginEnvironment> environment, std::weak_ptr<PluginRuntime> runtime)
    : env_(std::move(environment)), runtime_(std::move(runtime)) {}

// Derived from the configuration at each call; the loader keeps no copy.
DistributionMode PluginLoader::distribution_mode() const { return get_app_distribution(env_->config().get_all()); }

std::vector<fs::path> PluginLoader::discover_builtin_plugin_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // With the error code, a directory that is missing or cannot be opened gives an empty list
  // instead of an exception.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const fs::path& p = e.path();
    std::string stem = p.stem().string();
    // Takes backup_plugin.so, but not backup.so, nor backup_plugin.so.1, whose extension is .1.
    if (!e.is_regular_file(ec) || p.extension() != kCompiled || !stem.ends_with(kBuiltinSuffix)) continue;
    out.push_back(p);
  }
  // Directory iteration has no defined order; sorting makes the result repeatable.
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a.stem() < b.stem(); });
  return out;
}

void PluginLoader::record_refused_source(const std::string& name, const fs::path& file) {
  // The local snapshot keeps the audit logger alive during the call, even if the web parts are
  // replaced meanwhile.
  auto web = env_->web();
  if (web && web->audit_logger) {
    db::AuditEvent e;
    e.event_type = db::AuditEventType::security;
    e.action = "Source plugin file refused in binary distribution mode";
    e.result = "refused";
    e.resource_type = "plugin";
    e.resource_id = name;
    e.severity = db::AuditSeverity::high;
    e.metadata = Json{{"plugin", name}, {"path", file.string()}};
    web->audit_logger->log_event(e);
    return;
  }
  log_.warning("Plugin %s: source file %s refused in binary distribution mode (not recorded)", name, file.string());
}

std::optional<LoadedPlugin> PluginLoader::load_plugin_from_dir(const std::string& name, const fs::path& dir) {
  DistributionMode mode = distribution_mode();
  PluginCodeFile code = find_plugin_code_file(dir, mode);
  // Recorded even when a compiled file lies beside the source and is loaded below.
  if (code.refused_source) record_refused_source(name, *code.refused_source);
  if (!code.compiled) {
    if (code.refused_source) {
      log_.error("Plugin %s in %s has only a source file; the compiled plugin.so is missing", name, dir.string());
    } else {
      log_.error("Plugin file not found: %s (distribution mode %s)", (dir / "plugin.so").string(),
                 std::string(to_text(mode)));
    }
    return std::nullopt;
  }

  fs::path manifest = dir / "module.json";
  std::error_code ec;
  if (fs::is_regular_file(manifest, ec)) {
    // Stays empty when the manifest cannot be read or checked. Then the plugin is loaded all the
    // same: only a definite negative answer refuses it.
    std::optional<std::pair<bool, std::optional<std::string>>> outcome;
    std::string manifest_name, manifest_version;
    try {
      ModuleMetadata m = ModuleMetadata::load(manifest);
      manifest_name = m.name;
      manifest_version = m.version.to_string();
      std::optional<std::string> min = m.core_version_min ? std::optional(m.core_version_min->to_string()) : std::nullopt;
      outcome = versions_.check_module_compatibility(m.name, manifest_version, min);
    } catch (const std::exception& e) {
      log_.warning("Не удалось проверить метаданные модуля %s: %s", name, e.what());
    }
    if (outcome && !outcome->first) {
      log_.error("Plugin %s несовместим с текущей версией ядра: %s", name, outcome->second.value_or(""));
      return std::nullopt;
    }
    if (outcome) log_.info("Модуль %s версии %s совместим с ядром", manifest_name, manifest_version);
  }
  // Reached after the manifest check, so none of the plugin's code runs in this call if the
  // manifest rules it out.
  return load_unit(name, PluginCodeUnit{"plugins." + name, *code.compiled}, dir.string(), false);
}

std::optional<LoadedPlugin> PluginLoader::load_builtin_plugin_from_file(const std::string& name, const fs::path& file) {
  return load_unit(name, PluginCodeUnit{"plugins.builtin." + file.stem().string(), file}, std::nullopt, true);
}

std::optional<LoadedPlugin> PluginLoader::load_unit(const std::string& name, PluginCodeUnit unit,
                                                    std::optional<std::string> plugin_path, bool builtin) {
  // On refusal the name belongs to another load, so this path must not release it.
  if (!register_unit(unit.unit_name)) {
    log_.error(builtin ? "Failed to create spec for builtin plugin %s" : "Failed to create spec for plugin %s", name);
    return std::nullopt;
  }
  try {
    EntryPoints entry = open_code(unit.file, builtin ? "Plugin class not found in " + unit.file.string()
                                                     : "Plugin " + name + " does not have Plugin class");
    // A throw-away instance whose context holds no permissions tells the metadata.
    sdk::PluginMetadata metadata;
    {
      // The probe also gets an empty runtime pointer, and this block drops it before the real
      // instance is built. A load therefore calls create twice, and a plugin's constructor must
      // tolerate that.
      auto probe_ctx = std::make_shared<PluginContextImpl>(name, std::vector<std::string>{}, std::nullopt, env_,
                                                           std::weak_ptr<PluginRuntime>());
      auto probe = construct(entry.create, probe_ctx);
      metadata = probe->get_metadata();
    }
    auto ctx = std::make_shared<PluginContextImpl>(name, metadata.permissions, plugin_path, env_, runtime_);
    auto instance = construct(entry.create, ctx);
    if (!instance->initialize()) {
      log_.error(builtin ? "Failed to initialize builtin plugin %s" : "Failed to initialize plugin %s", name);
      release_code_unit(unit.unit_name);
      return std::nullopt;
    }
    // Runs only after initialize() has returned true, so a plugin may rely on what it set up
    // there.
    if (!instance->validate_config()) {
      log_.error(builtin ? "Builtin plugin %s configuration is invalid" : "Plugin %s configuration is invalid", name);
      release_code_unit(unit.unit_name);
      return std::nullopt;
    }
    // The unit name stays registered, which blocks a second load until it is released.
    return LoadedPlugin{std::move(instance), std::move(ctx), std::move(unit), std::move(metadata)};
  } catch (const LoadFailure& f) {
    log_.error("%s", f.message);
  } catch (...) {
    log_.error(builtin ? "Error loading builtin plugin %s: %s" : "Error loading plugin %s: %s", name,
               text_of(std::current_exception()));
  }
  // Reached from both handlers. Unwinding has already dropped this function's references to the
  // instances and contexts, while unit lives outside the try block and still holds the name.
  release_code_unit(unit.unit_name);
  return std::nullopt;
}

Json PluginLoader::check_plugin_compatibility(const std::string& name, const sdk::PluginMetadata* metadata,
                                              const fs::path& plugins_dir, const VersionManager& versions,
                                              const std::set<std::string>& loaded, const Logger& log) {
  // Missing metadata is no ground for refusal, only for a warning.
  if (!metadata) return Json{{"is_compatible", true}, {"warning", "Metadata not available"}};
  // Stops at the first missing dependency, so the error names one even if several are absent.
  for (const auto& dependency : metadata->dependencies)
    if (!loaded.count(dependency))
      return Json{{"is_compatible", false}, {"error", "Missing dependency: " + dependency}};

  std::optional<std::string> from_manifest;
  fs::path manifest = plugins_dir / name / "module.json";
  std::error_code ec;
  if (fs::is_regular_file(manifest, ec)) {
    try {
      auto m = ModuleMetadata::load(manifest);
      if (m.core_version_min) from_manifest = m.core_version_min->to_string();
    } catch (const std::exception& e) {
      log.warning("Could not load module.json for %s: %s", name, e.what());
    }
  }
  std::optional<std::string> from_metadata = min_of(metadata);
  std::optional<std::string> minimum;
  try {
    // The stricter minimum wins: 1.2.0 in the metadata and 1.4.0 in the manifest give 1.4.0.
    // Parsing happens only when both are set, which is why the handler below may dereference
    // from_metadata.
    if (from_metadata && from_manifest) {
      Version a = Version::parse(*from_metadata);
      Version b = Version::parse(*from_manifest);
      minimum = (a < b ? b : a).to_string();
    } else {
      minimum = from_metadata ? from_metadata : from_manifest;
    }
  } catch (const std::exception& e) {
    // A malformed minimum leaves this plugin's listing with a warning, never the whole listing.
    return Json{{"is_compatible", true}, {"warning", std::string("Could not check compatibility: ") + e.what()},
                {"core_version_min", *from_metadata}};
  }
  if (!minimum) return Json{{"is_compatible", true}, {"core_version_min", nullptr}};
  try {
    std::string version = metadata->version.empty() ? "0.0.0" : metadata->version;
    // The result is dropped: the call is there so that a version it rejects throws and ends as the
    // warning below. An empty version counts as 0.0.0.
    Version::parse(version);
    auto [ok, error] = versions.check_module_compatibility(name, version, minimum);
    return Json{{"is_compatible", ok}, {"error", error ? Json(*error) : Json()}, {"core_version_min", *minimum}};
  } catch (const std::exception& e) {
    return Json{{"is_compatible", true}, {"warning", std::string("Could not check compatibility: ") + e.what()},
                {"core_version_min", *minimum}};
  }
}

}  // namespace qv::extensions
