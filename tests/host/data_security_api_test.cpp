// The data-security and integrity admin APIs of the real web host over MariaDB: encryption with
// its audit trail, key rotation, the audit-log filters; checkpoints and state values through
// saves, autosaves and restarts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "db/orm_session.hpp"
#include "host/admin_host.hpp"
#include "security/data_integrity_manager.hpp"
#include "support/log_capture.hpp"

namespace qv::hosttest {
namespace {

// The audit rows are checked for a username, which is why the session gets one here; call() uses
// this session unless a test passes another.
Json admin_with_name() {
  Json s = admin_session();
  s["username"] = "admin";
  return s;
}

// Each test gets its own scratch database and temporary directory. The host is not built in SetUp,
// so a test can pick the autosave interval or open a log capture before start(); the last test
// builds no host at all.
class DataSecurityApi : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    // The environment belongs to the whole process, so the caller's value is kept before the next
    // line overwrites it. An empty saved_key_ means the variable was not set, and TearDown then
    // unsets it instead of writing an empty string.
    if (const char* k = std::getenv("ENCRYPTION_MASTER_KEY")) saved_key_ = k;
    setenv("ENCRYPTION_MASTER_KEY", "routes master", 1);
    db_ = std::make_unique<test::ScratchDatabase>("datasec_api");
  }
  void TearDown() override {
    // The host was built on *db_ and started under the test's master key, so it goes first, while
    // both are still in place.
    host_.reset();
    saved_key_ ? setenv("ENCRYPTION_MASTER_KEY", saved_key_->c_str(), 1) : unsetenv("ENCRYPTION_MASTER_KEY");
  }
  // autosave: seconds between state saves.
  void start(double autosave = 3600) {
    // The keys file lies in the fixture's directory and so outlives a host restart. Neither TLS
    // path is ever created, which is what the TLS checks of the first test rely on. At the default
    // of 3600 seconds no autosave falls inside a test, so a row that appears came from an explicit
    // save.
    Json cfg{{"data_security",
              {{"encryption_at_rest", {{"key_manager", {{"keys_file", dir_.file("keys.json")}}}}},
               {"tls", {{"enabled", true}, {"cert_file", dir_.file("missing.pem")}, {"key_file", dir_.file("k.pem")}}}}},
             {"data_integrity", {{"state_persistence", {{"auto_save_interval", autosave}}}}}};
    host_ = std::make_unique<AdminHost>(*db_, std::vector<std::string>{}, cfg);
  }
  // A null body stands for a request without one, and a null session for a caller who is not
  // logged in, which the tests expect to end in 401.
  AdminHost::Reply call(const std::string& method, const std::string& path, const Json& body = nullptr,
                        const Json& session = admin_with_name()) {
    return host_->call(method, "/api/v1/admin" + path, body, session);
  }
  // The condition is pasted into the SQL unescaped, so pass literal text only. Ordering by id
  // gives the rows in the order they were written, which lets tests match an index to a call.
  Json audit_rows(const std::string& where) {
    return db_->rows(
        "SELECT event_type, action, result, severity, user_id, username, ip_address, resource_type, resource_id, "
        "details FROM audit_log WHERE " +
        where + " ORDER BY id");
  }
  // Reads the table directly, past the host's memory, so it shows what was really saved. The
  // result is the raw column text: a stored 42 comes back as the string "42". A missing row gives
  // null.
  Json stored(const std::string& key) {
    auto rows = db_->rows("SELECT value FROM quillvane_state WHERE `key` = %s", {key});
    return rows.empty() ? Json() : rows[0]["value"];
  }

  // Members are destroyed in reverse order, so the host goes before the directory and the database
  // it uses. Keep host_ declared after both.
  std::unique_ptr<test::ScratchDatabase> db_;
  test::TempDir dir_;
  std::unique_ptr<AdminHost> host_;
  std::optional<std::string> saved_key_;
};

TEST_F(DataSecurityApi, EncryptDecryptAndRotateLeaveTheirAuditTrail) {
  // Opened before start(), because the TLS and startup messages checked at the end of the test are
  // logged while the host comes up.
  test::LogCapture log;
  start();
  const std::string text = "Секретный текст для шифрования";
  auto enc = call("POST", "/data-security/encrypt", Json{{"text", text}});
  ASSERT_EQ(enc.status, 200) << enc.text;
  ASSERT_TRUE(enc.body["encrypted"].is_string());
  // The encrypt call named no key, yet decrypting with "default" works: a missing key_id means
  // that key.
  auto dec = call("POST", "/data-security/decrypt", Json{{"encrypted", enc.body["encrypted"]}, {"key_id", "default"}});
  EXPECT_EQ(dec.status, 200) << dec.text;
  EXPECT_EQ(dec.body, (Json{{"success", true}, {"decrypted", text}}));

  auto other = call("POST", "/data-security/decrypt", Json{{"encrypted", enc.body["encrypted"]}, {"key_id", "other"}});
  EXPECT_EQ(other.status, 500);
  EXPECT_EQ(other.body["success"], false);
  EXPECT_FALSE(other.body["error"].get<std::string>().empty());
  EXPECT_TRUE(log.contains("Ошибка при расшифровке данных: "));
  Json failed = audit_rows("event_type = 'decrypt' AND result = 'error'");
  ASSERT_EQ(failed.size(), 1u) << failed;
  EXPECT_EQ(failed[0]["severity"], "high");
  EXPECT_EQ(failed[0]["action"], "Decrypt data with key other");
  EXPECT_EQ(failed[0]["user_id"], 1);
  EXPECT_EQ(failed[0]["username"], "admin");
  EXPECT_EQ(failed[0]["ip_address"], "127.0.0.1");
  EXPECT_EQ(failed[0]["resource_type"], "api_request");
  EXPECT_TRUE(failed[0]["resource_id"].is_null());
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with"; the
  // rest of the text is left unchecked.
  EXPECT_EQ(failed[0]["details"].get<std::string>().rfind("Decryption failed: ", 0), 0u);
  // Taken before the last decrypt of this test, which would add a third success. The failed
  // decrypt is left out by its result, so row 0 is the encryption and row 1 the decryption with
  // the default key.
  Json ok = audit_rows("result = 'success' AND event_type IN ('encrypt', 'decrypt')");
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_EQ(ok[0]["details"], "Data encrypted successfully, key_id: default");
  EXPECT_EQ(ok[1]["severity"], "medium");

  // No body is sent, so the default key is rotated. The second round shows that rotation can be
  // repeated, each time with its own audit row.
  for (int i = 0; i < 2; ++i) {
    auto r = call("POST", "/data-security/rotate-key");
    EXPECT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body, (Json{{"success", true}, {"message", "Ключ шифрования default успешно ротирован"}}));
  }
  Json rotations = audit_rows("event_type = 'key_rotation'");
  ASSERT_EQ(rotations.size(), 2u);
  EXPECT_EQ(rotations[0]["severity"], "high");
  EXPECT_EQ(rotations[0]["resource_type"], "encryption_key");
  EXPECT_EQ(rotations[0]["resource_id"], "default");
  EXPECT_EQ(rotations[0]["details"], "Encryption key default rotated successfully");
  // The master key did not change: the key did not either, and older text still decrypts.
  EXPECT_EQ(call("POST", "/data-security/decrypt", Json{{"encrypted", enc.body["encrypted"]}}).body["decrypted"], text);

  auto stats = call("GET", "/data-security/stats");
  ASSERT_EQ(stats.status, 200);
  // Two key ids were used, "default" and "other", and the count is 2: the id whose decryption
  // failed is counted, while the two rotations add nothing.
  EXPECT_EQ(stats.body["stats"]["encryption_at_rest"],
            (Json{{"enabled", true}, {"algorithm", "FERNET"}, {"keys_count", 2}}));
  // The certificate path does not exist: TLS is off, with a warning at start.
  EXPECT_EQ(stats.body["stats"]["tls"]["enabled"], false);
  EXPECT_TRUE(stats.body["stats"]["tls"]["cert_file"].is_null());
  EXPECT_TRUE(stats.body["stats"]["tls"]["key_file"].is_null());
  EXPECT_TRUE(log.contains("TLS включен, но сертификаты не найдены: "));
  EXPECT_TRUE(log.contains("HTTPS не включен (сертификаты не настроены)"));
  EXPECT_TRUE(log.contains("Менеджер безопасности данных запущен"));
}

TEST_F(DataSecurityApi, RefusalsAndTheirTexts) {
  start();
  struct Case {
    const char* path;
    Json body;  // a text is sent as it is
    int status;
    // Null where the wording is not fixed by the test; then only the status and the success flag
    // are checked.
    const char* error;
  };
  // An absent body, an empty object and text that is not JSON share one message, while an object
  // with other fields gets the message about the missing field. The last row is a well-formed
  // request that fails in the decryption itself, hence 500 and not 400.
  const Case cases[] = {
      {"/data-security/encrypt", nullptr, 400, "Требуются данные для шифрования"},
      {"/data-security/encrypt", Json::object(), 400, "Требуются данные для шифрования"},
      {"/data-security/encrypt", "not json", 400, "Требуются данные для шифрования"},
      {"/data-security/encrypt", Json{{"key_id", "default"}}, 400, "Требуется поле text"},
      {"/data-security/encrypt", Json{{"text", ""}}, 400, "Требуется поле text"},
      {"/data-security/encrypt", Json{{"text", 5}}, 400, "Требуется поле text"},
      {"/data-security/encrypt", Json{{"text", "x"}, {"key_id", 5}}, 400, "Поле key_id должно быть строкой"},
      {"/data-security/decrypt", nullptr, 400, "Требуются данные для расшифровки"},
      {"/data-security/decrypt", Json{{"encrypted", ""}}, 400, "Требуется поле encrypted"},
      {"/data-security/decrypt", Json{{"encrypted", "bm90IGEgdG9rZW4="}}, 500, nullptr},
  };
  for (const auto& c : cases) {
    auto r = call("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << ": " << r.text;
    EXPECT_EQ(r.body["success"], false) << r.text;
    if (c.error) {
      EXPECT_EQ(r.body["error"], c.error) << r.text;
    }
  }
  // Counted after the table above, since its failing decryption leaves an audit row of its own.
  // The final check compares against this number, so only rows added by the refused calls could
  // change it.
  const std::size_t audited = audit_rows("1 = 1").size();
  for (const char* path : {"/data-security/stats", "/data-security/audit/logs", "/data-security/audit/stats"}) {
    auto refused = call("GET", path, nullptr, operator_session());
    EXPECT_EQ(refused.status, 403) << path;
    EXPECT_EQ(refused.body, (Json{{"success", false}, {"error", "Недостаточно прав"}})) << path;
    EXPECT_EQ(call("GET", path, nullptr, nullptr).status, 401) << path;
  }
  for (const char* path : {"/data-security/encrypt", "/data-security/decrypt", "/data-security/rotate-key"}) {
    // The body carries both fields, so it suits encrypt as well as decrypt and the role is the
    // only ground for refusal.
    auto refused = call("POST", path, Json{{"text", "x"}, {"encrypted", "x"}}, operator_session());
    EXPECT_EQ(refused.status, 403) << path;
    EXPECT_EQ(refused.body["error"], "Недостаточно прав") << path;
  }
  EXPECT_EQ(audit_rows("1 = 1").size(), audited) << "refused requests write no audit rows";
}

TEST_F(DataSecurityApi, AuditLogFilters) {
  start();
  // These three calls make up the whole log for the filters below: an encryption, a rotation with
  // high severity and a failed decryption with high severity. Another audited call here would
  // shift the expected lists.
  ASSERT_EQ(call("POST", "/data-security/encrypt", Json{{"text", "a"}}).status, 200);
  ASSERT_EQ(call("POST", "/data-security/rotate-key", Json{{"key_id", "reports"}}).status, 200);
  ASSERT_EQ(call("POST", "/data-security/decrypt", Json{{"encrypted", "bm8="}}).status, 500);
  // Returns the event types in the order of the reply. It uses EXPECT because the ASSERT macros
  // work only in functions that return void.
  auto logs = [&](const std::string& query) {
    auto r = call("GET", "/data-security/audit/logs" + query);
    EXPECT_EQ(r.status, 200) << query << ": " << r.text;
    std::vector<std::string> types;
    for (const auto& l : r.body["logs"]) types.push_back(l["event_type"].get<std::string>());
    return types;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(logs(""), (V{"decrypt", "key_rotation", "encrypt"}));  // newest first
  EXPECT_EQ(logs("?event_type=key_rotation"), V{"key_rotation"});
  EXPECT_EQ(logs("?severity=high"), (V{"decrypt", "key_rotation"}));
  // Filters are combined with AND: the one decrypt row failed and so has high severity, which
  // leaves nothing at medium.
  EXPECT_EQ(logs("?event_type=decrypt&severity=medium"), V{});
  EXPECT_EQ(logs("?resource_type=encryption_key&resource_id=reports"), V{"key_rotation"});
  EXPECT_EQ(logs("?user_id=1&limit=2"), (V{"decrypt", "key_rotation"}));
  // The offset skips the two newest rows, decrypt and key_rotation, leaving the encryption.
  EXPECT_EQ(logs("?limit=1&offset=2"), V{"encrypt"});
  EXPECT_EQ(logs("?user_id=2"), V{});
  // Zero and a non-number both act as no filter and return all three rows, whereas 2 is a real
  // filter that matches nobody.
  EXPECT_EQ(logs("?user_id=0").size(), 3u);
  EXPECT_EQ(logs("?user_id=abc").size(), 3u);
  EXPECT_EQ(logs("?start_date=2000-01-01T00:00:00&end_date=2999-01-01").size(), 3u);
  // The plus of the time zone is written as %2B, since a bare plus in a query string is commonly
  // read as a space.
  EXPECT_EQ(logs("?start_date=2999-01-01T00:00:00%2B00:00"), V{});

  struct Bad {
    const char* query;
    const char* message;
  };
  const Bad bad[] = {
      {"/audit/logs?severity=urgent", "'urgent' is not a valid AuditSeverity"},
      {"/audit/logs?event_type=nope", "'nope' is not a valid AuditEventType"},
      {"/audit/logs?start_date=yesterday", "Invalid isoformat string: 'yesterday'"},
      {"/audit/logs?limit=ten", "invalid literal for int() with base 10: 'ten'"},
      {"/audit/stats?end_date=2024-13-01", "Invalid isoformat string: '2024-13-01'"},
  };
  for (const auto& b : bad) {
    auto r = call("GET", std::string("/data-security") + b.query);
    EXPECT_EQ(r.status, 400) << b.query;
    EXPECT_EQ(r.body["errors"][0]["message"], b.message) << r.text;
  }
  auto stats = call("GET", "/data-security/audit/stats");
  ASSERT_EQ(stats.status, 200);
  // Still three: neither the log queries nor the rejected ones above were audited. The single
  // error is the failed decryption.
  EXPECT_EQ(stats.body["stats"]["total_events"], 3);
  EXPECT_EQ(stats.body["stats"]["by_result"], (Json{{"error", 1}, {"success", 2}}));

  // A page is bounded whatever the query asks.
  std::string rows;
  // With the three earlier rows this makes 603, more than the 500 a page may hold, so the cap is
  // what limits the reply. The comma is left out before the first tuple.
  for (int i = 0; i < 600; ++i) rows += std::string(i ? "," : "") + "('security', 'low', 'probe', 'success')";
  db_->sql("INSERT INTO audit_log (event_type, severity, action, result) VALUES " + rows);
  EXPECT_EQ(logs("?limit=1000000").size(), 500u);
  EXPECT_EQ(logs("?limit=-5"), V{});
}

TEST_F(DataSecurityApi, CheckpointsAreSavedAtOnceAndStateWithTheAutosave) {
  start();
  auto saved = call("POST", "/integrity/checkpoint/backup", Json(42));
  ASSERT_EQ(saved.status, 200) << saved.text;
  EXPECT_EQ(saved.body, (Json{{"success", true}, {"message", "Контрольная точка backup сохранена"}}));
  // A checkpoint is an ordinary state entry under the prefix "checkpoint:", which is why the state
  // route can read it too.
  EXPECT_EQ(stored("checkpoint:backup"), "42");
  EXPECT_EQ(call("GET", "/integrity/state/checkpoint:backup").body,
            (Json{{"success", true}, {"key", "checkpoint:backup"}, {"value", 42}}));
  EXPECT_EQ(call("GET", "/integrity/checkpoint/backup").body, (Json{{"success", true}, {"checkpoint", 42}}));
  EXPECT_EQ(call("GET", "/integrity/checkpoint/none").body["checkpoint"], nullptr);

  // Keys that differ in case are two keys; a value past 64 KiB is kept whole.
  std::string big;
  for (int i = 0; i < 50 * 1024; ++i) big += "ж";
  ASSERT_EQ(call("POST", "/integrity/checkpoint/Case", Json{{"blob", big}}).status, 200);
  ASSERT_EQ(call("POST", "/integrity/checkpoint/case", Json(R"("строчные")")).status, 200);  // the JSON text

  // Set after the last checkpoint on purpose: saving a checkpoint also writes the state values
  // still waiting, which would break the check below that the note is not stored yet.
  auto set = call("POST", "/integrity/state/note", Json{{"value", {{"текст", "заметка"}}}});
  EXPECT_EQ(set.body, (Json{{"success", true}, {"message", "Состояние note обновлено"}}));
  EXPECT_EQ(call("GET", "/integrity/state/note").body["value"], (Json{{"текст", "заметка"}}));
  EXPECT_EQ(call("POST", "/integrity/state/empty").status, 200);  // no body: null
  EXPECT_TRUE(stored("note").is_null()) << "state values wait for the autosave";
  auto stats = call("GET", "/integrity/stats").body["stats"];
  // The five keys are three checkpoints (backup, Case, case) and two state values (note, empty). A
  // value of null still counts as a key, and reading the unknown checkpoint "none" created none.
  EXPECT_EQ(stats["state_persistence"], (Json{{"backend", "database"}, {"state_keys_count", 5}}));
  EXPECT_EQ(stats["delivery_guarantee"], (Json{{"default_guarantee", "at-least-once"}, {"pending_requests", 0}}));

  // The restart does not flush waiting state: the note is lost, while the checkpoints come back
  // from the table.
  host_->restart();
  EXPECT_EQ(call("GET", "/integrity/state/note").body["value"], nullptr);
  EXPECT_EQ(call("GET", "/integrity/checkpoint/backup").body["checkpoint"], 42);
  EXPECT_EQ(call("GET", "/integrity/checkpoint/Case").body["checkpoint"], (Json{{"blob", big}}));
  EXPECT_EQ(call("GET", "/integrity/checkpoint/case").body["checkpoint"], "строчные");
  // Stored as ASCII JSON text.
  EXPECT_EQ(stored("checkpoint:case"), "\"\\u0441\\u0442\\u0440\\u043e\\u0447\\u043d\\u044b\\u0435\"");

  for (const char* path : {"/integrity/stats", "/integrity/state/x", "/integrity/checkpoint/x"}) {
    auto refused = call("GET", path, nullptr, operator_session());
    EXPECT_EQ(refused.status, 403) << path;
    EXPECT_EQ(refused.body, (Json{{"success", false}, {"error", "Недостаточно прав"}}));
  }
}

TEST_F(DataSecurityApi, TheAutosaveCarriesStateOverARestart) {
  start(0.2);
  ASSERT_EQ(call("POST", "/integrity/state/note", Json{{"value", "сохранится"}}).status, 200);
  // Polls instead of sleeping for a fixed time, so a slow machine has up to 30 seconds and a fast
  // one goes on at once. The steady clock is not moved by changes of the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (stored("note").is_null() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(stored("note"), "\"\\u0441\\u043e\\u0445\\u0440\\u0430\\u043d\\u0438\\u0442\\u0441\\u044f\"");
  host_->restart();
  EXPECT_EQ(call("GET", "/integrity/state/note").body["value"], "сохранится");
}

TEST_F(DataSecurityApi, BadKeysAndAnUndecodableRowAndAStoppedDatabase) {
  start();
  const std::string long_key(256, 'k');
  auto refused = call("POST", "/integrity/state/" + long_key, Json{{"value", 1}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, (Json{{"success", false}, {"error", "Ключ состояния длиннее 255 символов"}}));
  // The limit applies to the full key: the prefix "checkpoint:" has 11 characters, and 11 + 245 =
  // 256, one too many. The next line shows that exactly 255 is accepted.
  EXPECT_EQ(call("POST", "/integrity/checkpoint/" + std::string(245, 'c'), Json(1)).status, 400);
  EXPECT_EQ(call("POST", "/integrity/state/" + std::string(255, 'k'), Json{{"value", 1}}).status, 200);
  auto later = call("POST", "/integrity/checkpoint/later", Json(true));
  EXPECT_EQ(later.status, 200) << "a refused key leaves later saves working: " << later.text;
  // The autosave is an hour away, so this state value reached the table with the save of the
  // checkpoint "later".
  EXPECT_EQ(stored(std::string(255, 'k')), "1");

  // Written behind the running host's back; the rows are picked up only when the restart below
  // loads the state. One bad row must cost only its own key, so a good one is added beside it.
  db_->sql("INSERT INTO quillvane_state (`key`, value) VALUES ('broken', '{not json'), ('kept', '[1]')");
  {
    test::LogCapture log;
    host_->restart();
    EXPECT_EQ(call("GET", "/integrity/state/kept").body["value"], Json::array({1}));
    EXPECT_TRUE(log.contains("Не удалось декодировать состояние для ключа broken"));
    EXPECT_EQ(call("GET", "/integrity/state/broken").body["value"], nullptr);
    EXPECT_EQ(call("GET", "/integrity/checkpoint/later").body["checkpoint"], true);
  }

  // The database goes away under a checkpoint: 500 with the error, and nothing written.
  const int dead = test::free_tcp_port();
  Json section = db_->section();
  section["port"] = dead;
  // The engine is global, so replacing it cuts off the running host without a restart. The proper
  // one is put back right after the single call, because the later checkpoint has to reach the
  // database.
  db::set_orm_engine(db::OrmEngine::from_section(section));
  auto down = call("POST", "/integrity/checkpoint/offline", Json(R"("x")"));
  db::set_orm_engine(db::OrmEngine::from_section(db_->section()));
  EXPECT_EQ(down.status, 500);
  EXPECT_EQ(down.body["success"], false);
  EXPECT_FALSE(down.body["error"].get<std::string>().empty()) << down.text;
  EXPECT_TRUE(stored("checkpoint:offline").is_null());
  EXPECT_EQ(call("POST", "/integrity/checkpoint/back", Json(1)).status, 200);
  EXPECT_EQ(stored("checkpoint:offline"), "\"x\"") << "kept in memory, saved with the next save";
}

TEST_F(DataSecurityApi, ACriticalOperationIsCommittedOrRolledBackWhole) {
  // InnoDB is named explicitly because the test depends on rollback, which an engine without
  // transactions would not perform.
  db_->sql("CREATE TABLE ledger (id INT PRIMARY KEY) ENGINE=InnoDB");
  test::LogCapture log;
  security::DataIntegrityManager m(Json::object(), db::OrmEngine::from_section(db_->section()));
  auto insert = [](db::Session& s, int id) { s.execute("INSERT INTO ledger (id) VALUES (:id)", Json{{"id", id}}); };
  // The operation's own return value is passed back to the caller once the work is done.
  EXPECT_EQ(m.execute_critical_operation([&](db::Session& s) {
    insert(s, 1);
    insert(s, 2);
    return Json("done");
  }),
            "done");
  // Row 3 goes in first so that there is something to undo when the duplicate 1 fails. The
  // exception still reaches the caller after being logged, and the final select finds only 1 and
  // 2, which proves that 3 was rolled back.
  EXPECT_THROW(m.execute_critical_operation([&](db::Session& s) {
    insert(s, 3);
    insert(s, 1);  // a duplicate: the whole operation goes
    return Json();
  }),
               std::exception);
  EXPECT_TRUE(log.contains("Ошибка в критической операции: "));
  EXPECT_EQ(db_->rows("SELECT id FROM ledger ORDER BY id"), Json::parse(R"([{"id":1},{"id":2}])"));
}

}  // namespace
}  // namespace qv::hosttest
