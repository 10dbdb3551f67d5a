#pragma once
// Pattern tests of the values of a JSON request body: SQL injection, XSS, path traversal and
// command injection, each narrowed to its attack shape so that ordinary text ("a--b", "C#",
// "Tom & Jerry", "filesystem") passes. Every test is linear in the length of the value.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv::security {

enum class AttackType { ddos, rate_limit, sql_injection, xss, path_traversal, command_injection };
const char* to_text(AttackType t);

struct ProtectionVerdict {
  bool allowed = true;
  std::optional<std::string> error;
  std::optional<AttackType> attack_type;
};

class InputValidator {
 public:
  InputValidator();
  ~InputValidator();
  // A map is walked (keys are never tested), a list walked like a list value, a scalar tested.
  ProtectionVerdict validate_request_data(const Json& data) const;
  ProtectionVerdict validate_input(const Json& value) const;
  // The test of one text (what validate_input runs on a value's text form), without logging.
  ProtectionVerdict test_text(std::string_view text) const;

  struct Patterns;

 private:
  std::unique_ptr<Patterns> patterns_;
  Logger log_{"security.protection"};
};

}  // namespace qv::security
