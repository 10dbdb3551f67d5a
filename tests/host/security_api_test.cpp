// The IP lists, WAF rules, security events and attack-protection admin APIs of the real web host
// over MariaDB, with requests from a second loopback address (127.0.0.2) through the IP/WAF hook.
#include <gtest/gtest.h>

#include <string>

#include "db/row_values.hpp"
#include "host/admin_host.hpp"
#include "host/composition.hpp"
#include "security/security_manager.hpp"
#include "support/log_capture.hpp"
#include "support/raw_client.hpp"

namespace qv::hosttest {
namespace {

constexpr const char* kOther = "127.0.0.2";

// Each test builds its own scratch database and host, so entries and rules left by one test cannot
// refuse requests in another.
class SecurityApi : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    logs_ = std::make_unique<test::LogCapture>();
    db_ = std::make_unique<test::ScratchDatabase>("security_api");
    host_ = std::make_unique<AdminHost>(*db_, std::vector<std::string>{"ip_access_list", "waf_rules", "security_events"});
  }
  void TearDown() override {
    // The host goes first, while the log capture and the database it was built on still exist.
    // Both resets accept null pointers, so this also holds when SetUp ended early.
    host_.reset();
    logs_.reset();
  }
  AdminHost::Reply call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return host_->call(method, "/api/v1/admin" + path, body);
  }
  // The reference points into the host, so it must not outlive host_.
  security::SecurityManager& manager() { return *host_->web().services().security_manager; }

  // A request from 127.0.0.2 on a fresh connection: (status, the body's `message`).
  std::pair<int, std::string> from_other(const std::string& method, const std::string& path,
                                         const std::string& body = {}) {
    test::RawConn c(host_->port(), 10000, false, kOther);
    EXPECT_TRUE(c.ok());
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    // Content-Length counts bytes, which is what size() gives, also for text outside ASCII.
    // Without a body both headers are left out.
    if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    c.send(req + "\r\n" + body);
    auto r = c.read_response();
    // Status 0 is none that a server sends, so a lost connection fails the caller's comparison
    // instead of crashing the test.
    if (!r) return {0, ""};
    // With exceptions off, a body that is no JSON parses to a discarded value; is_object() is then
    // false and the message comes back empty.
    Json j = Json::parse(r->body, nullptr, false);
    return {r->status, j.is_object() ? j.value("message", "") : ""};
  }
  // Adds an entry that must be accepted and returns its id, or 0 if the reply has none. Fields in
  // extra are merged last, so they win over the two standard ones.
  int64_t add(const std::string& ip, const std::string& type, Json extra = Json::object()) {
    Json body{{"ip_address", ip}, {"list_type", type}};
    body.update(extra);
    auto r = call("POST", "/security/ip-lists", body);
    // An ASSERT cannot stand here: it returns without a value, and this method returns an id.
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body.value("id", int64_t{0});
  }

  std::unique_ptr<test::LogCapture> logs_;
  std::unique_ptr<test::ScratchDatabase> db_;
  std::unique_ptr<AdminHost> host_;
};

TEST_F(SecurityApi, AllowListRefusesOtherAddressesButNotAdminPaths) {
  EXPECT_EQ(from_other("GET", "/public/x").first, 404);
  // One entry is enough to turn the whitelist on: from here each address that is not on it is
  // refused outside the exempt paths.
  const int64_t id = add("127.0.0.1", "whitelist", {{"description", "local"}});
  EXPECT_EQ(from_other("GET", "/public/x"), (std::pair<int, std::string>{403, "IP address is not whitelisted"}));
  EXPECT_EQ(from_other("GET", "/api/v1/admin/security/ip-lists").first, 401);  // exempt: the login guard answers
  EXPECT_EQ(call("GET", "/security/ip-lists?type=whitelist").status, 200);

  // The same address on the same list again: refused, also when that entry is disabled or expired.
  auto again = call("POST", "/security/ip-lists", {{"ip_address", "127.0.0.1"}, {"list_type", "whitelist"}});
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body["error"], "IP уже в списке");
  // The first row is disabled and has no expiry, the second is enabled but ran out in 2000, so
  // each covers one way of being out of force.
  db_->sql("INSERT INTO ip_access_list (ip_address, list_type, enabled, expires_at) VALUES "
           "('10.9.9.9', 'blacklist', FALSE, NULL), ('10.9.9.8', 'blacklist', TRUE, '2000-01-01 00:00:00')");
  for (const char* ip : {"10.9.9.9", "10.9.9.8"})
    EXPECT_EQ(call("POST", "/security/ip-lists", {{"ip_address", ip}, {"list_type", "blacklist"}}).body["error"],
              "IP уже в списке");
  EXPECT_EQ(call("POST", "/security/ip-lists", {{"ip_address", ""}, {"list_type", "blacklist"}}).body["error"],
            "ip_address и list_type обязательны");
  EXPECT_EQ(call("POST", "/security/ip-lists", {{"ip_address", "1.1.1.1"}, {"list_type", "greylist"}}).body["error"],
            "Неверный тип списка");
  // The word is no timestamp; the answer pinned for it is 500, unlike the 400 of a duplicate
  // entry.
  EXPECT_EQ(call("POST", "/security/ip-lists", {{"ip_address", "1.1.1.1"}, {"list_type", "blacklist"}, {"expires_at", "soon"}})
                .status,
            500);

  auto lists = call("GET", "/security/ip-lists?type=whitelist");
  // One entry shows two things: the type filter leaves out the blacklist rows inserted above, and
  // the refused duplicate stored nothing. The ASSERT guards the indexing below.
  ASSERT_EQ(lists.body["entries"].size(), 1u);
  EXPECT_EQ(lists.body["entries"][0]["created_by"], 1);
  EXPECT_EQ(lists.body["entries"][0]["expires_at"], nullptr);
  EXPECT_EQ(call("DELETE", "/security/ip-lists/" + std::to_string(id)).status, 200);
  // Removing the last whitelist entry opens the host again, with no refresh() asked for by the
  // test.
  EXPECT_EQ(from_other("GET", "/public/x").first, 404);
  auto missing = call("DELETE", "/security/ip-lists/" + std::to_string(id));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["error"], "Запись не найдена");
}

// A critical match has two effects that are checked apart: a temporary block of the address, and a
// blacklist row with an expiry. Lifting the first leaves the second in force.
TEST_F(SecurityApi, CriticalBodyRuleBlocksTheAddressAndLeavesADenyEntry) {
  auto bad = call("POST", "/security/waf-rules",
                  {{"name", "x"}, {"rule_type", "t"}, {"pattern", "(unclosed"}, {"action", "block"}, {"severity", "low"}});
  EXPECT_EQ(bad.status, 400);
  // rfind with start position 0 is a prefix test. Only the prefix is fixed, since the rest of the
  // message describes the regex error.
  EXPECT_EQ(bad.body["error"].get<std::string>().rfind("Неверный regex паттерн: ", 0), 0u) << bad.text;
  EXPECT_EQ(call("POST", "/security/waf-rules", {{"name", "x"}}).body["error"], "Поле rule_type обязательно");

  auto made = call("POST", "/security/waf-rules",
                   {{"name", "sqli"}, {"rule_type", "sql"}, {"pattern", "drop\\s+table"}, {"action", "block"},
                    {"severity", "critical"}, {"match_location", "body"}, {"priority", 3}});
  ASSERT_EQ(made.status, 200) << made.text;
  const int64_t rule = made.body["id"];
  EXPECT_EQ(from_other("GET", "/public/x").first, 404);  // a GET body is never read
  // The pattern is lower case and the body upper case, so this match also shows that rules ignore
  // case.
  EXPECT_EQ(from_other("POST", "/public/x", R"({"q": "DROP TABLE users"})"),
            (std::pair<int, std::string>{403, "Request blocked by WAF rule"}));
  // This GET carries nothing that matches the rule; it is refused because the address itself is
  // now blocked.
  EXPECT_EQ(from_other("GET", "/public/x"), (std::pair<int, std::string>{403, "IP address is temporarily blocked"}));
  // The deny entry is a consequence of the event, so the event must be processed before the table
  // is queried.
  manager().flush_events();

  auto deny = db_->rows("SELECT ip_address, description, expires_at FROM ip_access_list WHERE list_type = 'blacklist'");
  ASSERT_EQ(deny.size(), 1u);
  EXPECT_EQ(deny[0]["ip_address"], kOther);
  EXPECT_EQ(deny[0]["description"], "Автоматическая блокировка после события: waf_rule_triggered");
  // An automatic entry runs out by itself, unlike the one in the whitelist test, which was added
  // without expires_at and reads back as null.
  EXPECT_FALSE(deny[0]["expires_at"].is_null());

  EXPECT_EQ(call("POST", "/security/ip-unblock", {{"ip_address", kOther}}).status, 200);
  // The message changes from temporarily blocked to blacklisted: the unblock took away the block
  // but not the row.
  EXPECT_EQ(from_other("GET", "/public/x"), (std::pair<int, std::string>{403, "IP address is blacklisted"}));
  EXPECT_EQ(call("POST", "/security/ip-unblock", Json::object()).body["error"], "ip_address обязателен");


  // The rule's events: filtered, counted, resolved.
  manager().flush_events();
  auto events = call("GET", "/security/events?event_type=waf_rule_triggered&limit=1");
  EXPECT_EQ(events.body["total"], 1);
  ASSERT_EQ(events.body["events"].size(), 1u);
  const Json& e = events.body["events"][0];
  EXPECT_EQ(e["severity"], "critical");
  EXPECT_EQ(e["request_method"], "POST");
  EXPECT_EQ(e["metadata"], (Json{{"rule_id", rule}, {"rule_type", "sql"}}));
  // An empty value means no filter, so open and resolved events are both counted. The total of 2
  // is the rule match and the blacklist refusal; the refusal by the temporary block adds none.
  EXPECT_EQ(call("GET", "/security/events?resolved=").body["total"], 2);  // and the access refusal
  // Had "1" been ignored or read as false, the total would be 2 here. Together with "yes" below it
  // shows two accepted spellings of true.
  EXPECT_EQ(call("GET", "/security/events?resolved=1").body["total"], 0);
  const int64_t event = e["id"];
  EXPECT_EQ(call("POST", "/security/events/" + std::to_string(event) + "/resolve").status, 200);
  auto resolved = call("GET", "/security/events?resolved=yes");
  ASSERT_EQ(resolved.body["events"].size(), 1u);
  EXPECT_EQ(resolved.body["events"][0]["resolved_by"], 1);
  EXPECT_EQ(call("POST", "/security/events/999999/resolve").body["error"], "Событие не найдено");

  // Rule changes.
  EXPECT_EQ(call("PUT", "/security/waf-rules/999999", {{"name", "y"}}).status, 400);
  EXPECT_EQ(call("DELETE", "/security/waf-rules/999999").status, 404);
  // An update compiles the pattern as creation does: "a)" has a parenthesis too many and is
  // refused. On the next line the unknown field is ignored and priority still changes.
  EXPECT_EQ(call("PUT", "/security/waf-rules/" + std::to_string(rule), {{"pattern", "a)"}}).status, 400);
  EXPECT_EQ(call("PUT", "/security/waf-rules/" + std::to_string(rule), {{"priority", 7}, {"unknown", 1}}).status, 200);
  auto rules = call("GET", "/security/waf-rules");
  // A single rule remains, so the refused creations at the top left no rows.
  ASSERT_EQ(rules.body["rules"].size(), 1u);
  EXPECT_EQ(rules.body["rules"][0]["priority"], 7);
  EXPECT_EQ(call("DELETE", "/security/waf-rules/" + std::to_string(rule)).status, 200);
}

TEST_F(SecurityApi, RulesKeepWorkingWhenTheDatabaseGoesAndNoRulesPass) {
  // The database unreachable: the manager's engine points at a port nothing listens on.
  Json gone_section = db_->section();
  gone_section["port"] = 1;
  // Both lambdas swap the engine under the running host, so back() has to come before the next
  // admin call that needs the database.
  auto gone = [&] { db::set_orm_engine(db::OrmEngine::from_section(gone_section)); };
  auto back = [&] { db::set_orm_engine(db::OrmEngine::from_section(db_->section())); };
  // No rules and no database: requests pass, the refresh fails.
  gone();
  EXPECT_THROW(manager().refresh(), std::exception);
  EXPECT_EQ(from_other("GET", "/public/x").first, 404);
  back();
  // The severity is high, not critical, so a match refuses only that request. That is why
  // /public/x can still be reached from the same address afterwards.
  ASSERT_EQ(call("POST", "/security/waf-rules",
                 {{"name", "u"}, {"rule_type", "t"}, {"pattern", "^/private"}, {"action", "block"}, {"severity", "high"},
                  {"match_location", "url"}})
                .status,
            200);
  // A failed refresh keeps the last good rules.
  gone();
  EXPECT_THROW(manager().refresh(), std::exception);
  // The rule is applied from memory: refresh() has just thrown, yet /private/x is refused and
  // /public/x passes.
  EXPECT_EQ(from_other("GET", "/private/x").first, 403);
  EXPECT_EQ(from_other("GET", "/public/x").first, 404);
  back();
}

// Writing may fall behind a flood of refusals, so the test does not demand a row for each. It
// demands that rows and dropped events add up to the requests, for example 19500 rows and 500
// dropped.
TEST_F(SecurityApi, EveryRefusalOfADeniedAddressIsWrittenOrCountedAsDropped) {
  add(kOther, "blacklist");
  std::optional<test::RawConn> c;
  constexpr int kRequests = 20000;
  int refused = 0;
  // i counts answered requests only. Both retry paths do --i to cancel the loop's ++i, so a lost
  // request is sent again. The limit on reconnects ends the loop if the server keeps closing;
  // refused then falls short and the check below fails.
  for (int i = 0, reconnects = 0; i < kRequests && reconnects < 1000; ++i) {
    // A new connection when the server's per-connection request cap closed the last one.
    if (!c || !c->send("GET /public/x HTTP/1.1\r\nHost: x\r\n\r\n")) {
      c.emplace(host_->port(), 10000, false, kOther);
      ASSERT_TRUE(c->ok());
      ++reconnects;
      --i;
      continue;
    }
    auto r = c->read_response();
    // A send can succeed on a connection the server is already closing, so a missing answer also
    // leads to a new connection.
    if (!r) {
      c.reset();
      --i;
      continue;
    }
    refused += r->status == 403;
  }
  EXPECT_EQ(refused, kRequests);
  manager().flush_events();
  auto rows = db_->rows("SELECT COUNT(*) AS n FROM security_events WHERE event_type = 'ip_access_denied'");
  EXPECT_EQ(db::row_int(rows[0], "n") + static_cast<int64_t>(manager().dropped_events()), kRequests);
}

// Paths are bytes: a refused request whose path is not UTF-8 (a common probe) is written with the
// ill-formed bytes left out, and does not cost the events beside it their rows.
// An address's automatic deny entry that has expired is renewed by its next critical event (the
// list holds one entry per address, so a second one would be refused).
TEST_F(SecurityApi, ARepeatOffendersExpiredDenyEntryIsRenewed) {
  ASSERT_EQ(call("POST", "/security/waf-rules", {{"name", "sqli"}, {"rule_type", "sql"}, {"pattern", "drop\\s+table"},
                                                 {"action", "block"}, {"severity", "critical"}, {"match_location", "body"}})
                .status,
            200);
  // One full offence: match the rule, let the deny entry be written, then lift the temporary
  // block. Without the last step the next refusals would come from that block and say nothing
  // about the list.
  auto offend = [&] {
    EXPECT_EQ(from_other("POST", "/public/x", R"({"q": "DROP TABLE users"})").first, 403);
    manager().flush_events();
    EXPECT_EQ(call("POST", "/security/ip-unblock", {{"ip_address", kOther}}).status, 200);  // the hour's block
  };
  offend();
  EXPECT_EQ(from_other("GET", "/public/x").second, "IP address is blacklisted");
  // The entry is aged by SQL, behind the manager's back, so refresh() is needed before the expiry
  // takes effect.
  db_->sql("UPDATE ip_access_list SET expires_at = '2001-01-01 00:00:00'");
  manager().refresh();
  EXPECT_EQ(from_other("GET", "/public/x").first, 404);
  offend();
  EXPECT_EQ(from_other("GET", "/public/x").second, "IP address is blacklisted");
  // Still one row after two offences: the second gave the old entry a new expiry.
  EXPECT_EQ(db_->rows("SELECT id FROM ip_access_list").size(), 1u);
}

TEST_F(SecurityApi, RefusalsWhosePathsAreNotUtf8AreWrittenToo) {
  add(kOther, "blacklist");
  // %C0%AE decodes to two bytes that are not valid UTF-8. Both pairs are dropped from the stored
  // text, so the path is kept as /bad/etc/passwd.
  EXPECT_EQ(from_other("GET", "/bad%C0%AE%C0%AE/etc/passwd").first, 403);
  EXPECT_EQ(from_other("GET", "/good").first, 403);
  manager().flush_events();
  auto rows = db_->rows("SELECT request_path FROM security_events WHERE event_type = 'ip_access_denied' ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(db::row_text(rows[0], "request_path"), "/bad/etc/passwd");
  EXPECT_EQ(db::row_text(rows[1], "request_path"), "/good");
  // Zero drops means both events went through the normal write, the odd path included.
  EXPECT_EQ(manager().dropped_events(), 0u);
}

TEST_F(SecurityApi, ManualBlocksAndProtectionRoutes) {
  auto blocked = call("POST", "/security/ip-block", {{"ip_address", kOther}, {"duration_seconds", 60}});
  ASSERT_EQ(blocked.status, 200);
  EXPECT_TRUE(blocked.body["unblock_time"].is_string());
  EXPECT_EQ(from_other("GET", "/public/x").first, 403);
  // A manual block is recorded as an event too, and its description repeats the 60 seconds of the
  // request.
  auto manual = call("GET", "/security/events?event_type=manual_ip_block");
  ASSERT_EQ(manual.body["total"], 1);
  EXPECT_EQ(manual.body["events"][0]["description"], "IP заблокирован вручную на 60 секунд");
  EXPECT_EQ(manual.body["events"][0]["severity"], "high");
  EXPECT_EQ(call("POST", "/security/ip-block", Json::object()).body["error"], "ip_address обязателен");

  auto stats = call("GET", "/security-protection/stats");
  ASSERT_EQ(stats.status, 200);
  EXPECT_EQ(stats.body["stats"]["ddos_protection"]["max_connections_per_ip"], 100);
  EXPECT_EQ(stats.body["stats"]["https_enabled"], false);
  EXPECT_EQ(stats.body["stats"]["rate_limiting"]["user_requests_per_hour"], 5000);

  struct Case {
    Json body;
    int status;
    // A null attack_type marks a refusal for missing data, where no attack was recognised and the
    // field is not checked.
    Json error, attack_type;
  };
  // An empty object and an empty string both count as no data. A hit in an object's field is
  // prefixed with the field name, as in "q: "; the hit inside the array has no prefix. The number
  // 5 beside clean text passes.
  const std::vector<Case> cases = {
      {Json::object(), 400, "Требуются данные для валидации", nullptr},
      {"", 400, "Требуются данные для валидации", nullptr},
      {{{"q", "x' OR 1=1"}}, 400, "q: Обнаружена попытка SQL injection", "sql_injection"},
      {Json::array({{{"a", "<script>x</script>"}}}), 400, "Обнаружена попытка XSS", "xss"},
      {{{"q", "hello"}, {"n", 5}}, 200, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/security-protection/validate", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << r.text;
    if (c.status == 400) {
      EXPECT_EQ(r.body["error"], c.error);
      if (!c.attack_type.is_null()) {
        EXPECT_EQ(r.body["attack_type"], c.attack_type);
      }
    } else {
      EXPECT_EQ(r.body["message"], "Данные валидны");
    }
  }
  // The same route gave the administrator 200 above, so the 403 comes from the operator's role.
  EXPECT_EQ(host_->call("GET", "/api/v1/admin/security-protection/stats", nullptr, operator_session()).status, 403);
}

}  // namespace
}  // namespace qv::hosttest
