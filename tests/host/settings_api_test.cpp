// The system settings and web settings API on the in-process web host over MariaDB, with real
// logins and a clock that moves only when told: the stored and read forms, the per-key cache,
// encrypted values, and web settings checked whole before the configuration file changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "admin/settings_manager.hpp"
#include "host/composition.hpp"
#include "identity/web_host_fixture.hpp"

namespace qv::identitytest {
namespace {

using admin::SettingsManager;

// Follows settings through their conversions and through the admin API. The first test calls the
// two static conversions of SettingsManager directly; the others go through logged-in browsers and
// compare the reply with the database row, the configuration file or the live configuration. The
// steps of the system settings test share one database, cache and clock and run in order, so a
// later step may build on a value an earlier one wrote. The web settings test likewise counts the
// audit rows left by its earlier writes.
TEST(SettingsValues, StoredAndReadForms) {
  struct Stored {
    Json value;
    const char* type;
    const char* text;
  };
  // Booleans become capitalised words and null becomes empty text. Objects and arrays become JSON
  // text with a space after each comma and colon, under type string too, and letters outside ASCII
  // stay as they are instead of being escaped.
  for (const auto& c : std::vector<Stored>{{true, "boolean", "True"},
                                           {false, "boolean", "False"},
                                           {7, "integer", "7"},
                                           {2.5, "string", "2.5"},
                                           {nullptr, "string", ""},
                                           {"Привет", "string", "Привет"},
                                           {Json{{"a", "ё"}}, "json", "{\"a\": \"ё\"}"},
                                           {Json::array({1, 2}), "string", "[1, 2]"}})
    EXPECT_EQ(SettingsManager::serialize_value(c.value, c.type), c.text) << c.value.dump() << " " << c.type;

  struct Read {
    // Empty optional stands for a column that holds NULL, which differs from empty text.
    std::optional<std::string> text;
    const char* type;
    Json value;
  };
  // Reading does not fail on bad text but falls back by type: 0 for an integer, an empty object
  // for JSON. The twenty-digit number is beyond 64 bits and gives 0, not the nearest limit. Spaces
  // around 42 are ignored, an unknown type returns the text itself, and a missing text reads as
  // null.
  for (const auto& c : std::vector<Read>{{"True", "boolean", true},
                                         {"off", "boolean", false},
                                         {"YES", "boolean", true},
                                         {"1", "boolean", true},
                                         {"x", "integer", 0},
                                         {" 42 ", "integer", 42},
                                         {"99999999999999999999", "integer", 0},
                                         {"{bad", "json", Json::object()},
                                         {"[1, 2]", "json", Json::array({1, 2})},
                                         {"7", "colour", "7"},
                                         {std::nullopt, "integer", nullptr}})
    EXPECT_EQ(SettingsManager::parse_value(c.text, c.type), c.value) << c.text.value_or("<none>") << " " << c.type;
}

// Adds two separate sessions to the base fixture, one for the administrator and one for an
// ordinary user, so that each test can check a route with and without the right to use it.
class SettingsApi : public WebHostTest {
 protected:
  void SetUp() override {
    WebHostTest::SetUp();
    // A failed ASSERT or a skip in the base SetUp returns only from that function. Without this
    // check the code below would go on with a host that may not exist.
    if (HasFatalFailure() || IsSkipped()) return;
    add_user("op", false);
    admin_ = std::make_unique<Browser>(*served_);
    op_ = std::make_unique<Browser>(*served_);
    // A successful login answers with a redirect, hence 302. Later calls depend on the session, so
    // a failure stops the test here.
    ASSERT_EQ(admin_->login("admin", kPassword).status, 302);
    ASSERT_EQ(op_->login("op", kPassword).status, 302);
  }

  // {status, body}; writes carry the session's CSRF token unless told not to.
  Json call(Browser& b, const std::string& method, const std::string& path, const Json& body = nullptr,
            bool csrf = true) {
    http::HeaderList h;
    // The token is read from the session at each call, so it belongs to the browser that sends the
    // request.
    const Json token = b.session().value("csrf_token", Json());
    if (csrf && token.is_string()) h.emplace_back("X-CSRF-Token", token.get<std::string>());
    auto r = b.call(method, "/api/v1/admin" + path, body, std::move(h));
    Json parsed = Json::parse(r.body, nullptr, false);
    // A body that is no JSON is kept as a plain string, so a failed comparison still prints what
    // the server sent.
    return Json{{"status", r.status}, {"body", parsed.is_discarded() ? Json(r.body) : parsed}};
  }
  // Reads the stored form directly, past the manager's cache and decryption. The column name is
  // pasted into the SQL, so it must be a literal from the test; the key is passed as a parameter.
  // "<no row>" keeps a missing row apart from a NULL column.
  Json column(const std::string& key, const std::string& name) {
    Json rows = db_->rows("SELECT " + name + " AS c FROM system_settings WHERE `key` = %s", {key});
    return rows.empty() ? Json("<no row>") : rows[0]["c"];
  }
  // Reads the file on disk, not the live configuration; without a web section the result is an
  // empty object.
  Json file_web() { return parse_yaml_text(test::read_file(dir_.file("config.yml"))).value("web", Json::object()); }

  std::unique_ptr<Browser> admin_;
  std::unique_ptr<Browser> op_;
};

TEST_F(SettingsApi, SystemSettings) {
  auto& manager = *web_->services().settings_manager;
  struct Step {
    std::string name;
    std::function<Json()> act;
    Json expected;
  };
  auto value_of = [&](const std::string& key) { return call(*admin_, "GET", "/settings/" + key)["body"]["value"]; };
  // Finds a setting through the category listing and returns category, description, value and
  // encryption flag in that order; steps below index into this array. "<absent>" means the
  // category does not list the key.
  auto item = [&](const std::string& category, const std::string& key) {
    const Json listed = call(*admin_, "GET", "/settings?category=" + category);
    for (const auto& i : listed["body"]["settings"])
      if (i["key"] == key) return Json{i["category"], i["description"], i["value"], i["is_encrypted"]};
    return Json("<absent>");
  };
  // The lambdas only run in the loop at the end. Order matters: the theme row is created, moved to
  // general, and then changed by SQL in successive steps.
  const std::vector<Step> steps = {
      {"a boolean is stored as True",
       [&] {
         call(*admin_, "PUT", "/settings/beta", {{"value", true}, {"value_type", "boolean"}, {"category", "ui"}});
         return Json{column("beta", "value"), value_of("beta")};
       },
       {"True", true}},
      {"off as boolean", [&] {
         call(*admin_, "PUT", "/settings/flag", {{"value", "off"}, {"value_type", "boolean"}});
         return value_of("flag");
       }, false},
      {"x as integer", [&] {
         call(*admin_, "PUT", "/settings/n", {{"value", "x"}, {"value_type", "integer"}});
         return value_of("n");
       }, 0},
      {"bad JSON text reads as {}", [&] {
         // Inserted by SQL to put broken JSON text into the column whatever the API would do with
         // it.
         db_->sql("INSERT INTO system_settings (`key`, value, value_type, category) VALUES ('j', '{bad', 'json', 'x')");
         return value_of("j");
       }, Json::object()},
      {"the write answers its key",
       [&] { return call(*admin_, "PUT", "/settings/theme", {{"value", "dark"}, {"category", "ui"}, {"description", "Тема"}}); },
       {{"status", 200}, {"body", {{"success", true}, {"key", "theme"}}}}},
      {"without category the setting moves to general, the description stays", [&] {
         // A write without a category puts the setting in general instead of keeping ui, while a
         // missing description leaves the old one. The listing of ui must therefore lose the key.
         call(*admin_, "PUT", "/settings/theme", {{"value", "light"}});
         return Json{item("ui", "theme"), item("general", "theme")};
       }, {"<absent>", {"general", "Тема", "light", false}}},
      {"a missing key reads null and is not cached", [&] {
         Json before = value_of("later");
         call(*admin_, "PUT", "/settings/later", {{"value", 5}, {"value_type", "integer"}});
         return Json{before, value_of("later")};
       }, {nullptr, 5}},
      {"a row changed behind the manager is seen after 300 s", [&] {
         // This read loads the value "light" into the cache, so that the SQL update next to it
         // goes unseen at first.
         value_of("theme");
         db_->sql("UPDATE system_settings SET value = 'blue' WHERE `key` = 'theme'");
         Json seen = Json::array({value_of("theme")});
         // 299 s is still within the lifetime and gives the old value; 2 s more makes 301 s, past
         // the limit of 300, and the row is read again.
         clock_->advance(std::chrono::seconds(299));
         seen.push_back(value_of("theme"));
         clock_->advance(std::chrono::seconds(2));
         seen.push_back(value_of("theme"));
         return seen;
       }, {"light", "light", "blue"}},
      {"an encrypted value is not in clear in its column", [&] {
         call(*admin_, "PUT", "/settings/token", {{"value", "s3cret-value"}, {"is_encrypted", true}});
         const std::string stored = column("token", "value").get<std::string>();
         // Without this the value could come from the cache, and the step would not show that the
         // stored text can be decrypted.
         manager.clear_cache();
         return Json{stored.find("s3cret") == std::string::npos && !stored.empty(), value_of("token"),
                     item("general", "token")[2], item("general", "token")[3]};
       }, {true, "s3cret-value", "s3cret-value", true}},
      {"a clear text flagged encrypted is read as is", [&] {
         // The flag says encrypted but the text was never encrypted; reading returns the text
         // instead of an error.
         db_->sql("INSERT INTO system_settings (`key`, value, category, is_encrypted) VALUES ('plain', 'abc', 'x', 1)");
         return value_of("plain");
       }, "abc"},
      {"deleting a missing key", [&] { return call(*admin_, "DELETE", "/settings/nothere"); },
       {{"status", 404}, {"body", {{"success", false}, {"error", "Настройка не найдена"}}}}},
      {"DELETE /settings/web removes the system setting named web", [&] {
         // Set through the manager because a PUT to /settings/web addresses the web section of the
         // configuration, not a setting of that name.
         manager.set_setting({.key = "web", .value = "x"});
         Json r = call(*admin_, "DELETE", "/settings/web");
         return Json{r["status"], column("web", "value"), value_of("web")};
       }, {200, "<no row>", nullptr}},
      {"a body that is no JSON object", [&] { return call(*admin_, "PUT", "/settings/x", Json::array({1}))["status"]; },
       500},
      {"a key too long for its column", [&] {
         // 129 characters is one more than the limit, so the key is refused with a message of its
         // own.
         return call(*admin_, "PUT", "/settings/" + std::string(129, 'k'), {{"value", 1}});
       }, {{"status", 400}, {"body", {{"success", false}, {"error", "Ключ настройки длиннее 128 символов"}}}}},
      {"PUT without the CSRF token", [&] {
         return call(*admin_, "PUT", "/settings/theme", {{"value", "x"}}, false)["body"]["errors"][0]["code"];
       }, "csrf_failed"},
      {"an operator", [&] { return call(*op_, "GET", "/settings"); },
       {{"status", 403}, {"body", {{"success", false}, {"error", "Недостаточно прав"}}}}},
  };
  // EXPECT lets the remaining steps run after a failure, but as they share state, the first
  // failing step is the one to look at.
  for (const auto& s : steps) EXPECT_EQ(s.act(), s.expected) << s.name;
  // The SQL update of theme did not touch this column, so it holds the user of the last write
  // through the API.
  EXPECT_EQ(db::row_int(db_->rows("SELECT updated_by FROM system_settings WHERE `key` = 'theme'")[0], "updated_by"), 1)
      << "the administrator's id";
}

TEST_F(SettingsApi, WebSettingsAreCheckedWholeBeforeTheFileChanges) {
  // One key of each type: only the public one may be offered for the public API, which the list of
  // size 1 below confirms.
  db_->sql("INSERT INTO api_keys (name, key_hash, key_prefix, key_type) VALUES ('pub', 'h1', 'qv_p', 'public'), "
           "('svc', 'h2', 'qv_s', 'service')");
  Json shown = call(*admin_, "GET", "/settings/web")["body"];
  // The reply is filled up with defaults: public_port is shown as 5001, although the live
  // configuration has no such key, as the null checked further down shows.
  EXPECT_EQ(shown["web"], (Json{{"port", 5000},
                                {"public_port", 5001},
                                {"public_api_separate", false},
                                {"public_api_enabled", true},
                                {"public_api_access_mode", "open"},
                                {"public_api_key_id", nullptr}}));
  ASSERT_EQ(shown["public_keys"].size(), 1u);
  EXPECT_EQ(shown["public_keys"][0]["name"], "pub");
  EXPECT_EQ(shown["misconfiguration"], false);

  Json ok = call(*admin_, "PUT", "/settings/web", {{"port", "8080"}, {"ignored", 1}});
  // The port came as the text "8080" and is stored as the number 8080. The unknown key is accepted
  // and left out of the file.
  EXPECT_EQ(ok["body"], (Json{{"success", true}, {"message", "Настройки web сохранены. Restart для смены портов."}}));
  EXPECT_EQ(file_web()["port"], 8080);
  EXPECT_EQ(config_->get("web.port"), 8080);
  EXPECT_FALSE(file_web().contains("ignored"));
  Json audit = db_->rows("SELECT event_type, details, metadata, user_id FROM audit_log WHERE action = 'config_update'");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["event_type"], "config_change");
  EXPECT_EQ(audit[0]["details"], "web settings update");
  // The audit entry lists the keys of the request as sent, so "ignored" appears here although it
  // was not saved.
  EXPECT_EQ(Json::parse(audit[0]["metadata"].get<std::string>()), (Json{{"keys", {"port", "ignored"}}}));

  const std::string file_before = test::read_file(dir_.file("config.yml"));
  struct Refused {
    Json body;
    const char* key;  // named by the refusal
  };
  // 0 and 70000 lie outside the range of ports, while true and 1.5 are not whole numbers. The
  // fifth case pairs a valid public_port with a bad port: the whole request must be refused, not
  // just the bad half.
  for (const auto& c : std::vector<Refused>{{{{"port", "x"}}, "web.port"},
                                            {{{"port", 0}}, "web.port"},
                                            {{{"port", 70000}}, "web.port"},
                                            {{{"port", true}}, "web.port"},
                                            {{{"public_port", 9000}, {"port", 1.5}}, "web.port"},
                                            {{{"public_api_access_mode", "opne"}}, "web.public_api_access_mode"},
                                            {{{"public_api_enabled", "yes"}}, "web.public_api_enabled"},
                                            {{{"public_api_separate", 1}}, "web.public_api_separate"}}) {
    Json r = call(*admin_, "PUT", "/settings/web", c.body);
    EXPECT_EQ(r["status"], 400) << c.body.dump();
    EXPECT_EQ(r["body"]["errors"][0]["code"], "value_error") << c.body.dump();
    // The colon is part of the compared prefix, so the message must name exactly this key.
    EXPECT_EQ(r["body"]["errors"][0]["message"].get<std::string>().rfind(std::string(c.key) + ":", 0), 0u)
        << r["body"].dump();
  }
  // The file is compared as a whole, so even a rewrite with the same values in another layout
  // would be noticed.
  EXPECT_EQ(test::read_file(dir_.file("config.yml")), file_before);
  EXPECT_EQ(config_->get("web.port"), 8080);
  // Still null: the valid 9000 sent beside the bad port was not applied.
  EXPECT_EQ(config_->get("web.public_port"), nullptr);

  call(*admin_, "PUT", "/settings/web", {{"public_api_access_mode", "api_key_required"}});
  // Requiring an API key while public_api_key_id is null is reported as a misconfiguration, but
  // saved. Choosing key 1 clears the flag.
  EXPECT_EQ(call(*admin_, "GET", "/settings/web")["body"]["misconfiguration"], true);
  call(*admin_, "PUT", "/settings/web", {{"public_api_key_id", 1}});
  EXPECT_EQ(call(*admin_, "GET", "/settings/web")["body"]["misconfiguration"], false);

  EXPECT_EQ(call(*admin_, "PUT", "/settings/web", {{"port", 9090}}, false)["body"]["errors"][0]["code"], "csrf_failed");
  EXPECT_EQ(call(*op_, "PUT", "/settings/web", {{"port", 9090}})["status"], 403);

  // A file that cannot be replaced: 500, the live section as it was, no event.
  std::filesystem::remove(dir_.file("config.yml"));
  // A non-empty directory now has the file's name, so neither opening it for writing nor renaming
  // a file over it can succeed.
  std::filesystem::create_directories(dir_.file("config.yml") + "/blocked");
  Json failed = call(*admin_, "PUT", "/settings/web", {{"port", 9090}});
  EXPECT_EQ(failed["status"], 500);
  EXPECT_EQ(failed["body"]["errors"][0]["message"], "Не удалось сохранить конфигурацию");
  // 8080 and not 9090: the live value does not run ahead of a file that could not be saved.
  EXPECT_EQ(config_->get("web.port"), 8080);
  // The three events are the port, the access mode and the key id. Requests refused for their
  // values, token or role, and the failed save, add none.
  EXPECT_EQ(db_->rows("SELECT id FROM audit_log WHERE action = 'config_update'").size(), 3u);
}

}  // namespace
}  // namespace qv::identitytest
