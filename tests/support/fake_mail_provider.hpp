#pragma once
// A mail provider whose answers a test sets (health, availability, results, throwing calls);
// it records every letter it took. A repeated idempotency key gets the first job id and is not
// stored again.
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillvane/mail.hpp"

namespace qv::test {

class FakeMailProvider : public sdk::MailPort {
 public:
  Json health = Json{{"status", "ok"}};
  bool available = true;
  bool throw_health = false, throw_available = false, throw_send = false, throw_status = false;
  sdk::MailSendResult send_result{.success = true, .job_id = "job-sync-1"};
  std::string job_id = "job-00000001";
  int available_calls = 0;
  std::vector<sdk::MailMessage> sent, queued;
  std::map<std::string, std::string> jobs_by_key;  // repeated idempotency keys get the first job

  sdk::MailSendResult send(const sdk::MailMessage& m) override {
    if (throw_send) throw std::runtime_error("smtp exploded");
    sent.push_back(m);
    return send_result;
  }
  std::string enqueue(const sdk::MailMessage& m) override {
    if (throw_send) throw std::runtime_error("outbox full");
    if (m.idempotency_key) {
      auto [it, fresh] = jobs_by_key.try_emplace(*m.idempotency_key, "job-" + std::to_string(queued.size() + 1) + "-xxxx");
      if (fresh) queued.push_back(m);
      return it->second;
    }
    queued.push_back(m);
    return job_id;
  }
  sdk::MailJobStatus get_job_status(const std::string& id) override {
    if (throw_status) throw std::runtime_error("status store down");
    if (id != job_id) return sdk::MailJobStatus{.job_id = id, .status = "unknown"};
    return sdk::MailJobStatus{.job_id = id, .status = "queued", .attempts = 1};
  }
  bool is_available() override {
    ++available_calls;
    if (throw_available) throw std::runtime_error("availability unknown");
    return available;
  }
  Json get_health() override {
    if (throw_health) throw std::runtime_error("health probe broke");
    return health;
  }
};

}  // namespace qv::test
