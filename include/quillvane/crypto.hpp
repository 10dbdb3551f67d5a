#pragma once
// Encryption of text with the core's managed keys.
#include <string>

#include "quillvane/sdk_api.hpp"

namespace qv::sdk {

class QV_SDK_API DataEncryption {
 public:
  virtual ~DataEncryption();
  // The text encrypted with the managed default key, as base64 text.
  virtual std::string encrypt(const std::string& text) = 0;
  // The plain text; raises when the value cannot be decrypted.
  virtual std::string decrypt(const std::string& text) = 0;
};

}  // namespace qv::sdk
