/*
 * Copies requests and replies field by field between the web framework's types and the SDK's, and
 * keeps a way back to the live context through the host pointer.
 */
#include "extensions/plugin_http_adapter.hpp"

namespace qv::extensions {

namespace {

sdk::NameValues pairs_of(const http::MultiDict& items) {
  sdk::NameValues out;
  out.reserve(items.size());
  // Nothing is merged here: a name that the iteration yields twice gives two pairs.
  for (const auto& [k, v] : items) out.emplace_back(k, v);
  return out;
}

}  // namespace

sdk::Request to_sdk_request(http::RequestContext& ctx, sdk::HostRequest& host) {
  const http::Request& r = ctx.request();
  sdk::Request out;
  out.method = r.method;
  out.path = r.path;
  out.query_string = r.query_string;
  out.query = pairs_of(r.query);
  out.headers = pairs_of(r.headers);
  out.params.assign(ctx.params().begin(), ctx.params().end());
  out.body = r.body;
  out.remote_addr = r.remote_addr;
  out.host = &host;
  return out;
}

sdk::Response to_sdk_response(const http::Response& response) {
  sdk::Response out(response.status);
  out.headers = pairs_of(response.headers);
  // A streamed reply arrives with an empty body; its status and headers are still copied.
  if (!response.stream) out.body = response.body;
  return out;
}

http::Response to_http_response(const sdk::Response& response) {
  http::Response out(response.status);
  for (const auto& [k, v] : response.headers) out.headers.add(k, v);
  out.body = response.body;
  return out;
}

http::RequestContext* host_context(const sdk::Request& request) {
  return request.host ? &request.host->ctx : nullptr;
}

}  // namespace qv::extensions
