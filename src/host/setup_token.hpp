#pragma once
// The one-time setup token: until setup is complete, the setup routes that write the
// configuration, touch a database server or create the administrator require it in the
// X-Setup-Token header. It is kept in a file beside the configuration (mode 0600) and
// written to the log, so only someone with access to the host can run the wizard.
#include <filesystem>
#include <mutex>
#include <string>

#include "kernel/config_loader.hpp"

namespace qv::host {

inline constexpr const char* kSetupTokenHeader = "X-Setup-Token";

class SetupToken {
 public:
  explicit SetupToken(const ConfigLoader& config);
  // The token, read from its file or created (and logged) when there is none.
  std::string ensure();
  // Constant-time check of a presented token; false when none exists.
  bool matches(const std::string& presented);
  // Removes the file after completion.
  void discard();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::mutex mu_;
  std::string token_;
};

}  // namespace qv::host
