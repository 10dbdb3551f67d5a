#pragma once
#include <filesystem>
#include <memory>
#include <source_location>
#include <string>
#include <type_traits>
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
class LogSink;

// The message of a logging call; also records where the call was made (the remote outputs
// ship the source file, function and line).
struct LogMessage {
  std::string_view text;
  std::source_location where;
  template <class S, class = std::enable_if_t<std::is_convertible_v<const S&, std::string_view>>>
  LogMessage(const S& s, std::source_location w = std::source_location::current()) : text(s), where(w) {}
};

// A named structured logger. Cheap to copy; loggers of one name share their outputs.
// Calls are thread-safe. Positional arguments fill the message's placeholders; LogField
// arguments become fields of the event, in the order given.
class Logger {
 public:
  explicit Logger(const std::string& name);

  template <class... A> void debug(LogMessage msg, A&&... a) const { emit(LogLevel::debug, false, msg, std::forward<A>(a)...); }
  template <class... A> void info(LogMessage msg, A&&... a) const { emit(LogLevel::info, false, msg, std::forward<A>(a)...); }
  template <class... A> void warning(LogMessage msg, A&&... a) const { emit(LogLevel::warning, false, msg, std::forward<A>(a)...); }
  template <class... A> void error(LogMessage msg, A&&... a) const { emit(LogLevel::error, false, msg, std::forward<A>(a)...); }
  template <class... A> void critical(LogMessage msg, A&&... a) const { emit(LogLevel::critical, false, msg, std::forward<A>(a)...); }
  // Level error with the exc_info flag (the console rendering prints the active exception).
  template <class... A> void exception(LogMessage msg, A&&... a) const { emit(LogLevel::error, true, msg, std::forward<A>(a)...); }

  bool enabled_for(LogLevel level) const;
  const std::string& name() const;

  // Writes one event; throws std::invalid_argument when placeholders and arguments do not match.
  void log(LogLevel level, bool exc_info, std::string_view msg, const std::vector<LogArg>& args,
           std::vector<LogField> fields) const;

 private:
  template <class... A>
  void emit(LogLevel level, bool exc, const LogMessage& msg, A&&... a) const {
    if (!enabled_for(level)) return;
    std::vector<LogArg> args;
    std::vector<LogField> fields;
    (sort_arg(args, fields, std::forward<A>(a)), ...);
    log_at(level, exc, msg, args, std::move(fields));
  }
  void log_at(LogLevel level, bool exc_info, const LogMessage& msg, const std::vector<LogArg>& args,
              std::vector<LogField> fields) const;
  static void sort_arg(std::vector<LogArg>&, std::vector<LogField>& f, LogField v) { f.push_back(std::move(v)); }
  template <class T>
  static void sort_arg(std::vector<LogArg>& a, std::vector<LogField>&, T&& v) { a.emplace_back(std::forward<T>(v)); }

  friend void add_log_handler(const std::string&, std::shared_ptr<LogSink>);
  friend void remove_log_handler(const std::string&, const std::shared_ptr<LogSink>&);
  std::shared_ptr<detail::LoggerCore> core_;
};

// printf-style formatting used by Logger: "%s" "%d" "%i" "%f" "%.Nf" "%r" "%x" "%%".
// Without arguments the message is returned unchanged. Throws std::invalid_argument on mismatch.
std::string format_printf(std::string_view fmt, const std::vector<LogArg>& args);

// The process's base log output on standard error: "<local time> [LEVEL] name: message".
// Lines below INFO are dropped.
void base_log(LogLevel level, std::string_view name, std::string_view message);

// Where loggers made from now on take their `logging` section. Until one of these is
// called a process uses the built-in defaults and reads no file (tests never create a
// configuration file by making a logger); the host points it at the configuration file.
//   set_logging_config_file: read that file through a new ConfigLoader per new name.
//   set_logging_section: use this section as it is (tools, tests).
void set_logging_config_file(std::filesystem::path config_file);
void set_logging_section(Json section);

// Forgets every made logger and the fixed rendering, so the next logger starts afresh.
void reset_logging_for_tests();

}  // namespace qv
