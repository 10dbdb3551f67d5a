#pragma once
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "kernel/json.hpp"

namespace qv {

// The name of a type without namespaces ("qv::db::DbError" -> "DbError"), for reports.
std::string short_type_name(const std::type_info& type);

// Root of the domain error family. what() is "[CODE] message", or the message alone without code.
class DomainException : public std::runtime_error {
 public:
  explicit DomainException(std::string message, std::optional<std::string> code = std::nullopt,
                           Json details = Json::object());

  const std::string& message() const { return message_; }
  const std::optional<std::string>& code() const { return code_; }
  const Json& details() const { return details_; }

  // The concrete type's name as reported by to_dict.
  virtual std::string type_name() const { return "DomainException"; }
  // {"error": type name, "message", "code" (null when none), "details"}
  Json to_dict() const;

 private:
  std::string message_;
  std::optional<std::string> code_;
  Json details_;
};

class EntityNotFoundError : public DomainException {
 public:
  // The id may be any JSON value; it is reported as text.
  EntityNotFoundError(std::string entity_type, Json entity_id, std::string message = {});
  std::string type_name() const override { return "EntityNotFoundError"; }
  const std::string& entity_type() const { return entity_type_; }
  const Json& entity_id() const { return entity_id_; }

 private:
  std::string entity_type_;
  Json entity_id_;
};

class ValidationError : public DomainException {
 public:
  // `errors` maps field names to texts.
  explicit ValidationError(std::optional<std::string> field = std::nullopt, std::string message = {},
                           Json errors = Json::object());
  std::string type_name() const override { return "ValidationError"; }
  const std::optional<std::string>& field() const { return field_; }
  const Json& errors() const { return errors_; }

 private:
  std::optional<std::string> field_;
  Json errors_;
};

class BusinessRuleViolationError : public DomainException {
 public:
  explicit BusinessRuleViolationError(std::string rule_name, std::string message = {}, Json context = Json::object());
  std::string type_name() const override { return "BusinessRuleViolationError"; }
  const std::string& rule_name() const { return rule_name_; }
  const Json& context() const { return context_; }

 private:
  std::string rule_name_;
  Json context_;
};

class RepositoryError : public DomainException {
 public:
  explicit RepositoryError(std::string operation, std::string message = {},
                           std::exception_ptr underlying = nullptr);
  RepositoryError(std::string operation, std::string message, const std::exception& underlying);
  std::string type_name() const override { return "RepositoryError"; }
  const std::string& operation() const { return operation_; }
  // Null when the failure had no underlying error, or when it was given as a reference.
  const std::exception_ptr& underlying() const { return underlying_; }

 private:
  RepositoryError(std::string operation, std::string message, std::exception_ptr underlying,
                  std::optional<std::pair<std::string, std::string>> text_and_type);
  std::string operation_;
  std::exception_ptr underlying_;
};

}  // namespace qv
