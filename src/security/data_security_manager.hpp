#pragma once
// Encryption at rest, the server's TLS settings and the audit trail of encryption operations,
// joined for the admin API: one per process, built at start from `data_security` over the web
// host's DataEncryption and audit logger. Thread-safe.
#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"
#include "security/tls_config.hpp"

namespace qv::db {
class AuditLogger;
}
namespace qv::http {
class PeriodicTask;
}

namespace qv::security {

class DataEncryption;

// Who asked, for the audit row.
struct AuditActor {
  std::optional<int64_t> user_id;
  std::optional<std::string> username;
  std::optional<std::string> ip_address;
  std::optional<std::string> resource_type;
  std::optional<std::string> resource_id;
};

class DataSecurityManager : public std::enable_shared_from_this<DataSecurityManager> {
 public:
  static constexpr std::chrono::seconds kRotationInterval{3600};

  // config: the `data_security` section (its `tls` part is read here). audit may be null: the
  // operations then run unaudited.
  DataSecurityManager(const Json& config, std::shared_ptr<DataEncryption> encryption,
                      std::shared_ptr<db::AuditLogger> audit, std::shared_ptr<Clock> clock = nullptr);
  ~DataSecurityManager();
  DataSecurityManager(const DataSecurityManager&) = delete;
  DataSecurityManager& operator=(const DataSecurityManager&) = delete;

  // Marks the manager running; with auto_rotation, starts the hourly rotation loop on ex. A
  // second call does nothing. The manager must be owned by a shared_ptr.
  void start(boost::asio::any_io_executor ex);
  void stop();
  bool running() const;

  // The audited operations; a failure is audited and thrown again.
  std::string encrypt_sensitive_data(std::string_view data, const std::string& key_id = "default",
                                     const AuditActor& actor = {});
  std::string decrypt_sensitive_data(std::string_view encrypted_data, const std::string& key_id = "default",
                                     const AuditActor& actor = {});
  // Unaudited.
  Json encrypt_dict_fields(const Json& data, const std::optional<std::vector<std::string>>& fields);
  Json decrypt_dict_fields(const Json& data, const std::optional<std::vector<std::string>>& fields);
  // Audited; a failure is logged and answered false, never thrown.
  bool rotate_encryption_key(const std::string& key_id = "default", const AuditActor& actor = {});
  // One pass of the rotation loop: every key due is rotated as user "system" from 127.0.0.1.
  void rotation_pass();

  std::shared_ptr<ssl_ctx_st> get_ssl_context() const { return tls_.get_ssl_context(); }
  // encryption_at_rest: enabled, algorithm, keys_count; tls: the TLS statistics.
  Json get_stats() const;

  const TLSConfig& tls_config() const { return tls_; }
  DataEncryption& data_encryption() { return *encryption_; }

 private:
  Logger log_{"security.data"};
  std::shared_ptr<DataEncryption> encryption_;
  std::shared_ptr<db::AuditLogger> audit_;
  std::shared_ptr<Clock> clock_;
  TLSConfig tls_;
  mutable std::mutex mu_;
  bool running_ = false;
  std::unique_ptr<http::PeriodicTask> rotation_task_;
};

}  // namespace qv::security
