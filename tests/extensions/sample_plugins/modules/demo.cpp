// A functional module using every operation of its context: a route group, admin menu items, a
// capability, audit events, owned migrations, the core's API-key store and class-level schema
// statements. GET /api/demo-module/state tells how often the core called its lifecycle.
#include <atomic>

#include "quillvane/module.hpp"

namespace {

using namespace qv::sdk;

// Counts lifecycle calls and migration upgrades in one process-wide object that both the module
// and its route handlers reach through counters(). on_load() does all the registering: it fills a
// blueprint with four routes, hands it over, then adds the menu item, the capability and the
// migrations. The counts are atomic, so a request may read them while a lifecycle call changes
// them.
struct Counters {
  std::atomic<int> loads{0}, starts{0}, stops{0}, upgrades{0};
};
// The static is built on the first call and belongs to no Demo object, so the counts carry on if
// the module is created again within the same loaded library.
Counters& counters() {
  static Counters c;
  return c;
}

// Adds nothing to its base: the capability only shows that a provider is registered under the
// name.
class Marker : public qv::CapabilityProvider {};

class Demo : public BaseModule {
 public:
  ModuleMetadata get_metadata() const override { return {"demo", "1.0.0", "functional"}; }

  void on_load(ModuleContext& ctx) override {
    BaseModule::on_load(ctx);
    ++counters().loads;
    ModuleBlueprint bp{"demo_module", "/api/demo-module", {}};
    bp.routes.push_back({"/state", {}, [](Request&) {
                           auto& c = counters();
                           return Response::json(qv::Json{{"loads", c.loads.load()},
                                                          {"starts", c.starts.load()},
                                                          {"stops", c.stops.load()},
                                                          {"upgrades", c.upgrades.load()}});
                         }});
    // This handler and the two after it capture the module itself and call context() when a
    // request comes, so the module must outlive its routes.
    bp.routes.push_back({"/audit", {"POST"}, [this](Request& r) {
                           qv::Json body = qv::Json::parse(r.body);
                           context()->emit_audit(body.value("type", ""), body.value("payload", qv::Json::object()));
                           return Response::json(qv::Json{{"ok", true}});
                         }});
    bp.routes.push_back({"/migrate", {"POST"}, [this](Request&) {
                           bool ok = apply_owned_migrations("demo", context()->logger());
                           // The count is read after the migrations have run, so the reply
                           // includes their upgrades.
                           return Response::json(qv::Json{{"ok", ok}, {"upgrades", counters().upgrades.load()}});
                         }});
    // A key of the core's store, made and checked the way a module's external API would.
    bp.routes.push_back({"/api-key", {"POST"}, [this](Request& r) {
                           qv::Json body = qv::Json::parse(r.body);
                           auto keys = context()->get_api_key_manager();
                           // The single string in braces makes permissions the array
                           // ["mail:send"].
                           qv::Json made = keys->create_api_key(qv::Json{{"name", body.value("name", "")},
                                                                         {"key_type", "service"},
                                                                         {"linked_service_name", "demo"},
                                                                         {"permissions", {"mail:send"}}});
                           // Checks the key just made, so "checked" should give back the name sent
                           // in the body. If no info comes back, name and permissions are null in
                           // the reply.
                           auto info = keys->check_api_key(made.value("key", ""));
                           return Response::json(qv::Json{{"created", made.value("success", false)},
                                                          {"checked", info ? (*info)["name"] : qv::Json()},
                                                          {"permissions", info ? (*info)["permissions"] : qv::Json()},
                                                          {"refused", !keys->check_api_key("not-a-key")},
                                                          {"token_type", TokenType::REFRESH}});
                         }});
    // The blueprint is moved away here, so every route must have been added before this line.
    ctx.register_http_blueprint(std::move(bp));
    MenuItem item;
    item.id = "demo-main";
    item.label = "Demo";
    item.icon = "bi-stars";
    item.path = "/admin/demo";
    item.priority = 90;
    item.permissions = {"plugin_view"};
    ctx.register_admin_menu_item(item);
    ctx.register_capability("demo-marker", std::make_shared<Marker>());
    // Registered as 002 before 001, against the order of their numbers. Both upgrades add one to
    // the same counter, so running each once adds 2 and the count cannot tell which came first.
    // The second callbacks do nothing.
    ctx.register_owned_migration("002", [] { ++counters().upgrades; }, [] {});
    ctx.register_owned_migration("001", [] { ++counters().upgrades; }, [] {});
  }
  void on_start() override {
    // The base call comes first, so a start that throws there is not counted; on_stop() keeps the
    // same order.
    BaseModule::on_start();
    ++counters().starts;
  }
  void on_stop() override {
    BaseModule::on_stop();
    ++counters().stops;
  }
};

// Separate from the owned migrations of on_load(): these statements are handed over through the
// macro at the end and do not touch the upgrades counter.
std::vector<ModuleSchemaMigration> schema() {
  return {{"demo items", "CREATE TABLE IF NOT EXISTS demo_module_items (id INT PRIMARY KEY, title VARCHAR(100))"}};
}

}  // namespace

QV_MODULE(Demo)
QV_MODULE_SCHEMA_MIGRATIONS(schema)
