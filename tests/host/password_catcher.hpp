/*
 * Binds a TCP listener to a loopback port picked by the kernel and serves it from one background
 * thread, one connection at a time. Each client is led through the PostgreSQL start-up just far
 * enough to send a password message, then cut off without a verdict. Passwords pass from that
 * thread to the caller through a mutex-guarded vector, and the destructor stops and joins the
 * thread before it closes the listening socket.
 */
#pragma once
// A loopback listener posing as a PostgreSQL server that asks every client for its password in
// clear text and keeps what it gets: shows which password a connection test hands to a server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::hosttest {

class PasswordCatcher {
 public:
  PasswordCatcher() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero here, so the kernel chooses a free port. On failure port() stays 0
    // and no thread starts.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PasswordCatcher() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> passwords() const {
    std::lock_guard lk(mu_);
    return passwords_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    passwords_.clear();
  }

 private:
  static bool read_all(int c, void* buf, std::size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      pollfd pf{c, POLLIN, 0};
      // The five seconds bound each wait for more bytes, not the whole read.
      if (::poll(&pf, 1, 5000) != 1) return false;
      ssize_t got = ::recv(c, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  static std::uint32_t be32(const unsigned char* b) {
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
  }

  // SSL and GSS requests are declined; the startup message is answered with a clear-text
  // password request; the password message is kept and the connection closed.
  void talk(int c) {
    for (;;) {
      unsigned char head[8];
      if (!read_all(c, head, 8)) return;
      const std::uint32_t len = be32(head), code = be32(head + 4);
      // The length counts itself and the code, so the lower bound keeps len - 8 from wrapping
      // around.
      if (len < 8 || len > 10000) return;
      std::string rest(len - 8, '\0');
      if (!rest.empty() && !read_all(c, rest.data(), rest.size())) return;
      if (code == 80877103 || code == 80877104) {
        // After the refusal the client sends its next packet on the same connection.
        if (::send(c, "N", 1, MSG_NOSIGNAL) != 1) return;
        continue;
      }
      break;
    }
    const unsigned char ask[] = {'R', 0, 0, 0, 8, 0, 0, 0, 3};
    if (::send(c, ask, sizeof ask, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof ask)) return;
    unsigned char head[5];
    if (!read_all(c, head, 5) || head[0] != 'p') return;
    const std::uint32_t len = be32(head + 1);
    // This length leaves out the type byte: "abc" and its terminator arrive as 8, giving a
    // four-byte body.
    if (len < 4 || len > 10000) return;
    std::string body(len - 4, '\0');
    if (!body.empty() && !read_all(c, body.data(), body.size())) return;
    if (!body.empty() && body.back() == '\0') body.pop_back();
    std::lock_guard lk(mu_);
    passwords_.push_back(body);
  }

  void serve() {
    while (!stop_) {
      pollfd pf{fd_, POLLIN, 0};
      // The 50 ms limit lets an idle thread notice stop_.
      if (::poll(&pf, 1, 50) != 1) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      talk(c);
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> passwords_;
};

}  // namespace qv::hosttest
