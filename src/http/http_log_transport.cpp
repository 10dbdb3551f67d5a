#include "http/http_log_transport.hpp"

#include <mutex>

#include "http/blocking_http_client.hpp"
#include "kernel/log_sinks.hpp"

namespace qv::http {

void install_http_log_transport() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Never destroyed: log outputs may still send from their threads while the process exits.
    ClientOptions opts;
    opts.max_connections_per_host = 4;
    static auto* client = new BlockingHttpClient(opts);
    set_http_log_transport([](const HttpLogRequest& r) {
      ClientRequest req("POST", r.url);
      req.headers = r.headers;
      if (!find_header(req.headers, "Content-Type")) req.headers.emplace_back("Content-Type", "application/json");
      req.body = r.body;
      req.timeouts = Timeouts{r.timeout, r.timeout, r.timeout};
      // Failures and error statuses are dropped: logging must never disturb the caller.
      client->try_request(std::move(req));
    });
  });
}

}  // namespace qv::http
