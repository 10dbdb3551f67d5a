/*
 * Keeps the setup token in memory and in a file beside the configuration, so a restart before
 * completion goes on with the same token. mu_ guards token_ and is not recursive, which is why
 * matches() calls ensure() without holding it.
 */
#include "host/setup_token.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <openssl/crypto.h>

#include "kernel/clock.hpp"
#include "kernel/logger.hpp"

namespace qv::host {

namespace fs = std::filesystem;

SetupToken::SetupToken(const ConfigLoader& config) {
  fs::path dir = config.config_file().parent_path();
  // A bare file name such as "config.yml" has an empty parent, which becomes ".".
  path_ = (dir.empty() ? fs::path(".") : dir) / "setup_token";
}

std::string SetupToken::ensure() {
  std::lock_guard lk(mu_);
  if (!token_.empty()) return token_;
  Logger log("setup");
  {
    std::ifstream in(path_);
    std::string t;
    // A first line under 32 characters, as from a cut-off write, is ignored and the file replaced.
    if (in && std::getline(in, t) && t.size() >= 32) {
      token_ = t;
      log.warning("Токен настройки (заголовок X-Setup-Token) находится в файле %s", path_.string());
      return token_;
    }
  }
  token_ = RandomSource::secure()->hex(24);
  // The mode given to open() applies only to a newly created file; fchmod also tightens an
  // existing one.
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    std::string line = token_ + "\n";
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (!ok) log.error("Не удалось записать токен настройки в %s", path_.string());
  } else {
    log.error("Не удалось записать токен настройки в %s", path_.string());
  }
  log.warning("Настройка не завершена. Токен настройки (заголовок X-Setup-Token): %s (файл %s)", token_,
              path_.string());
  return token_;
}

bool SetupToken::matches(const std::string& presented) {
  std::string t = ensure();
  // The lengths must agree first, as CRYPTO_memcmp reads t.size() bytes from both.
  if (t.empty() || presented.size() != t.size()) return false;
  return CRYPTO_memcmp(presented.data(), t.data(), t.size()) == 0;
}

void SetupToken::discard() {
  std::lock_guard lk(mu_);
  token_.clear();
  std::error_code ec;
  fs::remove(path_, ec);
}

}  // namespace qv::host
