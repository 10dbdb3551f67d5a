/*
 * Keeps a configuration tree in memory and moves it to and from one file, as JSON or YAML by the
 * file's extension. load() parses the text into a Json tree and stores it under mu_; save() and
 * atomic_write_config() copy the tree under mu_, turn the copy into text and hand it to
 * replace_file(), which swaps the whole file in one step. Both writers take write_mu_ first and
 * mu_ second. A failed load sets load_failed_, and both then refuse to write until a load
 * succeeds. YAML scalars are typed by hand-written rules, which the YAML writer also consults when
 * it decides what to quote.
 */
#include "kernel/config_loader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>
#include <yaml-cpp/yaml.h>

#include "kernel/ascii_text.hpp"
#include "kernel/clock.hpp"
#include "kernel/core_version.hpp"
#include "kernel/json_object_builder.hpp"
#include "kernel/logger.hpp"
#include "kernel/paths.hpp"
#include "kernel/utf8.hpp"
#include "kernel/json_reader.hpp"

namespace qv {

namespace {

constexpr std::string_view kLogName = "utils.config_loader";

std::string lower_ext(const std::filesystem::path& p) { return ascii_lower(p.extension().string()); }

// The extension keeps its dot here. Whatever is not .json is read and written as YAML, a name with
// no extension included.
bool is_json_file(const std::filesystem::path& p) { return lower_ext(p) == ".json"; }

// --- YAML scalars as YAML 1.1 (PyYAML) resolves them -----------------------------------
// Matched by hand: std::regex recurses once per character, so a long scalar would overflow the stack.

std::string_view without_sign(std::string_view s) {
  // Takes off one sign at most, so "--5" still starts with a sign and fits none of the number
  // forms.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return s;
}

bool yaml_digit(char c) { return c >= '0' && c <= '9'; }

// True for an empty range too, so callers that need at least one character check the size
// themselves.
template <class Pred>
bool all_chars(std::string_view s, Pred ok) {
  return std::all_of(s.begin(), s.end(), ok);
}

// [-+]?(0|[1-9][0-9_]*), [-+]?0[0-7_]+, [-+]?0x[0-9a-fA-F_]+ or [-+]?0b[01_]+
bool int_form(std::string_view s) {
  s = without_sign(s);
  if (s == "0") return true;
  if (s.empty()) return false;
  if (s[0] != '0') return yaml_digit(s[0]) && all_chars(s.substr(1), [](char c) { return yaml_digit(c) || c == '_'; });
  // The size test demands something after the prefix; a bare "0x" falls through to the octal line,
  // fails there on the x and stays text.
  if (s.size() > 2 && s[1] == 'x')
    return all_chars(s.substr(2), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == '_'; });
  if (s.size() > 2 && s[1] == 'b') return all_chars(s.substr(2), [](char c) { return c == '0' || c == '1' || c == '_'; });
  // Octal: "010" reads as 8, while "08" fits neither this form nor a float and stays text.
  return s.size() > 1 && all_chars(s.substr(1), [](char c) { return (c >= '0' && c <= '7') || c == '_'; });
}

// [-+]?([0-9][0-9_]*)?\.[0-9_]*([eE][-+]?[0-9]+)?
bool float_form(std::string_view s) {
  s = without_sign(s);
  std::size_t i = 0;
  const auto digits_or_marks = [&] {
    while (i < s.size() && (yaml_digit(s[i]) || s[i] == '_')) ++i;
  };
  if (i < s.size() && yaml_digit(s[i])) digits_or_marks();
  // The dot is required, so "1e5" is text while "1.5e3" is a float.
  if (i == s.size() || s[i] != '.') return false;
  ++i;
  digits_or_marks();
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    const std::size_t from = i;
    while (i < s.size() && yaml_digit(s[i])) ++i;
    // An exponent mark needs at least one digit after it: "1.5e" and "1.5e+" stay text.
    if (i == from) return false;
  }
  return i == s.size();
}

bool inf_form(std::string_view s) {
  s = without_sign(s);
  return s == ".inf" || s == ".Inf" || s == ".INF";
}

// No sign is accepted, unlike for infinity: "-.nan" is text.
bool nan_form(std::string_view s) { return s == ".nan" || s == ".NaN" || s == ".NAN"; }

// The empty string counts as null, which is what a plain key with nothing after it holds. It is
// also why emit_string() puts quotes around an empty string.
bool is_null_word(const std::string& s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Only these spellings match, whole and case-sensitive: a plain NO is false, while "nO", "y" and
// "n" stay text.
std::optional<bool> bool_word(const std::string& s) {
  static const char* yes[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
  static const char* no[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
  for (auto* w : yes)
    if (s == w) return true;
  for (auto* w : no)
    if (s == w) return false;
  return std::nullopt;
}

// Drops the underscores, takes the sign and the base prefix off, then converts what is left:
// "-0x1F" becomes base 16 with "1F" and gives -31. Returns nothing when no digits remain or the
// number does not fit in 64 bits; the caller decides whether that is text or an error.
std::optional<Json> parse_int(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : 2;
    s.erase(0, 2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.erase(0, 1);
  }
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, base);
  if (errno == ERANGE || end == s.c_str() || *end != '\0') return std::nullopt;
  if (neg) {
    // The negative range reaches one further than the positive one: 2^63 is accepted here, 2^63 +
    // 1 is not.
    if (v > static_cast<unsigned long long>(INT64_MAX) + 1ULL) return std::nullopt;
    // Subtracting while still unsigned wraps instead of overflowing, so v = 2^63 gives INT64_MIN.
    // Casting first and then negating would overflow for that value.
    return Json(static_cast<int64_t>(0 - v));
  }
  // Only values above INT64_MAX are held as unsigned; smaller ones are signed, whatever their base
  // or sign.
  if (v > static_cast<unsigned long long>(INT64_MAX)) return Json(static_cast<uint64_t>(v));
  return Json(static_cast<int64_t>(v));
}

// What a plain (unquoted) scalar means; a string when nothing else matches.
Json resolve_plain(const std::string& s) {
  if (is_null_word(s)) return nullptr;
  if (auto b = bool_word(s)) return *b;
  if (int_form(s)) {
    // An integer too large for 64 bits, such as 18446744073709551616, is kept as its text rather
    // than rounded to a float, so its digits survive a write and a read.
    if (auto v = parse_int(s)) return *v;
    return s;
  }
  if (float_form(s)) {
    std::string t = s;
    t.erase(std::remove(t.begin(), t.end(), '_'), t.end());
    // float_form() accepts a dot without digits; such text, "._" included, is no number and is
    // returned as written.
    if (t == "." || t == "-." || t == "+.") return s;
    return std::strtod(t.c_str(), nullptr);
  }
  if (inf_form(s)) return s[0] == '-' ? -INFINITY : INFINITY;
  if (nan_form(s)) return NAN;
  return s;
}

// Valid UTF-8 without U+FFFE and U+FFFF, which YAML does not allow (its reader turns them into
// U+FFFD inside quotes, so they would not survive a write and a read).
bool yaml_text_ok(std::string_view s) {
  return valid_utf8(s) && s.find("\xEF\xBF\xBE") == std::string_view::npos &&
         s.find("\xEF\xBF\xBF") == std::string_view::npos;
}

// Walks the whole tree, keys as well as values. Numbers, booleans and null carry no text and pass.
bool all_valid_utf8(const Json& v) {
  if (v.is_string()) return yaml_text_ok(v.get_ref<const std::string&>());
  if (v.is_array()) return std::all_of(v.begin(), v.end(), [](const Json& e) { return all_valid_utf8(e); });
  if (v.is_object())
    for (const auto& [key, value] : v.items())
      if (!yaml_text_ok(key) || !all_valid_utf8(value)) return false;
  return true;
}

// The reader refuses text nested deeper; aliases can nest a tree further, or into itself
// (`a: &x [*x]` is a list holding itself), so the tree is bounded on its own.
constexpr int kYamlMaxDepth = 2000;

// Aliases are followed, so the budget counts what a document expands to, not its text.
Json node_to_json(const YAML::Node& n, std::size_t& budget, int depth = 0) {
  // One budget is shared by reference through the whole walk and each call takes one from it, so a
  // list of three scalars costs four. An anchored list is paid for again at each alias, which
  // bounds short texts that expand enormously.
  if (budget == 0) throw std::runtime_error("the YAML text expands to too many values");
  // The root is at depth 0. For a list that holds itself this limit or the budget ends the
  // recursion, whichever is reached first.
  if (depth >= kYamlMaxDepth) throw std::runtime_error("the YAML text nests too deep (an alias inside itself?)");
  --budget;
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null: return nullptr;
    case YAML::NodeType::Scalar: {
      const std::string& tag = n.Tag();
      const std::string& v = n.Scalar();
      // yaml-cpp gives quoted scalars the tag "!", so "123" in quotes stays a string and never
      // reaches resolve_plain().
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return v;
      if (tag == "tag:yaml.org,2002:int") {
        // An explicit tag is binding: text that does not convert is an error here, whereas the
        // same text without a tag would stay a string.
        if (auto i = parse_int(v)) return *i;
        throw std::runtime_error("invalid int: " + v);
      }
      if (tag == "tag:yaml.org,2002:float") return std::stod(v);
      if (tag == "tag:yaml.org,2002:bool") {
        if (auto b = bool_word(v)) return *b;
        throw std::runtime_error("invalid bool: " + v);
      }
      if (tag == "tag:yaml.org,2002:null") return nullptr;
      // Plain scalars come here, and so do those with a tag not listed above: the tag is dropped
      // and the text decides the type.
      return resolve_plain(v);
    }
    case YAML::NodeType::Sequence: {
      Json arr = Json::array();
      for (const auto& e : n) arr.push_back(node_to_json(e, budget, depth + 1));
      return arr;
    }
    case YAML::NodeType::Map: {
      // A repeated key keeps the last value at the place of the first.
      JsonObjectBuilder obj;
      for (const auto& kv : n) {
        std::string key;
        // The key keeps its text and is not resolved to a type, so 1 and "1" are the same key and
        // yes stays "yes".
        if (kv.first.IsScalar()) key = kv.first.Scalar();
        else if (kv.first.IsNull()) key = "null";
        else {
          // Read first for its bounds: the emitter would follow an alias cycle without end.
          node_to_json(kv.first, budget, depth + 1);
          // A list or map used as a key becomes its one-line flow text, for instance "[a, b]".
          YAML::Emitter e;
          e << YAML::Flow << kv.first;
          key = e.c_str();
        }
        obj.set(key, node_to_json(kv.second, budget, depth + 1));
      }
      return obj.take();
    }
  }
  return nullptr;
}

// --- YAML writing -----------------------------------------------------------------------

std::string float_text(double d) {
  // NaN and the infinities are handled first because the JSON dump below would write them as null.
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::string s = Json(d).dump();
  // A float must keep its dot so that it reads back as a float ("1e+16" would be text).
  if (s.find('.') == std::string::npos) {
    // The dot goes in front of the exponent: "1e+16" becomes "1.0e+16", which float_form()
    // accepts.
    auto e = s.find_first_of("eE");
    if (e == std::string::npos) s += ".0";
    else s.insert(e, ".0");
  }
  return s;
}

// Asks resolve_plain(), the reader's own rule, whether the text would come back as a string. Thus
// "yes", "10" and "" are quoted, and a change to the reading rules changes the quoting with them.
void emit_string(YAML::Emitter& out, const std::string& s) {
  // Text that would read back as another type is quoted. So is text holding a CR: the emitter
  // leaves it plain, where the reader takes it for a line break (a trailing one is lost, and
  // after "key:" it makes the file unreadable); quoted, it is escaped.
  if (s.find('\r') != std::string::npos || !resolve_plain(s).is_string()) out << YAML::DoubleQuoted << s;
  else out << s;
}

// Room for two quotes and four characters per byte: 255 bytes need at most 1022 characters, 256
// could need 1026.
constexpr std::size_t kLongestSimpleKey = (1024 - 2) / 4;

// Writes one value and recurses into its members. Emitter errors are not checked here;
// to_yaml_text() looks at the emitter's state once at the end.
void emit_value(YAML::Emitter& out, const Json& v, bool sort_keys) {
  switch (v.type()) {
    case Json::value_t::object: {
      // Sorting works on pointers, so the const tree keeps its own order and no member is copied.
      // Without sort_keys the members come out in the order the object holds them.
      std::vector<const std::pair<const std::string, Json>*> members;
      members.reserve(v.size());
      for (const auto& m : v.get_ref<const Json::object_t&>()) members.push_back(&m);
      if (sort_keys)
        std::stable_sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
      out << YAML::BeginMap;
      for (const auto* m : members) {
        out << YAML::Key;
        // The reader refuses a plain "key:" whose text runs past 1024 characters; the explicit
        // "? key" form has no bound. Written escaped, a byte takes at most four characters.
        if (m->first.size() > kLongestSimpleKey) out << YAML::LongKey;
        emit_string(out, m->first);
        out << YAML::Value;
        emit_value(out, m->second, sort_keys);
      }
      out << YAML::EndMap;
      break;
    }
    case Json::value_t::array:
      out << YAML::BeginSeq;
      for (const auto& e : v) emit_value(out, e, sort_keys);
      out << YAML::EndSeq;
      break;
    case Json::value_t::string: emit_string(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::boolean: out << (v.get<bool>() ? "true" : "false"); break;
    case Json::value_t::number_integer: out << v.get<int64_t>(); break;
    case Json::value_t::number_unsigned: out << v.get<uint64_t>(); break;
    case Json::value_t::number_float: out << float_text(v.get<double>()); break;
    case Json::value_t::null: out << YAML::Null; break;
    // Binary and discarded values end up here. The exception goes through to_yaml_text() to
    // whoever asked for the text.
    default: throw std::invalid_argument(std::string("cannot write a value of type ") + v.type_name() + " as YAML");
  }
}

// --- Files --------------------------------------------------------------------------------

std::string read_whole_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A stream need not set errno when it fails to open, so EIO stands in when there is no code.
  if (!in) throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot open " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  // Copying an empty file sets a failure flag on ss, not on in, so an empty file gives an empty
  // string and only a real read error throws.
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + p.string());
  return ss.str();
}

Json parse_config(const std::filesystem::path& p, const std::string& text) {
  Json tree;
  if (is_json_file(p)) {
    tree = read_json_or_throw(text);
  } else {
    tree = parse_yaml_text(text);
    // An empty document (or one holding only a null) is an empty configuration.
    if (tree.is_null()) tree = Json::object();
  }
  // The dotted lookups in get() and set() need named members at the top, so a list or a single
  // scalar is refused even when it parses.
  if (!tree.is_object())
    throw std::runtime_error(std::string("the top level of the configuration is ") + tree.type_name() + ", not a map");
  return tree;
}

// Uses the same extension test as parse_config(), so the file is written in the format it will be
// read in.
std::string serialize_for(const std::filesystem::path& p, const Json& tree) {
  return is_json_file(p) ? to_json_text(tree) : to_yaml_text(tree);
}

// write() may take only part of the data, so the loop goes on from off until everything is out. A
// call interrupted by a signal is repeated; any other error throws with what in its message.
void write_all(int fd, const std::string& data, const std::string& what) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::filesystem::filesystem_error("write " + what, std::error_code(errno, std::generic_category()));
    }
    off += static_cast<std::size_t>(n);
  }
}

// Year first and in UTC, fourteen digits, so backup names sort by time and do not jump with
// daylight saving.
std::string utc_stamp14() {
  time_t t = ::time(nullptr);
  struct tm tmv;
  gmtime_r(&t, &tmv);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tmv);
  return buf;
}

// Builds the exception without throwing it. Being a std::system_error, it is among those
// persist_config_root() turns into a result.
std::filesystem::filesystem_error refused(const std::filesystem::path& p) {
  return std::filesystem::filesystem_error(
      "Файл конфигурации не удалось загрузить, перезапись запрещена", p,
      std::make_error_code(std::errc::operation_not_permitted));
}

}  // namespace

// The data goes to a temporary file in the target's own directory, since a rename is atomic only
// within one file system; readers see the old file or the new one, never half of either. The
// result has mode 0600 whatever mode the old file had.
void replace_file(const std::filesystem::path& target, const std::string& data) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string ext = target.extension().string();
  if (ext.empty()) ext = ".yml";
  // For app.yml this gives .app.tmp.XXXXXX.yml. mkstemps needs the six X's directly before the
  // suffix, whose length it is told.
  std::string tmpl = (dir / ("." + target.stem().string() + ".tmp.XXXXXX" + ext)).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkstemps creates the file exclusively with mode 0600.
  int fd = ::mkstemps(name.data(), static_cast<int>(ext.size()));
  if (fd < 0) throw std::filesystem::filesystem_error("create temp file", dir, std::error_code(errno, std::generic_category()));
  std::filesystem::path tmp(name.data());
  try {
    ::fchmod(fd, 0600);
    write_all(fd, data, tmp.string());
    // Flushed before the rename, so that after a crash the target's name does not point at data
    // that never reached the disk.
    if (::fsync(fd) != 0)
      throw std::filesystem::filesystem_error("fsync", tmp, std::error_code(errno, std::generic_category()));
    if (::close(fd) != 0) {
      // After a failed close() the descriptor must not be closed again, as its number may already
      // belong to another file; -1 keeps the handler below from doing so.
      fd = -1;
      throw std::filesystem::filesystem_error("close", tmp, std::error_code(errno, std::generic_category()));
    }
    fd = -1;
    std::filesystem::rename(tmp, target);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    // The error_code form does not throw, so a failed removal cannot replace the exception being
    // passed on.
    std::filesystem::remove(tmp, ec);
    throw;
  }
}

Json parse_yaml_text(const std::string& text, std::size_t max_nodes) {
  // The YAML reader keeps ill-formed UTF-8 bytes as they are and the writer replaces them, so a
  // file read with them would be written back changed: refused like a JSON text with them.
  // A UTF-16 or UTF-32 text (marked by its byte order mark) is left to the reader.
  const bool wide = text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF") ||
                    text.starts_with(std::string_view("\0\0\xFE\xFF", 4));
  if (!wide && !yaml_text_ok(text)) throw std::runtime_error("the YAML text is not valid UTF-8");
  // max_nodes is this function's own copy and is counted down as the budget; the caller's value
  // does not change.
  Json tree = node_to_json(YAML::Load(text), max_nodes);
  // The reader can also make ill-formed bytes of well-formed text (some escapes, a NUL before
  // certain characters): such a tree could not be written back as a readable file either.
  if (!all_valid_utf8(tree)) throw std::runtime_error("the YAML text reads to text that is not valid UTF-8");
  return tree;
}

// Block style with an indent of two, and non-ASCII text written as it is instead of escaped. The
// emitter records errors rather than throwing them, hence the good() check after the whole tree is
// out.
std::string to_yaml_text(const Json& tree, bool sort_keys) {
  YAML::Emitter out;
  out.SetOutputCharset(YAML::EmitNonAscii);
  out.SetIndent(2);
  out.SetMapFormat(YAML::Block);
  out.SetSeqFormat(YAML::Block);
  emit_value(out, tree, sort_keys);
  if (!out.good()) throw std::runtime_error("YAML writer: " + out.GetLastError());
  std::string s = out.c_str();
  if (!s.empty() && s.back() != '\n') s += '\n';
  return s;
}

// Indent of two, non-ASCII kept. dump() throws on a string that is not valid UTF-8.
std::string to_json_text(const Json& tree) { return tree.dump(2, ' ', false) + "\n"; }

// -----------------------------------------------------------------------------------------

namespace {
// One counter for all loaders in the process, so no two loaders or states of a loader get the same
// version number.
std::atomic<std::uint64_t> g_config_versions{0};
}  // namespace

// Neither constructor reads the file; the tree is filled by load().
ConfigLoader::ConfigLoader() : config_file_(get_config_path()), version_(++g_config_versions) {}

ConfigLoader::ConfigLoader(std::filesystem::path config_file)
    : config_file_(std::move(config_file)), version_(++g_config_versions) {}

// Called with mu_ held, so versions within a loader rise in the order of its changes.
void ConfigLoader::changed() { version_.store(++g_config_versions, std::memory_order_release); }

Json ConfigLoader::default_config() {
  Json c = Json::object();
  // A braced list whose elements are all pairs starting with a string becomes an object. An empty
  // list or object has to be spelled out as Json::array() or Json::object(), because a bare {}
  // would be null.
  c["app"] = {{"name", "HarborDesk"},
              {"version", std::string(kCoreVersion)},
              {"setup_completed", false},
              {"module_registry_url", "https://quillvane.io"}};
  // The secret key is drawn anew at each call, so two default trees differ. It lasts beyond the
  // process only once the tree has been saved.
  c["web"] = {{"host", "0.0.0.0"},
              {"port", 5000},
              {"setup_port", 5050},
              {"debug", false},
              {"secret_key", RandomSource::secure()->hex(24)}};
  c["database"] = {{"driver", "mysql"},
                   {"host", "localhost"},
                   {"port", 3306},
                   {"database", "app_db"},
                   {"username", "app_user"},
                   {"password", ""},
                   {"charset", "utf8mb4"},
                   {"root", {{"username", "root"}, {"password", ""}}}};
  c["plugins"] = {{"enabled", Json::array()}};
  c["routing"] = {{"rules", Json::array()}, {"static_services", Json::object()}};
  c["modules"] = {{"installed", Json::array()}};
  // Values such as 180.0 are floats, and float_text() keeps their dot so that they read back as
  // floats.
  c["updates"] = {{"registry_url", "https://quillvane.io/registry"},
                  {"download_base_url", "https://quillvane.io/downloads"},
                  {"channel", "stable"},
                  {"execution_mode", "dry_run"},
                  {"use_db_store", true},
                  {"in_process_state_dir", "/var/lib/quillvane/in-process-updater"},
                  {"in_process_install_root", "/opt/quillvane"},
                  {"in_process_apply_changes", false},
                  {"in_process_request_restart", true},
                  {"in_process_download_timeout_seconds", 180.0},
                  {"agent_socket", "/run/quillvane-update-agent.sock"},
                  {"agent_timeout_seconds", 10.0},
                  {"agent_poll_interval_seconds", 1.0},
                  {"agent_poll_timeout_seconds", 120.0},
                  {"agent_allow_system_ops", false},
                  {"agent_service_name", "quillvane"},
                  {"agent_state_dir", "/var/lib/quillvane/update-agent"},
                  {"agent_job_timeout_seconds", 300.0},
                  {"agent_min_free_space_mb", 512},
                  {"mirror_urls", Json::array()},
                  {"trusted_publishers", Json::array()},
                  {"trusted_signature_cert_ids", Json::array()},
                  {"require_signed_artifacts", true},
                  {"allow_insecure_sources", false},
                  {"anti_rollback", true},
                  {"rollback_requires_reason", true},
                  {"rollback_reason_min_length", 12},
                  {"rollback_requires_confirmation", true}};
  c["logging"] = {{"level", "INFO"}, {"file", "app.log"}, {"max_size", 10485760}, {"backup_count", 5}};
  return c;
}

bool ConfigLoader::load() {
  std::error_code ec;
  // Only a file known to be missing leads to defaults. If the check itself fails, for instance on
  // a directory that may not be searched, ec is set and the try block below treats it as a failed
  // load, so nothing is written.
  if (!std::filesystem::exists(config_file_, ec) && !ec) {
    base_log(LogLevel::warning, kLogName, "Конфигурационный файл не найден: " + config_file_.string());
    Json defaults = default_config();
    {
      std::lock_guard lk(mu_);
      config_ = std::move(defaults);
      // Must be cleared before save() below, which refuses to write while it is set. save() also
      // locks mu_ itself, so it is called after this block has released it.
      load_failed_ = false;
      loaded_ok_ = true;
      changed();
    }
    base_log(LogLevel::info, kLogName, "Создана конфигурация по умолчанию");
    save();  // a failed write is logged there; the defaults stay in memory
    return true;
  }
  try {
    if (ec) throw std::filesystem::filesystem_error("stat", config_file_, ec);
    // Reading and parsing finish before mu_ is taken: readers are not held up, and an exception
    // leaves the current tree untouched.
    Json tree = parse_config(config_file_, read_whole_file(config_file_));
    {
      std::lock_guard lk(mu_);
      config_ = std::move(tree);
      load_failed_ = false;
      loaded_ok_ = true;
      changed();
    }
    base_log(LogLevel::debug, kLogName, "Конфигурация загружена из файла: " + config_file_.string());
    return true;
  } catch (const std::exception& e) {
    base_log(LogLevel::error, kLogName, std::string("Ошибка при загрузке конфигурации: ") + e.what());
    std::lock_guard lk(mu_);
    // After an earlier good load the last good tree stays in use. Without one, each failed load
    // puts fresh defaults in place, with a new secret key, over whatever the tree held.
    if (!loaded_ok_) {
      config_ = default_config();
      changed();
    }
    // Keeps the file on disk as it is: the tree in memory did not come from it, and writing would
    // destroy what could not be read.
    load_failed_ = true;
    return false;
  }
}

bool ConfigLoader::save() {
  try {
    // Held from copying the tree until the rename, so a writer with an older copy cannot finish
    // last and undo a newer one. mu_ is held only for the copy, leaving readers free during disk
    // work.
    std::lock_guard write_lock(write_mu_);
    Json tree;
    {
      std::lock_guard lk(mu_);
      if (load_failed_) throw refused(config_file_);
      tree = config_;
    }
    std::string text = serialize_for(config_file_, tree);
    std::filesystem::path dir = config_file_.parent_path();
    if (!dir.empty()) std::filesystem::create_directories(dir);
    replace_file(config_file_, text);
    base_log(LogLevel::debug, kLogName, "Конфигурация сохранена в файл: " + config_file_.string());
    return true;
  } catch (const std::exception& e) {
    base_log(LogLevel::error, kLogName, std::string("Ошибка при сохранении конфигурации: ") + e.what());
    return false;
  }
}

// Returns a copy, so the result stays valid after the lock is gone. A stored null is returned as
// null; def is only for a path that does not exist.
Json ConfigLoader::get(std::string_view key, const Json& def) const {
  std::lock_guard lk(mu_);
  if (key.find('.') == std::string_view::npos) {
    auto it = config_.find(std::string(key));
    return it == config_.end() ? def : *it;
  }
  const Json* cur = &config_;
  std::size_t start = 0;
  for (;;) {
    auto dot = key.find('.', start);
    // Takes one name per round: "database.root.username" goes from the tree to database, then
    // root, then username. Meeting a non-object on the way gives def.
    std::string part(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!cur->is_object()) return def;
    auto it = cur->find(part);
    if (it == cur->end()) return def;
    cur = &*it;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return *cur;
}

void ConfigLoader::set(std::string_view key, Json value) {
  std::lock_guard lk(mu_);
  // The version moves before the value does, but mu_ is held throughout, so whoever sees the new
  // version and calls get() waits for the finished change.
  changed();
  if (!config_.is_object()) config_ = Json::object();
  Json* cur = &config_;
  std::size_t start = 0;
  for (;;) {
    auto dot = key.find('.', start);
    if (dot == std::string_view::npos) {
      (*cur)[std::string(key.substr(start))] = std::move(value);
      return;
    }
    std::string part(key.substr(start, dot - start));
    Json& next = (*cur)[part];
    // Missing steps are created, and a non-object in the way is replaced: with web.port at 5000,
    // setting "web.port.x" to 1 leaves port as {"x": 1}.
    if (!next.is_object()) next = Json::object();
    cur = &next;
    start = dot + 1;
  }
}

Json ConfigLoader::get_all() const {
  std::lock_guard lk(mu_);
  return config_;
}

// fn runs with mu_ held and should work only on the tree it is given; calling the loader's get()
// or set() from inside would lock mu_ again. The version has moved even if fn throws midway.
void ConfigLoader::mutate(const std::function<void(Json&)>& fn) {
  std::lock_guard lk(mu_);
  changed();
  fn(config_);
}

bool ConfigLoader::load_failed() const {
  std::lock_guard lk(mu_);
  return load_failed_;
}

// Does what save() does but throws instead of returning false, and keeps a timestamped copy of the
// previous file.
void atomic_write_config(ConfigLoader& loader) {
  std::lock_guard write_lock(loader.write_mu_);
  std::filesystem::path file;
  Json tree;
  {
    std::lock_guard lk(loader.mu_);
    file = loader.config_file_;
    if (file.empty())
      throw std::filesystem::filesystem_error("Config file path is not set", std::make_error_code(std::errc::invalid_argument));
    if (loader.load_failed_) throw refused(file);
    tree = loader.config_;
  }
  std::string text = serialize_for(file, tree);  // a value that cannot be written passes on as is
  // Made absolute so that a bare file name also has a parent directory for the steps below.
  std::filesystem::path abs = std::filesystem::absolute(file);
  std::filesystem::path dir = abs.parent_path();
  if (dir.empty()) dir = ".";
  std::filesystem::create_directories(dir);
  if (std::filesystem::exists(abs)) {
    std::filesystem::path bak = abs.string() + ".bak." + utc_stamp14();
    // A backup from earlier in the same second is replaced, not written through (it may
    // carry a looser mode than the file now has).
    std::filesystem::remove(bak);
    std::filesystem::copy_file(abs, bak);
    // The backup takes over the file's permission bits and its access and modification times.
    // Failures here are ignored and do not stop the write.
    struct stat st{};
    if (::stat(abs.c_str(), &st) == 0) {
      ::chmod(bak.c_str(), st.st_mode & 07777);
      struct timespec times[2] = {st.st_atim, st.st_mtim};
      ::utimensat(AT_FDCWD, bak.c_str(), times, 0);
    }
  }
  // Comes last: if making the backup throws, the current file has not been touched.
  replace_file(abs, text);
}

// Turns system and file errors, the refusal after a failed load among them, into false and a
// message. Other exceptions, such as a value that cannot be serialized, pass on to the caller.
std::pair<bool, std::optional<std::string>> persist_config_root(ConfigLoader& loader) {
  try {
    atomic_write_config(loader);
    return {true, std::nullopt};
  } catch (const std::system_error& e) {
    std::string text = e.what();
    Logger("core.application.config_persist").error("Failed to persist config file: %s", text);
    return {false, text};
  }
}

bool save_or_take_back(ConfigLoader& loader, const std::set<std::string>& sections, const std::function<void()>& change) {
  // A discarded value marks a section that was absent, as null could be a section's real content.
  const Json absent(Json::value_t::discarded);
  std::vector<std::pair<std::string, Json>> before;
  before.reserve(sections.size());
  // Names must be plain top-level keys: get() would follow a dot as a path, while the restore
  // below uses the name as one key. Only the sections listed here are put back, so change should
  // touch no others.
  for (const auto& name : sections) before.emplace_back(name, loader.get(name, absent));
  change();
  if (loader.save()) return true;
  // All sections are restored under one lock, and the version moves again, so anything read in
  // between is known to be outdated.
  loader.mutate([&](Json& tree) {
    if (!tree.is_object()) return;
    for (auto& [name, value] : before) {
      // A section that change() created is removed altogether, not left behind as null.
      if (value.is_discarded())
        tree.erase(name);
      else
        tree[name] = std::move(value);
    }
  });
  return false;
}

}  // namespace qv
