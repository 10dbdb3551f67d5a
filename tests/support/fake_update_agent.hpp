#pragma once
// A scripted update agent on a Unix socket, speaking its HTTP protocol: GET /health,
// POST /v1/jobs (answers with an agent_job_id) and GET /v1/jobs/<id> (answers the next of the
// scripted job states, the last one repeated). Records what it was sent. Header-only.
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/client_fakes.hpp"

namespace qv::test {

struct AgentReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class FakeUpdateAgent {
 public:
  explicit FakeUpdateAgent(std::string socket_path) : path_(std::move(socket_path)) {
    server_ = std::make_unique<UnixFakeServer>(path_, serve_each<UnixFakeConn>([this](const FakeRequest& r) {
      return reply_to(r);
    }));
  }
  const std::string& socket_path() const { return path_; }

  void set_health(AgentReply r) { std::lock_guard lk(mu_); health_ = std::move(r); }
  void set_submit(AgentReply r) { std::lock_guard lk(mu_); submit_ = std::move(r); }
  // Replies to the status polls, in turn; the last one answers every later poll.
  void set_job_replies(std::vector<AgentReply> replies) {
    std::lock_guard lk(mu_);
    jobs_.assign(replies.begin(), replies.end());
  }
  // A status poll reply {"job": {"status": status, "message": message}}.
  static AgentReply job_state(const std::string& status, const std::string& message = "") {
    return {200, R"({"job": {"status": ")" + status + R"(", "message": ")" + message + R"("}})"};
  }

  struct Seen {
    std::string method, target, body;
  };
  std::vector<Seen> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  int connections() const { return server_->accepted(); }

 private:
  std::string reply_to(const FakeRequest& r) {
    std::lock_guard lk(mu_);
    std::string target(r.target());
    seen_.push_back({std::string(r.method_string()), target, r.body()});
    AgentReply a{404, R"({"error": "no such route"})"};
    if (target == "/health") {
      a = health_;
    } else if (target == "/v1/jobs" && r.method() == fhttp::verb::post) {
      a = submit_;
    } else if (target.rfind("/v1/jobs/", 0) == 0 && !jobs_.empty()) {
      a = jobs_.front();
      if (jobs_.size() > 1) jobs_.pop_front();
    }
    return fake_reply(a.status, a.body, {{"Content-Type", a.content_type}});
  }

  std::string path_;
  mutable std::mutex mu_;
  AgentReply health_{200, R"({"status": "ok"})"};
  AgentReply submit_{200, R"({"agent_job_id": "agent-1"})"};
  std::deque<AgentReply> jobs_{job_state("completed", "done")};
  std::vector<Seen> seen_;
  std::unique_ptr<UnixFakeServer> server_;
};

}  // namespace qv::test
