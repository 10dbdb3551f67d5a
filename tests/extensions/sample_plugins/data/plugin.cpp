// A plugin with a table of its own: created by its schema migration, reached through the data
// access service; and a value sealed with the core's data encryption and opened again.
#include "quillvane/plugin.hpp"

namespace {

using namespace qv::sdk;

// The lambdas registered in start() hold a reference to the plugin's context and ask it for a
// service at each request, so the context must outlive the routes. POST /notes passes the JSON
// body on as a row of demo_notes and GET /notes reads the same table back in id order, which needs
// the migration to have run first. POST /sealed touches no table.
class NotesPlugin : public BasePlugin {
 public:
  using BasePlugin::BasePlugin;
  PluginMetadata get_metadata() const override { return exported_metadata(); }

  std::vector<SchemaMigration> get_schema_migrations() override {
    // IF NOT EXISTS lets the statement run again over a table that is already there.
    return {{"demo notes table",
             "CREATE TABLE IF NOT EXISTS demo_notes (id BIGINT AUTO_INCREMENT PRIMARY KEY, title VARCHAR(200), "
             "tags TEXT)"}};
  }

  void start() override {
    if (skip_if_disabled()) return;
    PluginContext& ctx = context();
    ctx.register_data_tables({"demo_notes"});
    ctx.register_route("/notes", {"add-note", "Adds a note"}, [&ctx](Request& request) -> Response {
      // A request that yields no JSON goes on as an empty object.
      auto body = request.json().value_or(qv::Json::object());
      auto id = ctx.get_plugin_data_access()->insert_json("demo_notes", body);
      // When the insert yields no id, the 201 reply carries a null id.
      return api_success({.data = qv::Json{{"id", id ? qv::Json(*id) : qv::Json()}}, .status_code = 201});
    }, {"POST"});
    ctx.register_route("/notes", {"list-notes", "Lists the notes"}, [&ctx](Request&) -> Response {
      return api_success({.data = ctx.get_plugin_data_access()->find_many("demo_notes", qv::Json::object(),
                                                                          FindOptions{.order = "id"})});
    });
    ctx.register_route("/sealed", {"seal", "Encrypts and decrypts the body's text"}, [&ctx](Request& request) {
      auto body = request.json().value_or(qv::Json::object());
      const std::string text = body.value("text", "");
      auto encryption = ctx.get_data_encryption();
      const std::string sealed = encryption->encrypt(text);
      return api_success({.data = qv::Json{{"sealed", sealed}, {"opened", encryption->decrypt(sealed)}}});
    }, {"POST"});
  }
};

}  // namespace

QV_PLUGIN(NotesPlugin, R"({"name": "notes", "version": "1.0.0", "description": "Notes on a table of its own",
                          "author": "Quillvane Tests", "permissions": ["register_routes", "access_database"]})")
