#pragma once
// Which API version a request asks for ("v" + digits), and the guard that refuses others.
#include <memory>
#include <string>
#include <vector>

#include "http/blueprint.hpp"
#include "kernel/json.hpp"

namespace qv::http {
class Request;
}

namespace qv::host {

class APIVersioning : public std::enable_shared_from_this<APIVersioning> {
 public:
  // config: the whole configuration map (section `api`: default_version, supported_versions).
  explicit APIVersioning(const Json& config);
  APIVersioning(std::string default_version, std::vector<std::string> supported);

  // The path segment after /api/, else Accept's version=, else X-API-Version, else the default;
  // each only when it is a supported version.
  std::string get_version_from_request(const http::Request& request) const;
  // Lets the request through when no versions are named or its version is one of them; else 400.
  http::Handler version_required(std::vector<std::string> versions, http::Handler handler) const;

  const std::string& default_version() const { return default_; }
  const std::vector<std::string>& supported_versions() const { return supported_; }
  bool is_supported(const std::string& version) const;

 private:
  void init();
  std::string default_;
  std::vector<std::string> supported_;
};

}  // namespace qv::host
