#pragma once
// The SDK's faces of core services that extensions are handed: the API-key store for modules,
// the data encryption for plugins.
#include <functional>
#include <memory>

#include "quillvane/crypto.hpp"
#include "quillvane/gateway.hpp"

namespace qv::ops {
class APIKeyManager;
}
namespace qv::security {
class DataEncryption;
}

namespace qv::host {

// The store the lookup gives at each call (it can be attached after modules start); calls
// without one raise sdk::UnavailableError.
std::shared_ptr<sdk::APIKeyManager> sdk_api_key_manager(std::function<std::shared_ptr<ops::APIKeyManager>()> lookup);
std::shared_ptr<sdk::DataEncryption> sdk_data_encryption(std::shared_ptr<security::DataEncryption> encryption);

}  // namespace qv::host
