/*
 * Registers the component files found in an extension's folder and the API endpoints declared by
 * path, and tells whether a component's file has changed since it was last cached. Loading lists
 * the folder, matches file suffixes and stores one record per id, which lookups return as copies.
 * The cache part hashes the file through the registered record and compares the result with a
 * stored hash. File reading and hashing happen without the lock, which the methods take only
 * around registry access.
 */
#include "admin/component_manager.hpp"

#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <memory>

#include "kernel/ascii_text.hpp"

namespace qv::admin {

namespace fs = std::filesystem;

namespace {

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

// The size test comes first because otherwise the subtraction would wrap around for a name shorter
// than the suffix.
bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

const char* type_word(ComponentType t) {
  switch (t) {
    case ComponentType::react: return "React";
    case ComponentType::vue: return "Vue";
    case ComponentType::html: return "HTML";
  }
  // Reached only by a value outside the enumerators; it falls back to HTML.
  return "HTML";
}

// Two digits per byte, high half first: 0xAF gives 10 and 15, hence "af". The 16 bytes of an MD5
// become 32 characters.
std::string hex(const unsigned char* bytes, unsigned n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

// MD5 of the file's bytes followed by its modification time (nanoseconds since the epoch of the
// file clock, as decimal text), read in pieces.
std::string content_hash(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("не удалось открыть " + file.string());
  // The smart pointer frees the context on every way out, including the throws below.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) throw std::runtime_error("MD5 недоступен");
  std::array<char, 64 * 1024> buf{};
  // The last read usually comes up short and ends the loop, yet its bytes are hashed first because
  // gcount is checked, not the stream state. A 100 KiB file is taken as 65536 and then 36864
  // bytes.
  while (in) {
    in.read(buf.data(), std::streamsize(buf.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), std::size_t(in.gcount()));
  }
  // End of file also sets the fail bit, so only bad() marks a real read error; without this check
  // a partly read file would get a hash.
  if (in.bad()) throw std::runtime_error("ошибка чтения " + file.string());
  // With the time included, rewriting a file with identical bytes at a new time still changes the
  // hash. last_write_time throws on failure, which the caller catches.
  std::string modified = std::to_string(fs::last_write_time(file).time_since_epoch().count());
  EVP_DigestUpdate(ctx.get(), modified.data(), modified.size());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) throw std::runtime_error("MD5 не вычислен");
  return hex(md, len);
}

}  // namespace

const char* to_text(ComponentType type) {
  switch (type) {
    case ComponentType::react: return "react";
    case ComponentType::vue: return "vue";
    case ComponentType::html: return "html";
  }
  return "html";
}

// "path" carries the public URL path; the location on disk is not part of the output.
Json ComponentInfo::to_json() const {
  return Json{{"name", name},          {"type", to_text(component_type)}, {"path", relative_path},
              {"module", optional_text(module)}, {"plugin", optional_text(plugin)}, {"styles", styles},
              {"dependencies", dependencies},    {"metadata", metadata}};
}

Json APIEndpointInfo::to_json() const {
  return Json{{"path", path},
              {"method", method},
              {"handler", handler},
              {"permissions", permissions},
              {"module", optional_text(module)},
              {"plugin", optional_text(plugin)}};
}

// A null clock falls back to the system clock, so clock_ can be used without a check.
ComponentManager::ComponentManager(std::shared_ptr<Clock> clock) : clock_(clock ? std::move(clock) : Clock::system()) {}

int ComponentManager::load_module_components(const std::string& name, const fs::path& dir) {
  return load_components(name, dir, true);
}

int ComponentManager::load_plugin_components(const std::string& name, const fs::path& dir) {
  return load_components(name, dir, false);
}

// Shared by modules and plugins; the flag picks the id prefix, the URL folder and which owner
// field is set.
int ComponentManager::load_components(const std::string& name, const fs::path& dir, bool module) {
  const fs::path folder = dir / "admin" / "components";
  const fs::path styles = dir / "admin" / "styles";
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return 0;
  const std::string kind = module ? "module" : "plugin";
  // For a module named blog this gives "/static/modules/blog/admin/".
  const std::string url = "/static/" + kind + "s/" + name + "/admin/";
  // One listing, then the patterns in their order, each in listing order.
  std::vector<fs::path> files;
  // The error_code forms keep a failing directory from throwing: the listing ends there and the
  // files gathered so far are still registered. The separate type_ec lets one unreadable entry be
  // skipped without ending the loop.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) files.push_back(it->path());
  }
  static const std::array<std::pair<std::string_view, ComponentType>, 4> patterns{
      {{".jsx", ComponentType::react}, {".tsx", ComponentType::react}, {".vue", ComponentType::vue},
       {".html", ComponentType::html}}};
  int count = 0;
  // Pattern order decides clashes, since the id leaves out the extension. Card.jsx and Card.html
  // of module blog both map to "module:blog:Card"; the HTML file comes later and replaces the
  // other, and the count is still 2.
  for (const auto& [suffix, type] : patterns) {
    for (const auto& file : files) {
      const std::string file_name = file.filename().string();
      if (!ends_with(file_name, suffix)) continue;
      // The try is per file, so a failure costs only that component.
      try {
        ComponentInfo info;
        info.name = file.stem().string();
        info.component_type = type;
        info.path = file;
        info.relative_path = url + "components/" + file_name;
        (module ? info.module : info.plugin) = name;
        std::error_code style_ec;
        // A style sheet belongs to a component by bearing the same stem: Card.vue gets
        // styles/Card.css if that file exists.
        if (fs::is_regular_file(styles / (info.name + ".css"), style_ec))
          info.styles.push_back(url + "styles/" + info.name + ".css");
        std::string id = kind + ":" + name + ":" + info.name;
        // The name is copied because info is moved into the registry before the log line needs it.
        std::string component = info.name;
        {
          std::lock_guard lock(mu_);
          components_.put(id, std::move(info));
        }
        log_.info(std::string("Загружен ") + type_word(type) + " компонент из " + (module ? "модуля" : "плагина") +
                      " %s: %s",
                  name, component);
        ++count;
      } catch (const std::exception& e) {
        log_.error("Ошибка создания информации о компоненте %s: %s", file.string(), e.what());
      }
    }
  }
  return count;
}

std::optional<ComponentInfo> ComponentManager::get_component(const std::string& id) const {
  std::lock_guard lock(mu_);
  const auto* c = components_.find(id);
  return c ? std::optional(*c) : std::nullopt;
}

std::optional<ComponentInfo> ComponentManager::get_component_by_path(const std::string& relative_path) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, c] : components_.entries())
    if (c.relative_path == relative_path) return c;
  return std::nullopt;
}

std::vector<ComponentInfo> ComponentManager::get_module_components(const std::string& name) const {
  std::lock_guard lock(mu_);
  std::vector<ComponentInfo> out;
  const std::string prefix = "module:" + name + ":";
  // The prefix alone is ambiguous when names contain colons: "module:a:b:c" starts with
  // "module:a:" even if its owner is "a:b". The owner comparison settles it.
  for (const auto& [id, c] : components_.entries())
    if (id.compare(0, prefix.size(), prefix) == 0 && c.module == name) out.push_back(c);
  return out;
}

std::vector<ComponentInfo> ComponentManager::get_plugin_components(const std::string& name) const {
  std::lock_guard lock(mu_);
  std::vector<ComponentInfo> out;
  const std::string prefix = "plugin:" + name + ":";
  for (const auto& [id, c] : components_.entries())
    if (id.compare(0, prefix.size(), prefix) == 0 && c.plugin == name) out.push_back(c);
  return out;
}

std::vector<std::pair<std::string, ComponentInfo>> ComponentManager::get_all_components() const {
  std::lock_guard lock(mu_);
  return components_.entries();
}

bool ComponentManager::register_api_endpoint(const std::string& path, const std::string& method,
                                             const std::string& handler, std::vector<std::string> permissions,
                                             std::optional<std::string> module, std::optional<std::string> plugin) {
  try {
    // The label has to be taken before module and plugin are moved into the record; the module
    // wins over the plugin.
    std::string source = module ? *module : plugin ? *plugin : "core";
    APIEndpointInfo info{path, ascii_upper(method), handler, std::move(permissions), std::move(module), std::move(plugin)};
    std::string shown = info.method;
    {
      std::lock_guard lock(mu_);
      endpoints_.put(path, std::move(info));
    }
    log_.info("Зарегистрирован API endpoint %s %s от %s", shown, path, source);
    return true;
  } catch (const std::exception& e) {
    log_.error("Ошибка регистрации API endpoint %s: %s", path, e.what());
    return false;
  }
}

std::optional<APIEndpointInfo> ComponentManager::get_api_endpoint(const std::string& path) const {
  std::lock_guard lock(mu_);
  const auto* e = endpoints_.find(path);
  return e ? std::optional(*e) : std::nullopt;
}

std::vector<APIEndpointInfo> ComponentManager::get_module_endpoints(const std::string& name) const {
  std::lock_guard lock(mu_);
  std::vector<APIEndpointInfo> out;
  // An unset owner never equals a name, not even an empty one, so endpoints without a module are
  // left out.
  for (const auto& [path, e] : endpoints_.entries())
    if (e.module == name) out.push_back(e);
  return out;
}

std::vector<APIEndpointInfo> ComponentManager::get_plugin_endpoints(const std::string& name) const {
  std::lock_guard lock(mu_);
  std::vector<APIEndpointInfo> out;
  for (const auto& [path, e] : endpoints_.entries())
    if (e.plugin == name) out.push_back(e);
  return out;
}

std::vector<APIEndpointInfo> ComponentManager::get_all_endpoints() const {
  std::lock_guard lock(mu_);
  return endpoints_.values();
}

std::optional<std::string> ComponentManager::get_component_hash(const std::string& id) const {
  // Works on a copy of the record, so the lock is free again while the file is read.
  auto c = get_component(id);
  if (!c) return std::nullopt;
  std::error_code ec;
  // A missing file gives no hash and no log entry; only a failure during hashing is logged.
  if (!fs::exists(c->path, ec)) return std::nullopt;
  try {
    return content_hash(c->path);
  } catch (const std::exception& e) {
    log_.error("Ошибка вычисления хэша компонента %s: %s", id, e.what());
    return std::nullopt;
  }
}

void ComponentManager::cache_component(const std::string& id) {
  // The hash comes before the lock because get_component takes the same non-recursive mutex. If no
  // hash can be had, an earlier cache entry stays as it was.
  auto hash = get_component_hash(id);
  if (!hash) return;
  std::lock_guard lock(mu_);
  component_cache_.put(id, {*hash, clock_->now()});
}

bool ComponentManager::is_component_cached(const std::string& id) const {
  std::optional<std::string> stored;
  {
    // The stored hash is copied out and the lock released, since get_component_hash below locks
    // again.
    std::lock_guard lock(mu_);
    if (const auto* entry = component_cache_.find(id)) stored = entry->first;
  }
  if (!stored) return false;
  auto current = get_component_hash(id);
  // A file that has vanished or cannot be read counts as not cached. The age of the entry plays no
  // part.
  return current && *current == *stored;
}

}  // namespace qv::admin
