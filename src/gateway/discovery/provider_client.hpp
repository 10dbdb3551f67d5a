#pragma once
// The one outbound client of a discovery provider, kept for all its passes so that kept-alive
// connections (and TLS contexts) are reused.
#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "http/client_types.hpp"

namespace qv::http {
class HttpClient;
}

namespace qv::gateway::discovery {

// Made on first use on the calling io thread's executor and dropped when that thread's
// http::Runtime is torn down; outside that runtime (or any) a call gets a client of its own. A
// kept connection that the peer closed meanwhile is replaced by the client itself.
class ProviderClient {
 public:
  ProviderClient();
  // `options` apply when the client is made.
  std::shared_ptr<http::HttpClient> get(const boost::asio::any_io_executor& ex, const http::ClientOptions& options = {});

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qv::gateway::discovery
