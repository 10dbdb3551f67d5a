/*
 * Works out the API version of a request and wraps handlers so that only named versions reach
 * them. Both constructors end in init(), which puts the default into the supported list, so the
 * fallback at the end of the lookup is itself a supported version. A guard with a non-empty list
 * runs the lookup on each request and compares the result with that list, which may be narrower
 * than the supported one.
 */
#include "host/api_versioning.hpp"

#include <algorithm>

#include "http/context.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "kernel/logger.hpp"

namespace qv::host {

namespace {

// "v1" and "v12" pass; "v", "1" and "v1.2" do not.
bool is_version_text(const std::string& s) {
  return s.size() >= 2 && s[0] == 'v' && std::all_of(s.begin() + 1, s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string trim(std::string s) {
  auto b = s.find_first_not_of(" \t");
  auto e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

}  // namespace

APIVersioning::APIVersioning(const Json& config) {
  Json api = config.is_object() && config.contains("api") && config["api"].is_object() ? config["api"] : Json::object();
  Json def = api.value("default_version", Json("v1"));
  default_ = def.is_string() ? def.get<std::string>() : "v1";
  // An array with no strings leaves supported_ empty here, and init() then adds the default; a
  // value that is not an array becomes v1 alone.
  Json sup = api.value("supported_versions", Json::array({"v1"}));
  if (sup.is_array()) {
    for (const auto& v : sup) {
      if (v.is_string()) supported_.push_back(v.get<std::string>());
    }
  } else {
    supported_ = {"v1"};
  }
  init();
}

APIVersioning::APIVersioning(std::string default_version, std::vector<std::string> supported)
    : default_(std::move(default_version)), supported_(std::move(supported)) {
  init();
}

void APIVersioning::init() {
  if (!is_supported(default_)) supported_.push_back(default_);
  std::string list = "[";
  for (std::size_t i = 0; i < supported_.size(); ++i) list += (i ? ", '" : "'") + supported_[i] + "'";
  list += "]";
  Logger("core.domain.platform.api_versioning")
      .info("API Versioning initialized. Default: %s, Supported: %s", default_, list);
}

bool APIVersioning::is_supported(const std::string& version) const {
  return std::find(supported_.begin(), supported_.end(), version) != supported_.end();
}

std::string APIVersioning::get_version_from_request(const http::Request& request) const {
  // "/api/v1/x" splits into "", "api", "v1", "x".
  const std::string& path = request.path;
  if (path.rfind("/api/", 0) == 0) {
    auto end = path.find('/', 5);
    // For "/api/v2/x" the next slash is at 7, so substr(5, 2) gives "v2"; "/api/v2" has no further
    // slash and is read to its end.
    std::string seg = path.substr(5, end == std::string::npos ? std::string::npos : end - 5);
    if (is_version_text(seg) && is_supported(seg)) return seg;
  }
  std::string accept = request.header("Accept");
  auto pos = accept.find("version=");
  if (pos != std::string::npos) {
    // Skips the 8 characters of "version=": "application/json; version=v2; q=1" yields "v2".
    std::string rest = accept.substr(pos + 8);
    std::string candidate = trim(rest.substr(0, rest.find(';')));
    if (is_supported(candidate)) return candidate;
  }
  if (auto h = request.headers.find("X-API-Version"); h && is_supported(*h)) return *h;
  return default_;
}

http::Handler APIVersioning::version_required(std::vector<std::string> versions, http::Handler handler) const {
  // shared_from_this() needs the object to be owned by a shared_ptr, otherwise it throws; the
  // captured pointer keeps the object alive as long as the handler.
  auto self = shared_from_this();
  return [self, versions = std::move(versions), handler = std::move(handler)](http::RequestContext& ctx) {
    if (versions.empty()) return handler(ctx);
    std::string v = self->get_version_from_request(ctx.request());
    if (std::find(versions.begin(), versions.end(), v) != versions.end()) return handler(ctx);
    Json body = {{"success", false},
                 {"error", "API version " + v + " is not supported for this endpoint"},
                 {"supported_versions", versions},
                 {"requested_version", v}};
    return http::Response::json(body, 400);
  };
}

}  // namespace qv::host
