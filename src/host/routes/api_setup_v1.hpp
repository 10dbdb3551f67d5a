#pragma once
// The first-run setup API: database connection, connection test, first administrator,
// application settings, status and completion. Served on the main port until setup is complete
// and by the standalone setup server (which never refuses and words some replies its own way).
#include <functional>
#include <memory>

#include "http/blueprint.hpp"
#include "kernel/config_loader.hpp"

namespace qv::host {

class SetupSystem;
class SetupToken;

struct SetupRoutesOptions {
  bool standalone = false;
  std::shared_ptr<SetupToken> token;    // required by the writing routes
  std::shared_ptr<SetupSystem> system;  // starts the main application (standalone)
  std::function<void()> on_completed;   // after a successful completion
};

// Shown for a masked password; posting it back keeps the stored one.
inline constexpr const char* kMaskedPassword = "********";

// A copy of a `database` section with every password in it (its own, its root's and each extra
// connection's) shown as the mask.
Json masked_database_section(const Json& stored);
// Where a posted section holds the mask for a password, the stored one instead: none when none
// is stored, or when it was stored for another server (driver, host, port) or user.
void keep_masked_passwords(Json& section, const Json& stored);
// Replaces the `database` section and writes the file. When the file cannot be written the
// section goes back to what it was (or away again), so the running settings never hold a
// connection the file does not: false then.
bool save_database_section(ConfigLoader& config, Json section);

void register_setup_routes(http::Blueprint& bp, ConfigLoader& config, SetupRoutesOptions options);

}  // namespace qv::host
