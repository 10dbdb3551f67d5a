// The mail API on the real binary with MariaDB, keys stored as rows and the sample outbox mail
// plugin in the application's plugins directory: letters in the outbox, the idempotency header,
// the provider's states through its control file, job reads, and a stopped plugin.
#include <gtest/gtest.h>

#include <fstream>

#include "extensions/binary_app.hpp"
#include "kernel/digest.hpp"

namespace qv::plugintest {
namespace {

// Drives the mail API with keys of different permissions and looks at the sample plugin from
// behind, through the control file it reads and the outbox file it writes.
class MailOnTheBinary : public BinaryApp {
 protected:
  // A key row for a key the test chose (kept, as the store keeps it, only as its digest).
  void key_row(const std::string& key, const std::string& permissions, const std::string& entities = "[]") {
    // Needs the api_keys table, so it can run only after start(). Permissions and entities are
    // JSON arrays passed as text, and the prefix is the first eight characters, mmmmmmmm for
    // mail_key.
    admin_->run("INSERT INTO `" + name_ + "`.api_keys (name, key_hash, key_prefix, permissions, key_type, "
                "linked_service_name, allowed_entities, enabled) VALUES (%s, %s, %s, %s, 'service', 'svc', %s, 1)",
                {"key " + key.substr(0, 8), sha256_hex(key), key.substr(0, 8), permissions, entities});
  }
  http::ClientResponse send(const std::string& key, const std::string& body, http::HeaderList h = {}) {
    // An empty key sends no X-API-Key header at all.
    if (!key.empty()) h.emplace_back("X-API-Key", key);
    return call("POST", "/api/v1/mail/send", std::move(h), body);
  }
  http::ClientResponse job(const std::string& key, const std::string& id) {
    return call("GET", "/api/v1/mail/jobs/" + id, {{"X-API-Key", key}});
  }
  // The plugin picks this file up while running, so a test changes the provider's state between
  // two requests without a restart.
  void control(const Json& c) { write("outbox_mail/control.json", c.dump()); }
  Json outbox() {
    Json letters = Json::array();
    // The file holds one JSON letter per line. If it does not exist yet, the loop reads nothing
    // and the result is an empty array.
    std::ifstream in(std::filesystem::path(app_->dir.file("plugins")) / "outbox_mail/outbox.jsonl");
    for (std::string line; std::getline(in, line);) letters.push_back(Json::parse(line));
    return letters;
  }
  static Json error_of(const http::ClientResponse& r) {
    Json body = Json::parse(r.body, nullptr, false);
    // A reply that is not a JSON object comes back as its raw text in a JSON string.
    return body.is_object() ? body["errors"][0] : Json(r.body);
  }

  // The three keys differ from the first character on, so their stored prefixes and row names
  // differ too.
  const std::string mail_key = std::string(40, 'm') + "-send";
  const std::string star_key = std::string(40, 's') + "-star";
  const std::string db_key = std::string(40, 'd') + "-db";
};

constexpr const char* kLetter =
    R"({"to": ["a@example.org", "b@example.org"], "cc": ["c@example.org"], "subject": "Hi", "text": "Body",
        "idempotency_key": "body-key-1"})";

TEST_F(MailOnTheBinary, SendsQueuesAndReadsJobsThroughThePlugin) {
  // The directory name outbox_mail is also the name under which the plugin is stopped at the end.
  place("mail/plugin.so", "outbox_mail/plugin.so");
  start();
  key_row(mail_key, R"(["mail:send"])");
  key_row(star_key, R"(["mail:*"])");
  key_row(db_key, R"(["db:query"])", R"(["orders"])");

  auto queued = send(mail_key, kLetter);
  ASSERT_EQ(queued.status, 202) << queued.body << app_->log();
  Json data = Json::parse(queued.body)["data"];
  // Two addresses in "to" and one in "cc" make three recipients.
  EXPECT_EQ(data["recipient_count"], 3);
  EXPECT_EQ(data["sync"], false);
  const std::string job_id = data["job_id"].get<std::string>();
  // Read without waiting: the letter has to be in the outbox by the time the 202 arrives.
  Json letters = outbox();
  ASSERT_EQ(letters.size(), 1u);
  EXPECT_EQ(letters[0]["job_id"], job_id);
  EXPECT_EQ(letters[0]["to"], (Json{"a@example.org", "b@example.org"}));
  EXPECT_EQ(letters[0]["cc"], (Json{"c@example.org"}));
  EXPECT_EQ(letters[0]["idempotency_key"], "body-key-1");

  // The header's key replaces the body's; a repeated key gets the first job and writes nothing.
  auto by_header = send(mail_key, kLetter, {{"Idempotency-Key", "header:key.1"}});
  ASSERT_EQ(by_header.status, 202) << by_header.body;
  EXPECT_EQ(outbox().back()["idempotency_key"], "header:key.1");
  auto repeated = send(mail_key, kLetter, {{"Idempotency-Key", "header:key.1"}});
  EXPECT_EQ(Json::parse(repeated.body)["data"]["job_id"], Json::parse(by_header.body)["data"]["job_id"]);
  // One letter came from the body's key and one from the header's; the repeat added none.
  EXPECT_EQ(outbox().size(), 2u);
  // The space makes this key malformed, while the colon and dot of header:key.1 are accepted.
  auto blank = send(mail_key, kLetter, {{"Idempotency-Key", "bad key"}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(error_of(blank)["message"], "Некорректный idempotency_key");

  auto read = job(mail_key, job_id);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(Json::parse(read.body)["data"]["status"], "queued");
  // Eight characters pass the format check and end in 404 as an unknown job; the seven of
  // "abcdefg" below are refused with 400 before any lookup.
  auto unknown = job(mail_key, "abcdefgh");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(error_of(unknown)["message"], "Задача не найдена");
  auto short_id = job(mail_key, "abcdefg");
  EXPECT_EQ(short_id.status, 400);
  EXPECT_EQ(error_of(short_id)["message"], "Некорректный job_id");

  // A key holding "mail:*" sends too; one with "db:query" alone does not.
  EXPECT_EQ(send(star_key, kLetter, {{"Idempotency-Key", "star-1"}}).status, 202);
  auto db_only = send(db_key, kLetter);
  // A valid key without the permission gets 401 here, not 403.
  EXPECT_EQ(db_only.status, 401);
  EXPECT_EQ(error_of(db_only)["message"], "Недостаточно прав для отправки почты (требуется mail:send)");

  // The provider's states, from its control file.
  struct StateCase {
    Json control;
    bool sync;
    int status;
    std::string code;
  };
  // Failures of the sending itself are tried with sync on, where the reply can carry the outcome.
  // An unavailable provider and an exception on enqueueing already show on a queued letter.
  for (const StateCase& c : std::vector<StateCase>{
           {{{"available", false}}, false, 503, "mail_not_configured"},
           {{{"send_failure", "mail_rate_limited"}}, true, 429, "mail_rate_limited"},
           {{{"send_failure", "mail_blocked"}}, true, 502, "mail_blocked"},
           {{{"enqueue_throws", true}}, false, 502, "mail_internal"},
       }) {
    control(c.control);
    // The body is finished by hand with the flag and the closing brace. It has no idempotency key,
    // so no case can be answered with the job of an earlier one.
    auto r = send(star_key, std::string(R"({"to": ["a@example.org"], "subject": "S", "text": "T", "sync": )") +
                                (c.sync ? "true}" : "false}"));
    EXPECT_EQ(r.status, c.status) << c.control.dump() << ": " << r.body;
    EXPECT_EQ(error_of(r)["code"], c.code) << c.control.dump();
  }
  // An empty object brings the provider back to normal; without it the synchronous send below
  // would still meet the last failure.
  control(Json::object());
  auto sync = send(star_key, R"({"to": ["a@example.org"], "subject": "S", "text": "T", "sync": true})");
  // A synchronous send is answered with 200, a queued one with 202.
  EXPECT_EQ(sync.status, 200) << sync.body;
  EXPECT_EQ(Json::parse(sync.body)["data"]["sync"], true);

  // A stopped plugin takes its provider along.
  admin_call("POST", "/api/v1/admin/plugins/outbox_mail/stop", 200);
  // With the provider gone the code is mail_unavailable, as opposed to mail_not_configured from a
  // running plugin that reports itself unavailable. Reading a job that exists fails in the same
  // way, because jobs are read through the plugin.
  auto absent = send(star_key, kLetter);
  EXPECT_EQ(absent.status, 503) << absent.body;
  EXPECT_EQ(error_of(absent)["code"], "mail_unavailable");
  auto absent_job = job(star_key, job_id);
  EXPECT_EQ(absent_job.status, 503) << absent_job.body;
  EXPECT_EQ(error_of(absent_job)["code"], "mail_unavailable");
}

}  // namespace
}  // namespace qv::plugintest
