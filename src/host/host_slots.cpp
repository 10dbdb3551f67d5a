/*
 * Keeps the objects the host attaches after construction and may replace while requests run:
 * routing views, key store, security checks, module gateway and database. Getters copy the value
 * or shared pointer under a short lock, so callers work on it without holding the lock and a
 * replacement cannot free it under them. The database can also be created on demand, followed by
 * the schema check and the extensions' migrations.
 */
#include "host/host_slots.hpp"

#include "db/database_manager.hpp"
#include "db/extension_migrations.hpp"
#include "db/schema_checker.hpp"
#include "host/app_manager.hpp"
#include "host/module_gateway.hpp"
#include "host/security_middleware.hpp"
#include "kernel/config_loader.hpp"

namespace qv::host {

namespace {

// Looks up the key store on every call, so it can be handed out before a store is attached and
// follows later replacements. With no store every key is refused and may_block is false. The local
// pointer keeps the store alive for the length of the call.
class AttachedKeyStore : public identity::ApiKeyValidator {
 public:
  explicit AttachedKeyStore(std::shared_ptr<const HostSlots> slots) : slots_(std::move(slots)) {}
  std::optional<Json> validate_api_key(const std::string& key) override {
    auto v = slots_->api_key_manager();
    return v ? v->validate_api_key(key) : std::nullopt;
  }
  bool may_block() const override {
    auto v = slots_->api_key_manager();
    return v && v->may_block();
  }

 private:
  std::shared_ptr<const HostSlots> slots_;
};

}  // namespace

std::shared_ptr<identity::ApiKeyValidator> attached_key_store(std::shared_ptr<const HostSlots> slots) {
  return std::make_shared<AttachedKeyStore>(std::move(slots));
}

HostSlots::HostSlots(ConfigLoader& config) : config_(config), schema_pass_(std::make_unique<db::SchemaPassOnce>()) {}

// Defined here, where db::SchemaPassOnce is a complete type, as deleting it through unique_ptr
// requires.
HostSlots::~HostSlots() = default;

Json HostSlots::static_services() const {
  std::lock_guard lock(mu_);
  return static_services_;
}

Json HostSlots::error_pages() const {
  std::lock_guard lock(mu_);
  return error_pages_;
}

void HostSlots::set_routing_views(Json static_services, Json error_pages) {
  std::lock_guard lock(mu_);
  static_services_ = std::move(static_services);
  error_pages_ = std::move(error_pages);
}

void HostSlots::set_module_gateway(std::shared_ptr<ModuleGateway> gateway) {
  std::lock_guard lock(mu_);
  // Published as a raw atomic pointer, so it can be read without the lock. The vector keeps
  // earlier gateways alive, because a reader may still be using a pointer it loaded before the
  // swap. Passing null clears the pointer but releases none of them.
  module_gateway_ptr_.store(gateway.get(), std::memory_order_release);
  if (gateway) module_gateways_.push_back(std::move(gateway));
}

std::shared_ptr<identity::ApiKeyValidator> HostSlots::api_key_manager() const {
  std::lock_guard lock(mu_);
  return api_key_manager_;
}

void HostSlots::set_api_key_manager(std::shared_ptr<identity::ApiKeyValidator> v) {
  std::lock_guard lock(mu_);
  api_key_manager_ = std::move(v);
}

std::shared_ptr<SecurityChecks> HostSlots::security_manager() const {
  std::lock_guard lock(mu_);
  return security_manager_;
}

void HostSlots::set_security_manager(std::shared_ptr<SecurityChecks> s) {
  std::lock_guard lock(mu_);
  security_manager_ = std::move(s);
}

void HostSlots::attach_database(std::shared_ptr<db::DatabaseManager> db) {
  std::lock_guard lock(mu_);
  // Only a different database needs the schema pass again; attaching the same one keeps the
  // finished pass.
  if (db_ != db) schema_pass_->reset();
  db_ = std::move(db);
}

std::shared_ptr<db::DatabaseManager> HostSlots::db_manager() const {
  std::lock_guard lock(mu_);
  return db_;
}

void HostSlots::ensure_db() {
  std::shared_ptr<db::DatabaseManager> db;
  {
    // A separate mutex is held while connecting, so two callers cannot create two managers, while
    // the getters, which use mu_, do not wait for a slow connection.
    std::lock_guard lock(ensure_mu_);
    db = db_manager();
    if (!db) {
      try {
        db = std::make_shared<db::DatabaseManager>(config_);
        Json r = db->connect();
        if (!r.value("success", false))
          logger_.warning("Не удалось подключиться к БД: %s", r.value("message", std::string()));
      } catch (const std::exception& e) {
        logger_.warning("Не удалось подключиться к БД: %s", e.what());
      }
      // A manager whose connect failed is attached too, so later calls reuse it and do not connect
      // again here. db is null only if construction threw, and then the next call tries afresh.
      if (db) attach_database(db);
    }
  }
  if (!db) return;
  // The schema check and the migrations are guarded separately, so a failed check is logged and
  // the migrations still run. They run on each call once an application manager exists.
  try {
    schema_pass_->ensure(*db);
  } catch (const std::exception& e) {
    logger_.warning("Не удалось проверить схему БД: %s", e.what());
  }
  if (AppManager* am = app_manager()) {
    try {
      db::run_extension_schema_migrations(*db, am->migration_sources());
    } catch (const std::exception& e) {
      logger_.warning("Миграции расширений (модули/плагины): %s", e.what());
    }
  }
}

}  // namespace qv::host
