// The real binary under hostile clients and failing peers: a flood of malformed requests among
// good ones, slow clients, kill -9 during configuration writes, and an upstream that dies under
// load and comes back.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/schema_test_db.hpp"
#include "host/admin_sessions.hpp"
#include "host/app_root.hpp"
#include "http/app.hpp"
#include "http/blocking_http_client.hpp"
#include "http/context.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/runtime.hpp"
#include "http/server.hpp"
#include "kernel/config_loader.hpp"
#include "support/raw_client.hpp"

namespace {

using namespace qv::hosttest;
using qv::Json;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kSecret = "fault-binary-secret";

// An upstream on a fixed loopback port that answers /up/... with {"i": <i>} taken from the JSON
// body or the query; stop() drops it with its connections, start() brings it back on the port.
class EchoUpstream {
 public:
  explicit EchoUpstream(int port) : port_(port) {
    app_->route("/up/<path:rest>", {"GET", "POST"}, [](qv::http::RequestContext& ctx) {
      const auto& req = ctx.request();
      if (req.method == "POST") {
        const auto& body = req.json();
        return qv::http::Response::json(Json{{"i", body && body->is_object() ? body->value("i", Json()) : Json()}});
      }
      return qv::http::Response::json(Json{{"i", req.query.get("i")}});
    });
    start();
  }
  ~EchoUpstream() { stop(); }
  void start() {
    server_ = std::make_unique<qv::http::Server>(runtime_, app_, std::vector<qv::http::Bind>{{"127.0.0.1", uint16_t(port_)}});
    for (int i = 0;; ++i) {  // the port may still be held by the last run's closing sockets
      try {
        server_->start();
        return;
      } catch (const qv::http::ServeError&) {
        if (i == 100) throw;
        std::this_thread::sleep_for(50ms);
      }
    }
  }
  void stop() {
    if (server_) server_->stop();
    server_.reset();
  }
  int port() const { return port_; }

 private:
  int port_;
  std::shared_ptr<qv::http::App> app_ = std::make_shared<qv::http::App>();
  qv::http::Runtime runtime_{qv::http::RuntimeOptions{.io_threads = 2, .worker_threads = 4}};
  std::unique_ptr<qv::http::Server> server_;
};

// No database: the gateway runs in development mode.
const std::string kNoDatabase =
    "database:\n  driver: mysql\n  host: 127.0.0.1\n  port: 1\n  username: none\n  password: none\n  database: none\n";

// config.yml of a gateway with one routing rule, module "fault", to the static service
// "upstream"; `web_extra` holds further lines of the `web` section, `extra` further sections.
std::string gateway_config(int port, int upstream_port, const std::string& web_extra = {}, const std::string& extra = {},
                           const std::string& database = kNoDatabase) {
  return "app:\n  setup_completed: true\nweb:\n  host: 127.0.0.1\n  port: " + std::to_string(port) +
         "\n  io_threads: 2\n  secret_key: " + kSecret + "\n" + web_extra +
         "logging:\n  level: WARNING\n" +
         database + "service_discovery:\n  providers: [static]\n"
         "security_protection:\n"
         "  ddos_protection: {max_requests_per_second: 1000000000, max_requests_per_minute: 1000000000}\n"
         "  rate_limiting: {ip_requests_per_minute: 1000000000, ip_requests_per_hour: 1000000000}\n"
         "routing:\n  rules:\n    - {module: fault, service: upstream, path_prefix: /up/, priority: 0}\n"
         "  static_services:\n    upstream: {host: 127.0.0.1, port: " + std::to_string(upstream_port) + ", protocol: http}\n" +
         extra;
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

// A good proxied request: a JSON POST or a GET with a query, each carrying its number.
std::string good_request(int i) {
  if (i % 2 == 0) {
    std::string body = "{\"i\": " + std::to_string(i) + "}";
    return "POST /api/module/fault/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  return "GET /api/module/fault/echo/x?i=" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

Json good_answer(int i) { return Json{{"i", i % 2 == 0 ? Json(i) : Json(std::to_string(i))}}; }

// One malformed request of kind `i % 7`, varied by the random source.
std::string malformed_request(int i, std::mt19937& rng) {
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  const std::string post = "POST /api/module/fault/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  switch (i % 7) {
    case 0: {  // random bytes, sometimes behind a plausible start
      std::string s = rng() % 2 ? "" : pick({"GET /", "POST /api/module/fault/echo HTTP/1.1\r\n", "GET / HTTP/1.1\r\nA"});
      for (std::size_t n = 1 + rng() % 600; n > 0; --n) s += char(rng() & 0xFF);
      return s;
    }
    case 1: {  // heads past the limits: one huge header, a huge target, thousands of headers
      const int k = int(rng() % 3);
      if (k == 0) return "GET /api/module/fault/echo HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(40000, 'a') + "\r\n\r\n";
      if (k == 1) return "GET /api/module/fault/" + std::string(40000, 'p') + " HTTP/1.1\r\nHost: x\r\n\r\n";
      std::string s = "GET /api/module/fault/echo HTTP/1.1\r\nHost: x\r\n";
      for (int h = 0; h < 3000; ++h) s += "X-H" + std::to_string(h) + ": v\r\n";
      return s + "\r\n";
    }
    case 2:  // bad chunk sizes
      return post + "Transfer-Encoding: chunked\r\n\r\n" +
             pick({"zz\r\nabc\r\n0\r\n\r\n", "-5\r\nabcde\r\n0\r\n\r\n", "fffffffffffffffffffff\r\nabc\r\n0\r\n\r\n",
                   "5\r\nabc\r\n0\r\n\r\n", "3\r\nabcXY0\r\n\r\n", " \r\n\r\n", "0x10\r\n0123456789abcdef\r\n0\r\n\r\n",
                   "4\r\nabcd\r\n", "8000000000000000\r\nab\r\n"});
    case 3:  // conflicting or broken lengths
      return post +
             pick({"Content-Length: 5\r\nContent-Length: 6\r\n\r\n{\"i\":1}", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                   "Content-Length: -1\r\n\r\n{}", "Content-Length: 1x\r\n\r\n{}", "Content-Length: 99999999999999999999\r\n\r\n{}",
                   "Content-Length: 5, 6\r\n\r\n{\"i\":1}", "Transfer-Encoding: gzip, chunked\r\nContent-Length: 3\r\n\r\n{}x",
                   "Transfer-Encoding: identity\r\n\r\n{}", "Content-Length: 40\r\n\r\n{\"i\": 1}"});
    case 4:  // invalid UTF-8 in paths, raw and escaped
      return "GET /api/module/" +
             pick({"fault/\xff\xfe", "fault/%ff%c0%af", "%c3%28/x", "fault/\xc0\xaf..%2f", "fault/%ed%a0%80",
                   "\xf8\x88\x80\x80\x80/x", "fault/a%", "fault/%zz"}) +
             " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    case 5: {  // NUL bytes in names, values and the request line
      using namespace std::string_literals;  // "..."s keeps the NULs and stops at the literal's end
      return pick({"GET /api/module/fault/echo HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n"s,
                   "GET /api/module/fault/echo HTTP/1.1\r\nHost: x\r\nX\0A: ab\r\n\r\n"s,
                   "GET /api/module/fault/e\0cho HTTP/1.1\r\nHost: x\r\n\r\n"s,
                   "GET /api/module/fault/echo HTTP/1.1\r\nAuthorization: Bearer \0\0\r\n\r\n"s});
    }
    default:  // a broken request line or header syntax
      return pick({"GET\r\n\r\n", "GET /api/module/fault/echo HTTP/9.9\r\n\r\n", " / HTTP/1.1\r\n\r\n",
                   "GET /api/module/fault/echo HTTP/1.1\r\nNo-Colon\r\n\r\n",
                   "GET /api/module/fault/echo HTTP/1.1\r\n Folded: x\r\n\r\n",
                   "GET /api/module/fault/echo HTTP/1.1\nHost: x\n\n", "\r\n\r\n\r\n",
                   "GET /api/module/fault/echo HTTP/1.1\r\nHost : x\r\n\r\n"});
  }
}

struct FloodTally {
  std::atomic<int> good_ok{0};
  std::mutex mu;
  std::vector<std::string> faults;  // what went wrong, with the request that caused it
  void fault(const std::string& what) {
    std::lock_guard lk(mu);
    if (faults.size() < 20) faults.push_back(what);
  }
};

// `malformed` bad requests, each on its own connection, and one good request after every third,
// on a kept-alive connection per thread; `threads` clients at once.
void flood(int port, int malformed, int threads, unsigned seed, FloodTally& tally) {
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::mt19937 rng(seed + unsigned(t));
      std::unique_ptr<qv::test::RawConn> keep;
      for (int i = t; i < malformed; i += threads) {
        {
          qv::test::RawConn c(uint16_t(port), 20000);
          const std::string bad = malformed_request(i, rng);
          c.send(bad);
          c.shutdown_write();
          if (auto r = c.read_response(); r && r->status >= 500)
            tally.fault("status " + std::to_string(r->status) + " for " + Json(bad.substr(0, 120)).dump(-1, ' ', true, Json::error_handler_t::replace));
        }
        if (i % 3 != 0) continue;
        if (!keep) keep = std::make_unique<qv::test::RawConn>(uint16_t(port), 20000);
        auto r = keep->send(good_request(i)) ? keep->read_response() : std::nullopt;
        if (!r || r->status != 200 || Json::parse(r->body, nullptr, false) != good_answer(i)) {
          tally.fault("good request " + std::to_string(i) + ": " + (r ? std::to_string(r->status) + " " + r->body : "no answer"));
          keep.reset();
          continue;
        }
        ++tally.good_ok;
        if (qv::http::Headers h = r->headers; h.get("Connection") == "close") keep.reset();
      }
    });
  }
  for (auto& th : pool) th.join();
}

class GatewayUnderFire : public ::testing::Test {
 protected:
  void start(const std::string& web_extra = {}, const std::string& extra = {}) {
    app_.config(gateway_config(port_, upstream_.port(), web_extra, extra));
    app_.start({"--dev"});
    ASSERT_TRUE(app_.wait_serving(port_)) << app_.log();
  }
  EchoUpstream upstream_{qv::test::free_tcp_port()};
  AppRoot app_;
  int port_ = qv::test::free_tcp_port();
};

TEST_F(GatewayUnderFire, MalformedFloodAmongGoodRequests) {
  start();
  FloodTally tally;
  flood(port_, 3000, 8, 1, tally);  // warm-up: every path and pool has been through once
  const long before = rss_kib(app_.pid);
  flood(port_, 10000, 16, 100, tally);
  ASSERT_TRUE(alive(app_.pid)) << app_.log();
  for (const auto& f : tally.faults) ADD_FAILURE() << f;
  EXPECT_EQ(tally.good_ok.load(), (3000 + 2) / 3 + (10000 + 2) / 3);

  // Memory settles back near the warmed-up mark (the allocator hands freed pages back lazily).
  const long allowance = 16 * 1024;
  long after = rss_kib(app_.pid);
  for (int i = 0; i < 60 && after > before + allowance; ++i) {
    std::this_thread::sleep_for(500ms);
    after = rss_kib(app_.pid);
  }
  EXPECT_LE(after, before + allowance) << "RSS before " << before << " KiB, after " << after << " KiB";
  std::cout << "RSS after warm-up " << before << " KiB, after 10000 malformed requests " << after << " KiB\n";
  EXPECT_EQ(app_.stop(), 0) << app_.log();
}

// Slow clients hold only their connection: heads sent a byte at a time and bodies that stall,
// more of them than the worker pool has threads, while ordinary and proxied requests are served;
// each slow one is closed once its time-out has passed, not before.
TEST_F(GatewayUnderFire, SlowClientsAreClosedAtTheirTimeOutsWhileOthersAreServed) {
  const auto timeout = 3s;
  start("  header_timeout: 3\n  body_timeout: 3\n");
  struct Slow {
    std::unique_ptr<qv::test::RawConn> conn;
    bool trickles;
    SteadyClock::time_point last_byte;
    std::optional<SteadyClock::time_point> closed;
  };
  std::vector<Slow> slow;
  const std::string proxied_head = "POST /api/module/fault/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"i\":";
  const std::string worker_head =
      "POST /api/v1/admin/routing/rules HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{";
  const auto slow_started = SteadyClock::now();
  for (int i = 0; i < 84; ++i) {
    Slow s{std::make_unique<qv::test::RawConn>(uint16_t(port_), 30000), i < 24, SteadyClock::now(), std::nullopt};
    ASSERT_TRUE(s.conn->ok());
    if (!s.trickles) s.conn->send(i < 44 ? proxied_head : worker_head);  // 40 stall a worker-pool route
    s.last_byte = SteadyClock::now();
    slow.push_back(std::move(s));
  }
  // The tricklers get one more byte of their head every 100 ms; every 50 ms each slow client
  // looks whether the server has closed it.
  std::thread watcher([&] {
    const std::string head = "GET /api/module/fault/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    std::size_t sent = 0;
    for (int round = 0; round < 1200; ++round) {
      bool open = false;
      for (auto& s : slow) {
        if (s.closed) continue;
        if (s.conn->peer_closed_now()) {
          s.closed = SteadyClock::now();
          continue;
        }
        open = true;
        if (s.trickles && round % 2 == 0) {
          s.conn->send(std::string(1, sent < head.size() ? head[sent] : 'a'));
        }
      }
      if (round % 2 == 0) ++sent;
      if (!open) return;
      std::this_thread::sleep_for(50ms);
    }
  });

  // Others are served meanwhile: proxied requests and a route of the worker pool.
  qv::http::BlockingHttpClient client;
  for (int i = 0; i < 60; ++i) {
    qv::http::ClientRequest r(i % 2 ? "GET" : "POST", "http://127.0.0.1:" + std::to_string(port_) +
                                                         (i % 2 ? "/api/module/fault/echo/x?i=" + std::to_string(i)
                                                                : "/api/module/fault/echo"));
    if (i % 2 == 0) {
      r.headers.emplace_back("Content-Type", "application/json");
      r.body = Json{{"i", i}}.dump();
    }
    auto reply = client.request(std::move(r));
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(Json::parse(reply.body, nullptr, false), good_answer(i));
    auto listed = client.request(qv::http::ClientRequest("GET", "http://127.0.0.1:" + std::to_string(port_) +
                                                                   "/api/v1/admin/routing/rules"));
    EXPECT_EQ(listed.status, 401) << listed.body;  // answered by the worker pool: not signed in
  }
  const auto others_served = SteadyClock::now();
  // When the others were all served inside the slow clients' time-out, none may have been closed yet.
  if (others_served - slow_started < timeout - 500ms) {
    for (auto& s : slow) EXPECT_FALSE(s.closed.has_value()) << "a slow client was closed before its time-out";
  }
  watcher.join();
  for (std::size_t i = 0; i < slow.size(); ++i) {
    ASSERT_TRUE(slow[i].closed.has_value()) << "slow client " << i << " was never closed";
    // Never closed early: a head's time-out runs from the connect, a body's from its last byte.
    EXPECT_GE(*slow[i].closed - slow[i].last_byte, timeout - 100ms) << "slow client " << i;
  }
  ASSERT_TRUE(alive(app_.pid)) << app_.log();
  EXPECT_EQ(app_.stop(), 0) << app_.log();
}

// An upstream that goes away under load: the clients get 502s with the proxy's texts, the
// breaker opens, and once the upstream is back, traffic recovers without a restart.
TEST_F(GatewayUnderFire, UpstreamKilledUnderLoadAndBack) {
  start({}, "fault_tolerance:\n  circuit_breaker: {failure_threshold: 3, success_threshold: 1, timeout: 1}\n"
            "  retry: {max_attempts: 2, initial_delay: 0.01, max_delay: 0.05, jitter: false}\n");
  const std::string endpoint = "127.0.0.1:" + std::to_string(upstream_.port());
  const std::string refused = "Не удалось подключиться к сервису upstream на " + endpoint + ". Сервис может быть не запущен.";
  const std::string reset = "Сервис upstream недоступен или разорвал соединение. Проверьте, что сервис запущен на " + endpoint;
  const std::string open = "Ошибка при обработке запроса: Circuit breaker upstream:" + endpoint + " is OPEN";

  std::atomic<int> ok{0}, failed{0}, saw_refused{0}, saw_open{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::string> faults;
  std::vector<std::thread> load;
  for (int t = 0; t < 6; ++t) {
    load.emplace_back([&, t] {
      qv::http::BlockingHttpClient client;
      for (int i = t; !stop; i += 6) {
        qv::http::ClientRequest r("GET", "http://127.0.0.1:" + std::to_string(port_) + "/api/module/fault/echo/x?i=" +
                                             std::to_string(i));
        qv::http::ClientResponse reply;
        try {
          reply = client.request(std::move(r));
        } catch (const std::exception& e) {
          std::lock_guard lk(mu);
          if (faults.size() < 10) faults.push_back(std::string("no answer: ") + e.what());
          ++failed;
          continue;
        }
        Json body = Json::parse(reply.body, nullptr, false);
        if (reply.status == 200 && body == Json{{"i", std::to_string(i)}}) {
          ++ok;
          continue;
        }
        const std::string message = body.is_object() ? body.value("message", "") : "";
        const bool known = message == refused || message == reset || message.rfind(open, 0) == 0 ||
                           message.rfind("Ошибка при обработке запроса: ", 0) == 0 ||
                           message == "Превышено время ожидания ответа от сервиса upstream";
        if (reply.status != 502 || !known || body.value("success", true) != false || body.value("service", "") != "upstream" ||
            body.value("endpoint", "") != endpoint || !body.contains("error_type")) {
          std::lock_guard lk(mu);
          if (faults.size() < 10) faults.push_back(std::to_string(reply.status) + " " + reply.body);
        }
        ++failed;
        if (message == refused) ++saw_refused;
        if (message.rfind(open, 0) == 0) ++saw_open;
      }
    });
  }
  auto wait_for = [](auto pred) {
    for (int i = 0; i < 1200 && !pred(); ++i) std::this_thread::sleep_for(50ms);
    return pred();
  };
  EXPECT_TRUE(wait_for([&] { return ok >= 300; })) << app_.log();
  upstream_.stop();
  ASSERT_FALSE(port_open(upstream_.port())) << "the upstream still listens";
  const int ok_at_stop = ok;
  EXPECT_TRUE(wait_for([&] { return saw_refused > 0 && saw_open > 0; }))
      << "refused " << saw_refused << ", open breaker " << saw_open << "\n" << app_.log();
  EXPECT_LE(ok - ok_at_stop, 6) << "only requests already under way may succeed";
  upstream_.start();
  const int ok_at_return = ok;
  EXPECT_TRUE(wait_for([&] { return ok >= ok_at_return + 300; })) << "traffic did not recover\n" << app_.log();
  // Recovered for good: the failures stop.
  const int failed_after = failed;
  const int ok_after = ok;
  EXPECT_TRUE(wait_for([&] { return ok >= ok_after + 300; }));
  EXPECT_EQ(failed.load(), failed_after);
  stop = true;
  for (auto& th : load) th.join();
  for (const auto& f : faults) ADD_FAILURE() << f;
  ASSERT_TRUE(alive(app_.pid)) << app_.log();
  EXPECT_EQ(app_.stop(), 0) << app_.log();
}

// The upstream above stops for a while and comes back on its port. Test processes run side by
// side and pick ports at random: one that another process picked stays that process's even while
// nothing listens on it.
TEST(TestPorts, AProcessNeverGetsAPortAnotherPicked) {
  constexpr int kEach = 400;
  int ports_pipe[2], done_pipe[2];
  ASSERT_EQ(::pipe(ports_pipe), 0);
  ASSERT_EQ(::pipe(done_pipe), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(done_pipe[1]);
    for (int i = 0; i < kEach; ++i) {
      const int port = qv::test::free_tcp_port();
      if (::write(ports_pipe[1], &port, sizeof port) != sizeof port) ::_exit(1);
    }
    char c;
    (void)!::read(done_pipe[0], &c, 1);  // its ports stay picked until the parent has picked
    ::_exit(0);
  }
  ::close(ports_pipe[1]);
  ::close(done_pipe[0]);
  std::set<int> theirs;
  for (int i = 0, port = 0; i < kEach && ::read(ports_pipe[0], &port, sizeof port) == sizeof port; ++i) theirs.insert(port);
  ASSERT_EQ(theirs.size(), std::size_t(kEach));
  int shared = 0;
  for (int i = 0; i < kEach; ++i) shared += theirs.count(qv::test::free_tcp_port());
  EXPECT_EQ(shared, 0);
  ::close(done_pipe[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// kill -9 in the middle of a burst of configuration writes through the admin API (routing rules
// and a plugin's configuration): the file always parses, keeps mode 0600, and holds a state that
// was written, with every acknowledged write in it.
TEST(ConfigWritesUnderKill, FileParsesAndKeepsEveryAcknowledgedWrite) {
  QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
  qv::test::ScratchDatabase db("faultkill");
  AppRoot app;
  const int port = qv::test::free_tcp_port();
  const Json dbs = db.section();
  std::string database = "database:\n";
  for (auto it = dbs.begin(); it != dbs.end(); ++it)
    database += "  " + it.key() + ": " + (it->is_string() ? "'" + it->get<std::string>() + "'" : it->dump()) + "\n";
  app.config(gateway_config(port, 9, {}, {}, database));
  ::chmod(app.dir.file("config.yml").c_str(), 0600);
  Json session = admin_session();
  session["csrf_token"] = "tok";
  const auto cookie = session_cookie(session, kSecret);

  std::set<std::string> written_marks{""};
  bool sessions_seeded = false;
  for (int round = 0; round < 3; ++round) {
    app.start();
    ASSERT_TRUE(app.wait_serving(port)) << app.log();
    qv::http::BlockingHttpClient probe([] {
      qv::http::ClientOptions o;
      o.timeouts.read = o.timeouts.total = std::chrono::seconds(60);
      return o;
    }());
    ASSERT_EQ(probe.request(qv::http::ClientRequest("GET", "http://127.0.0.1:" + std::to_string(port) + "/api/v1/admin/none")).status,
              404) << "the start-up steps are done";
    if (!sessions_seeded) seed_admin_sessions(db, false);
    sessions_seeded = true;

    std::mutex mu;
    std::set<std::string> acknowledged_rules;
    std::atomic<int> acks{0};
    std::atomic<bool> killed{false};
    auto writer = [&](int t) {
      qv::http::BlockingHttpClient client;
      for (int k = 0; !killed; ++k) {
        const bool plugin = t == 2;
        const std::string mark = "r" + std::to_string(round) + "-" + std::to_string(t) + "-" + std::to_string(k);
        if (plugin) {
          std::lock_guard lk(mu);
          written_marks.insert(mark);
        }
        qv::http::ClientRequest r("POST", "http://127.0.0.1:" + std::to_string(port) + "/api/v1/admin/" +
                                              (plugin ? "plugins/validation/config" : "routing/rules"));
        r.headers = {cookie, {"X-CSRF-Token", "tok"}, {"Content-Type", "application/json"}};
        r.body = plugin ? Json{{"config", {{"fault_mark", mark}}}}.dump()
                        : Json{{"module", "m-" + mark}, {"service", "upstream"}, {"priority", k}}.dump();
        qv::http::ClientResponse reply;
        try {
          reply = client.request(std::move(r));
        } catch (const std::exception& e) {
          if (killed) return;
          FAIL() << e.what();
        }
        if (killed) return;
        ASSERT_EQ(reply.status, 200) << reply.body;
        ++acks;
        if (!plugin) {
          std::lock_guard lk(mu);
          acknowledged_rules.insert("m-" + mark);
        }
      }
    };
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t) writers.emplace_back(writer, t);
    for (int i = 0; i < 1200 && acks < 15 + 10 * round; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(37 * round));
    {
      std::lock_guard lk(mu);  // no acknowledgement is counted while the process dies
      killed = true;
      ::kill(app.pid, SIGKILL);
      waitpid(app.pid, nullptr, 0);
      app.pid = -1;
    }
    for (auto& th : writers) th.join();

    struct stat st {};
    ASSERT_EQ(::stat(app.dir.file("config.yml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "round " << round;
    Json tree;
    ASSERT_NO_THROW(tree = qv::parse_yaml_text(qv::test::read_file(app.dir.file("config.yml")))) << "round " << round;
    std::set<std::string> in_file;
    for (const auto& rule : tree["routing"]["rules"]) {
      const std::string module = rule.value("module", "");
      EXPECT_EQ(rule.value("service", ""), "upstream") << rule.dump();
      in_file.insert(module);
    }
    for (const auto& m : acknowledged_rules) EXPECT_TRUE(in_file.count(m)) << "acknowledged rule " << m << " lost, round " << round;
    const Json mark = tree["plugins"]["validation"].value("fault_mark", Json(""));
    EXPECT_TRUE(mark.is_string() && written_marks.count(mark.get<std::string>())) << mark.dump();
    ASSERT_FALSE(::testing::Test::HasFailure()) << app.log();
  }
  app.start();  // the file the last kill left behind still starts the gateway
  ASSERT_TRUE(app.wait_serving(port)) << app.log();
  EXPECT_EQ(app.stop(), 0);
}

}  // namespace
