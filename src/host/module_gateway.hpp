#pragma once
// The gateway's side of the module routes: whether a routing rule names a module, and the
// forwarding of a request to the module's service. The gateway area implements it.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "http/response.hpp"

namespace qv::http {
class RequestContext;
}

namespace qv::host {

class ModuleGateway {
 public:
  virtual ~ModuleGateway() = default;
  virtual bool has_module(const std::string& module) const = 0;
  // Runs on an io thread and must not block. May throw HttpError 404/503 for the error pages.
  virtual boost::asio::awaitable<http::Response> handle_module_request(http::RequestContext& ctx,
                                                                      const std::string& module,
                                                                      const std::string& path) = 0;
  // handle_module_request when a routing rule names the module, else an awaitable that is not
  // valid(). A gateway that can tell both from one lookup overrides it. The names are the
  // request's route values: they live as long as the request.
  virtual boost::asio::awaitable<http::Response> forward_if_module(http::RequestContext& ctx,
                                                                  const std::string& module,
                                                                  const std::string& path) {
    if (!has_module(module)) return {};
    return handle_module_request(ctx, module, path);
  }
};

}  // namespace qv::host
