#pragma once
// Key/value state of the process (checkpoints among it), held in memory and saved whole to the
// core database (table quillvane_state) or to a JSON file; loaded and merged at start, saved by
// an autosave loop. Thread-safe.
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"
#include "security/state_entry.hpp"

namespace qv::db {
class OrmEngine;
}
namespace qv::http {
class PeriodicTask;
}

namespace qv::security {

class StatePersistence : public std::enable_shared_from_this<StatePersistence> {
 public:
  // config: the `state_persistence` section (backend "database", else the file file_path
  // "state.json"; auto_save_interval 60 s). The database back end writes through ORM sessions
  // on `engine`, the process-wide one when null.
  explicit StatePersistence(const Json& config = Json::object(), std::shared_ptr<db::OrmEngine> engine = nullptr,
                            std::shared_ptr<Clock> clock = nullptr);
  ~StatePersistence();
  StatePersistence(const StatePersistence&) = delete;
  StatePersistence& operator=(const StatePersistence&) = delete;

  // Loads the stored state, then saves every auto_save_interval on ex. Blocking (the load). A
  // second call does nothing. The object must be owned by a shared_ptr.
  void start(boost::asio::any_io_executor ex);
  // Ends the loop and saves once more.
  void stop();
  // Ends the loop without saving (its executor is going away).
  void detach_loop();

  // Throws StateEntryError for a key or value the store could not keep.
  void set_state(const std::string& key, Json value);
  Json get_state(const std::string& key, const Json& def = nullptr) const;
  // The whole map at once, saved to the store. Never throws; a failure is logged.
  void save_state();
  // The same, throwing the failure after logging it.
  void save_state_checked();
  // Merges the stored map into memory (stored keys win). Never throws.
  void load_state();

  std::size_t size() const;
  const std::string& backend() const { return backend_; }
  bool uses_database() const { return backend_ == "database"; }

 private:
  std::shared_ptr<db::OrmEngine> engine() const;
  void save_to_database(const Json& state);
  void save_to_file(const Json& state) const;
  Json load_from_database();
  Json load_from_file() const;

  Logger log_{"security.integrity"};
  std::string backend_ = "database";
  std::string file_path_ = "state.json";
  std::chrono::milliseconds auto_save_interval_{60000};
  std::shared_ptr<db::OrmEngine> engine_;
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;  // the map
  Json state_ = Json::object();
  std::mutex save_mu_;  // one save at a time, so a later copy never lands before an earlier one
  std::mutex task_mu_;
  bool started_ = false;
  std::unique_ptr<http::PeriodicTask> autosave_;
};

}  // namespace qv::security
