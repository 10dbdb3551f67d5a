#pragma once
// Parsed menu manifests by owner and file, kept for an hour and while the file's modification
// time does not move forward. Shared by all threads.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv::admin {

class MenuCache {
 public:
  explicit MenuCache(std::shared_ptr<Clock> clock, std::chrono::seconds ttl = std::chrono::seconds(3600));

  // The entry exists, was stored no more than the time to live ago, and the file (when it
  // exists) was not modified after the time stored with it.
  bool is_valid(const std::string& key, const std::filesystem::path& file) const;
  std::optional<Json> get(const std::string& key) const;
  void set(const std::string& key, Json data, std::filesystem::file_time_type modified);
  // Logs "Кэш метаданных меню очищен".
  void clear();

 private:
  struct Entry {
    Json data;
    std::filesystem::file_time_type modified;
    std::chrono::system_clock::time_point stored;
  };

  Logger log_{"core.admin.menu_cache"};
  std::shared_ptr<Clock> clock_;
  std::chrono::seconds ttl_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

}  // namespace qv::admin
