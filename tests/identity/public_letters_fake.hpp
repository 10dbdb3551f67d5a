#pragma once
// Letters of the public accounts kept in memory instead of sent: what each letter carried, and
// a switch that makes the next letters fail as an absent mail provider does.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "db/models.hpp"
#include "identity/public_account_letters.hpp"

namespace qv::identitytest {

struct SentLetter {
  std::string to;
  std::string raw_token;
  int64_t token_id = 0;
  std::string kind;  // "verify" or "change"
};

class FakeLetters : public identity::PublicAccountLetters {
 public:
  void send_verify_email(const db::models::User& recipient, const std::string& raw_token, int64_t token_id,
                         identity::EmailTokenPurpose) override {
    keep({recipient.email, raw_token, token_id, "verify"});
  }
  void send_email_change_confirm(const db::models::User&, const std::string& raw_token, int64_t token_id,
                                 const std::string& new_email) override {
    keep({new_email, raw_token, token_id, "change"});
  }
  std::vector<SentLetter> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::atomic<bool> failing{false};

 private:
  void keep(SentLetter l) {
    if (failing) throw identity::mail_unavailable();
    std::lock_guard lock(mu_);
    sent_.push_back(std::move(l));
  }
  mutable std::mutex mu_;
  std::vector<SentLetter> sent_;
};

}  // namespace qv::identitytest
