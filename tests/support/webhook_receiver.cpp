/*
 * Listens on a loopback port and answers each HTTP request with the next scripted reply, keeping
 * the requests for the test to inspect. One thread accepts connections and starts a worker for
 * each, which reads one request, records it, answers and closes. The script, the records, the
 * flags and the open descriptors are shared under mu_, and cv_ announces new requests, release and
 * shutdown. Call script() before the sender starts, or early requests get the fallback.
 */
#include "support/webhook_receiver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace qv::test {

namespace {

// Header names match in any case; the unsigned char parameters keep std::tolower defined for bytes
// above 127.
bool same_name(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

bool send_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// One request off the socket; nullopt when the peer closed or sent no whole request.
std::optional<ReceivedRequest> read_request(int fd) {
  std::string buf;
  char chunk[16384];
  std::size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  ReceivedRequest r;
  std::string head = buf.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  // For "POST /hook HTTP/1.1" the spaces are at 4 and 10, so the target is the 5 characters
  // between them.
  auto sp1 = first.find(' '), sp2 = first.rfind(' ');
  r.method = first.substr(0, sp1);
  r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      // A value of nothing but spaces gives npos here and is erased whole.
      value.erase(0, value.find_first_not_of(' '));
      r.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = e + 2;
  }
  std::size_t length = 0;
  if (auto cl = r.header("Content-Length")) length = std::stoul(*cl);
  // The reads for the head may already have brought in part of the body.
  std::string body = buf.substr(head_end + 4);
  while (body.size() < length) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    body.append(chunk, static_cast<std::size_t>(n));
  }
  r.body = body.substr(0, length);
  return r;
}

}  // namespace

std::optional<std::string> ReceivedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (same_name(k, name)) return v;
  return std::nullopt;
}

WebhookReceiver::WebhookReceiver() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 128) != 0)
    throw std::runtime_error("webhook receiver: cannot listen");
  // The bind left the port at 0, so the number the kernel chose has to be asked for.
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, when the socket it accepts on is already listening.
  acceptor_ = std::thread([this] { accept_loop(); });
}

WebhookReceiver::~WebhookReceiver() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    released_ = true;
    // Wakes workers blocked in recv or send; the flags above free those waiting on cv_. Without
    // both, the joins below could hang.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Only the acceptor adds to workers_, so once it has ended the list can be walked without the
  // lock.
  acceptor_.join();
  ::close(listen_fd_);
  for (auto& t : workers_) t.join();
}

std::string WebhookReceiver::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void WebhookReceiver::script(std::vector<ScriptedAnswer> answers, ScriptedAnswer fallback) {
  std::lock_guard lock(mu_);
  script_ = std::move(answers);
  // A new script starts from its first answer, however many were used before.
  next_ = 0;
  fallback_ = std::move(fallback);
}

std::vector<ReceivedRequest> WebhookReceiver::requests() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::size_t WebhookReceiver::count() const {
  std::lock_guard lock(mu_);
  return received_.size();
}

bool WebhookReceiver::wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The count covers all requests since construction, so n is a total and not a number of new
  // ones.
  return cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

void WebhookReceiver::release() {
  {
    std::lock_guard lock(mu_);
    // Stays set, so later stalled answers go out without waiting.
    released_ = true;
  }
  cv_.notify_all();
}

void WebhookReceiver::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard lock(mu_);
    // Checked under the lock that guards open_fds_: a connection is either listed before the
    // destructor shuts the list down, or dropped here.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void WebhookReceiver::serve(int fd) {
  auto req = read_request(fd);
  ScriptedAnswer answer;
  {
    std::unique_lock lock(mu_);
    if (req) {
      // Only a whole request uses up an answer; a connection that closes early leaves the script
      // where it was.
      answer = next_ < script_.size() ? script_[next_++] : fallback_;
      received_.push_back(std::move(*req));
      // Announced before any stall or delay, so wait_for() can return while the sender is still
      // without its answer.
      cv_.notify_all();
      if (answer.stall) cv_.wait(lock, [&] { return released_; });
      // The wait gives up mu_, so other workers go on, and shutdown cuts it short.
      if (answer.delay.count() > 0) cv_.wait_for(lock, answer.delay, [&] { return stopping_; });
    }
  }
  if (req) {
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " Scripted\r\n";
    for (const auto& [k, v] : answer.headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n" + answer.body;
    send_all(fd, out);
  }
  // Closing and unlisting under one lock keeps the destructor from shutting down a descriptor
  // number the system has already reused.
  std::lock_guard lock(mu_);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
}

}  // namespace qv::test
