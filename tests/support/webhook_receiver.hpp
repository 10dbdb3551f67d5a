#pragma once
// A loopback HTTP receiver for outbound webhooks: records every request as it came (head and
// raw body bytes) and answers by a script (status, body, headers, a delay, or a stall until
// released). Each answer closes its connection.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qv::test {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the raw bytes
  // First value of a header, names compared without regard to case.
  std::optional<std::string> header(const std::string& name) const;
};

struct ScriptedAnswer {
  int status = 200;
  std::string body = "ok";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  bool stall = false;  // send nothing until release() (or the receiver goes)
};

class WebhookReceiver {
 public:
  WebhookReceiver();
  ~WebhookReceiver();
  WebhookReceiver(const WebhookReceiver&) = delete;
  WebhookReceiver& operator=(const WebhookReceiver&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/hook") const;

  // Answers in this order; once they are used up, `fallback`.
  void script(std::vector<ScriptedAnswer> answers, ScriptedAnswer fallback = {});
  std::vector<ReceivedRequest> requests() const;
  std::size_t count() const;
  // Waits until n requests came in; false after the timeout.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Ends every stall now and lets later stalled answers go at once.
  void release();

 private:
  void accept_loop();
  void serve(int fd);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<ScriptedAnswer> script_;
  std::size_t next_ = 0;
  ScriptedAnswer fallback_;
  std::vector<ReceivedRequest> received_;
  bool released_ = false;
  bool stopping_ = false;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace qv::test
