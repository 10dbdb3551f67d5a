#pragma once
// Data integrity services of the process: saved state with named checkpoints, delivery with a
// guarantee, and critical operations inside one database transaction. One per process, built at
// start from `data_integrity`. Thread-safe.
#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <string>

#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"
#include "security/delivery_guarantee_manager.hpp"
#include "security/state_persistence.hpp"

namespace qv::db {
class OrmEngine;
class Session;
}

namespace qv::security {

class DataIntegrityManager {
 public:
  // config: the `data_integrity` section. An unknown delivery_guarantee.default_guarantee throws
  // std::invalid_argument. engine: where the state and critical operations go (null: the
  // process-wide ORM engine).
  explicit DataIntegrityManager(const Json& config = Json::object(), std::shared_ptr<db::OrmEngine> engine = nullptr,
                                std::shared_ptr<Clock> clock = nullptr, std::shared_ptr<RandomSource> random = nullptr);

  // Starts the delivery guarantee (its idempotency clean-up loop), then loads the state and
  // starts its autosave loop, on ex. Blocking (the load).
  void start(boost::asio::any_io_executor ex);
  // Stops both; the state is saved once more.
  void stop();
  // Ends the loops without saving (their executor is going away).
  void detach_loops();

  // op(session) inside one transaction: committed when it returns; any error rolls back, is
  // logged ("Ошибка в критической операции: <error>") and thrown again.
  Json execute_critical_operation(const std::function<Json(db::Session&)>& operation);

  // Sets the state key "checkpoint:<name>" and saves the whole state at once. Throws
  // StateEntryError for a name the store cannot keep, and the save's failure.
  void save_checkpoint(const std::string& checkpoint_name, Json data);
  Json load_checkpoint(const std::string& checkpoint_name, const Json& def = nullptr) const;

  // delivery_guarantee: default_guarantee, pending_requests (0: nothing is queued);
  // state_persistence: backend, state_keys_count; idempotency: processed_requests.
  Json get_stats() const;

  StatePersistence& state() { return *state_; }
  const StatePersistence& state() const { return *state_; }
  DeliveryGuaranteeManager& delivery() { return *delivery_; }

 private:
  Logger log_{"security.integrity"};
  std::shared_ptr<db::OrmEngine> engine_;
  std::shared_ptr<DeliveryGuaranteeManager> delivery_;
  std::shared_ptr<StatePersistence> state_;
};

}  // namespace qv::security
