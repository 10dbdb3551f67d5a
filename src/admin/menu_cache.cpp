/*
 * Holds parsed manifests in a map guarded by one mutex. Readers ask is_valid and then get; each
 * locks separately, so an entry can vanish in between and get may still answer nothing.
 */
#include "admin/menu_cache.hpp"

namespace qv::admin {

namespace fs = std::filesystem;

MenuCache::MenuCache(std::shared_ptr<Clock> clock, std::chrono::seconds ttl)
    : clock_(clock ? std::move(clock) : Clock::system()), ttl_(ttl) {}

bool MenuCache::is_valid(const std::string& key, const fs::path& file) const {
  std::optional<fs::file_time_type> stored_modified;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    // An entry exactly as old as the time to live is still valid.
    if (clock_->now() - it->second.stored > ttl_) return false;
    stored_modified = it->second.modified;
  }
  // The file system is asked after the lock is released, so a slow disk does not hold up other
  // threads.
  std::error_code ec;
  if (!fs::exists(file, ec)) return true;
  auto modified = fs::last_write_time(file, ec);
  // An unreadable time keeps the entry.
  return ec || modified <= *stored_modified;
}

std::optional<Json> MenuCache::get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second.data;
}

void MenuCache::set(const std::string& key, Json data, fs::file_time_type modified) {
  std::lock_guard lock(mu_);
  entries_[key] = Entry{std::move(data), modified, clock_->now()};
}

void MenuCache::clear() {
  {
    std::lock_guard lock(mu_);
    entries_.clear();
  }
  log_.info("Кэш метаданных меню очищен");
}

}  // namespace qv::admin
