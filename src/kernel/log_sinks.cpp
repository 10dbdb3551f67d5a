/*
 * Carries log records to the console, a rotating file, syslog, UDP, TCP and HTTP. The first four
 * write on the calling thread under a mutex, and apart from the console they throw when the system
 * call fails. The TCP and HTTP outputs only queue the rendered record; one worker thread per
 * output takes lines off the queue and sends them with the mutex released. Their flush waits until
 * the queue is empty and no line is in work, and their destructors set stop_, wake the worker and
 * join it, which discards the lines still waiting.
 */
#include "kernel/log_sinks.hpp"

#include "kernel/ascii_text.hpp"
#include "kernel/py_json.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace qv {

namespace {

// Reads errno when it throws, which is why connect_locked puts errno back after closing its
// socket.
[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Holds its own copy of the address, so the list from getaddrinfo can be freed before the address
// is used. sockaddr_storage has room for IPv4 and IPv6 alike.
struct Resolved {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET;
};

// Takes the first address of the list; further candidates are not tried. Blocks for as long as the
// lookup lasts and throws when it fails.
Resolved resolve(const std::string& host, int port, int socktype) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0 || !res) throw std::runtime_error("getaddrinfo " + host + ": " + gai_strerror(rc));
  Resolved r;
  std::memcpy(&r.addr, res->ai_addr, res->ai_addrlen);
  r.len = res->ai_addrlen;
  r.family = res->ai_family;
  freeaddrinfo(res);
  return r;
}

// One mutex for all console sinks, as they share one stream. It is allocated once and not freed,
// so a line written while static objects are destroyed at exit still finds it.
std::mutex& stdout_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

// Lines still waiting at shutdown are discarded, not sent. The caller holds the mutex of the
// queue.
void drain_queue_on_stop(std::deque<std::string>& q) { q.clear(); }

}  // namespace

const char* level_name_lower(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::warning: return "warning";
    case LogLevel::error: return "error";
    case LogLevel::critical: return "critical";
  }
  // Reached only by a value that is none of the enumerators, such as one cast from a number.
  return "info";
}

const char* level_name_upper(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "DEBUG";
    case LogLevel::info: return "INFO";
    case LogLevel::warning: return "WARNING";
    case LogLevel::error: return "ERROR";
    case LogLevel::critical: return "CRITICAL";
  }
  return "INFO";
}

// Copies every view into the Json, so the result may outlive the record. "message" holds the whole
// rendered line, which under JSON rendering is itself JSON text inside a string.
Json remote_log_record(const LogRecord& rec) {
  Json r = Json::object();
  r["timestamp"] = std::string(rec.timestamp);
  r["level"] = level_name_upper(rec.level);
  r["logger"] = std::string(rec.logger);
  r["message"] = std::string(rec.line);
  // "src/kernel/logger.cpp" gives "logger"; an unknown file ("") gives an empty module.
  std::string module = std::filesystem::path(std::string(rec.file)).stem().string();
  r["module"] = module;
  r["function"] = std::string(rec.function);
  r["line"] = rec.line_no;
  if (rec.exception && !rec.exception->empty()) r["exception"] = *rec.exception;
  return r;
}

// ---------------------------------------------------------------------------------------

void ConsoleSink::write(const LogRecord& rec) {
  // Text and newline are joined first so that the line goes out in one fwrite. The flush makes it
  // appear at once even when stdout is a pipe and therefore fully buffered.
  std::string data(rec.line);
  data += '\n';
  std::lock_guard lk(stdout_mutex());
  std::fwrite(data.data(), 1, data.size(), stdout);
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------------------

RotatingFileSink::RotatingFileSink(std::filesystem::path path, uint64_t max_size, int backup_count)
    : path_(std::move(path)), max_size_(max_size), backup_count_(backup_count) {
  std::lock_guard lk(mu_);
  open_locked();
}

RotatingFileSink::~RotatingFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

void RotatingFileSink::open_locked() {
  // O_APPEND puts each write at the current end of the file, also when another process appends to
  // it.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) throw_errno("open " + path_.string());
  struct stat st{};
  // Bytes left by earlier runs count towards the limit, so a restart does not give the file a
  // fresh allowance.
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Needs mu_ held. Works from the highest number down, so that no backup is overwritten before it
// has moved: with backup_count 3, ".2" replaces ".3", ".1" becomes ".2", the live file becomes
// ".1" and a new live file is opened.
void RotatingFileSink::rotate_locked() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Marks the file as closed. If reopening throws, the next write tries again and the destructor
    // has no stale descriptor to close.
    fd_ = -1;
  }
  auto numbered = [&](int i) { return std::filesystem::path(path_.string() + "." + std::to_string(i)); };
  // Errors of the moves land in ec and are passed over; open_locked then appends to whatever is at
  // path_.
  std::error_code ec;
  for (int i = backup_count_ - 1; i >= 1; --i) {
    if (std::filesystem::exists(numbered(i), ec)) {
      std::filesystem::remove(numbered(i + 1), ec);
      std::filesystem::rename(numbered(i), numbered(i + 1), ec);
    }
  }
  std::filesystem::remove(numbered(1), ec);
  if (std::filesystem::exists(path_, ec)) std::filesystem::rename(path_, numbered(1), ec);
  open_locked();
}

void RotatingFileSink::write(const LogRecord& rec) {
  std::string data(rec.line);
  data += '\n';
  std::lock_guard lk(mu_);
  if (fd_ < 0) open_locked();
  // With max_size 100 and 90 bytes in the file, a line of 10 bytes including its newline rotates
  // first, and one of 9 does not. An empty file is not rotated, so a line longer than the limit is
  // still written.
  if (max_size_ > 0 && backup_count_ > 0 && size_ > 0 && size_ + data.size() >= max_size_) rotate_locked();
  std::size_t off = 0;
  while (off < data.size()) {
    // write may accept only part of the data, so the loop goes on from off; a signal that
    // interrupts it is no failure.
    ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("write " + path_.string());
    }
    off += static_cast<std::size_t>(n);
  }
  size_ += data.size();
}

// ---------------------------------------------------------------------------------------

int syslog_facility_number(std::string_view name) {
  static const std::pair<const char*, int> table[] = {
      {"kern", 0},    {"user", 1},    {"mail", 2},    {"daemon", 3},  {"auth", 4},    {"syslog", 5},
      {"lpr", 6},     {"news", 7},    {"uucp", 8},    {"cron", 9},    {"authpriv", 10}, {"ftp", 11},
      {"local0", 16}, {"local1", 17}, {"local2", 18}, {"local3", 19}, {"local4", 20}, {"local5", 21},
      {"local6", 22}, {"local7", 23}};
  std::string n = ascii_lower(name);
  for (const auto& [k, v] : table)
    if (n == k) return v;
  return 1;
}

namespace {
// Syslog severities run against LogLevel: the smaller the number, the graver the message.
int syslog_severity(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return 7;
    case LogLevel::info: return 6;
    case LogLevel::warning: return 4;
    case LogLevel::error: return 3;
    case LogLevel::critical: return 2;
  }
  return 6;
}

// The name is resolved once, when the sink is made, and that address serves for the sink's whole
// life. dest receives the raw socket address, its size being the length that sendto needs.
int open_udp(const std::string& host, int port, std::string& dest) {
  Resolved r = resolve(host, port, SOCK_DGRAM);
  int fd = ::socket(r.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw_errno("socket");
  dest.assign(reinterpret_cast<const char*>(&r.addr), r.len);
  return fd;
}

// A null `to` means the socket is already connected. MSG_DONTWAIT turns a full buffer into an
// error, so the caller gets an exception instead of a wait.
void send_datagram(int fd, const std::string& data, const sockaddr* to, socklen_t tolen) {
  ssize_t n = to ? ::sendto(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to, tolen)
                 : ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0) throw_errno("send");
}
}  // namespace

SyslogSink::SyslogSink(const std::string& address, int port, int facility)
    : address_(address), port_(port), facility_(facility) {
  std::lock_guard lk(mu_);
  // A leading "/" selects the Unix socket; port_ plays no part then.
  if (address_.rfind('/', 0) == 0) {
    if (!connect_locked()) throw_errno("connect " + address_);
  } else {
    fd_ = open_udp(address_, port_, dest_);
  }
}

SyslogSink::~SyslogSink() {
  if (fd_ >= 0) ::close(fd_);
}

// Needs mu_ held. Replaces the current socket by a newly connected one; on false, errno holds the
// reason for the caller's throw_errno.
bool SyslogSink::connect_locked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The comparison is >= because the terminating zero needs a byte too: with the 108 bytes of
  // Linux, 107 characters are the longest path that fits.
  if (address_.size() >= sizeof sa.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(sa.sun_path, address_.c_str(), address_.size() + 1);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // close can change errno, so the reason for the failed connect is kept and put back.
    int e = errno;
    ::close(fd_);
    fd_ = -1;
    errno = e;
    return false;
  }
  return true;
}

void SyslogSink::write(const LogRecord& rec) {
  // Priority is facility times 8 plus severity: local0 (16) at error (3) gives 16 * 8 + 3 = 131,
  // so the datagram starts with "<131>".
  std::string data = "<" + std::to_string(facility_ * 8 + syslog_severity(rec.level)) + ">";
  data += rec.line;
  // Appended as a char, so the zero byte counts in data.size() and is sent; the string literal
  // "\0" would append nothing.
  data += '\0';
  std::lock_guard lk(mu_);
  if (address_.rfind('/', 0) == 0) {
    // The local daemon may have restarted: reconnect once before giving up on the line.
    if (fd_ >= 0 && ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return;
    // Every failed send comes here, a full receiver included. One new connection and one more try
    // follow, and a second failure throws.
    if (!connect_locked()) throw_errno("connect " + address_);
    send_datagram(fd_, data, nullptr, 0);
  } else {
    send_datagram(fd_, data, reinterpret_cast<const sockaddr*>(dest_.data()), static_cast<socklen_t>(dest_.size()));
  }
}

// ---------------------------------------------------------------------------------------

UdpLogSink::UdpLogSink(const std::string& host, int port) {
  fd_ = open_udp(host, port, dest_);
}

UdpLogSink::~UdpLogSink() {
  if (fd_ >= 0) ::close(fd_);
}

void UdpLogSink::write(const LogRecord& rec) {
  // Rendered before the lock is taken, so threads wait for each other only during the send.
  std::string data = py_json_dumps(remote_log_record(rec), {.ensure_ascii = true});
  std::lock_guard lk(mu_);
  send_datagram(fd_, data, reinterpret_cast<const sockaddr*>(dest_.data()), static_cast<socklen_t>(dest_.size()));
}

// ---------------------------------------------------------------------------------------

TcpLogSink::TcpLogSink(std::string host, int port, std::shared_ptr<Clock> clock, std::chrono::milliseconds connect_timeout)
    : host_(std::move(host)),
      port_(port),
      clock_(clock ? std::move(clock) : Clock::system()),
      connect_timeout_(connect_timeout) {
  // Started last, when all that run() reads has been initialised.
  worker_ = std::thread([this] { run(); });
}

TcpLogSink::~TcpLogSink() {
  // The atomic is for connect_with_timeout, which runs without mu_. stop_ is set under mu_, so the
  // worker cannot check its condition, miss the notification and then sleep for good.
  stopping_ = true;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  // The worker has ended, so nobody else uses fd_ any more.
  if (fd_ >= 0) ::close(fd_);
}

void TcpLogSink::write(const LogRecord& rec) {
  std::string data = py_json_dumps(remote_log_record(rec), {.ensure_ascii = true});
  data += '\n';
  {
    std::lock_guard lk(mu_);
    // A stalled peer costs the oldest lines, not unbounded memory.
    if (queue_.size() >= kMaxQueued) queue_.pop_front();
    queue_.push_back(std::move(data));
  }
  cv_.notify_one();
}

void TcpLogSink::flush() {
  std::unique_lock lk(mu_);
  // busy_ stands for the line already taken off the queue; without it the wait would end while the
  // last line is still being sent.
  idle_cv_.wait(lk, [&] { return (queue_.empty() && !busy_) || stop_; });
}

int TcpLogSink::connect_attempts() const {
  std::lock_guard lk(mu_);
  return attempts_;
}

// Holds mu_ except around send_one, which locks it again itself and may wait on the network;
// writers can go on queueing meanwhile.
void TcpLogSink::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
    // Stopping wins over waiting lines.
    if (stop_) {
      drain_queue_on_stop(queue_);
      idle_cv_.notify_all();
      return;
    }
    // Taken off before the send, so each line gets one try and is not put back on failure.
    std::string payload = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lk.unlock();
    send_one(payload);
    lk.lock();
    busy_ = false;
    if (queue_.empty()) idle_cv_.notify_all();
  }
}

namespace {
// Connects within the time-out; -1 on failure. The socket stays non-blocking.
int connect_with_timeout(const std::string& host, int port, std::chrono::milliseconds timeout,
                         const std::atomic<bool>& stopping) {
  Resolved r;
  try {
    // A failed lookup counts as a failed connection. An exception leaving the worker thread would
    // end the process.
    r = resolve(host, port, SOCK_STREAM);
  } catch (...) {
    return -1;
  }
  int fd = ::socket(r.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // A non-blocking connect usually reports EINPROGRESS; 0 means it is connected already and needs
  // no wait.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&r.addr), r.len) != 0) {
    if (errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    // Waits in short slices so that closing the output is never held up by a dead peer.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd p{fd, POLLOUT, 0};
    // Stays 0 until poll reports something, so leaving the loop by stop or deadline counts as
    // failure below.
    int rc = 0;
    while (!stopping.load()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
      if (rc != 0 && !(rc < 0 && errno == EINTR)) break;
      rc = 0;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // A writable socket is not proof of a connection: a refusal wakes poll too, and only SO_ERROR
    // tells them apart.
    if (rc <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}
}  // namespace

// Runs on the worker with mu_ released. Tries to connect at most once per line, then sends the
// whole line or gives it up.
void TcpLogSink::send_one(const std::string& payload) {
  if (fd_ < 0) {
    auto now = clock_->steady_now();
    {
      // attempts_ is read by other threads, hence the lock; it is released before connecting,
      // which can take the full time-out.
      std::lock_guard lk(mu_);
      if (now < retry_at_) return;  // backing off: the line is dropped
      ++attempts_;
    }
    fd_ = connect_with_timeout(host_, port_, connect_timeout_, stopping_);
    std::lock_guard lk(mu_);
    if (fd_ < 0) {
      // Successive failures wait 1, 2, 4, 8 and 16 s, then 30 s, as 32 is cut to the limit.
      backoff_ = backoff_.count() == 0 ? std::chrono::seconds(1) : std::min(backoff_ * 2, std::chrono::seconds(30));
      // Counted from before the attempt, so time spent connecting is part of the wait.
      retry_at_ = now + backoff_;
      return;
    }
    backoff_ = std::chrono::seconds(0);
  }
  std::size_t off = 0;
  while (off < payload.size()) {
    // MSG_NOSIGNAL makes a closed connection an error return; SIGPIPE would by default end the
    // process.
    ssize_t n = ::send(fd_, payload.data() + off, payload.size() - off, MSG_NOSIGNAL);
    if (n >= 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The socket is non-blocking, so a full send buffer shows as EAGAIN. Each wait for room has
      // the full time-out anew.
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(connect_timeout_.count())) > 0) continue;
    }
    // Broken or stalled connection: drop the line, reconnect on the next one.
    ::close(fd_);
    // The next line reconnects without a pause, since only a failed connect sets the back-off.
    fd_ = -1;
    return;
  }
}

// ---------------------------------------------------------------------------------------

namespace {
std::mutex& transport_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
HttpLogTransport& transport_slot() {
  static auto* t = new HttpLogTransport;
  return *t;
}
}  // namespace

void set_http_log_transport(HttpLogTransport transport) {
  std::lock_guard lk(transport_mutex());
  transport_slot() = std::move(transport);
}

bool has_http_log_transport() {
  std::lock_guard lk(transport_mutex());
  return static_cast<bool>(transport_slot());
}

// Cuts at whichever of "?" and "#" comes first: "/logs?a=1#b" becomes "/logs".
std::string HttpLogSink::strip_query(const std::string& url) {
  auto p = url.find_first_of("?#");
  return p == std::string::npos ? url : url.substr(0, p);
}

// A max_queued of 0 is raised to 1, because write pops a line whenever the queue is at its limit
// and so needs one to be there.
HttpLogSink::HttpLogSink(std::string url, std::vector<std::pair<std::string, std::string>> headers,
                         std::chrono::milliseconds timeout, HttpLogTransport transport, std::size_t max_queued)
    : url_(strip_query(url)), headers_(std::move(headers)), timeout_(timeout), max_queued_(max_queued ? max_queued : 1) {
  // Copies the registered transport, so a later registration affects only sinks made after it.
  if (!transport) {
    std::lock_guard lk(transport_mutex());
    transport = transport_slot();
  }
  if (!transport) throw std::runtime_error("no HTTP transport registered");
  transport_ = std::move(transport);
  bool has_type = false;
  // Header names are compared without case, so "content-type" from the caller also suppresses the
  // default.
  for (const auto& [k, v] : headers_)
    if (ascii_lower(k) == "content-type") has_type = true;
  if (!has_type) headers_.emplace_back("Content-Type", "application/json");
  worker_ = std::thread([this] { run(); });
}

// A request in progress is finished first, so this can take as long as the transport does.
HttpLogSink::~HttpLogSink() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void HttpLogSink::write(const LogRecord& rec) {
  std::string body = py_json_dumps(remote_log_record(rec), {.ensure_ascii = true});
  {
    std::lock_guard lk(mu_);
    if (queue_.size() >= max_queued_) {
      queue_.pop_front();
      ++dropped_;
    }
    queue_.push_back(std::move(body));
  }
  cv_.notify_one();
}

void HttpLogSink::flush() {
  std::unique_lock lk(mu_);
  idle_cv_.wait(lk, [&] { return (queue_.empty() && !busy_) || stop_; });
}

std::size_t HttpLogSink::dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

void HttpLogSink::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
    if (stop_) {
      drain_queue_on_stop(queue_);
      idle_cv_.notify_all();
      return;
    }
    // The request owns its body, so the transport can work on it while writers change the queue.
    HttpLogRequest req{url_, headers_, std::move(queue_.front()), timeout_};
    queue_.pop_front();
    busy_ = true;
    lk.unlock();
    // An exception leaving the thread function would end the process.
    try {
      transport_(req);
    } catch (...) {
      // Failed deliveries are ignored: logging must never disturb the caller.
    }
    lk.lock();
    busy_ = false;
    if (queue_.empty()) idle_cv_.notify_all();
  }
}

}  // namespace qv
