// Request middleware: "X-Gate: block" is answered 429, "X-Gate: deny" 403; after the route a
// request with "X-Gate-Tag" gets its reply copied with the header X-Gated.
#include "quillvane/plugin.hpp"

namespace {

using namespace qv::sdk;

// Registers two middlewares that share no state. The first looks only at the request and either
// answers in place of the route or returns nullopt to let it through. The second is registered for
// "after" and replaces the reply with a tagged one.
class GatePlugin : public BasePlugin {
 public:
  using BasePlugin::BasePlugin;
  PluginMetadata get_metadata() const override { return exported_metadata(); }

  void start() override {
    if (skip_if_disabled()) return;
    context().register_middleware([](Request& request, const Response*) -> std::optional<Response> {
      // A request without the header equals neither word and passes.
      auto gate = request.header("X-Gate");
      if (gate == "block") return Response::json({{"error", "blocked"}}, 429);
      if (gate == "deny") return Response::json({{"error", "denied"}}, 403);
      return std::nullopt;
    });
    context().register_middleware(
        [](Request& request, const Response* reply) -> std::optional<Response> {
          if (!reply || !request.header("X-Gate-Tag")) return std::nullopt;
          // The reply is const, so the header goes on a copy, whose return replaces the original.
          Response tagged = *reply;
          tagged.set_header("X-Gated", *request.header("X-Gate-Tag"));
          return tagged;
        },
        "after");
  }
};

}  // namespace

QV_PLUGIN(GatePlugin, R"({"name": "gate", "version": "1.0.0", "description": "Request gate",
                         "author": "Quillvane Tests", "permissions": ["register_middleware"]})")
