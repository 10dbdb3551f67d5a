#pragma once
// The SDK's plain request and reply as the web framework's, both ways, for calls into plugin
// code (routes, middleware). Runs on worker threads only: it copies the request.
#include "http/context.hpp"
#include "http/response.hpp"
#include "quillvane/http.hpp"

namespace qv::sdk {
// The core's own state of a request handed to a plugin.
struct HostRequest {
  http::RequestContext& ctx;
};
}  // namespace qv::sdk

namespace qv::extensions {

// The request of ctx; `host` must outlive the result (it lets the plugin's context reach ctx).
sdk::Request to_sdk_request(http::RequestContext& ctx, sdk::HostRequest& host);
sdk::Response to_sdk_response(const http::Response& response);
http::Response to_http_response(const sdk::Response& response);
// The request being served behind an SDK request, or null for one the plugin built itself.
http::RequestContext* host_context(const sdk::Request& request);

}  // namespace qv::extensions
