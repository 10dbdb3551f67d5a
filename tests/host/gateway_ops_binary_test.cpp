// The gateway-operations managers in the real binary: the scalability instance, the protocol
// table with a gRPC port that is taken, the /ws echo, and a balancing algorithm that outlives a
// restart.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include "db/schema_test_db.hpp"
#include "host/admin_sessions.hpp"
#include "host/app_root.hpp"
#include "http/blocking_http_client.hpp"
#include "kernel/config_loader.hpp"

namespace {

using namespace qv::hosttest;
using qv::Json;

// Starts the real server twice in the same directory and on the same port, and checks over HTTP
// and a plain socket what it reports about itself. admin_call signs its requests with this secret,
// which the config also hands to the server, so the session cookie verifies. WsClient talks to
// /ws, and the counters read through websocket_entry are compared with the frames it sent. Order
// matters: the exact counts hold only because no earlier socket was opened, and the second start
// runs on the file the first run saved.
constexpr const char* kGatewayOpsSecret = "gwops-binary-secret";

// A WebSocket client over a plain socket: the handshake, masked frames out, frames in.
class WsClient {
 public:
  // A failed connect or handshake just returns and leaves upgraded_ false, so callers check
  // upgraded() before they use the socket.
  explicit WsClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // After five seconds of silence recv fails, so a server that never answers yields a failed
    // read instead of a hung test.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    write_all("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    while (buf_.find("\r\n\r\n") == std::string::npos)
      if (!fill()) return;
    // Only the status line is checked; the server's Sec-WebSocket-Accept answer is not compared
    // with the key.
    upgraded_ = buf_.rfind("HTTP/1.1 101", 0) == 0;
    // Bytes after the blank line stay in the buffer, because a first frame can arrive in the same
    // read as the 101 answer.
    buf_.erase(0, buf_.find("\r\n\r\n") + 4);
  }
  ~WsClient() { ::close(fd_); }
  bool upgraded() const { return upgraded_; }

  // Sends one unfragmented frame. The length goes out in 7 or 16 bits, so a payload must stay
  // below 65536 bytes. For 300 bytes the header is 0x81 or 0x82, then 0xFE, 0x01, 0x2C, since 300
  // = 1 * 256 + 44.
  void send(int opcode, const std::string& payload) {
    std::string f;
    f += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
      f += static_cast<char>(0x80 | payload.size());
    } else {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(payload.size() >> 8);
      f += static_cast<char>(payload.size() & 0xFF);
    }
    // The protocol requires client frames to be masked, but any key will do: the server undoes the
    // XOR with the four bytes sent here.
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    write_all(f);
  }
  // (opcode, payload), or none when the connection closed or went quiet.
  std::optional<std::pair<int, std::string>> read_frame() {
    if (!need(2)) return std::nullopt;
    const int opcode = static_cast<unsigned char>(buf_[0]) & 0x0F;
    std::size_t len = static_cast<unsigned char>(buf_[1]) & 0x7F, head = 2;
    if (len == 126) {
      if (!need(4)) return std::nullopt;
      // Without the unsigned casts a byte above 0x7F would be sign-extended and spoil the length.
      len = (static_cast<unsigned char>(buf_[2]) << 8) | static_cast<unsigned char>(buf_[3]);
      head = 4;
    }
    // Nothing is removed until the whole frame is buffered; what follows it stays for the next
    // call, which matters when several echoes arrive in one read.
    if (!need(head + len)) return std::nullopt;
    std::pair<int, std::string> frame{opcode, buf_.substr(head, len)};
    buf_.erase(0, head + len);
    return frame;
  }
  void close_normally() {
    // Status 1000 in network byte order: 0x03 * 256 + 0xE8.
    send(8, std::string("\x03\xe8", 2));
    // Waits for the server's answer to the close and discards it.
    read_frame();
  }

 private:
  bool fill() {
    char tmp[4096];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    // Zero means the peer closed, a negative value an error or the receive timeout; callers treat
    // them alike.
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  bool need(std::size_t n) {
    while (buf_.size() < n)
      if (!fill()) return false;
    return true;
  }
  void write_all(const std::string& data) {
    for (std::size_t off = 0; off < data.size();) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
      // SIGPIPE that would end the test process. The loop covers partial sends.
      const ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  int fd_ = -1;
  bool upgraded_ = false;
  std::string buf_;
};

JsonReply admin_call(int port, const std::string& method, const std::string& path, const Json& body = nullptr) {
  // Built on the first call and shared by the later ones, across the restart too.
  static qv::http::BlockingHttpClient client([] {
    qv::http::ClientOptions o;
    o.timeouts.read = o.timeouts.total = std::chrono::seconds(60);
    return o;
  }());
  qv::http::ClientRequest r(method, "http://127.0.0.1:" + std::to_string(port) + "/api/v1/admin" + path);
  r.headers.push_back(session_cookie(admin_session(), kGatewayOpsSecret));
  if (!body.is_null()) {
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = body.dump();
  }
  return json_reply(client.request(std::move(r)));
}

// Returns the whole stats object, so the gRPC flag is read through it as well as the WebSocket
// counters.
Json websocket_entry(int port) { return admin_call(port, "GET", "/protocols/stats").body["stats"]; }

TEST(GatewayOpsBinary, ScalabilityProtocolsWebSocketAndAlgorithmAcrossARestart) {
  QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
  qv::test::ScratchDatabase db("gwopsbin");
  qv::test::HeldPort grpc_port;
  AppRoot app;
  const int port = qv::test::free_tcp_port();
  Json cfg = {{"web", {{"host", "127.0.0.1"}, {"port", port}, {"secret_key", kGatewayOpsSecret}}},
              {"database", db.section()},
              {"protocols", {{"grpc", {{"enabled", true}, {"port", grpc_port.port()}}}}},
              {"service_discovery", {{"providers", Json::array({"static"})}}},
              {"routing", {{"rules", Json::array()}, {"static_services", {{"api", {{"host", "127.0.0.1"}, {"port", 9}}}}}}}};
  app.config(qv::to_yaml_text(cfg));
  app.start();
  ASSERT_TRUE(app.wait_serving(port)) << app.log();
  ASSERT_EQ(admin_call(port, "GET", "/no-such-route").status, 404) << "the start-up steps are done";
  // No tables are created here, so they must exist already; hence the wait for start-up above.
  seed_admin_sessions(db, /*create_tables=*/false);

  // Without a scalability section: the own instance on web.host and web.port, no sample yet.
  auto instances = admin_call(port, "GET", "/scalability/instances");
  ASSERT_EQ(instances.status, 200) << instances.body << app.log();
  EXPECT_EQ(instances.body["total"], 1);
  const Json own = instances.body["instances"][0];
  EXPECT_EQ(own["host"], "127.0.0.1");
  EXPECT_EQ(own["port"], port);
  EXPECT_EQ(own["instance_id"].get<std::string>().size(), 16u);
  EXPECT_EQ(own["instance_id"], instances.body["current_instance_id"]);
  EXPECT_EQ(admin_call(port, "GET", "/scalability/report").body["report"]["status"], "no_data");

  // The gRPC port is taken: the entry says "disabled" and everything else serves.
  EXPECT_EQ(admin_call(port, "GET", "/protocols/info").body["protocols"]["grpc"]["status"], "disabled");
  EXPECT_EQ(websocket_entry(port)["grpc_enabled"], false);
  EXPECT_NE(app.log().find("Ошибка при запуске gRPC сервера"), std::string::npos);

  {
    WsClient ws(port);
    ASSERT_TRUE(ws.upgraded());
    // The explicit length keeps the leading NUL, which would otherwise end the string at once.
    const std::string binary("\x00\x01\xfe\xff", 4);
    ws.send(1, "héllo");
    ws.send(2, binary);
    // Past 125 bytes, so the 16-bit length form is exercised in both directions.
    ws.send(1, std::string(300, 'x'));
    EXPECT_EQ(ws.read_frame(), (std::pair<int, std::string>{1, "héllo"}));
    EXPECT_EQ(ws.read_frame(), (std::pair<int, std::string>{2, binary}));
    EXPECT_EQ(ws.read_frame(), (std::pair<int, std::string>{1, std::string(300, 'x')}));
    ws.close_normally();
  }
  Json stats = websocket_entry(port);
  // The server may count the connection out slightly after the client has closed, so this polls
  // for about a second.
  for (int i = 0; i < 50 && stats["websocket_connections"] != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stats = websocket_entry(port);
  }
  EXPECT_EQ(stats["protocols"]["websocket"]["connections_count"], 1);
  // Three messages were sent; the close frame is not counted as a request.
  EXPECT_EQ(stats["protocols"]["websocket"]["requests_count"], 3);
  EXPECT_EQ(stats["websocket_connections"], 0);
  {
    WsClient first(port), second(port);
    ASSERT_TRUE(first.upgraded() && second.upgraded());
    first.send(1, "a");
    second.send(1, "b");
    // An echo on each socket proves the server is handling both before the open connections are
    // counted.
    ASSERT_TRUE(first.read_frame());
    ASSERT_TRUE(second.read_frame());
    EXPECT_EQ(websocket_entry(port)["websocket_connections"], 2);
  }

  auto set = admin_call(port, "PUT", "/load-balancing/services/api/algorithm", Json{{"algorithm", "least_connections"}});
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(app.stop(), 0);

  // The saved file keeps the algorithm; the WebSocket endpoint is now switched off.
  Json saved = qv::parse_yaml_text(qv::test::read_file(app.dir.file("config.yml")));
  EXPECT_EQ(saved["load_balancing"]["services"]["api"]["algorithm"], "least_connections");
  EXPECT_FALSE(saved.contains("scalability"));
  saved["protocols"]["websocket"] = {{"enabled", false}};
  app.config(qv::to_yaml_text(saved));
  app.start();
  ASSERT_TRUE(app.wait_serving(port)) << app.log();
  auto statistics = admin_call(port, "GET", "/load-balancing/statistics?service_name=api");
  ASSERT_EQ(statistics.status, 200) << statistics.body;
  EXPECT_EQ(statistics.body["statistics"]["algorithm"], "least_connections");
  EXPECT_EQ(admin_call(port, "GET", "/load-balancing/services/api/distribution").body["distribution"]["algorithm"],
            "least_connections");

  // The handshake still succeeds with the endpoint switched off; the refusal comes as a close
  // frame right after it.
  WsClient refused(port);
  ASSERT_TRUE(refused.upgraded());
  auto close = refused.read_frame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->first, 8);
  EXPECT_EQ(close->second, std::string("\x03\xf3", 2) + "WebSocket отключен");  // 1011
  // The refused connection is not counted, and nothing is carried over from the first run.
  EXPECT_EQ(websocket_entry(port)["total_connections"], 0);
  EXPECT_EQ(app.stop(), 0);
}

}  // namespace
