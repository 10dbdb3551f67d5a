// The backup, integration and system health routes served by the real web host over MariaDB:
// a full backup from an empty body, the listing and deletion, an integration synced against a
// loopback Grafana with its key masked and kept, the health summary, and the guards.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>

#include "host/admin_host.hpp"
#include "http/context.hpp"

namespace qv::host {
namespace {

namespace fs = std::filesystem;

// Drives the admin routes of a web host running on a scratch MariaDB database and checks the
// replies together with what is left behind: files in the backup directory and rows in `backups`.
// The fixture makes the database first, then the host, and requests go through call(), which acts
// as the administrator unless a test passes another session. Archives are opened with libarchive
// to compare their member names, and a loopback server plays Grafana so that a sync has a real
// HTTP peer. SetUp runs anew for each test, so totals cover only that test's own requests.
std::vector<std::string> member_names(const std::string& file) {
  std::vector<std::string> names;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_filename(a, file.c_str(), 16384), ARCHIVE_OK);
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    names.push_back(archive_entry_pathname(e));
    archive_read_data_skip(a);
  }
  archive_read_free(a);
  return names;
}

// Grafana's home dashboard for the bearer "good".
class FakeGrafana {
 public:
  FakeGrafana() {
    auto app = std::make_shared<http::App>();
    // Any other key gets 401 with the text "denied"; the sync test later expects both the status
    // and that text in its error.
    app->route("/api/dashboards/home", {"GET"}, [](http::RequestContext& ctx) {
      return ctx.request().headers.get("Authorization") == "Bearer good" ? http::Response::json(Json{{"dashboard", {}}})
                                                                          : http::Response::text("denied", 401);
    });
    served_ = std::make_unique<hosttest::ServedApp>(app);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(served_->port()); }

 private:
  // Owns the running server, so a FakeGrafana has to stay alive for as long as syncs are made
  // against its url().
  std::unique_ptr<hosttest::ServedApp> served_;
};

class IntegrationsApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    db_ = std::make_unique<test::ScratchDatabase>("integrations_api");
    host_ = std::make_unique<hosttest::AdminHost>(*db_, std::vector<std::string>{"backups", "integrations"},
                                                  Json{{"backup", {{"backup_dir", backups_.path()}}}});
  }
  hosttest::AdminHost::Reply call(const std::string& method, const std::string& path, const Json& body = nullptr,
                                  const Json& session = hosttest::admin_session()) {
    return host_->call(method, "/api/v1/admin" + path, body, session);
  }

  // Members are destroyed in reverse order: the host goes first, then its database, then the
  // directory its backups are written to.
  test::TempDir backups_;
  std::unique_ptr<test::ScratchDatabase> db_;
  std::unique_ptr<hosttest::AdminHost> host_;
};

TEST_F(IntegrationsApiTest, BackupsAreMadeListedAndDeleted) {
  auto made = call("POST", "/backups", Json::object());
  ASSERT_EQ(made.status, 200) << made.text;
  ASSERT_EQ(made.body["success"], true) << made.text;
  const std::string file = made.body["file_path"];
  // The last 7 characters are ".tar.gz"; what remains is also the directory name inside the
  // archive, as the member list below shows.
  const std::string name = fs::path(file).filename().string().substr(0, fs::path(file).filename().string().size() - 7);
  EXPECT_EQ(name.rfind("full_", 0), 0u);
  // Exactly one entry may remain: a leftover working directory or partial file would make this
  // comparison fail.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(backups_.path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{name + ".tar.gz"});
  struct stat st {};
  ::stat(file.c_str(), &st);
  // Readable and writable by the owner alone. `st` starts zeroed, so a failed stat gives mode 0
  // and fails here too.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(member_names(file), (std::vector<std::string>{name + "/database.sql", name + "/config.tar.gz"}));

  auto config = call("POST", "/backups", Json{{"backup_type", "config"}, {"description", "before upgrade"}});
  EXPECT_EQ(config.body["metadata"], (Json{{"type", "config"}, {"files", {"config.yml"}}}));
  // An unknown type is not an HTTP error: the refusal is carried by `success` in a 200 reply.
  auto unknown = call("POST", "/backups", Json{{"backup_type", "x"}});
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, (Json{{"success", false}, {"error", "Неизвестный тип резервной копии: x"}}));

  // The type filter leaves one of the backups, and a limit that is no number falls back to 100
  // instead of being refused.
  auto list = call("GET", "/backups?type=config&limit=oops");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body["total"], 1);
  EXPECT_EQ(list.body["limit"], 100);
  // A reference into `list`, which must stay alive and unchanged until the last use of `b` below.
  const Json& b = list.body["backups"][0];
  EXPECT_EQ(b["description"], "before upgrade");
  EXPECT_EQ(b["created_by"], 1);
  EXPECT_EQ(b["status"], "completed");
  // Three, not two: the request with type "x" left a row as well.
  EXPECT_EQ(call("GET", "/backups").body["total"], 3);

  // Deleting goes by the row's id but has to remove the archive too, which the next check looks
  // for on disk.
  EXPECT_EQ(call("DELETE", "/backups/" + std::to_string(b["id"].get<int>())).body, (Json{{"success", true}}));
  EXPECT_FALSE(fs::exists(b["file_path"].get<std::string>()));
  auto missing = call("DELETE", "/backups/99999");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["error"], "Резервная копия не найдена");
  EXPECT_EQ(call("POST", "/backups/cleanup").body, (Json{{"success", true}, {"deleted_count", 0}}));
  EXPECT_EQ(call("POST", "/backups", "not json").status, 500);
}

TEST_F(IntegrationsApiTest, IntegrationsSyncWithTheirKeyMaskedAndKept) {
  FakeGrafana grafana;
  auto missing = call("POST", "/integrations", Json{{"name", "g"}, {"config", Json::object()}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body["error"], "Поле integration_type обязательно");

  // The address is stored with a trailing "/", and the sync must still arrive at the fake's exact
  // route.
  auto made = call("POST", "/integrations",
                   Json{{"name", "g"}, {"integration_type", "grafana"}, {"config", {{"api_url", grafana.url() + "/"}, {"api_key", "good"}}}});
  ASSERT_EQ(made.status, 200) << made.text;
  const std::string id = std::to_string(made.body["id"].get<int>());
  EXPECT_EQ(call("POST", "/integrations", Json{{"name", "g"}, {"integration_type", "grafana"}, {"config", Json::object()}}).status, 400);

  auto synced = call("POST", "/integrations/" + id + "/sync");
  EXPECT_EQ(synced.body, (Json{{"success", true}, {"message", "Grafana синхронизирована"}}));
  auto listed = call("GET", "/integrations?enabled_only=TRUE").body["integrations"];
  ASSERT_EQ(listed.size(), 1u);
  // Eight asterisks for a key of four characters, so the mask does not give away the length.
  EXPECT_EQ(listed[0]["config"]["api_key"], "********");
  EXPECT_EQ(listed[0]["sync_status"], "success");
  EXPECT_FALSE(listed[0]["last_sync"].is_null());

  // The listed config sent back keeps the working key.
  EXPECT_EQ(call("PUT", "/integrations/" + id, Json{{"config", listed[0]["config"]}}).body, (Json{{"success", true}}));
  // Had the mask been stored as the key, the fake would have answered 401 and this sync would
  // fail.
  EXPECT_EQ(call("POST", "/integrations/" + id + "/sync").body["success"], true);
  // A value other than the mask does replace the key, so the next sync is refused by the fake.
  EXPECT_EQ(call("PUT", "/integrations/" + id, Json{{"config", {{"api_url", grafana.url()}, {"api_key", "bad"}}}}).status, 200);
  auto refused = call("POST", "/integrations/" + id + "/sync");
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body, (Json{{"success", false}, {"error", "HTTP 401: denied"}}));
  // An unknown id is a 400 when updating, but a 404 when deleting, as the end of this test shows.
  EXPECT_EQ(call("PUT", "/integrations/999", Json{{"enabled", false}}).status, 400);

  EXPECT_EQ(call("PUT", "/integrations/" + id, Json{{"enabled", false}}).status, 200);
  EXPECT_TRUE(call("GET", "/integrations?enabled_only=true").body["integrations"].empty());
  // "no" switches the filter off, so the disabled integration is listed again.
  EXPECT_EQ(call("GET", "/integrations?enabled_only=no").body["integrations"].size(), 1u);
  EXPECT_EQ(call("DELETE", "/integrations/" + id).body, (Json{{"success", true}}));
  EXPECT_EQ(call("DELETE", "/integrations/" + id).status, 404);
}

TEST_F(IntegrationsApiTest, HealthSummaryAndGuards) {
  auto health = call("GET", "/system/health");
  ASSERT_EQ(health.status, 200);
  EXPECT_EQ(health.body["success"], true);
  EXPECT_EQ(health.body["health"]["mail"], "unavailable");
  EXPECT_EQ(health.body["health"]["ready"], true);
  // The file state may differ between machines, so the test accepts each of the three words and no
  // other.
  const std::string files = health.body["health"]["files"];
  EXPECT_TRUE(files == "ok" || files == "degraded" || files == "unavailable") << files;

  // The ids need not exist: the guard has to answer before a row is looked up.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/backups"},          {"POST", "/backups"},          {"DELETE", "/backups/1"},
      {"POST", "/backups/cleanup"}, {"GET", "/integrations"},      {"POST", "/integrations"},
      {"PUT", "/integrations/1"},   {"DELETE", "/integrations/1"}, {"POST", "/integrations/1/sync"},
      {"GET", "/system/health"}};
  for (const auto& [method, path] : routes) {
    // POST and PUT carry an empty object, which for `/backups` is enough to make a full backup, so
    // a request let through by mistake would leave a row for the last check to find.
    const Json body = method == "GET" || method == "DELETE" ? Json() : Json::object();
    EXPECT_EQ(call(method, path, body, nullptr).status, 401) << method << " " << path;
    auto refused = call(method, path, body, hosttest::operator_session());
    EXPECT_EQ(refused.status, 403) << method << " " << path;
    EXPECT_EQ(refused.body["error"], "Недостаточно прав") << method << " " << path;
  }
  EXPECT_EQ(db_->rows("SELECT id FROM backups").size(), 0u);
}

}  // namespace
}  // namespace qv::host
