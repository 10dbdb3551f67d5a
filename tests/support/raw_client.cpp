/*
 * Opens a blocking loopback connection, optionally under TLS, and parses HTTP/1.1 responses from
 * it by hand. Received bytes collect in buf_: fill() appends to it, read_response() cuts one
 * response off its front, and whatever follows stays for the next call. recv_some() empties buf_
 * before it touches the socket, while the two close checks read past it. A constructor that fails
 * leaves fd_ at -1, so callers check ok() before anything else.
 */
#include "support/raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace qv::test {

RawConn::RawConn(std::uint16_t port, int timeout_ms, bool tls, const std::string& source) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return;
  // Splits the milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // The source port stays 0, so the system picks one and only the address is fixed.
    if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  // Set only once connected, so every earlier return leaves ok() false.
  fd_ = fd;
  if (tls) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) {
      ::close(fd_);
      // Marks the failed handshake for ok() and keeps the destructor from closing the descriptor
      // twice; ssl_ and ctx_ are still freed there.
      fd_ = -1;
    }
  }
}

RawConn::~RawConn() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

bool RawConn::send(std::string_view data) {
  while (!data.empty()) {
    // One call may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error instead of a SIGPIPE that would end the test process.
    long n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                  : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int RawConn::read_raw(char* buf, std::size_t n) {
  if (ssl_) return SSL_read(ssl_, buf, static_cast<int>(n));
  return static_cast<int>(::recv(fd_, buf, n, 0));
}

bool RawConn::fill() {
  char tmp[65536];
  int n = read_raw(tmp, sizeof tmp);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

std::string RawConn::recv_some(std::size_t n) {
  if (!buf_.empty()) {
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    return out;
  }
  std::string tmp(n, '\0');
  int got = read_raw(tmp.data(), n);
  if (got <= 0) return {};
  tmp.resize(static_cast<std::size_t>(got));
  return tmp;
}

void RawConn::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

bool RawConn::peer_closed_now() {
  char tmp[256];
  // Bytes found here are consumed and mean the peer is still there; no data yet shows as EAGAIN,
  // which is not a close either.
  long n = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
  if (n == 0) return true;
  if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  return false;
}

// Reads and drops whatever still arrives until the stream ends, so nothing is left to parse
// afterwards.
bool RawConn::closed_by_peer() {
  char tmp[4096];
  for (;;) {
    int n = read_raw(tmp, sizeof tmp);
    if (n == 0) return true;
    // A receive time-out sets EAGAIN and so counts as still open.
    if (n < 0) return errno == ECONNRESET || errno == EPIPE || (ssl_ != nullptr && errno != EAGAIN);
  }
}

std::optional<RawResponse> RawConn::read_response(bool head) {
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  RawResponse r;
  std::string head_text = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  std::size_t eol = head_text.find("\r\n");
  std::string status_line = head_text.substr(0, eol);
  // In "HTTP/1.1 200" the code sits at offsets 9 to 11, so a shorter line cannot hold one.
  if (status_line.size() < 12) return std::nullopt;
  r.status = std::stoi(status_line.substr(9, 3));
  std::size_t pos = eol == std::string::npos ? head_text.size() : eol + 2;
  while (pos < head_text.size()) {
    std::size_t e = head_text.find("\r\n", pos);
    if (e == std::string::npos) e = head_text.size();
    std::string line = head_text.substr(pos, e - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers.add(line.substr(0, colon), v);
    }
    pos = e + 2;
  }
  // These responses carry no body whatever their headers say; reading on would wait for bytes that
  // never come.
  if (head || r.status == 204 || r.status == 304 || r.status < 200) return r;
  if (const std::string* cl = r.headers.find("Content-Length")) {
    std::size_t n = std::stoul(*cl);
    while (buf_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    r.body = buf_.substr(0, n);
    buf_.erase(0, n);
    return r;
  }
  if (const std::string* te = r.headers.find("Transfer-Encoding"); te && *te == "chunked") {
    for (;;) {
      std::size_t le;
      while ((le = buf_.find("\r\n")) == std::string::npos) {
        if (!fill()) return std::nullopt;
      }
      std::size_t size = std::stoul(buf_.substr(0, le), nullptr, 16);
      // A chunk is the size line, its data and a closing CRLF. For "5\r\nhello\r\n", le is 1 and 1
      // + 2 + 5 + 2 = 10 bytes must be there.
      while (buf_.size() < le + 2 + size + 2) {
        if (!fill()) return std::nullopt;
      }
      std::string data = buf_.substr(le + 2, size);
      buf_.erase(0, le + 2 + size + 2);
      if (size == 0) return r;
      r.body += data;
      r.chunks_raw += data;
    }
  }
  // With neither length nor chunking, the body is everything up to the end of the stream.
  while (fill()) {
  }
  r.body = std::move(buf_);
  buf_.clear();
  return r;
}

std::optional<RawResponse> http_request(std::uint16_t port, const std::string& method, const std::string& target,
                                        const std::string& body, const std::string& extra_headers) {
  RawConn c(port);
  if (!c.ok()) return std::nullopt;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_headers;
  // An empty POST or PUT still announces a length of 0. Lines in extra_headers must each bring
  // their own CRLF.
  if (!body.empty() || method == "POST" || method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  if (!c.send(req)) return std::nullopt;
  return c.read_response(method == "HEAD");
}

}  // namespace qv::test
