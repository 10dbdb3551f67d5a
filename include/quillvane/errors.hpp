#pragma once
// The errors the SDK raises. Catch SdkError for all of them; code() names the kind.
#include <stdexcept>
#include <string>

#include "quillvane/sdk_api.hpp"

namespace qv::sdk {

class QV_SDK_API SdkError : public std::runtime_error {
 public:
  explicit SdkError(const std::string& message);
  ~SdkError() override;
  // "sdk_error", "permission_error", "value_error", "unavailable", "plugin_data_access_error",
  // "database_error".
  virtual const char* code() const noexcept;
};

// An operation the plugin holds no permission for.
class QV_SDK_API PermissionError : public SdkError {
 public:
  explicit PermissionError(const std::string& message);
  ~PermissionError() override;
  const char* code() const noexcept override;
};

// A malformed argument (name, hook, table, filter).
class QV_SDK_API ValueError : public SdkError {
 public:
  explicit ValueError(const std::string& message);
  ~ValueError() override;
  const char* code() const noexcept override;
};

// A part of the process the operation needs is not there ("Web server is not available").
class QV_SDK_API UnavailableError : public SdkError {
 public:
  explicit UnavailableError(const std::string& message);
  ~UnavailableError() override;
  const char* code() const noexcept override;
};

// A table the plugin has not declared.
class QV_SDK_API PluginDataAccessError : public PermissionError {
 public:
  explicit PluginDataAccessError(const std::string& message);
  ~PluginDataAccessError() override;
  const char* code() const noexcept override;
};

// A statement the database refused; the text is the driver's message.
class QV_SDK_API DatabaseError : public SdkError {
 public:
  explicit DatabaseError(const std::string& message);
  ~DatabaseError() override;
  const char* code() const noexcept override;
};

}  // namespace qv::sdk
