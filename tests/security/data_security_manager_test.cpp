// The TLS settings as the listener gets them, and the data security manager without a database:
// its statistics, its audited operations without an audit logger, and the rotation pass.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdlib>

#include "kernel/clock.hpp"
#include "security/data_encryption.hpp"
#include "security/data_security_manager.hpp"
#include "security/tls_config.hpp"
#include "support/log_capture.hpp"
#include "support/test_certs.hpp"
#include "support/test_env.hpp"

namespace qv::security {
namespace {

Json tls_section(const std::string& cert, const std::string& key, Json extra = Json::object()) {
  Json t{{"enabled", true}, {"cert_file", cert}, {"key_file", key}};
  t.update(extra);
  return t;
}

TEST(TLSConfig, MissingPathsOrFilesTurnTlsOffWithAWarning) {
  test::TempDir dir;
  test::write_file(dir.file("cert.pem"), "x");
  struct Case {
    const char* what;
    Json tls;
    const char* warning;
  };
  const Case cases[] = {
      {"no key path", Json{{"enabled", true}, {"cert_file", dir.file("cert.pem")}},
       "TLS включен, но сертификаты не указаны"},
      {"an empty cert path", tls_section("", dir.file("cert.pem")), "TLS включен, но сертификаты не указаны"},
      {"a key that does not exist", tls_section(dir.file("cert.pem"), dir.file("missing.key")),
       "TLS включен, но сертификаты не найдены: "},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    TLSConfig tls(c.tls);
    EXPECT_TRUE(log.contains(c.warning)) << c.what;
    EXPECT_FALSE(tls.enabled()) << c.what;
    EXPECT_FALSE(tls.listener_settings()) << c.what;
    EXPECT_EQ(tls.get_ssl_context(), nullptr) << c.what;
    Json stats = tls.get_stats();
    EXPECT_EQ(stats["enabled"], false);
    EXPECT_TRUE(stats["cert_file"].is_null());
    EXPECT_TRUE(stats["key_file"].is_null());
  }
  test::LogCapture log;
  EXPECT_FALSE(TLSConfig(Json::object()).enabled());
  EXPECT_FALSE(log.contains("TLS включен"));
}

TEST(TLSConfig, TheListenerGetsTheVersionAndSuites) {
  test::TempDir dir;
  auto certs = test::make_test_certificates(dir.path());
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    Json extra;
    http::TlsMinVersion min;
    std::vector<std::string> suites;
  };
  const std::vector<std::string> defaults{"TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256",
                                          "TLS_AES_128_GCM_SHA256"};
  const Case cases[] = {
      {Json::object(), http::TlsMinVersion::tls1_3, defaults},
      {{{"min_version", "TLSv1.2"}, {"cipher_suites", {"ECDHE-ECDSA-AES128-GCM-SHA256"}}},
       http::TlsMinVersion::tls1_2,
       {"ECDHE-ECDSA-AES128-GCM-SHA256"}},
      {{{"min_version", "TLSv1.1"}}, http::TlsMinVersion::tls1_3, defaults},
      {{{"min_version", "tlsv1.2"}, {"cipher_suites", "TLS_AES_128_GCM_SHA256:ECDHE-ECDSA-AES256-GCM-SHA384"}},
       http::TlsMinVersion::tls1_3,
       {"TLS_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384"}},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    TLSConfig tls(tls_section(certs.server_cert, certs.server_key, c.extra));
    ASSERT_TRUE(tls.enabled()) << c.extra;
    auto s = tls.listener_settings();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->cert_file, certs.server_cert);
    EXPECT_EQ(s->key_file, certs.server_key);
    EXPECT_EQ(s->min_version, c.min) << c.extra;
    EXPECT_EQ(s->cipher_suites, c.suites) << c.extra;
    EXPECT_NE(tls.get_ssl_context(), nullptr) << c.extra;
    EXPECT_TRUE(log.contains("SSL контекст создан успешно"));
    EXPECT_EQ(tls.get_stats()["cert_file"], certs.server_cert);
  }
}

TEST(TLSConfig, AContextThatCannotBeBuiltIsLoggedAndNone) {
  test::TempDir dir;
  auto certs = test::make_test_certificates(dir.path());
  ASSERT_FALSE(HasFatalFailure());
  const Json cases[] = {
      tls_section(certs.server_cert, certs.client_key),  // the key of another certificate
      tls_section(certs.server_cert, certs.server_key, {{"cipher_suites", {"TLS_NO_SUCH_SUITE"}}}),
      tls_section(certs.server_cert, certs.server_key, {{"cipher_suites", {"NO-SUCH-CIPHER"}}}),
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    TLSConfig tls(c);
    ASSERT_TRUE(tls.enabled());
    EXPECT_EQ(tls.get_ssl_context(), nullptr) << c;
    EXPECT_TRUE(log.contains("Ошибка при создании SSL контекста: ")) << c;
  }
}

class DataSecurity : public ::testing::Test {
 protected:
  void SetUp() override { setenv("ENCRYPTION_MASTER_KEY", "master", 1); }
  void TearDown() override { unsetenv("ENCRYPTION_MASTER_KEY"); }

  std::shared_ptr<DataSecurityManager> make(Json key_manager = Json::object()) {
    key_manager["keys_file"] = dir_.file("keys.json");
    auto enc = std::make_shared<DataEncryption>(Json{{"key_manager", key_manager}}, clock_);
    return std::make_shared<DataSecurityManager>(Json::object(), enc, nullptr, clock_);
  }

  test::TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(DataSecurity, WithoutAnAuditLoggerTheOperationsRunUnaudited) {
  auto m = make();
  const std::string c = m->encrypt_sensitive_data("секрет", "default", AuditActor{7, "admin", "127.0.0.1", "x", "1"});
  EXPECT_EQ(m->decrypt_sensitive_data(c), "секрет");
  EXPECT_THROW(m->decrypt_sensitive_data(c, "other"), DecryptionError);
  EXPECT_TRUE(m->rotate_encryption_key("other"));
  Json stats = m->get_stats();
  EXPECT_EQ(stats["encryption_at_rest"], (Json{{"enabled", true}, {"algorithm", "FERNET"}, {"keys_count", 2}}));
  EXPECT_EQ(stats["tls"]["enabled"], false);
  EXPECT_EQ(stats["tls"]["min_version"], "TLSv1.3");
  Json fields = m->encrypt_dict_fields(Json{{"a", "b"}, {"n", 1}}, std::vector<std::string>{"a"});
  EXPECT_EQ(m->decrypt_dict_fields(fields, std::vector<std::string>{"a"}), (Json{{"a", "b"}, {"n", 1}}));
}

TEST_F(DataSecurity, TheRotationLoopRunsOnlyWithAutoRotation) {
  boost::asio::io_context io;
  {
    test::LogCapture log;
    auto off = make();
    off->start(io.get_executor());
    EXPECT_TRUE(off->running());
    EXPECT_FALSE(log.contains("Автоматическая ротация ключей запущена"));
  }
  test::LogCapture log;
  auto on = make(Json{{"auto_rotation", true}});
  on->start(io.get_executor());
  on->start(io.get_executor());
  EXPECT_TRUE(log.contains("Автоматическая ротация ключей запущена"));
  auto& keys = on->data_encryption().key_manager();
  keys.get_key("second");
  on->rotation_pass();
  EXPECT_FALSE(log.contains("Автоматическая ротация ключа default"));
  clock_->advance(std::chrono::hours(24 * 90));
  on->rotation_pass();
  EXPECT_TRUE(log.contains("Автоматическая ротация ключа default"));
  EXPECT_TRUE(log.contains("Автоматическая ротация ключа second"));
  EXPECT_TRUE(log.contains("Ключ шифрования second успешно ротирован"));
  EXPECT_FALSE(keys.check_key_rotation_needed("default"));
  on->stop();
  EXPECT_FALSE(on->running());
  EXPECT_TRUE(log.contains("Менеджер безопасности данных остановлен"));
  io.run();  // the stopped loop ends without a pass
}

}  // namespace
}  // namespace qv::security
