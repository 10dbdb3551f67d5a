/*
 * Puts delivery guarantees, saved state and database transactions behind one object, passing most
 * calls on to the part that does the work. The delivery manager and the state store are built in
 * the constructor and started and stopped together; a checkpoint is an ordinary entry of the state
 * store under a prefixed key. Critical operations use neither, only the engine.
 */
#include "security/data_integrity_manager.hpp"

#include "db/orm_session.hpp"

namespace qv::security {

// engine_ takes a copy because the same pointer is moved into the state store afterwards; the
// members are initialised in that order.
DataIntegrityManager::DataIntegrityManager(const Json& config, std::shared_ptr<db::OrmEngine> engine,
                                           std::shared_ptr<Clock> clock, std::shared_ptr<RandomSource> random)
    : engine_(engine),
      delivery_(std::make_shared<DeliveryGuaranteeManager>(json_member(config, "delivery_guarantee"), clock, random)),
      state_(std::make_shared<StatePersistence>(json_member(config, "state_persistence"), std::move(engine), clock)) {}

void DataIntegrityManager::start(boost::asio::any_io_executor ex) {
  delivery_->start(ex);
  state_->start(std::move(ex));
  log_.info("DataIntegrityManager запущен");
}

void DataIntegrityManager::stop() {
  delivery_->stop();
  state_->stop();
  log_.info("DataIntegrityManager остановлен");
}

void DataIntegrityManager::detach_loops() {
  delivery_->idempotency().stop();
  state_->detach_loop();
}

Json DataIntegrityManager::execute_critical_operation(const std::function<Json(db::Session&)>& operation) {
  try {
    // The transaction call does the commit or the rollback; the catch below only logs and passes
    // the error on.
    return db::TransactionManager(engine_).transaction([&](db::Session& s) { return operation(s); });
  } catch (const std::exception& e) {
    log_.error(std::string("Ошибка в критической операции: ") + e.what());
    throw;
  }
}

void DataIntegrityManager::save_checkpoint(const std::string& checkpoint_name, Json data) {
  // Set first, so that the save on the next line includes the new entry.
  state_->set_state("checkpoint:" + checkpoint_name, std::move(data));
  state_->save_state_checked();
}

Json DataIntegrityManager::load_checkpoint(const std::string& checkpoint_name, const Json& def) const {
  return state_->get_state("checkpoint:" + checkpoint_name, def);
}

Json DataIntegrityManager::get_stats() const {
  return Json{{"delivery_guarantee",
               {{"default_guarantee", std::string(to_string(delivery_->default_guarantee()))},
                {"pending_requests", 0}}},
              {"state_persistence", {{"backend", state_->backend()}, {"state_keys_count", state_->size()}}},
              {"idempotency", {{"processed_requests", delivery_->idempotency().size()}}}};
}

}  // namespace qv::security
