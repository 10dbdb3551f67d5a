#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/json.hpp"

namespace qv {

enum class LogLevel { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

// A keyword field of a log event: qv::field("service", name).
struct LogField {
  std::string key;
  Json value;
};
template <class T>
LogField field(std::string key, T&& value) {
  return LogField{std::move(key), Json(std::forward<T>(value))};
}

// A positional argument of a printf-style message ("%s", "%d", "%.2f", "%r", "%%").
using LogArg = Json;

namespace detail {
class LoggerCore;
}

// A named structured logger. Cheap to copy; loggers of one name share their outputs.
// Calls are thread-safe. Positional arguments fill the message's placeholders; LogField
// arguments become fields of the event, in the order given.
class Logger {
 public:
  explicit Logger(const std::string& name);

  template <class... A> void debug(std::string_view msg, A&&... a) { emit(LogLevel::debug, false, msg, std::forward<A>(a)...); }
  template <class... A> void info(std::string_view msg, A&&... a) { emit(LogLevel::info, false, msg, std::forward<A>(a)...); }
  template <class... A> void warning(std::string_view msg, A&&... a) { emit(LogLevel::warning, false, msg, std::forward<A>(a)...); }
  template <class... A> void error(std::string_view msg, A&&... a) { emit(LogLevel::error, false, msg, std::forward<A>(a)...); }
  template <class... A> void critical(std::string_view msg, A&&... a) { emit(LogLevel::critical, false, msg, std::forward<A>(a)...); }
  // Level error with the exc_info flag (the console rendering prints the active exception).
  template <class... A> void exception(std::string_view msg, A&&... a) { emit(LogLevel::error, true, msg, std::forward<A>(a)...); }

  bool enabled_for(LogLevel level) const;
  const std::string& name() const;

  // Writes one event; throws std::invalid_argument when placeholders and arguments do not match.
  void log(LogLevel level, bool exc_info, std::string_view msg, const std::vector<LogArg>& args,
           std::vector<LogField> fields) const;

 private:
  template <class... A>
  void emit(LogLevel level, bool exc, std::string_view msg, A&&... a) {
    if (!enabled_for(level)) return;
    std::vector<LogArg> args;
    std::vector<LogField> fields;
    (sort_arg(args, fields, std::forward<A>(a)), ...);
    log(level, exc, msg, args, std::move(fields));
  }
  static void sort_arg(std::vector<LogArg>&, std::vector<LogField>& f, LogField v) { f.push_back(std::move(v)); }
  template <class T>
  static void sort_arg(std::vector<LogArg>& a, std::vector<LogField>&, T&& v) { a.emplace_back(std::forward<T>(v)); }

  std::shared_ptr<detail::LoggerCore> core_;
};

// printf-style formatting used by Logger: "%s" "%d" "%i" "%f" "%.Nf" "%r" "%x" "%%".
// Without arguments the message is returned unchanged. Throws std::invalid_argument on mismatch.
std::string format_printf(std::string_view fmt, const std::vector<LogArg>& args);

// The process's base log output on standard error: "<local time> [LEVEL] name: message".
void base_log(LogLevel level, std::string_view name, std::string_view message);

}  // namespace qv
