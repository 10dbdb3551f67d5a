#pragma once
// TOTP enrolment of a signed-in public user: a fresh secret to scan, turning the second factor
// on with a matching code, and off with the password and a code. Blocking: worker pool only.
#include <cstdint>
#include <memory>
#include <string>

#include "kernel/json.hpp"

namespace qv::db {
class OrmEngine;
}

namespace qv::identity {

class MFAManager;

class PublicMfaUseCase {
 public:
  explicit PublicMfaUseCase(std::shared_ptr<MFAManager> mfa, std::shared_ptr<db::OrmEngine> engine = nullptr);

  // {secret, provisioning_uri}; nothing is stored.
  Json setup(int64_t user_id) const;
  // The secret must be base32 of at most 32 characters and the code must match it.
  void enable(int64_t user_id, const std::string& secret, const std::string& code) const;
  void disable(int64_t user_id, const std::string& current_password, const std::string& code) const;

 private:
  std::shared_ptr<MFAManager> mfa_;
  std::shared_ptr<db::OrmEngine> engine_;
};

}  // namespace qv::identity
