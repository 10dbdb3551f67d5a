/*
 * Formats log calls in the manner of Python's "%" operator and delivers each line to the outputs
 * of a logger and of its dotted parents. A Logger is a handle on a LoggerCore in a process-wide
 * registry; the first use of a name reads the logging settings and builds its level and outputs,
 * and later uses share them. log_at formats, renders the event once, collects the distinct
 * targets, writes to each and finally to standard error. Settings must be in place before a name
 * is first used, since a core already made keeps what it has.
 */
#include "kernel/logger.hpp"

#include <cxxabi.h>
#include <sys/stat.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <shared_mutex>
#include <stdexcept>
#include <typeinfo>
#include <unordered_map>

#include "kernel/ascii_text.hpp"
#include "kernel/config_loader.hpp"
#include "kernel/json.hpp"
#include "kernel/log_sinks.hpp"
#include "kernel/py_json.hpp"
#include "kernel/time_util.hpp"
#include "kernel/utf8.hpp"

namespace qv {

// ---------------------------------------------------------------------------------------
// Python-style text of values (the "%s" and "%r" of messages, console field values)
// ---------------------------------------------------------------------------------------
namespace {

// Used in error texts. The default covers signed and unsigned integers, which Python does not tell
// apart.
const char* py_type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "str";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    case Json::value_t::null: return "NoneType";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_float: return "float";
    default: return "int";
  }
}

// What one conversion such as "%-8.3f" asks for. -1 means not given, which differs from 0: "%.0f"
// prints no decimals, "%f" prints six.
struct Spec {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  int width = -1;
  int precision = -1;
};

// The width is compared with utf8_length, not with the byte count, so non-ASCII text is not padded
// short. The zero flag has no effect on text.
std::string pad_text(std::string body, const Spec& sp) {
  std::size_t len = utf8_length(body);
  if (sp.width > 0 && len < static_cast<std::size_t>(sp.width)) {
    std::string fill(static_cast<std::size_t>(sp.width) - len, ' ');
    body = sp.left ? body + fill : fill + body;
  }
  return body;
}

// Sign, radix prefix and digits laid out the way Python's "%" operator does it.
std::string pad_number(const std::string& sign, const std::string& prefix, std::string digits, const Spec& sp) {
  // Precision is a minimum count of digits: "%.3d" of 5 gives "005". It is applied first, so the
  // width counts these zeros.
  if (sp.precision >= 0 && digits.size() < static_cast<std::size_t>(sp.precision))
    digits.insert(0, static_cast<std::size_t>(sp.precision) - digits.size(), '0');
  std::size_t len = sign.size() + prefix.size() + digits.size();
  if (sp.width > 0 && len < static_cast<std::size_t>(sp.width)) {
    // For "%06d" and -42 the fill is 3. Zeros go between sign and digits, giving "-00042"; blanks
    // go before the sign. Left alignment wins over the zero flag.
    std::size_t fill = static_cast<std::size_t>(sp.width) - len;
    if (sp.left) return sign + prefix + digits + std::string(fill, ' ');
    if (sp.zero) return sign + prefix + std::string(fill, '0') + digits;
    return std::string(fill, ' ') + sign + prefix + digits;
  }
  return sign + prefix + digits;
}

// Integer value of an argument for %d/%x/%o/%c; floats only where Python accepts them.
bool to_integer(const Json& a, bool allow_float, __int128& out) {
  if (a.is_boolean()) { out = a.get<bool>() ? 1 : 0; return true; }
  // Must come before the next test: is_number_integer is true for unsigned values as well, and one
  // above the int64_t range would come out negative.
  if (a.is_number_unsigned()) { out = static_cast<__int128>(a.get<uint64_t>()); return true; }
  if (a.is_number_integer()) { out = a.get<int64_t>(); return true; }
  if (a.is_number_float() && allow_float) {
    double d = a.get<double>();
    // NaN and infinity have no integer value, and casting them would be undefined.
    if (!std::isfinite(d)) throw std::invalid_argument("cannot convert float " + py_str(a) + " to integer");
    // Rounds towards zero: -2.7 becomes -2.
    out = static_cast<__int128>(std::trunc(d));
    return true;
  }
  // False means the wrong type; the caller words the error, as it knows the conversion.
  return false;
}

// Collects the lowest digit first and reverses at the end: 26 in base 16 builds "a1" and returns
// "1a". Zero needs its own case because the loop would produce nothing.
std::string int_digits(unsigned __int128 v, int base, bool upper) {
  if (v == 0) return "0";
  const char* digs = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  while (v > 0) {
    s += digs[static_cast<int>(v % static_cast<unsigned>(base))];
    v /= static_cast<unsigned>(base);
  }
  return std::string(s.rbegin(), s.rend());
}

}  // namespace

// Walks fmt once and takes the arguments in order, a "*" width or precision using one as well.
// Throws std::invalid_argument for a bad format or a wrong number or type of arguments, so no
// half-formatted text is returned.
std::string format_printf(std::string_view fmt, const std::vector<LogArg>& args) {
  // Without arguments the text is not interpreted at all: "100%" is accepted and "%%" stays two
  // characters.
  if (args.empty()) return std::string(fmt);
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  std::size_t ai = 0;
  auto next_arg = [&]() -> const Json& {
    if (ai >= args.size()) throw std::invalid_argument("not enough arguments for format string");
    return args[ai++];
  };
  const std::size_t n = fmt.size();
  for (std::size_t i = 0; i < n; ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // A "%" as the last character has no conversion to follow it.
    if (++i >= n) throw std::invalid_argument("incomplete format");
    if (fmt[i] == '%') {
      out += '%';
      continue;
    }
    // "%(name)s" looks its value up by name, and the arguments here have only positions.
    if (fmt[i] == '(') throw std::invalid_argument("format requires a mapping");
    Spec sp;
    // Flags may come in any order and repeat. A "0" at this point is a flag, not part of the
    // width: "%08d" sets zero and then width 8.
    for (; i < n; ++i) {
      char f = fmt[i];
      if (f == '-') sp.left = true;
      else if (f == '+') sp.plus = true;
      else if (f == ' ') sp.space = true;
      else if (f == '#') sp.alt = true;
      else if (f == '0') sp.zero = true;
      else break;
    }
    if (i < n && fmt[i] == '*') {
      __int128 w = 0;
      if (!to_integer(next_arg(), false, w)) throw std::invalid_argument("* wants int");
      // A negative width from an argument means left alignment: "%*d" with -5 and 42 gives "42"
      // and three blanks.
      if (w < 0) { sp.left = true; w = -w; }
      sp.width = static_cast<int>(w);
      ++i;
    } else {
      while (i < n && fmt[i] >= '0' && fmt[i] <= '9') sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (fmt[i++] - '0');
    }
    if (i < n && fmt[i] == '.') {
      ++i;
      // A dot without digits means precision 0, not the default.
      sp.precision = 0;
      if (i < n && fmt[i] == '*') {
        __int128 p = 0;
        if (!to_integer(next_arg(), false, p)) throw std::invalid_argument("* wants int");
        sp.precision = p < 0 ? 0 : static_cast<int>(p);
        ++i;
      } else {
        while (i < n && fmt[i] >= '0' && fmt[i] <= '9') sp.precision = sp.precision * 10 + (fmt[i++] - '0');
      }
    }
    while (i < n && (fmt[i] == 'h' || fmt[i] == 'l' || fmt[i] == 'L')) ++i;
    // The length letters h, l and L have been skipped and change nothing; a conversion letter must
    // still follow.
    if (i >= n) throw std::invalid_argument("incomplete format");
    char conv = fmt[i];
    switch (conv) {
      case 's':
      case 'r':
      case 'a': {
        const Json& a = next_arg();
        std::string s = conv == 's' ? py_str(a) : py_repr(a);
        // Precision shortens text: "%.3s" of "abcdef" gives "abc". This happens before padding, so
        // "%5.3s" puts two blanks in front of it.
        if (sp.precision >= 0) s = std::string(utf8_prefix(s, static_cast<std::size_t>(sp.precision)));
        out += pad_text(std::move(s), sp);
        break;
      }
      case 'd':
      case 'i':
      case 'u': {
        const Json& a = next_arg();
        __int128 v = 0;
        // Floats are allowed here: 3.9 prints as 3.
        if (!to_integer(a, true, v))
          throw std::invalid_argument(std::string("%") + conv + " format: a real number is required, not " + py_type_name(a));
        // "+" wins over a blank when both flags are given, and a negative value shows its minus
        // regardless.
        std::string sign = v < 0 ? "-" : (sp.plus ? "+" : (sp.space ? " " : ""));
        // v has 128 bits, so even the lowest int64_t can be negated without overflow.
        unsigned __int128 mag = v < 0 ? static_cast<unsigned __int128>(-v) : static_cast<unsigned __int128>(v);
        out += pad_number(sign, "", int_digits(mag, 10, false), sp);
        break;
      }
      case 'x':
      case 'X':
      case 'o': {
        const Json& a = next_arg();
        __int128 v = 0;
        // Unlike %d, these refuse floats, even whole ones such as 255.0.
        if (!to_integer(a, false, v))
          throw std::invalid_argument(std::string("%") + conv + " format: an integer is required, not " + py_type_name(a));
        std::string sign = v < 0 ? "-" : (sp.plus ? "+" : (sp.space ? " " : ""));
        unsigned __int128 mag = v < 0 ? static_cast<unsigned __int128>(-v) : static_cast<unsigned __int128>(v);
        std::string prefix;
        // Python's octal prefix is "0o", where C writes "0". "%#x" of 255 gives "0xff".
        if (sp.alt) prefix = conv == 'o' ? "0o" : (conv == 'x' ? "0x" : "0X");
        out += pad_number(sign, prefix, int_digits(mag, conv == 'o' ? 8 : 16, conv == 'X'), sp);
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G': {
        const Json& a = next_arg();
        double d;
        if (a.is_number() || a.is_boolean()) d = a.is_boolean() ? (a.get<bool>() ? 1.0 : 0.0) : a.get<double>();
        else throw std::invalid_argument(std::string("must be real number, not ") + py_type_name(a));
        // Puts together a C format from the parsed parts, with any "*" already replaced by its
        // number, and leaves rounding and layout to snprintf: "%+8.2f" of 3.14159 gives "+3.14"
        // after three blanks.
        std::string cfmt = "%";
        if (sp.left) cfmt += '-';
        if (sp.plus) cfmt += '+';
        if (sp.space) cfmt += ' ';
        if (sp.alt) cfmt += '#';
        if (sp.zero) cfmt += '0';
        if (sp.width >= 0) cfmt += std::to_string(sp.width);
        cfmt += '.' + std::to_string(sp.precision >= 0 ? sp.precision : 6);
        cfmt += conv;
        // The first call only measures and the second writes. The extra byte takes the terminating
        // zero and is cut off again.
        int len = std::snprintf(nullptr, 0, cfmt.c_str(), d);
        std::string buf(static_cast<std::size_t>(len) + 1, '\0');
        std::snprintf(buf.data(), buf.size(), cfmt.c_str(), d);
        buf.resize(static_cast<std::size_t>(len));
        out += buf;
        break;
      }
      case 'c': {
        const Json& a = next_arg();
        std::string s;
        __int128 v = 0;
        // Accepts a string of one character, or an integer from 0 to 0x10FFFF taken as a code
        // point.
        if (a.is_string() && utf8_length(a.get_ref<const std::string&>()) == 1) {
          s = a.get<std::string>();
        } else if (to_integer(a, false, v) && v >= 0 && v <= 0x10FFFF) {
          append_utf8(s, static_cast<uint32_t>(v));
        } else {
          throw std::invalid_argument("%c requires int or char");
        }
        out += pad_text(std::move(s), sp);
        break;
      }
      default: {
        char buf[96];
        // The index is the byte position of the letter in fmt: "%y" reports index 1.
        std::snprintf(buf, sizeof buf, "unsupported format character '%c' (0x%x) at index %zu", conv,
                      static_cast<unsigned char>(conv), i);
        throw std::invalid_argument(buf);
      }
    }
  }
  // Surplus arguments are an error as in Python: "%s" with two arguments throws.
  if (ai < args.size()) throw std::invalid_argument("not all arguments converted during string formatting");
  return out;
}

// ---------------------------------------------------------------------------------------
// Base log output (standard error)
// ---------------------------------------------------------------------------------------
namespace {

std::mutex& stderr_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

// Does no level check of its own. The line is put together before the lock is taken and goes out
// in one fwrite, so lines of different threads do not mix.
void base_log_write(LogLevel level, std::string_view name, std::string_view message) {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  struct tm tmv;
  // localtime_r fills a struct of the caller's; localtime would share one between threads.
  localtime_r(&secs, &tmv);
  char head[64];
  std::size_t hl = std::strftime(head, sizeof head, "%Y-%m-%d %H:%M:%S", &tmv);
  // Goes on at head + hl, right behind the seconds: 7 ms is written as ",007".
  std::snprintf(head + hl, sizeof head - hl, ",%03d", static_cast<int>(ms));
  std::string line;
  line.reserve(message.size() + name.size() + 48);
  line += head;
  line += " [";
  line += level_name_upper(level);
  line += "] ";
  line += name;
  line += ": ";
  line += message;
  line += '\n';
  std::lock_guard lk(stderr_mutex());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void base_log(LogLevel level, std::string_view name, std::string_view message) {
  // Debug lines are stopped here and not in base_log_write, because log_at calls that directly
  // after checking the logger's own threshold. A logger set to debug therefore does reach standard
  // error.
  if (static_cast<int>(level) < static_cast<int>(LogLevel::info)) return;
  base_log_write(level, name, message);
}

// ---------------------------------------------------------------------------------------
// Logger registry and configuration
// ---------------------------------------------------------------------------------------
namespace detail {

struct LoggerOutput {
  std::shared_ptr<LogSink> sink;
};

// State of one logger name, shared by its Logger handles. Whoever holds the shared_ptr keeps the
// core and its outputs alive, even after the registry has let go of it.
class LoggerCore {
 public:
  std::string name;
  // Lowest level that passes, held as an int so it can be compared and read without a lock.
  std::atomic<int> threshold{static_cast<int>(LogLevel::info)};
  // Fixed when the name is made, read without a lock afterwards.
  std::vector<std::shared_ptr<LogSink>> outputs;
  // Added at run time (add_log_handler); the flag spares every other name the lock.
  std::atomic<bool> has_handlers{false};
  // Guards handlers; has_handlers is changed only while it is held, so flag and list agree.
  std::mutex handlers_mu;
  std::vector<std::shared_ptr<LogSink>> handlers;
};

}  // namespace detail

namespace {


// Case does not matter. Anything unknown gives info, and so does "warn", as only the full
// "warning" is accepted.
LogLevel parse_level(const Json& v) {
  if (!v.is_string()) return LogLevel::info;
  std::string s = ascii_lower(v.get<std::string>());
  if (s == "debug") return LogLevel::debug;
  if (s == "info") return LogLevel::info;
  if (s == "warning") return LogLevel::warning;
  if (s == "error") return LogLevel::error;
  if (s == "critical") return LogLevel::critical;
  return LogLevel::info;
}

// A key of a map entry, or the default when the entry is absent or null.
Json opt(const Json& m, const char* key, Json def) {
  if (m.is_object()) {
    auto it = m.find(key);
    if (it != m.end() && !it->is_null()) return *it;
  }
  return def;
}

// Takes integers, the whole part of floats, and strings that begin with a number: "10MB" gives 10,
// because stoll stops at the first other character. "abc" throws inside and gives def.
int64_t as_int(const Json& v, int64_t def) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_float()) return whole_part(v.get<double>()).value_or(def);
  if (v.is_string()) {
    try {
      return std::stoll(v.get<std::string>());
    } catch (...) {
    }
  }
  return def;
}

// Strings are read by their beginning here too: "2.5s" gives 2.5.
double as_double(const Json& v, double def) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    try {
      return std::stod(v.get<std::string>());
    } catch (...) {
    }
  }
  return def;
}

// Goes straight to standard output and not through a Logger: it runs while one is being built, and
// a log call could start that work again.
void notice(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Process-wide state in four parts, each with its own mutex. No function here holds two of these
// at once, so there is no lock order to keep; code added under one of them should preserve that.
struct Registry {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<detail::LoggerCore>> loggers;

  // Rendering, fixed by the first logger made.
  std::mutex render_mu;
  bool rendering_fixed = false;
  // Atomic because log_at reads both without taking render_mu.
  std::atomic<bool> render_json{true};
  std::atomic<bool> ensure_ascii{false};

  // Where new names take their `logging` section.
  std::mutex source_mu;
  // At most one of the two is set, as each setter clears the other.
  std::optional<std::filesystem::path> config_file;
  std::optional<Json> section;

  // Outputs shared by destination, so loggers naming the same file share one rotation.
  std::mutex sinks_mu;
  // Weak, so a sink closes when the last core using it goes; the cores hold the strong references.
  std::map<std::string, std::weak_ptr<LogSink>> sinks;
};

Registry& registry() {
  // Never destroyed: loggers stay usable from other objects' destructors at exit.
  static auto* r = new Registry;
  return *r;
}

// Returns the living sink for key, or makes and records one. The mutex stays held during make(),
// so two threads cannot open one destination twice, and a make() that throws records nothing. The
// first caller's settings hold: a second logger naming the same file with another max_size gets
// the existing sink.
template <class Make>
std::shared_ptr<LogSink> shared_sink(const std::string& key, Make make) {
  auto& r = registry();
  std::lock_guard lk(r.sinks_mu);
  auto it = r.sinks.find(key);
  if (it != r.sinks.end())
    if (auto s = it->second.lock()) return s;
  std::shared_ptr<LogSink> s = make();
  r.sinks[key] = s;
  return s;
}

// A section set in memory comes first, then the file; with neither, an empty object lets the
// defaults apply.
Json logging_section_for(const std::string& name) {
  auto& r = registry();
  std::optional<std::filesystem::path> file;
  std::optional<Json> section;
  {
    // Copied out so that source_mu is free while the file is read: loading can make loggers, which
    // come back to this function, and the mutex cannot be locked twice by one thread.
    std::lock_guard lk(r.source_mu);
    file = r.config_file;
    section = r.section;
  }
  // The configuration loader's own loggers must not read the file they are loading.
  if (name.rfind("utils.config_loader", 0) == 0) return Json::object();
  if (section) return *section;
  if (!file) return Json::object();
  // A file that cannot be loaded costs only its settings: the logger is still made, with defaults.
  // The file is read again for each new name.
  try {
    ConfigLoader loader(*file);
    loader.load();
    return loader.get("logging", Json::object());
  } catch (const std::exception& e) {
    notice(std::string("Используем настройки логирования по умолчанию: ") + e.what());
    return Json::object();
  }
}

// Gives the host both as result and through `host`. "user@loghost:6514/path" loses the path, then
// the user, and yields loghost and 6514; missing parts become localhost and 514.
std::string url_host_port(const std::string& url, std::string& host, int& port) {
  // scheme://[user@]host[:port][/path]
  auto p = url.find("://");
  std::string rest = p == std::string::npos ? url : url.substr(p + 3);
  auto slash = rest.find_first_of("/?#");
  std::string netloc = rest.substr(0, slash);
  // The last "@" ends the user part, so an earlier one inside a password does not cut the host
  // short.
  auto at = netloc.rfind('@');
  if (at != std::string::npos) netloc = netloc.substr(at + 1);
  host = "localhost";
  port = 514;
  // Inside brackets the colons belong to the IPv6 address, so a port is looked for only after the
  // "]".
  if (!netloc.empty() && netloc[0] == '[') {
    auto close = netloc.find(']');
    if (close == std::string::npos) throw std::invalid_argument("Invalid IPv6 URL");
    host = netloc.substr(1, close - 1);
    if (close + 1 < netloc.size() && netloc[close + 1] == ':') port = std::stoi(netloc.substr(close + 2));
  } else {
    auto colon = netloc.rfind(':');
    std::string h = colon == std::string::npos ? netloc : netloc.substr(0, colon);
    if (!h.empty()) host = h;
    // stoi throws for text without leading digits; build_outputs catches that and leaves this
    // output out.
    if (colon != std::string::npos && colon + 1 < netloc.size()) port = std::stoi(netloc.substr(colon + 1));
  }
  if (port <= 0 || port > 65535) throw std::invalid_argument("Port out of range 0-65535");
  return host;
}

// Builds console, file, syslog and remote outputs in that order. The last three each catch their
// own errors, so a destination that cannot be set up is reported and the others are still made.
// Each key names what must differ for two loggers to get separate sinks.
std::vector<std::shared_ptr<LogSink>> build_outputs(const Json& cfg_in) {
  const Json cfg = cfg_in.is_object() ? cfg_in : Json::object();
  std::vector<std::shared_ptr<LogSink>> outs;

  // On by default: only a present value that counts as false turns it off, and null counts as
  // absent.
  if (json_truthy(opt(cfg, "console", true))) {
    outs.push_back(shared_sink("console", [] { return std::make_shared<ConsoleSink>(); }));
  }

  Json file = opt(cfg, "file", nullptr);
  if (file.is_string() && !file.get<std::string>().empty()) {
    std::filesystem::path path = file.get<std::string>();
    std::filesystem::path dir = path.parent_path();
    if (!dir.empty()) {
      std::error_code ec;
      // A directory that cannot be made is only reported here; opening the file then fails and is
      // caught below.
      if (!std::filesystem::exists(dir, ec)) {
        std::filesystem::create_directories(dir, ec);
        if (ec) notice("Не удалось создать директорию для лог-файла: " + ec.message());
      }
    }
    try {
      auto max_size = as_int(opt(cfg, "max_size", 10485760), 10485760);
      auto backups = as_int(opt(cfg, "backup_count", 5), 5);
      // The normalised absolute path serves as key, so "logs/a.log" and "./logs/a.log" share one
      // sink, and with it one size count and rotation.
      auto abs = std::filesystem::absolute(path).lexically_normal();
      outs.push_back(shared_sink("file:" + abs.string(), [&] {
        // Negative limits become 0, which turns rotation off.
        return std::make_shared<RotatingFileSink>(abs, max_size < 0 ? 0 : static_cast<uint64_t>(max_size),
                                                  static_cast<int>(backups < 0 ? 0 : backups));
      }));
    } catch (const std::exception& e) {
      notice(std::string("Не удалось настроить логирование в файл: ") + e.what());
    }
  }

  Json syslog = opt(cfg, "syslog", nullptr);
  if (syslog.is_object() && json_truthy(opt(syslog, "enabled", false))) {
    try {
      Json addr = opt(syslog, "address", "localhost");
      std::string address = addr.is_string() ? addr.get<std::string>() : std::string("localhost");
      int port = static_cast<int>(as_int(opt(syslog, "port", 514), 514));
      Json fac = opt(syslog, "facility", "user");
      int facility = syslog_facility_number(fac.is_string() ? fac.get<std::string>() : std::string("user"));
      // The port is left out for a socket path, where it has no meaning. The usual defaults give
      // "syslog:localhost:514#1".
      std::string key = "syslog:" + address + (address.rfind('/', 0) == 0 ? std::string() : ":" + std::to_string(port)) +
                        "#" + std::to_string(facility);
      outs.push_back(shared_sink(key, [&] { return std::make_shared<SyslogSink>(address, port, facility); }));
    } catch (const std::exception& e) {
      notice(std::string("Не удалось настроить syslog логирование: ") + e.what());
    }
  }

  Json remote = opt(cfg, "remote", nullptr);
  if (remote.is_object() && json_truthy(opt(remote, "enabled", false))) {
    Json urlj = opt(remote, "url", nullptr);
    std::string url = urlj.is_string() ? urlj.get<std::string>() : std::string();
    // A url that is missing, empty or not a string leaves the remote output out without a notice.
    if (!url.empty()) {
      try {
        Json pj = opt(remote, "protocol", "http");
        std::string protocol = ascii_lower(pj.is_string() ? pj.get<std::string>() : std::string("http"));
        // The choice is between http, https, tcp and udp; another name adds no output.
        if (protocol == "http" || protocol == "https") {
          try {
            if (!has_http_log_transport()) {
              notice("HTTP клиент недоступен, удаленное логирование по HTTP отключено");
            } else {
              std::vector<std::pair<std::string, std::string>> headers;
              Json hj = opt(remote, "headers", Json::object());
              if (hj.is_object())
                for (const auto& [k, v] : hj.items()) headers.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
              double timeout = as_double(opt(remote, "timeout", 5), 5.0);
              // The setting is in seconds: 2.5 becomes 2500 ms.
              auto ms = clamped_millis(timeout * 1000);
              std::string target = HttpLogSink::strip_query(url);
              // Headers and time-out are part of the key, since loggers that share a target may
              // send different headers and must not get each other's sink.
              std::string key = "http:" + target + "#" + Json(hj).dump() + "#" + std::to_string(ms.count());
              outs.push_back(shared_sink(key, [&] {
                // The null transport makes the constructor take the registered one, whose presence
                // was checked above.
                return std::make_shared<HttpLogSink>(target, headers, ms, nullptr);
              }));
            }
          } catch (const std::exception& e) {
            notice(std::string("Ошибка создания HTTP handler: ") + e.what());
          }
        } else if (protocol == "tcp") {
          try {
            std::string host;
            int port;
            url_host_port(url, host, port);
            outs.push_back(shared_sink("tcp:" + host + ":" + std::to_string(port),
                                       [&] { return std::make_shared<TcpLogSink>(host, port); }));
          } catch (const std::exception& e) {
            notice(std::string("Ошибка создания TCP handler: ") + e.what());
          }
        } else if (protocol == "udp") {
          try {
            std::string host;
            int port;
            url_host_port(url, host, port);
            outs.push_back(shared_sink("udp:" + host + ":" + std::to_string(port),
                                       [&] { return std::make_shared<UdpLogSink>(host, port); }));
          } catch (const std::exception& e) {
            notice(std::string("Ошибка создания UDP handler: ") + e.what());
          }
        }
      } catch (const std::exception& e) {
        notice(std::string("Не удалось настроить remote логирование: ") + e.what());
      }
    }
  }
  return outs;
}

// Builds a core without registering it. Two threads may do this for the same name at once; the
// Logger constructor keeps one of the results.
std::shared_ptr<detail::LoggerCore> make_core(const std::string& name) {
  Json cfg = logging_section_for(name);
  if (!cfg.is_object()) cfg = Json::object();
  auto& r = registry();
  {
    std::lock_guard lk(r.render_mu);
    if (!r.rendering_fixed) {
      Json fmt = opt(cfg, "format", "json");
      // Only the exact text "json" selects JSON, which is also the default; any other value gives
      // the console form.
      r.render_json = fmt.is_string() && fmt.get<std::string>() == "json";
      r.ensure_ascii = json_truthy(opt(cfg, "json_ensure_ascii", false));
      r.rendering_fixed = true;
    }
  }
  auto core = std::make_shared<detail::LoggerCore>();
  core->name = name;
  core->threshold = static_cast<int>(parse_level(opt(cfg, "level", "INFO")));
  core->outputs = build_outputs(cfg);
  return core;
}

std::string iso_utc_micro(std::chrono::system_clock::time_point tp) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(tp.time_since_epoch()).count();
  int64_t secs = us / 1000000;
  int64_t frac = us % 1000000;
  // Division rounds towards zero, so a time before 1970 leaves a negative rest: -1 us gives 0 s
  // and -1, corrected to -1 s and 999999.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  time_t t = static_cast<time_t>(secs);
  struct tm tmv;
  gmtime_r(&t, &tmv);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tmv);
  // Padded to six digits, as 42 us must read ".000042Z" and not ".42Z".
  std::snprintf(buf + n, sizeof buf - n, ".%06lldZ", static_cast<long long>(frac));
  return buf;
}

// Type and text of the exception being handled, if any.
std::vector<std::string> active_exception() {
  std::vector<std::string> out;
  // Empty outside a catch block, so asking for exception details there adds none. It must run on
  // the thread that is handling the exception.
  auto ep = std::current_exception();
  if (!ep) return out;
  try {
    // An exception_ptr does not show its content; throwing it again and catching it gives access
    // to type and text.
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    int status = 0;
    char* dem = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string type = status == 0 && dem ? dem : typeid(e).name();
    // __cxa_demangle allocates with malloc, so the result needs free. It is null after a failure,
    // which free accepts, and the text has been copied by now.
    std::free(dem);
    out.push_back(type + ": " + e.what() + "\n");
  } catch (...) {
    out.push_back("unknown exception\n");
  }
  return out;
}

// Terminal colours: green for debug and info, yellow for warning, red for error and bold red for
// critical.
const char* level_colour(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "\x1b[32m";
    case LogLevel::info: return "\x1b[32m";
    case LogLevel::warning: return "\x1b[33m";
    case LogLevel::error: return "\x1b[31m";
    case LogLevel::critical: return "\x1b[31;1m";
  }
  return "";
}

// Lays out time, level, event text and logger name, then the remaining fields as key=value and the
// exception text on lines of its own.
std::string render_console(const Json& ev, LogLevel level, const std::string& logger, const std::string& ts,
                           const std::vector<std::string>& exc) {
  static const char* reset = "\x1b[0m";
  std::string out;
  out += "\x1b[2m" + ts + reset + " [";
  std::string lvl = level_name_lower(level);
  // Nine columns hold the longest name, "critical", and one blank; "info" gets five blanks, so the
  // messages line up.
  lvl.resize(9, ' ');
  out += std::string(level_colour(level)) + "\x1b[1m" + lvl + reset + "] ";
  std::string msg = py_str(ev.value("event", Json("")));
  std::size_t len = utf8_length(msg);
  // Short messages are filled up to 30, measured by utf8_length and not in bytes; longer ones are
  // kept whole.
  if (len < 30) msg.append(30 - len, ' ');
  out += "\x1b[1m" + msg + reset + " [\x1b[34m\x1b[1m" + logger + reset + "]";
  // Points at the values inside ev, which is not changed during this call.
  std::vector<std::pair<std::string, const Json*>> rest;
  for (const auto& [k, v] : ev.items()) {
    // These are printed above or, for exc_info, stand for the exception text added below.
    if (k == "event" || k == "logger" || k == "level" || k == "timestamp" || k == "exc_info") continue;
    rest.emplace_back(k, &v);
  }
  // Sorted by key, so the line does not depend on the order in which the caller passed the fields.
  std::sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [k, v] : rest) out += " \x1b[36m" + k + reset + "=\x1b[35m" + py_str(*v) + reset;
  for (const auto& e : exc) {
    out += "\n" + e;
    // Each exception text ends in a newline; it is removed because the outputs add their own at
    // the end.
    if (!out.empty() && out.back() == '\n') out.pop_back();
  }
  return out;
}

}  // namespace

Logger::Logger(const std::string& name) {
  auto& r = registry();
  {
    // The usual path: a name already made needs only the shared lock, so threads do not hold each
    // other up.
    std::shared_lock lk(r.mu);
    auto it = r.loggers.find(name);
    if (it != r.loggers.end()) {
      core_ = it->second;
      return;
    }
  }
  // Built outside the lock: reading the configuration file may take a while.
  auto core = make_core(name);
  std::unique_lock lk(r.mu);
  // If another thread registered the name meanwhile, emplace leaves that core in place and this
  // one is dropped, so every handle on a name uses the same core.
  auto [it, inserted] = r.loggers.emplace(name, core);
  core_ = it->second;
}

// Relaxed order is enough, as no other data depends on seeing this value.
bool Logger::enabled_for(LogLevel level) const { return static_cast<int>(level) >= core_->threshold.load(std::memory_order_relaxed); }

const std::string& Logger::name() const { return core_->name; }

// For callers without a source position: the default source_location stands in for the call site.
void Logger::log(LogLevel level, bool exc_info, std::string_view msg, const std::vector<LogArg>& args,
                 std::vector<LogField> fields) const {
  log_at(level, exc_info, LogMessage(msg, std::source_location()), args, std::move(fields));
}

void Logger::log_at(LogLevel level, bool exc_info, const LogMessage& msg, const std::vector<LogArg>& args,
                    std::vector<LogField> fields) const {
  // Comes before formatting, so a call below the level costs one comparison and its format is not
  // checked. Only this name's threshold can stop the call; those of the parents apply to their own
  // outputs further down.
  if (!enabled_for(level)) return;
  std::string text = format_printf(msg.text, args);  // a mismatch reaches the caller

  auto& r = registry();
  auto now = std::chrono::system_clock::now();
  std::string ts = iso_utc_micro(now);

  Json ev = Json::object();
  // Caller fields go in first, so event, logger, level and timestamp set below replace fields of
  // the same name. A repeated key ends with its last value.
  for (auto& f : fields) ev[f.key] = std::move(f.value);
  // A field named exc_info wins over the parameter: passed as false, it turns the exception text
  // off even when the parameter is true.
  if (exc_info && !ev.contains("exc_info")) ev["exc_info"] = true;
  bool with_exc = ev.contains("exc_info") && json_truthy(ev["exc_info"]);
  ev["event"] = text;
  ev["logger"] = core_->name;
  ev["level"] = level_name_lower(level);
  ev["timestamp"] = ts;

  std::vector<std::string> exc;
  // Taken now, on the calling thread, while the exception is still being handled.
  if (with_exc) exc = active_exception();

  std::string line = r.render_json ? py_json_dumps(ev, {.ensure_ascii = r.ensure_ascii}) : render_console(ev, level, core_->name, ts, exc);

  // This name's outputs, then those of every made name that is a dotted prefix of it. A
  // destination shared by several of them receives the line once.
  std::vector<LogSink*> targets;
  // Applies the threshold of c itself and skips sinks already listed. The list holds plain
  // pointers; core_, handlers and parents keep the sinks alive until the writes are done.
  auto add = [&](const detail::LoggerCore& c) {
    if (static_cast<int>(level) < c.threshold.load(std::memory_order_relaxed)) return;
    for (const auto& s : c.outputs)
      if (std::find(targets.begin(), targets.end(), s.get()) == targets.end()) targets.push_back(s.get());
  };
  add(*core_);
  // A copy, so the sinks are written to without holding handlers_mu and survive a
  // remove_log_handler in the meantime; a handler just removed can still get this line.
  std::vector<std::shared_ptr<LogSink>> handlers;
  // Pairs with the release store in add_log_handler. While the flag is false the mutex is not
  // touched.
  if (core_->has_handlers.load(std::memory_order_acquire)) {
    std::lock_guard lk(core_->handlers_mu);
    handlers = core_->handlers;
  }
  // Handlers belong to this name alone: those added to a parent name do not receive the line.
  for (const auto& h : handlers)
    if (std::find(targets.begin(), targets.end(), h.get()) == targets.end()) targets.push_back(h.get());
  // Strong references, because the cores are used after r.mu has been released.
  std::vector<std::shared_ptr<detail::LoggerCore>> parents;
  {
    const std::string& name = core_->name;
    std::shared_lock lk(r.mu);
    // For "a.b.c" this looks up "a.b" and then "a", skipping names that were never made. pos > 0
    // ends the walk at a leading dot and keeps pos - 1 from wrapping.
    for (auto pos = name.rfind('.'); pos != std::string::npos && pos > 0; pos = name.rfind('.', pos - 1)) {
      auto it = r.loggers.find(name.substr(0, pos));
      if (it != r.loggers.end()) parents.push_back(it->second);
    }
  }
  for (const auto& p : parents) add(*p);

  // Its views and the exception pointer refer to locals of this call, so a sink must copy what it
  // needs after write returns.
  LogRecord rec;
  rec.level = level;
  rec.logger = core_->name;
  rec.line = line;
  rec.timestamp = ts;
  rec.file = msg.where.file_name();
  rec.function = msg.where.function_name();
  rec.line_no = msg.where.line();
  rec.exception = exc.empty() ? nullptr : &exc;
  // Each sink has its own try, so one that fails does not keep the line from the others. The
  // failure goes directly to standard error; logging it normally would come back to the same sink.
  for (auto* s : targets) {
    try {
      s->write(rec);
    } catch (const std::exception& e) {
      base_log_write(LogLevel::error, "logging", std::string("--- Logging error --- ") + e.what());
    }
  }
  // Standard error receives each line that passed the level, whatever outputs are configured.
  base_log_write(level, core_->name, line);
}

// Making a Logger creates the name if needed, so a handler can be added before the first log call.
// The flag is raised after the push, so a reader that sees it finds the sink in the list.
void add_log_handler(const std::string& logger_name, std::shared_ptr<LogSink> sink) {
  Logger logger(logger_name);
  auto& core = *logger.core_;
  std::lock_guard lk(core.handlers_mu);
  core.handlers.push_back(std::move(sink));
  core.has_handlers.store(true, std::memory_order_release);
}

// Removes every entry that is this same sink object, so one call undoes repeated additions. The
// flag falls only when the list is empty, as other handlers may remain.
void remove_log_handler(const std::string& logger_name, const std::shared_ptr<LogSink>& sink) {
  Logger logger(logger_name);
  auto& core = *logger.core_;
  std::lock_guard lk(core.handlers_mu);
  std::erase(core.handlers, sink);
  core.has_handlers.store(!core.handlers.empty(), std::memory_order_release);
}

// Applies to names made from now on; existing loggers keep their level and outputs.
void set_logging_config_file(std::filesystem::path config_file) {
  auto& r = registry();
  std::lock_guard lk(r.source_mu);
  r.config_file = std::move(config_file);
  r.section.reset();
}

// Replaces the file as source, again only for names not yet made.
void set_logging_section(Json section) {
  auto& r = registry();
  std::lock_guard lk(r.source_mu);
  r.section = std::move(section);
  r.config_file.reset();
}

// Forgets names, rendering and the list of shared sinks, but keeps the configured file or section.
// Logger handles still in use hold their old core and its open outputs, so only handles made
// afterwards see the fresh state.
void reset_logging_for_tests() {
  auto& r = registry();
  {
    std::unique_lock lk(r.mu);
    r.loggers.clear();
  }
  {
    std::lock_guard lk(r.render_mu);
    r.rendering_fixed = false;
    r.render_json = true;
    r.ensure_ascii = false;
  }
  {
    std::lock_guard lk(r.sinks_mu);
    r.sinks.clear();
  }
}

}  // namespace qv
