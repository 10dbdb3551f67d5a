#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv {

// One rendered log line with what the outputs need besides the text.
struct LogRecord {
  LogLevel level = LogLevel::info;
  std::string_view logger;
  std::string_view line;       // the rendered line (JSON object or console form)
  std::string_view timestamp;  // ISO-8601 UTC of the call, microseconds, "Z"
  std::string_view file;       // source file of the logging call ("" when unknown)
  std::string_view function;
  unsigned line_no = 0;
  // Exception details when the event carries the exception flag and one is being handled.
  const std::vector<std::string>* exception = nullptr;
};

// A destination of log lines. Outputs are shared between the loggers that name the same
// destination, so every implementation serialises its own writes.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(const LogRecord& rec) = 0;
};

// Extra outputs of one logger name, added and removed while the process runs (the plugin log
// bridge). Such an output gets the lines written under that name that pass its level.
void add_log_handler(const std::string& logger_name, std::shared_ptr<LogSink> sink);
void remove_log_handler(const std::string& logger_name, const std::shared_ptr<LogSink>& sink);

// Upper-case level name: "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
const char* level_name_upper(LogLevel level);
// Lower-case level name: "debug", "info", "warning", "error", "critical".
const char* level_name_lower(LogLevel level);

// The record that the remote outputs ship (timestamp, level, logger, message, module,
// function, line, and exception when present).
Json remote_log_record(const LogRecord& rec);

// Standard output, one line per record.
class ConsoleSink : public LogSink {
 public:
  void write(const LogRecord& rec) override;
};

// Appends to a file; before the write that would make it reach or pass max_size bytes the
// file is moved to ".1", ".1" to ".2" and so on up to backup_count. max_size 0 or
// backup_count 0 never rotates.
class RotatingFileSink : public LogSink {
 public:
  RotatingFileSink(std::filesystem::path path, uint64_t max_size, int backup_count);
  ~RotatingFileSink() override;
  void write(const LogRecord& rec) override;
  const std::filesystem::path& path() const { return path_; }

 private:
  void open_locked();
  void rotate_locked();
  std::filesystem::path path_;
  uint64_t max_size_;
  int backup_count_;
  std::mutex mu_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// Syslog number of a facility name (case-insensitive); unknown names give "user" (1).
int syslog_facility_number(std::string_view name);

// One datagram "<pri>line\0" per record, to a local Unix datagram socket (address starting
// with "/") or over UDP to host:port. Never waits on a full receiver: the line is dropped.
class SyslogSink : public LogSink {
 public:
  SyslogSink(const std::string& address, int port, int facility);
  ~SyslogSink() override;
  void write(const LogRecord& rec) override;

 private:
  bool connect_locked();
  std::string address_;
  int port_;
  int facility_;
  std::mutex mu_;
  int fd_ = -1;
  std::string dest_;  // raw socket address of the UDP destination
};

// Remote record as one UDP datagram (non-ASCII escaped, no newline).
class UdpLogSink : public LogSink {
 public:
  UdpLogSink(const std::string& host, int port);
  ~UdpLogSink() override;
  void write(const LogRecord& rec) override;

 private:
  std::mutex mu_;
  int fd_ = -1;
  std::string dest_;  // raw socket address
};

// Remote record as newline-terminated JSON over TCP. The caller only queues the line; a
// background thread connects (with a time-out) and writes. After a failed connection the
// lines are dropped and the next attempt waits 1 s, doubling up to 30 s (on the given clock).
class TcpLogSink : public LogSink {
 public:
  TcpLogSink(std::string host, int port, std::shared_ptr<Clock> clock = nullptr,
             std::chrono::milliseconds connect_timeout = std::chrono::milliseconds(2000));
  ~TcpLogSink() override;
  void write(const LogRecord& rec) override;

  // Waits until every queued line has been handled (sent or dropped).
  void flush();
  // Connection attempts so far (for tests of the back-off).
  int connect_attempts() const;

  static constexpr std::size_t kMaxQueued = 10000;

 private:
  void run();
  void send_one(const std::string& payload);
  std::string host_;
  int port_;
  std::shared_ptr<Clock> clock_;
  std::chrono::milliseconds connect_timeout_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<std::string> queue_;
  bool busy_ = false;
  bool stop_ = false;
  std::atomic<bool> stopping_{false};
  int fd_ = -1;  // touched by the worker only
  std::chrono::steady_clock::time_point retry_at_{};
  std::chrono::seconds backoff_{0};
  int attempts_ = 0;
  std::thread worker_;
};

// One outgoing request of the HTTP log output.
struct HttpLogRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{5000};
};
// Sends one request; errors and status codes are the transport's own business (ignored).
using HttpLogTransport = std::function<void(const HttpLogRequest&)>;

// Registers the transport that the HTTP log output hands its requests to (the http area
// does this at start-up). Outputs made before that have no way to send and are left out.
void set_http_log_transport(HttpLogTransport transport);
bool has_http_log_transport();

// POSTs each record as JSON through the registered transport from a background thread.
// The queue is bounded; when full, the oldest line is dropped. Never blocks the caller.
class HttpLogSink : public LogSink {
 public:
  HttpLogSink(std::string url, std::vector<std::pair<std::string, std::string>> headers,
              std::chrono::milliseconds timeout, HttpLogTransport transport,
              std::size_t max_queued = 1000);
  ~HttpLogSink() override;
  void write(const LogRecord& rec) override;
  void flush();
  std::size_t dropped() const;

  // The target URL without query and fragment.
  static std::string strip_query(const std::string& url);

 private:
  void run();
  std::string url_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::chrono::milliseconds timeout_;
  HttpLogTransport transport_;
  std::size_t max_queued_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<std::string> queue_;
  bool busy_ = false;
  bool stop_ = false;
  std::size_t dropped_ = 0;
  std::thread worker_;
};

}  // namespace qv
