#pragma once
// The server's TLS settings (`data_security.tls`): read once at start; the listener serves
// HTTPS with them while they are enabled.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/server.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv::security {

class TLSConfig {
 public:
  // Enabled without both file paths, or with a file that does not exist: a warning, and TLS
  // stays off for the life of the process.
  explicit TLSConfig(const Json& tls = Json::object());

  bool enabled() const { return enabled_; }
  const std::string& cert_file() const { return cert_file_; }
  const std::string& key_file() const { return key_file_; }
  // The configured text; anything but "TLSv1.2" means TLS 1.3.
  const std::string& min_version() const { return min_version_; }
  const std::vector<std::string>& cipher_suites() const { return cipher_suites_; }

  // What the listener serves with, while enabled.
  std::optional<http::TlsFiles> listener_settings() const;
  // The server context of these settings; null while disabled or when it cannot be built
  // ("Ошибка при создании SSL контекста: <error>").
  std::shared_ptr<ssl_ctx_st> get_ssl_context() const;
  // enabled, min_version, cert_file and key_file (null while disabled), cipher_suites.
  Json get_stats() const;

 private:
  Logger log_{"security.data"};
  bool enabled_ = false;
  std::string cert_file_;
  std::string key_file_;
  std::string min_version_ = "TLSv1.3";
  std::vector<std::string> cipher_suites_;
};

}  // namespace qv::security
