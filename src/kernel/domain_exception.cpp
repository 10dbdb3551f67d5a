/*
 * Builds the domain errors: the derived constructors work out a message, a code and a details
 * object and hand them to DomainException, which forms the what() text and keeps the parts for
 * to_dict. A caller's message wins over the generated one unless it is empty. Base arguments copy
 * the parameters before the derived members move them, so that order must stay.
 */
#include "kernel/domain_exception.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "kernel/py_json.hpp"

namespace qv {

namespace {

// An empty code adds no brackets, though to_dict still reports it as an empty string, not null.
std::string text_form(const std::string& message, const std::optional<std::string>& code) {
  if (code && !code->empty()) return "[" + *code + "] " + message;
  return message;
}

// Strings are returned bare because dump() would put quotes around them; the number 42 gives 42.
std::string id_text(const Json& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number_float()) return py_float_repr(id.get<double>());
  return id.dump();
}

// Rethrowing gives access to the object behind the pointer and its dynamic type. ep must not be
// null; the caller checks that first.
std::pair<std::string, std::string> describe(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return {e.what(), short_type_name(typeid(e))};
  } catch (...) {
    return {"unknown error", "unknown"};
  }
}

// Without an underlying error both original_error keys are left out rather than set to null.
Json repository_details(const std::string& operation,
                        const std::optional<std::pair<std::string, std::string>>& text_and_type) {
  Json d = Json::object();
  d["operation"] = operation;
  if (text_and_type) {
    d["original_error"] = text_and_type->first;
    d["original_error_type"] = text_and_type->second;
  }
  return d;
}

}  // namespace

std::string short_type_name(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter; when it
  // fails, the mangled name is used.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  // Template names keep their qualifiers: cutting inside the argument list would mislead.
  if (name.find('<') != std::string::npos) return name;
  const auto pos = name.rfind("::");
  return pos == std::string::npos ? name : name.substr(pos + 2);
}

// Null details become an empty object, so to_dict never reports them as null.
DomainException::DomainException(std::string message, std::optional<std::string> code, Json details)
    : std::runtime_error(text_form(message, code)),
      message_(std::move(message)),
      code_(std::move(code)),
      details_(details.is_null() ? Json::object() : std::move(details)) {}

Json DomainException::to_dict() const {
  Json d = Json::object();
  d["error"] = type_name();
  d["message"] = message_;
  d["code"] = code_ ? Json(*code_) : Json(nullptr);
  d["details"] = details_;
  return d;
}

EntityNotFoundError::EntityNotFoundError(std::string entity_type, Json entity_id, std::string message)
    : DomainException(message.empty() ? entity_type + " with id '" + id_text(entity_id) + "' not found" : message,
                      "ENTITY_NOT_FOUND", Json{{"entity_type", entity_type}, {"entity_id", id_text(entity_id)}}),
      entity_type_(std::move(entity_type)),
      entity_id_(std::move(entity_id)) {}

// An empty field name yields the general message, but details still carries it as an empty string;
// an absent field becomes null.
ValidationError::ValidationError(std::optional<std::string> field, std::string message, Json errors)
    : DomainException(!message.empty() ? message
                      : field && !field->empty() ? "Validation error in field '" + *field + "'"
                                                 : std::string("Validation error"),
                      "VALIDATION_ERROR",
                      Json{{"field", field ? Json(*field) : Json(nullptr)},
                           {"errors", errors.is_null() ? Json::object() : errors}}),
      field_(std::move(field)),
      errors_(errors.is_null() ? Json::object() : std::move(errors)) {}

BusinessRuleViolationError::BusinessRuleViolationError(std::string rule_name, std::string message, Json context)
    : DomainException(message.empty() ? "Business rule '" + rule_name + "' violated" : message,
                      "BUSINESS_RULE_VIOLATION",
                      Json{{"rule_name", rule_name}, {"context", context.is_null() ? Json::object() : context}}),
      rule_name_(std::move(rule_name)),
      context_(context.is_null() ? Json::object() : std::move(context)) {}

// underlying is copied, not moved: argument evaluation order is unspecified, so a move could leave
// describe with a null pointer.
RepositoryError::RepositoryError(std::string operation, std::string message, std::exception_ptr underlying)
    : RepositoryError(std::move(operation), std::move(message), underlying,
                      underlying ? std::optional(describe(underlying)) : std::nullopt) {}

// The referenced error may not outlive this object, so its text and dynamic type name are copied
// now and no pointer is kept.
RepositoryError::RepositoryError(std::string operation, std::string message, const std::exception& underlying)
    : RepositoryError(std::move(operation), std::move(message), nullptr,
                      std::pair<std::string, std::string>(underlying.what(), short_type_name(typeid(underlying)))) {}

RepositoryError::RepositoryError(std::string operation, std::string message, std::exception_ptr underlying,
                                 std::optional<std::pair<std::string, std::string>> text_and_type)
    : DomainException(message.empty() ? "Repository error during " + operation : message, "REPOSITORY_ERROR",
                      repository_details(operation, text_and_type)),
      operation_(std::move(operation)),
      underlying_(std::move(underlying)) {}

}  // namespace qv
