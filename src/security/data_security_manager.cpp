/*
 * Adds audit rows, logging and scheduled key rotation to a shared DataEncryption, and reports its
 * state together with the TLS settings. Encrypting, decrypting and rotating share one pattern: run
 * the operation, then write a success or an error row for the given actor. The hourly task reaches
 * rotation through the same audited call as a manual request. The mutex guards only the running
 * flag and the task pointer, so encryption and rotation do not wait on it.
 */
#include "security/data_security_manager.hpp"

#include "db/audit_logger.hpp"
#include "http/async_utils.hpp"
#include "http/runtime.hpp"
#include "kernel/encryption_algorithm.hpp"
#include "security/data_encryption.hpp"

namespace qv::security {

namespace {

using db::AuditEventType;
using db::AuditSeverity;

// Without a logger this does nothing, so callers need no null test of their own. Unset actor
// fields are passed on as unset.
void audit(db::AuditLogger* logger, AuditEventType type, const std::string& action, bool ok, AuditSeverity severity,
           const std::string& details, const AuditActor& actor) {
  if (!logger) return;
  db::AuditEvent e;
  e.event_type = type;
  e.action = action;
  e.result = ok ? "success" : "error";
  e.user_id = actor.user_id;
  e.username = actor.username;
  e.ip_address = actor.ip_address;
  e.resource_type = actor.resource_type;
  e.resource_id = actor.resource_id;
  e.severity = severity;
  e.details = details;
  logger->log_event(e);
}

}  // namespace

DataSecurityManager::DataSecurityManager(const Json& config, std::shared_ptr<DataEncryption> encryption,
                                         std::shared_ptr<db::AuditLogger> audit, std::shared_ptr<Clock> clock)
    : encryption_(std::move(encryption)),
      audit_(std::move(audit)),
      clock_(clock ? std::move(clock) : Clock::system()),
      tls_(json_member(config, "tls")) {
  // Tests the member, since the parameter has already been moved from. The other methods use
  // encryption_ without a null check and rely on this one.
  if (!encryption_) throw std::invalid_argument("DataSecurityManager needs a DataEncryption");
}

// Defined here because the header only forward-declares PeriodicTask, and destroying the
// unique_ptr needs the complete type.
DataSecurityManager::~DataSecurityManager() = default;

void DataSecurityManager::start(boost::asio::any_io_executor ex) {
  std::lock_guard lock(mu_);
  if (running_) return;
  // Set before the auto_rotation test, so the manager counts as running even when no task is
  // created.
  running_ = true;
  if (!encryption_->key_manager().auto_rotation()) return;
  http::PeriodicTask::Options o;
  o.name = "encryption key rotation";
  o.interval = kRotationInterval;
  // The first pass comes one interval after the start, not during it.
  o.run_immediately = false;
  o.clock = clock_;
  rotation_task_ = std::make_unique<http::PeriodicTask>(
      std::move(ex), o, [self = weak_from_this()]() -> boost::asio::awaitable<void> {
        // The manager owns the task, so a shared_ptr captured here would form a cycle and keep
        // both alive. The weak pointer is locked for each pass: the manager then lives until that
        // pass ends, and a pass after its destruction does nothing.
        auto pass = [self] {
          if (auto m = self.lock()) m->rotation_pass();
        };
        // PBKDF2, the key file and the audit rows block: the worker pool runs them.
        if (http::Runtime* rt = http::Runtime::current()) {
          co_await rt->run_blocking(std::move(pass));
        } else {
          // With no current runtime the pass runs inline and holds up the executor's thread until
          // it is done.
          pass();
        }
      });
  rotation_task_->start();
  log_.info("Автоматическая ротация ключей запущена");
}

void DataSecurityManager::stop() {
  std::unique_ptr<http::PeriodicTask> task;
  {
    std::lock_guard lock(mu_);
    running_ = false;
    // The task is taken out under the lock but stopped after it is released, so start() and
    // running() are not held up meanwhile. A second stop() finds a null pointer and skips the
    // task.
    task = std::move(rotation_task_);
  }
  if (task) task->stop();
  log_.info("Менеджер безопасности данных остановлен");
}

bool DataSecurityManager::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void DataSecurityManager::rotation_pass() {
  try {
    auto& keys = encryption_->key_manager();
    for (const auto& key_id : keys.key_ids()) {
      // One try per key, so a failed check on one does not keep the rest from being rotated. The
      // outer try covers listing the keys; together they keep standard exceptions from reaching
      // the periodic task.
      try {
        if (!keys.check_key_rotation_needed(key_id)) continue;
        log_.info("Автоматическая ротация ключа " + key_id);
        // The resource fields stay empty because rotate_encryption_key fills them in. Its false
        // answer needs no handling here, as it has already been logged and audited.
        rotate_encryption_key(key_id, AuditActor{std::nullopt, "system", "127.0.0.1", std::nullopt, std::nullopt});
      } catch (const std::exception& e) {
        log_.error("Ошибка при автоматической ротации ключа " + key_id + ": " + e.what());
      }
    }
  } catch (const std::exception& e) {
    log_.error(std::string("Ошибка в цикле автоматической ротации: ") + e.what());
  }
}

std::string DataSecurityManager::encrypt_sensitive_data(std::string_view data, const std::string& key_id,
                                                        const AuditActor& actor) {
  const std::string action = "Encrypt data with key " + key_id;
  try {
    std::string out = encryption_->encrypt(data, key_id);
    audit(audit_.get(), AuditEventType::encrypt, action, true, AuditSeverity::medium,
          "Data encrypted successfully, key_id: " + key_id, actor);
    return out;
  } catch (const std::exception& e) {
    audit(audit_.get(), AuditEventType::encrypt, action, false, AuditSeverity::high,
          std::string("Encryption failed: ") + e.what(), actor);
    // Rethrows the original exception with its type, so the caller sees the same error as from
    // DataEncryption itself. The row is written first, with severity high against medium for a
    // success.
    throw;
  }
}

std::string DataSecurityManager::decrypt_sensitive_data(std::string_view encrypted_data, const std::string& key_id,
                                                        const AuditActor& actor) {
  const std::string action = "Decrypt data with key " + key_id;
  try {
    // Follows encrypt_sensitive_data. The audit details carry the key id or the error message, not
    // the decrypted text.
    std::string out = encryption_->decrypt(encrypted_data, key_id);
    audit(audit_.get(), AuditEventType::decrypt, action, true, AuditSeverity::medium,
          "Data decrypted successfully, key_id: " + key_id, actor);
    return out;
  } catch (const std::exception& e) {
    audit(audit_.get(), AuditEventType::decrypt, action, false, AuditSeverity::high,
          std::string("Decryption failed: ") + e.what(), actor);
    throw;
  }
}

Json DataSecurityManager::encrypt_dict_fields(const Json& data, const std::optional<std::vector<std::string>>& fields) {
  return encryption_->encrypt_dict(data, fields);
}

Json DataSecurityManager::decrypt_dict_fields(const Json& data, const std::optional<std::vector<std::string>>& fields) {
  return encryption_->decrypt_dict(data, fields);
}

bool DataSecurityManager::rotate_encryption_key(const std::string& key_id, const AuditActor& actor) {
  const std::string action = "Rotate encryption key " + key_id;
  // A copy, so the key can be recorded as the resource. It replaces whatever resource the caller
  // named and keeps the user and address.
  AuditActor who = actor;
  who.resource_type = "encryption_key";
  who.resource_id = key_id;
  try {
    // The success log and row come after this call, so they are written only once the key manager
    // has returned without an error.
    encryption_->key_manager().rotate_key(key_id);
    log_.info("Ключ шифрования " + key_id + " успешно ротирован");
    audit(audit_.get(), AuditEventType::key_rotation, action, true, AuditSeverity::high,
          "Encryption key " + key_id + " rotated successfully", who);
    return true;
  } catch (const std::exception& e) {
    log_.error(std::string("Ошибка при ротации ключа: ") + e.what());
    audit(audit_.get(), AuditEventType::key_rotation, action, false, AuditSeverity::critical,
          std::string("Key rotation failed: ") + e.what(), who);
    // The caller learns only that the rotation failed; the reason is in the log and in the audit
    // row.
    return false;
  }
}

Json DataSecurityManager::get_stats() const {
  // The algorithm is the configured name: with "AES256" that is what appears here, although the
  // data is encrypted with Fernet either way.
  return Json{{"encryption_at_rest",
               {{"enabled", crypto_primitives_available()},
                {"algorithm", to_string(encryption_->algorithm())},
                {"keys_count", encryption_->key_manager().keys_count()}}},
              {"tls", tls_.get_stats()}};
}

}  // namespace qv::security
