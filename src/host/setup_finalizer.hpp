#pragma once
// Completion of the first-run setup: marks it complete in the configuration file and, in the
// standalone setup server, starts the main application (systemd unit, detached process or a
// manual hint).
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kernel/process_runner.hpp"
#include "kernel/config_loader.hpp"
#include "kernel/json.hpp"

namespace qv::host {

inline constexpr const char* kSetupServerEnv = "QUILLVANE_SETUP_SERVER";
inline constexpr const char* kServiceName = "quillvane";

// What finalize_setup needs of the host; tests replace it to record the commands.
class SetupSystem {
 public:
  virtual ~SetupSystem() = default;
  // /run/systemd/system exists and systemctl is on the search path.
  virtual bool has_systemd() const;
  virtual bool is_root() const;
  virtual std::filesystem::path unit_dir() const { return "/etc/systemd/system"; }
  virtual std::string app_root() const;
  // The running executable, no arguments.
  virtual std::vector<std::string> main_command() const;
  // Runs with output captured. Throws std::system_error when it cannot start.
  virtual ProcessResult run(const std::vector<std::string>& argv);
  // Throws std::system_error when it cannot start.
  virtual void start_detached(const std::vector<std::string>& argv, const std::string& cwd);
};

bool is_setup_server_mode();

// (saved, error text)
std::pair<bool, std::string> mark_setup_completed(ConfigLoader& config);
std::string build_login_url(const ConfigLoader& config, bool relative);
// The unit file text for the main command in the application root.
std::string systemd_unit_text(const std::string& app_root, const std::vector<std::string>& command);
// Words joined by blanks; a word holding blanks or quotes is double-quoted.
std::string join_command(const std::vector<std::string>& words);

// The completion result. `system` is used only in the setup server mode.
Json finalize_setup(ConfigLoader& config, SetupSystem& system);

}  // namespace qv::host
