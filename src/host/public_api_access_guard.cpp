/*
 * Decides per request whether the separate public port may answer, by the live configuration. The
 * hook first asks a per-thread cached flag, then copies the `web` section and derives the ports,
 * the access mode and whether a site key is set. These go to a decision function without side
 * effects, which is run for both possible key outcomes before any key is looked up.
 */
#include "host/public_api_access_guard.hpp"

#include "host/port_guard.hpp"
#include "http/app.hpp"
#include "http/context.hpp"
#include "http/runtime.hpp"
#include "kernel/config_loader.hpp"

namespace qv::host {

// The order of the tests sets the scope of each refusal. A disabled or misconfigured API answers
// 503 for every path on the public port, while a missing key gives 401 only under PUBLIC_PREFIXES,
// so /metrics there needs no key.
std::optional<PublicApiDecision> evaluate_public_api_access_mode(std::string_view path, int port, int admin_port,
                                                                 int public_port, bool separate,
                                                                 std::string_view access_mode, bool public_api_enabled,
                                                                 bool site_key_configured, bool has_valid_api_key) {
  (void)admin_port;
  if (!separate || port != public_port) return std::nullopt;
  if (!public_api_enabled)
    return PublicApiDecision{503, {{"success", false}, {"error", "Public API отключён"}, {"code", "public_api_disabled"}}};
  if (access_mode != "api_key_required") return std::nullopt;
  if (!site_key_configured)
    return PublicApiDecision{503,
                             {{"success", false},
                              {"error", "Misconfiguration: api_key_required без web.public_api_key_id"},
                              {"code", "public_api_misconfigured"}}};
  if (!path_matches(path, PUBLIC_PREFIXES)) return std::nullopt;
  if (!has_valid_api_key)
    return PublicApiDecision{
        401, {{"success", false}, {"error", "Требуется X-API-Key для Public API"}, {"code", "api_key_required"}}};
  return std::nullopt;
}

namespace {

// Tells only whether an id is set: null, an empty string, false, 0 and an empty array or object
// count as not set.
bool site_key_set(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get<std::string>().empty();
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  return !v.empty();
}

// web.public_api_separate, read under the loader's lock only when the tree changed since this
// thread last looked: every request asks, and the lock is shared by all io threads.
bool public_api_separate(const ConfigLoader& config) {
  thread_local std::uint64_t seen = 0;
  thread_local bool separate = false;
  // The version is taken before the value. If the tree changes in between, the newer value is
  // stored under the older version and the next call reads again; the reverse order could keep an
  // old value under the new version.
  const std::uint64_t v = config.version();
  if (v != seen) {
    separate = web_flag(config.get("web.public_api_separate", Json()), false);
    seen = v;
  }
  return separate;
}

}  // namespace

void register_public_api_access_guard(http::App& app, const ConfigLoader& config,
                                      std::shared_ptr<ApiKeyValidator> api_keys) {
  // The loader is captured by reference and must outlive the application's hooks; the validator is
  // kept alive by the captured pointer.
  app.before_request(
      [&config, api_keys](http::RequestContext& ctx) -> std::optional<http::Response> {
        // Without a separate public port nothing here can refuse: skip reading the rest.
        if (!public_api_separate(config)) return std::nullopt;
        const auto& req = ctx.request();
        // get_web_port_config expects the whole configuration map, so the section is wrapped in an
        // object holding just `web`.
        Json whole = Json::object();
        whole["web"] = config.get("web", Json::object());
        WebPortConfig pc = get_web_port_config(whole);
        const Json& web = whole["web"];
        Json mode = web.is_object() ? web.value("public_api_access_mode", Json("open")) : Json("open");
        // A missing, empty or non-string mode falls back to "open", which asks for no key.
        std::string access_mode =
            mode.is_string() && !mode.get<std::string>().empty() ? mode.get<std::string>() : "open";
        bool site_key = web.is_object() && site_key_set(web.value("public_api_key_id", Json()));
        int port = resolve_request_port(req, pc.port);
        auto decide = [&](bool valid_key) {
          return evaluate_public_api_access_mode(req.path, port, pc.port, pc.public_port, pc.public_api_separate,
                                                 access_mode, pc.public_api_enabled, site_key, valid_key);
        };
        // The presented key is checked only when the answer depends on it.
        auto d = decide(true);
        // A refusal even with a valid key is final. If the request also passes without a valid
        // key, the header is never looked at.
        if (!d) {
          d = decide(false);
          if (!d) return std::nullopt;
          if (auto key = req.headers.find("X-API-Key"); key && api_keys) {
            // Must come before the validator call, which could otherwise block the io thread.
            if (api_keys->may_block() && http::Runtime::current()) throw http::NeedsWorkerThread{};
            if (api_keys->is_valid_api_key(*key)) return std::nullopt;
          }
        }
        // Here d holds either a 503 that no key can lift or the 401 for an absent or invalid key.
        return http::Response::json(d->body, d->status);
      },
      http::HookMode::nonblocking);
}

}  // namespace qv::host
