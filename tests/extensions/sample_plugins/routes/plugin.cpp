// Routes of all three kinds, a route that checks for an administrator, a route that fails with
// an SDK error, a "files" capability, and admin panel extensions: a dashboard widget, a settings
// section and content for the top of the dashboard.
#include "quillvane/plugin.hpp"

namespace {

using namespace qv::sdk;

// Serves fixed answers, so a caller can tell which registration it reached. DemoFiles stores
// nothing: it echoes the details of an upload, knows no metadata and builds a URL from whatever id
// it is given. DemoPlugin's start() registers the routes, the provider and the panel extensions in
// one go, and none of them shares changing state.
class DemoFiles : public qv::FilesPort {
 public:
  bool is_available() override { return true; }
  qv::FileRef upload_bytes(const std::string& data, const std::string& filename, const std::string& mime_type,
                           const std::optional<std::string>&, const qv::Json&) override {
    // The bytes are only measured, not kept: each upload gets the same id, and 3 bytes of data
    // give size 3.
    qv::FileRef ref;
    ref.id = "demo-1";
    ref.filename = filename;
    ref.mime_type = mime_type;
    ref.size = int64_t(data.size());
    return ref;
  }
  std::optional<qv::FileRef> get_metadata(const std::string&) override { return std::nullopt; }
  std::optional<std::string> resolve_delivery_url(const std::string& file_id, std::optional<int64_t>,
                                                  const std::optional<std::string>&) override {
    // The id is not looked up, so "f1" gives "/files/f1" though nothing was uploaded under it.
    return "/files/" + file_id;
  }
  bool delete_file(const std::string&, bool) override { return true; }
  qv::Json get_health() override { return {{"status", "ok"}, {"detail", "demo"}}; }
};

class DemoPlugin : public BasePlugin {
 public:
  using BasePlugin::BasePlugin;
  PluginMetadata get_metadata() const override { return exported_metadata(); }

  void start() override {
    if (skip_if_disabled()) return;
    PluginContext& ctx = context();
    // The path is the same as that of the admin route below; the "kind" member tells which of the
    // two answered.
    ctx.register_route("/items", {"list-items", "List the demo items"}, [](Request&) -> Response {
      return api_success({.data = qv::Json{{"items", {"a", "b"}}, {"kind", "plugin"}}});
    });
    ctx.register_admin_route(
        "/items", {"admin-items", "The demo items for signed-in users"},
        [](Request&) -> Response { return api_success({.data = qv::Json{{"kind", "admin"}}}); }, {"GET"},
        std::vector<std::string>{"service_view"});
    ctx.register_admin_route("/secure", {"secure", "Administrators only"}, [&ctx](Request& request) -> Response {
      // An empty result means the caller may go on; otherwise it holds the finished refusal. The
      // check must stay ahead of the reply, because this registration names no permissions.
      if (auto refused = ctx.require_admin(request)) return *refused;
      return api_success({.data = qv::Json{{"secret", "for administrators"}}});
    });
    ctx.register_public_route("/hello", {"hello", "A public greeting"}, [](Request& request) -> Response {
      // Without a name argument the answer is "hello world".
      return Response::text("hello " + request.arg("name").value_or("world"));
    });
    // Throws instead of building a reply, which leaves the error answer to the host.
    ctx.register_route("/fail", {"fail", ""}, [](Request&) -> Response { throw DatabaseError("demo failure"); });
    ctx.register_capability("files", std::make_shared<DemoFiles>());
    ctx.register_admin_hook("admin_dashboard_widgets", [](const qv::Json&) {
      return qv::Json{{"id", "demo-widget"}, {"title", "Demo widget"}, {"content", "Demo items: 2"}};
    }, 5);
    ctx.register_admin_hook("admin_settings_sections", [](const qv::Json&) {
      // This hook returns a list with one section, while the widget hook above returns a bare
      // object. The extra braces matter: they make the three pairs one object inside the array.
      return qv::Json::array({{{"id", "demo-settings"}, {"title", "Demo settings"}, {"order", 50}}});
    });
    ctx.register_injection_zone("admin.dashboard.top", "<div class=\"demo-zone\">Demo zone</div>");
    ctx.get_logger().info("demo started with password=hunter2");
  }
};

}  // namespace

QV_PLUGIN(DemoPlugin, R"({"name": "demo", "version": "1.0.0", "description": "Demo routes",
                         "author": "Quillvane Tests", "dependencies": [],
                         "permissions": ["register_routes", "register_capability"]})")
