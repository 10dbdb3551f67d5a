// The configuration history and the configuration routes on the in-process web host over
// MariaDB, signed in through the real login: snapshots, rollback, import, templates, export,
// masked secrets, and the two snapshots of the older settings write.
#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "admin/config_history_manager.hpp"
#include "host/composition.hpp"
#include "identity/web_host_fixture.hpp"
#include "kernel/json_reader.hpp"

namespace qv::identitytest {
namespace {

// Key order aside: the file is written with sorted keys.
nlohmann::json unordered(const Json& j) { return nlohmann::json::parse(j.dump()); }

// One part of a multipart form. A filename of nullopt leaves the parameter out, while an empty
// string sends filename=""; the import route answers these two cases with different errors.
struct Part {
  std::string field;
  std::optional<std::string> filename;
  std::string data;
};

// Signs in an administrator and an ordinary user before each test. The helpers reach the
// configuration from three sides: the routes through call and upload, the file through file_tree,
// and the table through rows and stored.
class ConfigHistoryApi : public WebHostTest {
 protected:
  void SetUp() override {
    WebHostTest::SetUp();
    // A fatal failure or a skip in the base SetUp returns only from that function, so without this
    // check the lines below would use a host that may not exist.
    if (HasFatalFailure() || IsSkipped()) return;
    add_user("viewer", false);
    admin_ = std::make_unique<Browser>(*served_);
    viewer_ = std::make_unique<Browser>(*served_);
    // A successful login answers with a redirect. If either one fails, the test body does not run.
    ASSERT_EQ(admin_->login("admin", kPassword).status, 302);
    ASSERT_EQ(viewer_->login("viewer", kPassword).status, 302);
  }

  // The configuration file of a full installation: credentials, setup flag, session key, access keys.
  Json installed(const std::string& file) {
    Json db = db_->scratch().section();
    db["password"] = "db-secret";  // the running host keeps its own engine: the file is only read
    Json cfg{{"app", {{"name", "Шлюз"}, {"setup_completed", true}}},
             {"web", {{"secret_key", kSecret}, {"port", 8080}, {"public_api_access_mode", "api_key_required"}}},
             {"database", db},
             {"logging", {{"level", "INFO"}, {"file", "app.log"}}},
             {"mail", {{"smtp_password", "mail-pass"}, {"from", "gw@example.org"}}}};
    // The extension selects the format. The returned tree is what tests later compare the file
    // with.
    test::write_file(file, file.ends_with(".json") ? to_json_text(cfg) : to_yaml_text(cfg));
    return cfg;
  }
  Json file_tree(const std::string& file) { return parse_yaml_text(test::read_file(file)); }

  Json call(Browser& b, const std::string& method, const std::string& path, const Json& body = nullptr) {
    auto r = b.call(method, path, body);
    // A body that is not JSON is kept as a plain string, so a failed comparison still shows what
    // the server sent.
    Json out = read_json_or_discarded(r.body);
    return Json{{"status", r.status}, {"body", out.is_discarded() ? Json(r.body) : out}};
  }
  http::ClientResponse upload(const std::vector<Part>& parts, hosttest::ServedApp* app = nullptr) {
    // The boundary must not occur in any part's data, or the body would be split in the wrong
    // place.
    const std::string boundary = "qvBoundary7MA4YWxk";
    std::string body;
    for (const auto& p : parts) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.field + "\"";
      // Tests the optional and not the text, so an empty file name is still sent.
      if (p.filename) body += "; filename=\"" + *p.filename + "\"";
      body += "\r\n\r\n" + p.data + "\r\n";
    }
    // The closing delimiter carries two more dashes after the boundary; they mark the end of the
    // form.
    body += "--" + boundary + "--\r\n";
    // The body is not JSON, so it is sent directly and not through Browser::call, which means the
    // administrator's session cookie has to be added by hand.
    return (app ? *app : *served_)
        .call("POST", "/api/v1/admin/config/import",
              {{"Cookie", "session=" + admin_->cookie()}, {"Content-Type", "multipart/form-data; boundary=" + boundary}},
              body);
  }
  // "version type description" of every stored row, oldest first.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    // Sorting by version lets tests compare the whole list by position.
    for (const auto& r : db_->rows("SELECT version, change_type, description FROM config_history ORDER BY version"))
      out.push_back(std::to_string(db::row_int(r, "version")) + " " + db::row_text(r, "change_type") + " " +
                    db::row_text(r, "description"));
    return out;
  }
  Json stored(int version) {
    // Reads the table and not the route, so secrets appear as stored, without the mask. An unknown
    // version gives a null value.
    auto r = db_->rows("SELECT config_yaml FROM config_history WHERE version = %s", {version});
    return r.empty() ? Json() : parse_yaml_text(db::row_text(r[0], "config_yaml"));
  }
  admin::ConfigHistoryManager& history() { return *web_->services().config_history; }

  std::unique_ptr<Browser> admin_;
  std::unique_ptr<Browser> viewer_;
};

// One walk through the routes, in order; each row states what the step answers and leaves.
TEST_F(ConfigHistoryApi, EdgeCasesInOrder) {
  const std::string file = dir_.file("config.yml");
  // Kept unchanged as the reference that later steps compare the file with.
  const Json original = installed(file);
  const std::string base = "/api/v1/admin/config";
  struct Step {
    std::string what;
    std::function<void()> run;
  };
  // The steps share one file and one history, so their order is fixed: version numbers and row
  // counts in a step depend on the snapshots stored by those before it.
  const std::vector<Step> steps = {
      {"a missing version's rollback answers 404 and stores nothing",
       [&] {
         // Has to run before the first snapshot, while version 1 does not exist yet. The empty
         // table shows that the automatic save does not happen when the target is not found.
         Json r = call(*admin_, "POST", base + "/history/1/restore", Json::object());
         EXPECT_EQ(r["status"], 404);
         EXPECT_EQ(r["body"], (Json{{"success", false}, {"error", "Version 1 not found"}}));
         EXPECT_TRUE(rows().empty());
       }},
      {"the version route answers a missing version 200 with success false",
       [&] {
         Json r = call(*admin_, "GET", base + "/history/7");
         EXPECT_EQ(r["status"], 200);
         EXPECT_EQ(r["body"], (Json{{"success", false}, {"error", "Version 7 not found"}}));
       }},
      {"not an administrator: 403",
       [&] {
         // The viewer has a valid session, so the refusal concerns rights and not a missing login.
         Json r = call(*viewer_, "GET", base + "/history");
         EXPECT_EQ(r["status"], 403);
         EXPECT_EQ(r["body"], (Json{{"success", false}, {"error", "Недостаточно прав"}}));
       }},
      {"the first snapshot is version 1, stored with sorted keys and the text as it is",
       [&] {
         // No type or description is passed, so the row gets the type "update" and a description
         // built from it.
         Json r = history().save_snapshot(original);
         EXPECT_EQ(r["success"], true);
         EXPECT_EQ(r["version"], 1);
         auto text = db_->rows("SELECT config_yaml, description FROM config_history WHERE version = 1");
         ASSERT_EQ(text.size(), 1u);
         const std::string yaml = db::row_text(text[0], "config_yaml");
         EXPECT_LT(yaml.find("app:"), yaml.find("database:"));
         EXPECT_LT(yaml.find("logging:"), yaml.find("mail:"));
         // Cyrillic must be stored as readable text and not as escape sequences.
         EXPECT_NE(yaml.find("name: Шлюз"), std::string::npos) << yaml;
         EXPECT_EQ(db::row_text(text[0], "description"), "Изменение конфигурации (update)");
       }},
      {"the version record masks secrets",
       [&] {
         Json r = call(*admin_, "GET", base + "/history/1")["body"];
         EXPECT_EQ(r["success"], true);
         EXPECT_EQ(r["config"]["web"]["secret_key"], "********");
         EXPECT_EQ(r["config"]["database"]["password"], "********");
         EXPECT_EQ(r["config"]["mail"]["smtp_password"], "********");
         // An ordinary value next to a password passes through the mask unchanged.
         EXPECT_EQ(r["config"]["mail"]["from"], "gw@example.org");
         EXPECT_EQ(stored(1)["web"]["secret_key"], kSecret);  // the snapshot keeps the real value
       }},
      {"a rollback to 1 stores 2 (update) and 3 (restore) and writes version 1 back",
       [&] {
         // The file is changed first so that the automatic save has something different from
         // version 1 to capture.
         Json changed = original;
         changed["app"]["name"] = "Другое имя";
         test::write_file(file, to_yaml_text(changed));
         // With one version stored, the save before the rollback takes 2 and the restored
         // configuration takes 3, which is the new_version in the answer.
         Json r = call(*admin_, "POST", base + "/history/1/restore", Json::object());
         EXPECT_EQ(r["status"], 200);
         EXPECT_EQ(r["body"], (Json{{"success", true},
                                    {"message", "Конфигурация восстановлена до версии 1"},
                                    {"restored_version", 1},
                                    {"new_version", 3}}));
         EXPECT_EQ(rows(), (std::vector<std::string>{"1 update Изменение конфигурации (update)",
                                                     "2 update Автоматическое сохранение перед откатом",
                                                     "3 restore Откат к версии 1"}));
         // Version 2 holds the file as it was just before the rollback, so the rollback can itself
         // be undone.
         EXPECT_EQ(stored(2)["app"]["name"], "Другое имя");
         EXPECT_EQ(unordered(file_tree(file)), unordered(original));
       }},
      {"limit 2 offset 1: the second and third newest, the total of all rows",
       [&] {
         // Newest first the versions are 3, 2, 1; offset 1 skips 3 and limit 2 leaves 2 and 1. The
         // total stays 3, independent of the page.
         Json r = call(*admin_, "GET", base + "/history?limit=2&offset=1")["body"];
         EXPECT_EQ(r["success"], true);
         EXPECT_EQ(r["total"], 3);
         ASSERT_EQ(r["history"].size(), 2u);
         EXPECT_EQ(r["history"][0]["version"], 2);
         EXPECT_EQ(r["history"][1]["version"], 1);
         EXPECT_GT(r["history"][0]["config_size"].get<int>(), 0);
         // The list gives only the size of each configuration; its content comes from the version
         // route.
         EXPECT_FALSE(r["history"][0].contains("config"));
         // A limit that is not a number ends in a 500, still with a JSON body that says success
         // false.
         Json bad = call(*admin_, "GET", base + "/history?limit=x");
         EXPECT_EQ(bad["status"], 500);
         EXPECT_EQ(bad["body"]["success"], false);
       }},
      {"exports: version 3 as config_v3.json, the current file as config_vcurrent.yml, secrets masked",
       [&] {
         auto v3 = admin_->call("GET", base + "/export?version=3&format=json");
         EXPECT_EQ(v3.status, 200);
         EXPECT_EQ(v3.header("Content-Disposition").value_or(""), "attachment; filename=config_v3.json");
         EXPECT_EQ(v3.header("Content-Type").value_or(""), "application/json");
         // Version 3 is a copy of version 1 and holds the real key, so the mask is applied on the
         // way out.
         EXPECT_EQ(read_json_or_throw(v3.body)["web"]["secret_key"], "********");
         // Without parameters the route exports the file on disk as YAML, and "current" takes the
         // place of the number in the name.
         auto current = admin_->call("GET", base + "/export");
         EXPECT_EQ(current.header("Content-Disposition").value_or(""), "attachment; filename=config_vcurrent.yml");
         EXPECT_EQ(current.header("Content-Type").value_or(""), "text/yaml");
         // Searching the raw text finds a leaked secret under whatever key it might appear.
         EXPECT_EQ(current.body.find(kSecret), std::string::npos);
         EXPECT_EQ(current.body.find("db-secret"), std::string::npos);
         EXPECT_EQ(parse_yaml_text(current.body)["app"]["name"], "Шлюз");
         EXPECT_EQ(call(*admin_, "GET", base + "/export?version=9")["status"], 404);
       }},
      {"import refusals: no part, empty name, .txt, a YAML list, unparsable text; nothing stored",
       [&] {
         // An empty error means that only the status and success are checked, as for the YAML that
         // fails to parse.
         auto expect_refusal = [&](const std::vector<Part>& parts, int status, const std::string& error) {
           auto r = upload(parts);
           EXPECT_EQ(r.status, status) << r.body;
           Json b = read_json_or_discarded(r.body);
           EXPECT_EQ(b["success"], false) << r.body;
           if (!error.empty()) {
             EXPECT_EQ(b["error"], error);
           }
         };
         expect_refusal({{"other", "a.json", "{}"}}, 400, "Файл не предоставлен");
         // The field name is right, but without a file name the part is an ordinary form value and
         // counts as no file at all.
         expect_refusal({{"file", std::nullopt, "{}"}}, 400, "Файл не предоставлен");
         // Browsers send an empty file name when the user submits the form without choosing a
         // file, hence the separate message.
         expect_refusal({{"file", "", "{}"}}, 400, "Файл не выбран");
         expect_refusal({{"file", "config.txt", "a: 1"}}, 400, "Неподдерживаемый формат файла");
         // This is valid YAML, but a configuration must be a mapping at the top level.
         expect_refusal({{"file", "list.yaml", "- a\n- b\n"}}, 400, "Неверный формат конфигурации");
         // The bracket is never closed, so parsing fails; that answers 500, unlike the refusals
         // with 400 above.
         expect_refusal({{"file", "broken.yml", "a: [1,\n"}}, 500, "");
         // Still the three rows from the rollback: a refused upload does not even leave an
         // automatic save.
         EXPECT_EQ(rows().size(), 3u);
         EXPECT_EQ(unordered(file_tree(file)), unordered(original));
       }},
      {"an upload named .JSON is read as JSON, stored before and after",
       [&] {
         // The upper-case extension checks that the format is recognised regardless of case. The
         // mask in secret_key stands for "keep what the file has now".
         auto r = upload({{"file", "NEW.JSON", R"({"app": {"name": "Импорт"}, "web": {"secret_key": "********"}})"}});
         EXPECT_EQ(r.status, 200) << r.body;
         EXPECT_EQ(read_json_or_throw(r.body),
                   (Json{{"success", true}, {"message", "Конфигурация успешно импортирована"}}));
         // An import replaces the whole tree: database, logging and mail are gone because the
         // upload lacks them. The secret key is back to its real value, taken from the file before
         // it was overwritten.
         EXPECT_EQ(unordered(file_tree(file)), unordered(Json{{"app", {{"name", "Импорт"}}}, {"web", {{"secret_key", kSecret}}}}));
         auto all = rows();
         // Three earlier rows plus the save before the import and the imported configuration.
         ASSERT_EQ(all.size(), 5u);
         EXPECT_EQ(all[3], "4 update Автоматическое сохранение перед импортом");
         EXPECT_EQ(all[4], "5 update Импорт конфигурации из файла NEW.JSON");
       }},
      {"a masked export imported back keeps the real secrets",
       [&] {
         // The previous import left only app and web in the file, so the full configuration is
         // written again to give the export several secrets to mask.
         installed(file);
         auto exported = admin_->call("GET", base + "/export?format=json");
         ASSERT_EQ(exported.status, 200);
         // Makes sure the upload below really carries masks; otherwise the round trip would prove
         // nothing.
         EXPECT_NE(exported.body.find("********"), std::string::npos);
         auto r = upload({{"file", "back.json", exported.body}});
         EXPECT_EQ(r.status, 200) << r.body;
         EXPECT_EQ(unordered(file_tree(file)), unordered(original));
       }},
      {"an unknown template: 404",
       [&] {
         Json r = call(*admin_, "POST", base + "/templates/staging/apply", Json::object());
         EXPECT_EQ(r["status"], 404);
         EXPECT_EQ(r["body"], (Json{{"success", false}, {"error", "Шаблон staging не найден"}}));
       }},
      {"production keeps what the server needs to run; logging is replaced whole",
       [&] {
         // The given description goes to the snapshot of the result; the save made beforehand
         // keeps its own fixed text.
         Json r = call(*admin_, "POST", base + "/templates/production/apply", Json{{"description", "к выпуску"}});
         EXPECT_EQ(r["status"], 200);
         EXPECT_EQ(r["body"], (Json{{"success", true},
                                    {"message", "Шаблон production успешно применен"},
                                    {"template", "production"}}));
         Json t = file_tree(file);
         EXPECT_EQ(t["database"]["driver"], "mysql");
         EXPECT_EQ(t["database"]["host"], "localhost");
         EXPECT_EQ(t["database"]["port"], 3306);
         // The credentials and the database name come from the installed file, since the server
         // could not reach its data with others.
         EXPECT_EQ(t["database"]["username"], original["database"]["username"]);
         EXPECT_EQ(t["database"]["password"], "db-secret");
         EXPECT_EQ(t["database"]["database"], original["database"]["database"]);
         // Keys within one section are treated separately: setup_completed, the session key and
         // the access mode are kept, while the name and the port (8080 before, 5000 now) come from
         // the template.
         EXPECT_EQ(t["app"]["setup_completed"], true);
         EXPECT_EQ(t["app"]["name"], "HarborDesk");
         EXPECT_EQ(t["web"]["secret_key"], kSecret);
         EXPECT_EQ(t["web"]["public_api_access_mode"], "api_key_required");
         EXPECT_EQ(t["web"]["port"], 5000);
         // The installed section also had a file entry; its absence shows that logging is not
         // merged key by key.
         EXPECT_EQ(t["logging"], (Json{{"level", "WARNING"}}));
         // The mail section comes through unchanged, whereas the import above dropped it.
         EXPECT_EQ(unordered(t["mail"]), unordered(original["mail"]));
         auto all = rows();
         // Versions run from 1 without gaps, so the number of rows equals the last version: with 9
         // rows the pair must be 8 and 9.
         EXPECT_EQ(all[all.size() - 2], std::to_string(all.size() - 1) +
                                            " update Автоматическое сохранение перед применением шаблона");
         EXPECT_EQ(all.back(), std::to_string(all.size()) + " update к выпуску");
       }},
      {"the templates route lists the three",
       [&] {
         Json r = call(*admin_, "GET", base + "/templates")["body"];
         EXPECT_EQ(r["success"], true);
         EXPECT_EQ(r["templates"]["default"]["name"], "Конфигурация по умолчанию");
         EXPECT_EQ(r["templates"]["default"]["config"]["database"]["database"], "app_db");
         // Unlike the default template, development names no database.
         EXPECT_FALSE(r["templates"]["development"]["config"]["database"].contains("database"));
         EXPECT_EQ(r["templates"]["development"]["config"]["web"]["debug"], true);
         EXPECT_EQ(r["templates"].size(), 3u);
       }},
      {"an unparsable file is answered 500 and never written over",
       [&] {
         // This step has to be the last one, because it leaves the file unreadable for whatever
         // would follow.
         test::write_file(file, "app: [broken\n");
         const auto before = rows().size();
         // All three routes change the file, and all three must stop when the present one cannot
         // be parsed: its content could be neither saved to the history nor searched for the
         // secrets to keep.
         EXPECT_EQ(call(*admin_, "POST", base + "/templates/default/apply", Json::object())["status"], 500);
         EXPECT_EQ(upload({{"file", "x.json", R"({"a": 1})"}}).status, 500);
         EXPECT_EQ(call(*admin_, "POST", base + "/history/1/restore", Json::object())["status"], 500);
         // Compared as raw text, since a file that does not parse has no tree to compare.
         EXPECT_EQ(test::read_file(file), "app: [broken\n");
         EXPECT_EQ(rows().size(), before);
       }},
  };
  for (const auto& s : steps) {
    // Adds the step's description to each failure reported inside it.
    SCOPED_TRACE(s.what);
    s.run();
    // A failed ASSERT leaves only the lambda of its step. The walk stops here because later steps
    // build on what that one should have left; failed EXPECTs let it go on.
    if (HasFatalFailure()) return;
  }
}

// Rollback, import and template on a host whose configuration file is config.json.
TEST_F(ConfigHistoryApi, AJsonFileStaysJson) {
  const std::string file = dir_.file("json/config.json");
  std::filesystem::create_directories(dir_.file("json"));
  installed(file);
  // The fixture's host works on another file, so this test starts a second host from a loader of
  // its own.
  ConfigLoader loader(file);
  ASSERT_TRUE(loader.load());
  host::WebServer web(loader, clock_);
  // Attaches the fixture's database, which already holds the admin account; this has to come
  // before the login below.
  web.services().slots->attach_database(std::make_shared<db::DatabaseManager>(db_->scratch().section()));
  hosttest::ServedApp served(web.app_ptr());
  Browser admin(served);
  ASSERT_EQ(admin.login("admin", kPassword).status, 302);
  // Checks the file after each kind of write. YAML text would not pass the JSON reader, so a write
  // in the wrong format shows up at once.
  auto still_json = [&](const char* after) {
    const std::string text = test::read_file(file);
    EXPECT_TRUE(read_json(text).has_value()) << after << ": " << text;
    // Only the owner may read and write the file (mode 0600), since it holds passwords and the
    // session key. The mask drops special bits that are not part of the comparison.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << after;
  };
  // The history is empty in this test, so the snapshot must become version 1, the number used in
  // the restore path below.
  ASSERT_EQ(web.services().config_history->save_snapshot(read_json_or_throw(test::read_file(file)))["version"], 1);
  EXPECT_EQ(admin.call("POST", "/api/v1/admin/config/history/1/restore", Json::object()).status, 200);
  still_json("rollback");
  const std::string boundary = "b0undary";
  // The upload is YAML while the target is config.json: the uploaded name decides how the text is
  // read, and the server's own file decides how it is written.
  auto r = served.call("POST", "/api/v1/admin/config/import",
                       {{"Cookie", "session=" + admin.cookie()},
                        {"Content-Type", "multipart/form-data; boundary=" + boundary}},
                       "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"c.yml\"\r\n\r\n" +
                           "app:\n  name: Из YAML\n" + "\r\n--" + boundary + "--\r\n");
  EXPECT_EQ(r.status, 200) << r.body;
  still_json("import");
  // Shows that the YAML value really arrived and that the file is not just the old JSON left in
  // place.
  EXPECT_EQ(read_json_or_throw(test::read_file(file))["app"]["name"], "Из YAML");
  EXPECT_EQ(admin.call("POST", "/api/v1/admin/config/templates/development/apply", Json::object()).status, 200);
  still_json("template");
}

// Two managers storing at the same moment both get a version: the loser of a number retries.
TEST_F(ConfigHistoryApi, ConcurrentSnapshotsAreAllStored) {
  // Two separate objects, so a lock held inside one manager could not keep the writers apart.
  admin::ConfigHistoryManager a, b;
  constexpr int kRounds = 10;
  // Releases both threads together in each round, which makes it likely that they reach for the
  // same version number.
  std::barrier sync(2);
  std::vector<Json> results(2 * kRounds);
  auto writer = [&](admin::ConfigHistoryManager& m, int who) {
    for (int i = 0; i < kRounds; ++i) {
      sync.arrive_and_wait();
      // Each thread has its own slots, so the vector needs no lock: writer 0 fills the even ones
      // and writer 1 the odd ones, for example round 3 of writer 1 goes to slot 7. The vector is
      // sized in advance and never grows.
      results[2 * i + who] = m.save_snapshot(Json{{"writer", who}, {"round", i}});
    }
  };
  std::thread ta(writer, std::ref(a), 0), tb(writer, std::ref(b), 1);
  // Both threads must have finished before the results are read.
  ta.join();
  tb.join();
  std::set<int64_t> versions;
  for (const auto& r : results) {
    EXPECT_EQ(r["success"], true) << r.dump();
    // A result without a version adds nothing to the set, so the size check below fails for it
    // just as it does for a duplicate.
    if (r.contains("version")) versions.insert(r["version"].get<int64_t>());
  }
  // Two writers with ten rounds each must give 20 different versions, and the table must hold as
  // many rows.
  EXPECT_EQ(versions.size(), static_cast<std::size_t>(2 * kRounds));
  EXPECT_EQ(rows().size(), static_cast<std::size_t>(2 * kRounds));
}

// A configuration past the 64 KiB a TEXT column holds is stored and read back whole.
TEST_F(ConfigHistoryApi, LargeConfigurationIsStoredWhole) {
  admin::ConfigHistoryManager m;
  // 100 * 1024 gives 102400 characters, well over the 65535 bytes of a TEXT column.
  const Json big{{"routes", std::string(100 * 1024, 'r')}};
  Json saved = m.save_snapshot(big);
  // The message is cut to 300 characters so that an error repeating the configuration does not
  // flood the output.
  ASSERT_EQ(saved["success"], true) << saved.dump().substr(0, 300);
  // Comparing the whole value would reveal a text cut short on the way in or out.
  EXPECT_EQ(m.get_version(saved["version"].get<int64_t>())["config"], big);
}

// The older settings write stores the file as it was and as written.
TEST_F(ConfigHistoryApi, LegacySettingsWriteAddsTwoVersions) {
  const std::string file = dir_.file("config.yml");
  installed(file);
  // The route takes a flat app_name, which ends up as name in the app section of the file.
  Json r = call(*admin_, "POST", "/api/base/settings", Json{{"app_name", "Через UI"}});
  EXPECT_EQ(r["body"], (Json{{"success", true}}));
  EXPECT_EQ(rows(), (std::vector<std::string>{"1 update Автоматическое сохранение перед изменением",
                                              "2 update Обновление настроек через UI"}));
  // The first version has the name from before the write and the second the new one, so the change
  // can be rolled back to version 1.
  EXPECT_EQ(stored(1)["app"]["name"], "Шлюз");
  EXPECT_EQ(stored(2)["app"]["name"], "Через UI");
  // The row records who made the change: the id of the user whose session sent the request.
  auto changed_by = db_->rows("SELECT changed_by FROM config_history WHERE version = 2");
  EXPECT_EQ(db::row_int(changed_by[0], "changed_by"), db::row_int(user_row("admin"), "id"));
}

}  // namespace
}  // namespace qv::identitytest
