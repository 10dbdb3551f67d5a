// The TLS settings of `data_security.tls` on the real binary's listener: HTTPS through a test CA
// with a Secure session cookie, the minimum version and the named ciphers as a client sees
// them, plain HTTP when the certificate is missing, and a refusal to start with a key of
// another certificate.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "db/schema_test_db.hpp"
#include "host/app_root.hpp"
#include "http/blocking_http_client.hpp"
#include "http/headers.hpp"
#include "identity/password_hash.hpp"
#include "kernel/config_loader.hpp"
#include "support/test_certs.hpp"

namespace {

using qv::Json;
using qv::hosttest::AppRoot;

// Starts the real binary with a chosen `data_security.tls` section and looks at its listener from
// two sides. TlsBrowser is an HTTP client that trusts the test CA and carries the session cookie
// from the login to later calls, while hello() makes a bare OpenSSL handshake and reports what was
// agreed. The fixture prepares the database, certificates and port; a test then calls configure()
// before it starts the application, and admin() only once the application serves, because it signs
// in over the network.
constexpr const char* kPassword = "tls admin pass";

// A TLS handshake of a client of its own, capped at one protocol version; what it agreed on.
struct Hello {
  bool ok = false;
  std::string version;
  std::string cipher;
};

// Offers the server at most max_version, and on a failure at any step returns ok = false with
// empty strings. An OpenSSL client context does not verify the peer unless told to, so a refusal
// here comes from the version, the ciphers or the protocol and not from the test CA.
Hello hello(int port, int max_version, const char* ciphers = nullptr) {
  Hello out;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_max_proto_version(ctx.get(), max_version);
  // This list governs TLS 1.2 and older; the TLS 1.3 suites are set by another call and stay as
  // they are.
  if (ciphers && SSL_CTX_set_cipher_list(ctx.get(), ciphers) != 1) return out;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Bounds each read, so a listener that accepts but never answers fails the handshake instead of
  // hanging the test.
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    SSL* ssl = SSL_new(ctx.get());
    SSL_set_fd(ssl, fd);
    out.ok = SSL_connect(ssl) == 1;
    if (out.ok) {
      out.version = SSL_get_version(ssl);
      out.cipher = SSL_get_cipher_name(ssl);
      // Sent only after a completed handshake: OpenSSL does not allow a shutdown on a connection
      // that failed with a fatal error.
      SSL_shutdown(ssl);
    }
    // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL object does not close
    // it; the close below does.
    SSL_free(ssl);
  }
  close(fd);
  return out;
}

// A browser over HTTP or HTTPS (trusting the test CA) that keeps the session cookie.
class TlsBrowser {
 public:
  TlsBrowser(std::string base, const std::string& ca) : base_(std::move(base)) {
    qv::http::ClientOptions o;
    o.follow_redirects = false;
    o.timeouts.read = o.timeouts.total = std::chrono::seconds(60);  // the start-up schema pass
    o.tls.ca_file = ca;
    client_ = std::make_unique<qv::http::BlockingHttpClient>(o);
  }
  // Sends the stored cookie, if there is one, and takes over a new one from the reply. A reply
  // without a session cookie leaves both stored values as they were.
  qv::http::ClientResponse call(const std::string& method, const std::string& path, std::string body = {},
                                qv::http::HeaderList headers = {}) {
    qv::http::ClientRequest r(method, base_ + path);
    r.headers = std::move(headers);
    if (!cookie_.empty()) r.headers.emplace_back("Cookie", "session=" + cookie_);
    r.body = std::move(body);
    auto resp = client_->request(std::move(r));
    for (const auto& [k, v] : resp.headers)
      if (qv::http::iequals(k, "Set-Cookie") && v.rfind("session=", 0) == 0) {
        // 8 is the length of "session=". For "session=abc; Secure" the semicolon is at 11, so 3
        // characters are taken: "abc". Without a semicolon the count stays huge and substr runs to
        // the end.
        cookie_ = v.substr(8, v.find(';') - 8);
        // The whole header is kept as well, for the tests that look for its Secure attribute.
        set_cookie_ = v;
      }
    return resp;
  }
  // The password contains spaces, so both values are encoded before they go into the form body.
  qv::http::ClientResponse login(const std::string& user, const std::string& password) {
    return call("POST", "/login",
                "username=" + qv::http::url_encode(user) + "&password=" + qv::http::url_encode(password) + "&mfa_code=",
                {{"Content-Type", "application/x-www-form-urlencoded"}});
  }
  const std::string& set_cookie() const { return set_cookie_; }

 private:
  std::string base_;
  std::unique_ptr<qv::http::BlockingHttpClient> client_;
  std::string cookie_, set_cookie_;
};

class TlsBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    db_ = std::make_unique<qv::test::ScratchDatabase>("tlsbin");
    certs_ = qv::test::make_test_certificates(certs_dir_.path());
    // A fatal assertion inside a helper returns from that helper only; this check stops the set-up
    // when the certificates could not be made.
    ASSERT_FALSE(HasFatalFailure());
    port_ = qv::test::free_tcp_port();
  }

  void configure(const Json& tls) {
    // The setup is marked as completed, so the binary starts as the main application and not as
    // the wizard.
    Json cfg = {{"app", {{"setup_completed", true}}},
                {"web", {{"host", "127.0.0.1"}, {"port", port_}, {"secret_key", "tls-binary-secret"}}},
                {"database", db_->section()},
                {"data_security", {{"tls", tls}}}};
    app_.config(qv::to_yaml_text(cfg));
  }
  // Keys in `extra` are merged last and replace those of the same name.
  Json tls(const std::string& cert, const std::string& key, Json extra = Json::object()) const {
    Json t{{"enabled", true}, {"cert_file", cert}, {"key_file", key}};
    t.update(extra);
    return t;
  }
  std::string https() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string http() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // An administrator's browser, signed in through the login form.
  std::unique_ptr<TlsBrowser> admin(const std::string& base) {
    // Inserts the administrator only once per database. The low bcrypt cost of 4 keeps the hashing
    // quick.
    if (db_->rows("SELECT id FROM users WHERE username = 'admin'").empty())
      db_->sql("INSERT INTO users (username, password, is_admin) VALUES ('admin', %s, 1)",
               {qv::identity::bcrypt_hash(kPassword, 4)});
    auto b = std::make_unique<TlsBrowser>(base, certs_.ca);
    auto signed_in = b->login("admin", kPassword);
    EXPECT_EQ(signed_in.status, 302) << signed_in.body << app_.log();
    return b;
  }
  // The TLS statistics as the administrator reads them.
  static Json tls_stats(TlsBrowser& admin) {
    auto r = admin.call("GET", "/api/v1/admin/data-security/stats");
    EXPECT_EQ(r.status, 200) << r.body;
    // Parsing without exceptions turns a broken body into a value that is no object; the caller
    // then gets null and its comparisons fail with a readable message.
    Json body = Json::parse(r.body, nullptr, false);
    return body.is_object() ? body["stats"]["tls"] : Json();
  }

  // Members are destroyed from the last to the first, so the application goes before the
  // certificate files and the database it uses.
  std::unique_ptr<qv::test::ScratchDatabase> db_;
  qv::test::TempDir certs_dir_;
  qv::test::TestCertificates certs_;
  AppRoot app_;
  int port_ = 0;
};

TEST_F(TlsBinary, TheDefaultsServeTls13ThroughTheTestCaWithSecureCookies) {
  // Only the two files are named, so the minimum version and the suites checked below are the
  // defaults.
  configure(tls(certs_.server_cert, certs_.server_key));
  app_.start();
  ASSERT_TRUE(app_.wait_serving(port_)) << app_.log();

  auto browser = admin(https());  // the server's certificate checked against the test CA
  EXPECT_NE(browser->set_cookie().find("; Secure"), std::string::npos) << browser->set_cookie();

  // A client that stops at TLS 1.2 shares no version with a server whose minimum is 1.3.
  EXPECT_FALSE(hello(port_, TLS1_2_VERSION).ok);
  Hello v13 = hello(port_, TLS1_3_VERSION);
  ASSERT_TRUE(v13.ok);
  EXPECT_EQ(v13.version, "TLSv1.3");

  Json stats = tls_stats(*browser);
  EXPECT_EQ(stats["enabled"], true);
  EXPECT_EQ(stats["min_version"], "TLSv1.3");
  EXPECT_EQ(stats["cert_file"], certs_.server_cert);
  EXPECT_EQ(stats["key_file"], certs_.server_key);
  EXPECT_EQ(stats["cipher_suites"].size(), 3u);
  EXPECT_EQ(app_.stop(), 0);
  // Read after the stop, when the process writes nothing more.
  const std::string log = app_.log();
  for (const char* line : {"Запуск HTTPS сервера на", "SSL контекст создан успешно", "SSL контекст инициализирован для HTTPS",
                           "Менеджер безопасности данных запущен"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(TlsBinary, Tls12WithOneNamedCipherNegotiatesExactlyIt) {
  configure(tls(certs_.server_cert, certs_.server_key,
                {{"min_version", "TLSv1.2"}, {"cipher_suites", {"ECDHE-ECDSA-AES128-GCM-SHA256"}}}));
  app_.start();
  ASSERT_TRUE(app_.wait_serving(port_)) << app_.log();
  Hello v12 = hello(port_, TLS1_2_VERSION);
  ASSERT_TRUE(v12.ok);
  EXPECT_EQ(v12.version, "TLSv1.2");
  EXPECT_EQ(v12.cipher, "ECDHE-ECDSA-AES128-GCM-SHA256");
  // Both names are ECDHE-ECDSA suites and fit the same certificate, so the refusal comes from the
  // configured list and not from the key type.
  EXPECT_FALSE(hello(port_, TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384").ok);
  EXPECT_EQ(hello(port_, TLS1_3_VERSION).version, "TLSv1.3");  // the 1.3 suites keep their defaults
  EXPECT_EQ(app_.stop(), 0);
}

TEST_F(TlsBinary, AMissingCertificateServesPlainHttp) {
  // The key file is there; a missing certificate alone is enough to fall back to HTTP.
  configure(tls(certs_dir_.file("missing.pem"), certs_.server_key));
  app_.start();
  ASSERT_TRUE(app_.wait_serving(port_)) << app_.log();
  auto browser = admin(http());
  EXPECT_EQ(browser->set_cookie().find("; Secure"), std::string::npos) << browser->set_cookie();
  Json stats = tls_stats(*browser);
  EXPECT_EQ(stats["enabled"], false);
  EXPECT_TRUE(stats["cert_file"].is_null());
  EXPECT_TRUE(stats["key_file"].is_null());
  // The port is open but speaks plain HTTP, so the handshake gets no TLS answer.
  EXPECT_FALSE(hello(port_, TLS1_3_VERSION).ok);
  EXPECT_EQ(app_.stop(), 0);
  const std::string log = app_.log();
  for (const char* line : {"TLS включен, но сертификаты не найдены: ", "Запуск HTTP сервера на",
                           "HTTPS не включен (сертификаты не настроены)"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(TlsBinary, AKeyOfAnotherCertificateStopsTheStart) {
  // Both files exist and can be read, but they belong to different pairs.
  configure(tls(certs_.server_cert, certs_.client_key));
  // run() returns when the process has ended, since this configuration never gets to serving.
  auto r = app_.run({});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const std::string out = r.out + r.err;
  EXPECT_NE(out.find("Не удалось запустить HTTP listener на"), std::string::npos) << out;
  EXPECT_NE(out.find("key values mismatch"), std::string::npos) << out;
  // Unlike a missing file, a mismatched key does not fall back to plain HTTP: the port stays
  // closed.
  EXPECT_FALSE(qv::hosttest::port_open(port_));
}

}  // namespace
