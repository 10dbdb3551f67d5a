// The update agent: a local service on a Unix socket that carries out update jobs for the agent
// execution mode. HTTP/1.1 to host "localhost", a new connection per call, one total time-out.
// Never throws: every failure is a result with `success` false.
#pragma once
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kernel/json.hpp"

namespace qv::market {

struct AgentCallResult {
  bool success = false;
  Json data;                  // the agent's JSON reply, on success
  std::string error;          // on failure
  std::optional<int> status;  // the HTTP status of an error answer to submit_job / get_job

  // {success, data} or {success, error[, status]}.
  Json to_json() const;
};

class UpdateAgentClient {
 public:
  explicit UpdateAgentClient(std::string socket_path, double timeout_seconds = 10.0);

  const std::string& socket_path() const { return socket_path_; }
  double timeout_seconds() const { return timeout_seconds_; }

  boost::asio::awaitable<AgentCallResult> health() const;
  boost::asio::awaitable<AgentCallResult> submit_job(Json payload) const;
  boost::asio::awaitable<AgentCallResult> get_job(std::string agent_job_id) const;

 private:
  std::string socket_path_;
  double timeout_seconds_;
};

}  // namespace qv::market
