// The administrator's resend of the verification letter on the real binary with the sample
// outbox mail plugin as the mail provider: the letter lands in the plugin's outbox.
#include <gtest/gtest.h>

#include <fstream>

#include "db/row_values.hpp"
#include "extensions/binary_app.hpp"

namespace qv::plugintest {
namespace {

class ResendOnTheBinary : public BinaryApp {};

TEST_F(ResendOnTheBinary, UnverifiedUserGetsALetterInTheOutbox) {
  place("mail/plugin.so", "outbox_mail/plugin.so");
  start();
  admin_->run("INSERT INTO `" + name_ + "`.users (username, password, email, email_verified) "
              "VALUES ('pat', 'x', 'pat@example.org', 0)");
  const std::string id =
      std::to_string(db::row_int(rows("SELECT id FROM `" + name_ + "`.users WHERE username = 'pat'")[0], "id"));
  Json record = {{"authenticated", true}, {"_id", "s-root_admin"}, {"is_admin", true}, {"user_id", 1},
                 {"username", "root_admin"}, {"user_role", "super_admin"}, {"csrf_token", "tok"}};
  http::HeaderList h{{"Cookie", "session=" + http::sign_session(record, kSecret)}, {"X-CSRF-Token", "tok"}};
  auto r = call("POST", "/api/v1/admin/users/" + id + "/send-email-verification", h);
  ASSERT_EQ(r.status, 200) << r.body << app_->log();
  EXPECT_EQ(Json::parse(r.body)["data"]["sent"], true);

  Json letters = Json::array();
  std::ifstream in(std::filesystem::path(app_->dir.file("plugins")) / "outbox_mail/outbox.jsonl");
  for (std::string line; std::getline(in, line);) letters.push_back(Json::parse(line));
  ASSERT_EQ(letters.size(), 1u);
  EXPECT_EQ(letters[0]["to"], Json::array({"pat@example.org"}));
  EXPECT_EQ(letters[0]["template"], "system.auth.verify_email");
}

}  // namespace
}  // namespace qv::plugintest
