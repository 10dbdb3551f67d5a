/*
 * Installs a release archive within the running process: it downloads the artifact, checks it,
 * unpacks it, puts it in the release tree and, if configured, switches the `current` link to it.
 * Input, signature and path checks come before the first change on disk, and the checksum is
 * compared before unpacking. Temporary paths belong to guard objects, and the release swap can be
 * undone until it is committed, so an exception unwinds through them. A missing URL or checksum is
 * returned as an unsuccessful result, while later failures are thrown.
 */
#include "market/in_process_pipeline.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "http/blocking_http_client.hpp"
#include "kernel/ascii_text.hpp"
#include "kernel/clock.hpp"
#include "kernel/hex.hpp"
#include "kernel/time_util.hpp"
#include "kernel/utf8.hpp"
#include "market/release_archive.hpp"
#include "market/release_signature.hpp"
#include "market/updates_config.hpp"

namespace qv::market {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunkBytes = 65536;

struct Step {
  int percent;
  std::string message;
};

// The steps passed so far, each also reported to the caller as it begins.
class Steps {
 public:
  explicit Steps(const PipelineProgress& progress) : progress_(progress) {}
  void add(int percent, std::string message) {
    // The callback runs before the message is moved into the list; the other way round it would
    // receive an emptied string.
    if (progress_) progress_(percent, message);
    steps_.push_back({percent, std::move(message)});
  }
  Json to_json() const {
    Json out = Json::array();
    for (const auto& s : steps_) out.push_back({{"message", s.message}, {"progress_percent", s.percent}});
    return out;
  }

 private:
  // Held by reference, so the callback must outlive this object.
  const PipelineProgress& progress_;
  std::vector<Step> steps_;
};

std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  // A number becomes its JSON text, so 12 reads as "12". The replace handler keeps dump from
  // throwing on text that is not valid UTF-8.
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A payload field, else the same field of its metadata, trimmed.
std::string payload_text(const Json& payload, const Json& metadata, std::string_view key) {
  std::string v(strip_ascii_space(text_of(json_member(payload, key))));
  // A field holding only white space counts as missing here, so the metadata can still supply it.
  if (v.empty()) v = std::string(strip_ascii_space(text_of(json_member(metadata, key))));
  return v;
}

// Unlike payload_text, this falls back only on null: an explicit false in the payload wins over
// true in the metadata.
const Json& payload_value(const Json& payload, const Json& metadata, std::string_view key) {
  const Json& v = json_member(payload, key);
  return v.is_null() ? json_member(metadata, key) : v;
}

std::string config_path(const Json& config, std::string_view key, const char* fallback) {
  const Json& v = json_member(config, key);
  // Only null selects the fallback; an empty string in the configuration is taken as given.
  return v.is_null() ? fallback : text_of(v);
}

// Takes a JSON number or text that holds one. Null gives the fallback, and anything else throws
// with the key's name, so a mistyped setting is not silently replaced by the default.
double config_seconds(const Json& config, std::string_view key, double fallback) {
  const Json& v = json_member(config, key);
  if (v.is_null()) return fallback;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    std::string s(strip_ascii_space(v.get_ref<const std::string&>()));
    char* end = nullptr;
    errno = 0;
    double d = s.empty() ? 0 : std::strtod(s.c_str(), &end);
    // The whole text must be consumed: " 90 " gives 90 after trimming, while "180s" stops at the
    // "s" and is refused. A set errno rejects numbers out of range.
    if (!s.empty() && end == s.c_str() + s.size() && errno == 0) return d;
  }
  throw std::runtime_error("updates." + std::string(key) + " is not a number: " +
                           v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// These values become single directory names below the release root. A slash or ".." would lead
// the path elsewhere, and a NUL byte would cut it short in system calls. The message drops
// ill-formed bytes so that the error text stays valid UTF-8.
void check_component(const std::string& value, const char* what) {
  if (value.empty() || value == "." || value == ".." || value.find('/') != std::string::npos ||
      value.find('\0') != std::string::npos)
    throw std::runtime_error(std::string("Unsafe release path component (") + what + "): " + utf8_drop_invalid(value));
}

// Everything after the last "/" of the URL without its query; "." and ".." name no file.
std::string download_file_name(const std::string& url) {
  std::string_view u(url);
  // The query goes first because it may contain slashes itself: "files/app.tgz?from=a/b" gives
  // "app.tgz", not "b".
  u = u.substr(0, u.find('?'));
  auto slash = u.rfind('/');
  std::string_view name = slash == std::string_view::npos ? u : u.substr(slash + 1);
  if (name == "." || name == "..") return {};
  return std::string(name);
}

// Only `s` is lowered, so the suffix must be passed in lower case.
bool ends_with_ci(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && ascii_lower(s.substr(s.size() - suffix.size())) == suffix;
}

std::string make_temp_dir(const fs::path& pattern_prefix) {
  std::string templ = pattern_prefix.string() + "XXXXXX";
  // mkdtemp replaces the six X characters in place, so the same string is the pattern before the
  // call and the created directory's path after it.
  if (!::mkdtemp(templ.data()))
    throw fs::filesystem_error("cannot create directory", fs::path(templ), std::error_code(errno, std::generic_category()));
  return templ;
}

// Removes a path on scope exit unless released.
class RemoveGuard {
 public:
  explicit RemoveGuard(fs::path p = {}) : path_(std::move(p)) {}
  ~RemoveGuard() {
    // An empty path means there is nothing to remove; that is the state after release() and after
    // default construction.
    if (path_.empty()) return;
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  RemoveGuard(const RemoveGuard&) = delete;
  RemoveGuard& operator=(const RemoveGuard&) = delete;
  void reset(fs::path p) { path_ = std::move(p); }
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

// Closes its descriptor on scope exit, and -1 means none is held. A copy would close the same
// descriptor a second time, so keep one object per descriptor.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// write may take fewer bytes than offered, so the loop advances by what was written until nothing
// is left. A call interrupted by a signal is simply repeated.
void write_all(int fd, const char* data, std::size_t n, const fs::path& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) throw fs::filesystem_error("cannot write file", path, std::error_code(errno, std::generic_category()));
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

struct Download {
  std::string sha256_hex;
};

Download download_once(const std::string& url, const fs::path& file, double timeout_seconds,
                       const InProcessPipelineOptions& options);

// Streams the URL into `file` (created), hashing as it goes.
Download download(const std::string& url, const fs::path& file, double timeout_seconds,
                  const InProcessPipelineOptions& options) {
  // Only the HTTP client's errors are reworded here; size, status and file errors thrown by
  // download_once pass through unchanged.
  try {
    return download_once(url, file, timeout_seconds, options);
  } catch (const http::ClientError& e) {
    if (http::is_timeout(e.code())) throw std::runtime_error("Artifact download timed out");
    throw std::runtime_error(std::string("Artifact download failed: ") + e.what());
  }
}

Download download_once(const std::string& url, const fs::path& file, double timeout_seconds,
                       const InProcessPipelineOptions& options) {
  http::ClientOptions co;
  co.tls.verify = true;
  co.tls.ca_file = options.ca_file;
  http::BlockingHttpClient client(co);

  http::ClientRequest req("GET", url);
  req.decompress = false;  // the artifact's bytes as served: the checksum is over them
  std::chrono::milliseconds total{0};
  // Rounding up keeps a tiny positive timeout from becoming zero: 0.0004 s gives 1 ms. A zero,
  // negative or non-finite setting leaves the total at zero.
  if (timeout_seconds > 0 && std::isfinite(timeout_seconds))
    total = clamped_millis(std::ceil(timeout_seconds * 1000.0));
  req.timeouts = http::Timeouts{total, total, total};
  http::StreamLimits limits;
  limits.max_duration = total;
  limits.idle_timeout = total;
  limits.chunk_size = kChunkBytes;

  auto stream = client.open_stream(req, limits);
  if (stream.status() >= 400) throw std::runtime_error("Artifact download failed with HTTP " + std::to_string(stream.status()));
  // A declared length over the limit ends the job before any file is created. A header that is not
  // a number is ignored, because the loop below counts the bytes that really arrive; a number too
  // large for 64 bits is treated as over the limit.
  if (auto len = stream.header("Content-Length")) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(len->data(), len->data() + len->size(), n);
    if ((ec == std::errc() && n > options.max_bytes) || ec == std::errc::result_out_of_range)
      throw std::runtime_error("Artifact exceeds size limits");
  }

  Fd out;
  out.fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out.fd < 0) throw fs::filesystem_error("cannot create file", file, std::error_code(errno, std::generic_category()));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 is not available");
  std::uint64_t received = 0;
  while (auto chunk = stream.read()) {
    received += chunk->size();
    // Checked before the chunk is written, so the file never grows past the limit even if the
    // declared length was absent or wrong.
    if (received > options.max_bytes) throw std::runtime_error("Artifact exceeds size limits");
    EVP_DigestUpdate(md.get(), chunk->data(), chunk->size());
    write_all(out.fd, chunk->data(), chunk->size(), file);
  }
  // The loop also ends when the stream stops early, so completion is checked separately; otherwise
  // a cut-off body would pass as a whole file.
  if (stream.time_limit_reached() || !stream.finished()) throw std::runtime_error("Artifact download timed out");
  // The data is flushed to disk before the caller can rename the file to its final name.
  if (::fsync(out.fd) != 0) throw fs::filesystem_error("cannot write file", file, std::error_code(errno, std::generic_category()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  EVP_DigestFinal_ex(md.get(), digest, &dlen);
  return {to_hex(digest, dlen)};
}

// The staged release: built in a fresh sibling of its final directory and swapped in whole. Until
// committed, the swap can be undone (the earlier release comes back).
class StagedRelease {
 public:
  StagedRelease(fs::path dest, fs::path built) : dest_(std::move(dest)), built_(std::move(built)) {}
  ~StagedRelease() {
    std::error_code ec;
    // Undoing a swap depends on what was there before. With an earlier release, the same exchange
    // is run again, which brings it back and leaves the new one under the sibling's name; without
    // one, the new directory is just removed.
    if (!committed_ && swapped_) {
      if (had_old_) {
        ::renameat2(AT_FDCWD, old_.c_str(), AT_FDCWD, dest_.c_str(), RENAME_EXCHANGE);
        fs::remove_all(old_, ec);
      } else {
        fs::remove_all(dest_, ec);
      }
    } else if (!committed_) {
      // Never swapped in, so the release in use was not touched and only the sibling has to go.
      fs::remove_all(built_, ec);
    }
  }
  StagedRelease(const StagedRelease&) = delete;
  StagedRelease& operator=(const StagedRelease&) = delete;

  void swap_in() {
    std::error_code ec;
    // symlink_status doesn't follow links, so even a dangling link at the destination counts as
    // something to exchange.
    had_old_ = fs::symlink_status(dest_, ec).type() != fs::file_type::not_found;
    if (had_old_) {
      // One step: the earlier release moves to the sibling's name, the new one to its place.
      if (::renameat2(AT_FDCWD, built_.c_str(), AT_FDCWD, dest_.c_str(), RENAME_EXCHANGE) != 0)
        throw fs::filesystem_error("cannot replace release directory", built_, dest_,
                                   std::error_code(errno, std::generic_category()));
      // After the exchange the sibling's name holds the earlier release, so old_ takes over that
      // path.
      old_ = built_;
    } else {
      fs::rename(built_, dest_);
    }
    // Set only once the move has succeeded; if it throws, the destructor sees an unswapped release
    // and removes just the built directory.
    swapped_ = true;
  }
  const fs::path& built() const { return built_; }
  void commit() {
    // From here the destructor does nothing. Deleting the earlier release is best effort, because
    // the new one is already in place.
    committed_ = true;
    std::error_code ec;
    if (had_old_) fs::remove_all(old_, ec);
  }

 private:
  fs::path dest_, built_, old_;
  bool swapped_ = false, had_old_ = false, committed_ = false;
};

// Points `link` at `target` in one rename, through `link`.tmp.
void point_link(const fs::path& link, const fs::path& target) {
  fs::path tmp = link.string() + ".tmp";
  std::error_code ec;
  // A link left by an interrupted run would make create_symlink fail, so it is cleared first.
  if (fs::symlink_status(tmp, ec).type() != fs::file_type::not_found) fs::remove(tmp);
  try {
    fs::create_symlink(target, tmp);
    // The rename replaces an existing link in one step, so readers find either the old target or
    // the new one. If `link` is a real directory the rename fails, and the handler removes the
    // temporary link.
    fs::rename(tmp, link);
  } catch (...) {
    fs::remove(tmp, ec);
    throw;
  }
  fs::remove(tmp, ec);
}

// Writes the JSON to a temporary file beside the target, flushes it and renames it over the
// target, so a reader never sees half a marker.
void write_marker(const fs::path& path, const Json& marker) {
  std::string text = marker.dump(2, ' ', false, Json::error_handler_t::replace);
  fs::path tmp = path.string() + ".tmp-XXXXXX";
  std::string templ = tmp.string();
  Fd f;
  f.fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (f.fd < 0) throw fs::filesystem_error("cannot create file", fs::path(templ), std::error_code(errno, std::generic_category()));
  RemoveGuard cleanup{fs::path(templ)};
  write_all(f.fd, text.data(), text.size(), templ);
  if (::fsync(f.fd) != 0) throw fs::filesystem_error("cannot write file", fs::path(templ), std::error_code(errno, std::generic_category()));
  fs::rename(templ, path);
  // The temporary name no longer exists after the rename, so the guard has nothing left to remove.
  cleanup.release();
}

}  // namespace

// Runs one update job from start to end. The order of the steps matters: checks come before
// downloads, the checksum before unpacking, the swap before the link switch, and the commit last,
// since it deletes the earlier release.
Json run_in_process_pipeline(const Json& job, const Json& config, const PipelineProgress& progress,
                             const InProcessPipelineOptions& options) {
  Steps steps(progress);
  // Stands in for a payload or metadata that is missing or not an object, so later lookups need no
  // special case. Both references may bind to it, so it must outlive them.
  const Json empty = Json::object();
  const Json& payload = job.is_object() && json_member(job, "payload").is_object() ? json_member(job, "payload") : empty;
  const Json& metadata = json_member(payload, "metadata").is_object() ? json_member(payload, "metadata") : empty;

  // Records the 15 percent step even for a refusal, so the caller's progress and the returned
  // steps still show where the job stopped.
  auto refuse = [&](const char* message) {
    steps.add(15, "Проверка входных данных in-process pipeline");
    return Json{{"success", false},
                {"final_message", message},
                {"steps", steps.to_json()},
                {"details", {{"mode", "in_process"}}}};
  };
  const std::string url = payload_text(payload, metadata, "download_url");
  if (url.empty()) return refuse("In-process режим требует download_url в payload");
  // An unverified artifact is never installed.
  const std::string checksum = payload_text(payload, metadata, "checksum_sha256");
  if (checksum.empty()) return refuse("In-process режим требует checksum_sha256");

  const std::string artifact_id = text_of(json_member(job, "artifact_id"));
  const std::string artifact_type = text_of(json_member(job, "artifact_type"));
  const std::string target_version = text_of(json_member(job, "target_version"));
  const std::string operation = text_of(json_member(job, "operation"));

  const fs::path state_dir = config_path(config, "in_process_state_dir", "/var/lib/quillvane/in-process-updater");
  const fs::path install_root = config_path(config, "in_process_install_root", "/opt/quillvane");
  const bool apply_changes = updates_flag(config, "in_process_apply_changes", false);
  const bool request_restart = updates_flag(config, "in_process_request_restart", true);
  // Read before anything is created, so a bad number in the configuration stops the job with the
  // disk unchanged.
  const double timeout = config_seconds(config, "in_process_download_timeout_seconds", 180.0);

  // With signing keys configured, the publisher's signature must vouch for this very release.
  if (auto keys = configured_signing_keys(config); !keys.empty()) {
    const std::string cert_id = payload_text(payload, metadata, "signature_cert_id");
    const std::string signature = payload_text(payload, metadata, "signature");
    const bool allow_downgrade = json_flag(payload_value(payload, metadata, "allow_downgrade"));
    // An unknown certificate id, a missing signature and a failed verification all end in the same
    // error. The signed text covers type, id, version, checksum and the downgrade flag, so
    // changing one of them invalidates the signature; the later checksum comparison then ties the
    // downloaded bytes to it.
    auto key = keys.find(cert_id);
    if (key == keys.end() || signature.empty() ||
        !verify_release_signature(key->second,
                                  release_signed_text(artifact_type, artifact_id, target_version, checksum, allow_downgrade),
                                  signature))
      throw std::runtime_error("Signature verification failed for artifact");
  }
  // Must run before the paths below are put together from these two values.
  check_component(artifact_id, "artifact id");
  check_component(target_version, "target version");

  steps.add(15, "Preflight in-process pipeline");
  const fs::path downloads = state_dir / "downloads";
  fs::create_directories(downloads);
  fs::create_directories(install_root / "releases");

  std::string file_name = download_file_name(url);
  // A URL that ends in a slash, or whose last part is a dot name, yields no file name, so one is
  // made from the id and version.
  if (file_name.empty()) file_name = artifact_id + "-" + target_version + ".artifact";
  const fs::path download_path = downloads / file_name;
  // The download keeps a name of its own until the job succeeds: a failed job leaves the state
  // directory as it found it.
  const fs::path partial = make_temp_dir(downloads / ".part-");
  // Removes the partial directory on success too; by then the file has been moved out of it.
  RemoveGuard partial_guard{partial};
  const fs::path partial_file = partial / file_name;
  Download got = download(url, partial_file, timeout, options);
  steps.add(40, "Артефакт загружен");

  // The expected checksum is lowered first, so one given in capital hex digits still matches.
  if (got.sha256_hex != ascii_lower(checksum)) throw std::runtime_error("Checksum verification failed for downloaded artifact");
  steps.add(55, "Checksum validation завершен");

  if (!ends_with_ci(file_name, ".tar.gz") && !ends_with_ci(file_name, ".tgz"))
    throw std::runtime_error("In-process fallback currently supports only tar.gz artifacts");

  // Releases are laid out as releases, then artifact id, then version, so versions of one artifact
  // sit side by side.
  const fs::path release_parent = install_root / "releases" / artifact_id;
  const fs::path staged_dir = release_parent / target_version;
  RemoveGuard extract_guard;
  fs::path extract_dir = make_temp_dir(state_dir / "upd-stage-");
  // Set before the path is resolved, so the directory is still removed if canonical throws.
  extract_guard.reset(extract_dir);
  // The unpacking refuses to write through any link on the way, so the path has none.
  extract_dir = fs::canonical(extract_dir);
  extract_guard.reset(extract_dir);
  // The unpacked content is held to the same byte limit as the download, along with a limit on the
  // number of members.
  extract_release_archive(partial_file.string(), extract_dir.string(), {options.max_members, options.max_bytes});

  fs::path source = extract_dir;
  {
    std::vector<fs::directory_entry> entries;
    for (const auto& e : fs::directory_iterator(extract_dir)) entries.push_back(e);
    // An archive that wraps everything in one top-level directory is unwrapped: "app-1.2/bin" ends
    // up as "bin" in the release. A link to a directory doesn't count, since symlink_status
    // doesn't follow it; then, or with several entries, the extraction directory itself is the
    // source.
    if (entries.size() == 1 && entries.front().symlink_status().type() == fs::file_type::directory)
      source = entries.front().path();
  }
  fs::create_directories(release_parent);
  // Built beside its destination because the exchange works only within one file system. The state
  // directory may be on another, so the files are copied here rather than moved.
  StagedRelease staged(staged_dir, make_temp_dir(release_parent / ("." + target_version + ".stage-")));
  // Symbolic links are copied as links; following them would duplicate their targets' content into
  // the release.
  fs::copy(source, staged.built(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // From here until commit(), an exception makes the staged release's destructor undo the swap.
  staged.swap_in();
  steps.add(75, "Staged deployment подготовлен");

  const fs::path current = install_root / "current";
  const std::string kind = ascii_lower(strip_ascii_space(artifact_type));
  // Only the core runs from `current`; a module or plugin release is staged for its manager.
  const bool switchable = kind != "module" && kind != "plugin";
  bool switched = false;
  std::string marker_path;
  std::error_code ec;
  // True only for a symbolic link, including a dangling one; its target is remembered so that a
  // failed job can point it back.
  const bool had_current = fs::is_symlink(fs::symlink_status(current, ec));
  const fs::path previous = had_current ? fs::read_symlink(current) : fs::path();
  try {
    if (apply_changes && switchable) {
      fs::create_directories(current.parent_path());
      point_link(current, staged_dir);
      // Set after the link has moved, so the handler below undoes only a switch that took place.
      switched = true;
      steps.add(90, "Атомарное переключение current symlink выполнено");
      if (request_restart) {
        auto clock = options.clock ? options.clock : Clock::system();
        Json marker = {{"at", isoformat(utc_now(*clock)) + "+00:00"},
                       {"artifact_id", artifact_id},
                       {"artifact_type", artifact_type},
                       {"target_version", target_version},
                       {"staged_dir", staged_dir.string()},
                       {"operation", operation}};
        // Stays empty unless a marker is written, and the details report it that way.
        marker_path = (state_dir / "restart-required.json").string();
        write_marker(marker_path, marker);
      }
    } else if (apply_changes) {
      steps.add(90, "module/plugin: релиз подготовлен, current не переключается");
    } else {
      steps.add(90, "apply_changes=false: переключение не применено");
    }
    // The download gets its final name only after the other steps have succeeded. Being inside the
    // try block, a failure here also reverts the link. The partial directory lies within the
    // downloads directory, which keeps this a plain rename.
    fs::rename(partial_file, download_path);
  } catch (...) {
    // The install goes back to what it was: `current` to its earlier target (or away), and the
    // earlier release (by the staged release's destructor).
    if (switched) {
      std::error_code ignored;
      try {
        // If there was a link before, it goes back to its earlier target; if not, the new one is
        // removed.
        if (had_current) point_link(current, previous);
        else fs::remove(current, ignored);
      } catch (const std::exception&) {
        // The job's own error is the one to report.
      }
    }
    throw;
  }
  // Nothing after this point can bring the earlier release back, so it comes after the last file
  // operation that may fail.
  staged.commit();

  Json details = {{"mode", "in_process"},
                  {"download_url", url},
                  {"download_path", download_path.string()},
                  {"checksum_verified", true},
                  {"staged_dir", staged_dir.string()},
                  {"switch_applied", switched},
                  {"current_link", current.string()},
                  {"restart_marker", marker_path},
                  {"apply_changes", apply_changes}};
  // Success covers a release that was only staged; the message and switch_applied tell whether
  // `current` was moved.
  return Json{{"success", true},
              {"final_message", switched ? "In-process pipeline завершен: версия переключена, требуется контролируемый restart"
                                         : "In-process pipeline завершен: staged deployment готов"},
              {"steps", steps.to_json()},
              {"details", std::move(details)}};
}

}  // namespace qv::market
