#pragma once
// With the public API on its own port: whether requests on that port need an API key.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "identity/api_key_validator.hpp"
#include "kernel/json.hpp"

namespace qv {
class ConfigLoader;
}
namespace qv::http {
class App;
}

namespace qv::host {

using identity::ApiKeyValidator;

struct PublicApiDecision {
  int status;
  Json body;
};

// The whole decision; nothing means pass.
std::optional<PublicApiDecision> evaluate_public_api_access_mode(std::string_view path, int port, int admin_port,
                                                                 int public_port, bool separate,
                                                                 std::string_view access_mode, bool public_api_enabled,
                                                                 bool site_key_configured, bool has_valid_api_key);

// Installs the guard; it reads the live `web` section on every request. Without a validator
// no key counts as valid. It runs on the io thread in front of async routes and moves to the
// worker pool only when a presented key has to be checked by a store that may block.
void register_public_api_access_guard(http::App& app, const ConfigLoader& config,
                                      std::shared_ptr<ApiKeyValidator> api_keys);

}  // namespace qv::host
