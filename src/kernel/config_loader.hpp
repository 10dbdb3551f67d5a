#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "kernel/json.hpp"

namespace qv {

// The configuration file as a nested map, addressed by dotted keys ("app.setup_completed").
// Shared by all threads: every operation takes the loader's own lock for a short section.
class ConfigLoader {
 public:
  // The file chosen in the application root (config.yml, config.yaml, config.json).
  ConfigLoader();
  explicit ConfigLoader(std::filesystem::path config_file);

  // Reads the file (creates it with the defaults when missing). False when it cannot be
  // read or parsed: the file is never written over by this loader until a later load
  // succeeds (save and the atomic writer refuse). In memory stays the last tree this
  // loader read successfully, or the defaults when there was none.
  bool load();
  bool reload() { return load(); }
  // Writes the whole tree (no backup) through a temp file renamed over the old one, so a
  // failed write never leaves a truncated file. The result has mode 0600.
  bool save();

  // Dotted lookup: the default as soon as a step is missing or not a map; a present null stays null.
  Json get(std::string_view key, const Json& def = nullptr) const;
  // Dotted assignment: intermediate non-maps are replaced by new maps. Memory only.
  void set(std::string_view key, Json value);
  // A copy of the whole tree.
  Json get_all() const;
  // Runs fn on the tree itself under the loader's lock (fn must not call back into the loader).
  void mutate(const std::function<void(Json&)>& fn);

  const std::filesystem::path& config_file() const { return config_file_; }
  // True after a load that failed to read or parse the file.
  bool load_failed() const;
  // Changes with every change of the tree (load, set, mutate) and is never the same for two trees
  // of any loaders in the process: what a reader derived from one tree may be cached under it and
  // read again without the lock.
  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }

  // The tree a new file receives.
  static Json default_config();

 private:
  friend void atomic_write_config(ConfigLoader& loader);
  std::filesystem::path config_file_;
  mutable std::mutex mu_;
  // Held by a writer from taking its copy of the tree until the rename: a copy taken later is
  // always renamed later, so an older tree never lands over a newer one. Taken before mu_.
  std::mutex write_mu_;
  Json config_ = Json::object();
  bool load_failed_ = false;
  bool loaded_ok_ = false;  // a load of this loader has succeeded once
  std::atomic<std::uint64_t> version_;
  void changed();  // under mu_
};

// Writes the loader's tree atomically: a ".bak.<YYYYmmddHHMMSS>" copy of the old file, a temp
// file in the same directory, then a rename; the result has mode 0600. Throws on failure.
void atomic_write_config(ConfigLoader& loader);
// atomic_write_config that reports a file-system failure as (false, text) instead of throwing.
std::pair<bool, std::optional<std::string>> persist_config_root(ConfigLoader& loader);

// Runs `change` on the loader's tree, then save(). When the file cannot be written, each named
// top-level section (a name without dots) goes back to what it was, or away again when it was
// absent, so memory holds no change the file lacks: false then.
bool save_or_take_back(ConfigLoader& loader, const std::set<std::string>& sections, const std::function<void()>& change);

// Writes data to a new owner-only (0600) temp file beside `target`, then renames it over
// `target`: readers see the old file or the whole new one, never a loose mode. Throws
// std::filesystem::filesystem_error.
void replace_file(const std::filesystem::path& target, const std::string& data);

// Serialisers shared by the writers (block YAML, 2-space JSON; non-ASCII unescaped). With
// sort_keys the members of every map are written in byte order of their keys (the stored history
// compares equal for equal trees whatever order they were built in).
std::string to_yaml_text(const Json& tree, bool sort_keys = false);
std::string to_json_text(const Json& tree);
// YAML text to a tree: plain scalars resolve as YAML 1.1 does (null, bool, int, float),
// quoted ones stay text; an empty document gives null. Throws on a syntax error, and when the
// tree, with every alias expanded, holds more than max_nodes values (text from outside).
Json parse_yaml_text(const std::string& text, std::size_t max_nodes = SIZE_MAX);

}  // namespace qv
