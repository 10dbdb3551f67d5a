#pragma once
// The checks of outgoing mail requests: addresses, header values, template names and
// variables, job ids and idempotency keys, and the body of a send request of the mail API.
// A failing check throws MailValidationError with the text the client sees.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/json.hpp"

namespace qv::identity {

inline constexpr std::size_t MAIL_MAX_RECIPIENTS = 50;
inline constexpr std::size_t MAIL_MAX_SUBJECT = 512;
inline constexpr std::size_t MAIL_MAX_TEXT = 100000;
inline constexpr std::size_t MAIL_MAX_HTML = 200000;
inline constexpr std::size_t MAIL_MAX_TEMPLATE = 128;
inline constexpr std::size_t MAIL_MAX_VARIABLES = 50;
inline constexpr std::size_t MAIL_MAX_VARIABLE_KEY = 64;
inline constexpr std::size_t MAIL_MAX_VARIABLE_TEXT = 10000;
inline constexpr std::size_t MAIL_MAX_IDEMPOTENCY_KEY = 128;

// Surrounding ASCII white space removed.
std::string_view strip_blanks(std::string_view s);

class MailValidationError : public std::invalid_argument {
 public:
  explicit MailValidationError(const std::string& message, std::optional<std::string> field = std::nullopt)
      : std::invalid_argument(message), field_(std::move(field)) {}
  // The request field the failure is about, when it is about one.
  const std::optional<std::string>& field() const { return field_; }

 private:
  std::optional<std::string> field_;
};

// Every CR and LF removed, then surrounding white space trimmed; nothing gives "".
std::string sanitize_header_value(std::optional<std::string_view> value);
// local@domain.tld: letters, digits and ._%+- before "@", letters, digits, "." and "-" after it,
// ending in "." and two or more letters; checked on the trimmed text.
bool validate_email_address(std::string_view address);
// `to` then `cc` (null counts as none): lists of valid addresses, `to` not empty, at most
// max_total distinct trimmed lower-case addresses over both.
void validate_recipient_lists(const Json& to, const Json& cc = nullptr, std::size_t max_total = MAIL_MAX_RECIPIENTS);
// "system." followed by lower-case letters, digits, "_" or "-", once trimmed.
void validate_template_name(std::string_view template_name);
// The checked copy of a template's variables (an object of at most 50 simple values).
Json validate_template_variables(const Json& variables);
// 8 to 128 of A-Z a-z 0-9 "-" "_".
void validate_job_id(std::string_view job_id);
// Nothing passes; otherwise 1 to 128 of A-Z a-z 0-9 "." "_" "-" ":".
void validate_idempotency_key(const std::optional<std::string>& key);

// The body of a send request, checked.
struct MailSendRequest {
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::string subject;  // cleaned by sanitize_header_value
  std::optional<std::string> text;
  std::optional<std::string> html;
  std::optional<std::string> template_name;
  Json variables = Json::object();  // the checked copy
  std::optional<std::string> idempotency_key;
  bool sync = false;
};

// A refused send request: every field error, each {"field": name or null, "message": text}.
class MailRequestInvalid : public std::invalid_argument {
 public:
  explicit MailRequestInvalid(Json fields);
  const Json& fields() const { return fields_; }

 private:
  Json fields_;
};

// Reads and checks a send request body (a JSON object; undeclared keys are ignored). Each field
// is checked by type and limits first, every failing one reported together; the cross-field
// checks (addresses, idempotency key, template or body, variables) run only after that, the
// first failure ending the check.
MailSendRequest parse_mail_send_request(const Json& body);

}  // namespace qv::identity
