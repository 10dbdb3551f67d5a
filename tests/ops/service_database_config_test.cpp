// The service database configuration: the path a service's file is found at, the TOML reader,
// fetching from loopback fake services (endpoints in order, formats, the cache on a manual clock,
// refusals) and the local tree with its path rulings.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "kernel/clock.hpp"
#include "kernel/json_reader.hpp"
#include "ops/service_database_config.hpp"
#include "ops/toml_text.hpp"
#include "support/fake_config_service.hpp"
#include "support/test_env.hpp"

namespace qv::ops {
namespace {

using containers::ServiceView;
using test::FakeConfigService;

// Gives the view one loopback endpoint per fake, in argument order, which is the order a fetch
// tries them in. Only the port is copied, so the fakes must still be alive when the fetch runs.
ServiceView at(std::initializer_list<const FakeConfigService*> services, Json metadata = Json::object()) {
  ServiceView v;
  v.metadata = std::move(metadata);
  for (const auto* s : services) v.endpoints.push_back({"127.0.0.1", s->port(), "", ""});
  return v;
}

TEST(ServiceDbConfigPath, FirstNonEmptyWins) {
  const Json statics{{"routing", {{"static_services", {{"billing", {{"database_config_path", "/static.json"}}}}}}}};
  // Holds the global default as well as billing's static path, so the cases can show that the
  // global one wins.
  Json with_default = statics;
  with_default["services_database"] = {{"default_config_path", " /global.yml "}};
  struct Case {
    Json metadata, config;
    std::string want;
  };
  // The cases go down the lookup one step at a time: the service's own metadata, the global
  // default, the static entry, then the built-in path. A blank value counts as absent, so "  "
  // falls through to " /global.yml ", which is trimmed.
  const std::vector<Case> cases = {
      {Json{{"database_config_path", "/own.toml"}}, with_default, "/own.toml"},
      {Json{{"database_config_path", "  "}}, with_default, "/global.yml"},
      {Json::object(), statics, "/static.json"},
      {nullptr, Json::object(), "/config/database.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(get_config_path_for_service("billing", c.metadata, c.config), c.want) << c.config;
  // Static entries are looked up by service name, so billing's path doesn't leak to another
  // service.
  EXPECT_EQ(get_config_path_for_service("other", nullptr, statics), "/config/database.json");
  // The extension is compared without regard to case, and an unknown one is read as JSON.
  EXPECT_EQ(config_format_of("/A/B.YAML"), ConfigFormat::yaml);
  EXPECT_EQ(config_format_of("/a.toml"), ConfigFormat::toml);
  EXPECT_EQ(config_format_of("/a.txt"), ConfigFormat::json);
  // Empty text gives an empty object, not null.
  EXPECT_EQ(parse_config_text("", ConfigFormat::yaml), Json::object());
}

TEST(ServiceDbConfigToml, ReadsTheDocumentsServicesPublish) {
  // The raw string needs its own delimiter because the document contains )" near the end of the
  // multi-line text, which would close a plain one. Backslashes reach the reader as written.
  const Json doc = parse_toml_text(R"toml(# a service's database
title = "billing" # trailing comment
"quoted key" = 'literal \n'
n = 1_000
hex = 0xff
f = -2.5e1
yes = true
when = 2024-01-02T03:04:05Z
list = [ 1,
  2, # inside
]
inline = { a = 1, b.c = "x" }
[[database_configs]]
type = "MySQL"
validation_rules.forbidden_statements = []
[[database_configs.setup_files]]
order = 2
content = """
CREATE TABLE t (id INT);\
   INSERT INTO t VALUES ("1")"""
[[database_configs]]
type = "postgresql"
[meta]
name = "\u0416"
)toml");
  EXPECT_EQ(doc["title"], "billing");
  // Single-quoted TOML strings have no escapes, so the value ends in a backslash and the letter n.
  EXPECT_EQ(doc["quoted key"], "literal \\n");
  EXPECT_EQ(doc["n"], 1000);
  EXPECT_EQ(doc["hex"], 255);
  EXPECT_EQ(doc["f"], -25.0);
  EXPECT_EQ(doc["yes"], true);
  // Date-times are kept as their text, since JSON has no type for them.
  EXPECT_EQ(doc["when"], "2024-01-02T03:04:05Z");
  EXPECT_EQ(doc["list"], Json::array({1, 2}));
  EXPECT_EQ(doc["inline"], (Json{{"a", 1}, {"b", {{"c", "x"}}}}));
  ASSERT_EQ(doc["database_configs"].size(), 2u);
  // The dotted key builds a nested object, and it belongs to the [[database_configs]] entry opened
  // last, here the first one.
  EXPECT_EQ(doc["database_configs"][0]["validation_rules"]["forbidden_statements"], Json::array());
  // The newline right after the opening quotes is dropped. A backslash at a line's end removes the
  // break and the next line's indent, so the two statements meet with no space between them.
  EXPECT_EQ(doc["database_configs"][0]["setup_files"][0]["content"],
            "CREATE TABLE t (id INT);INSERT INTO t VALUES (\"1\")");
  EXPECT_EQ(doc["database_configs"][1]["type"], "postgresql");
  EXPECT_EQ(doc["meta"]["name"], "Ж");

  // Besides cut-off and repeated values, the list has a key placed below a scalar (a.b is 1, then
  // a.b.c), an unknown escape and a raw control character. The last text is balanced, 100 brackets
  // each way, so only its depth can be the reason for refusing it.
  for (const std::string& bad : std::vector<std::string>{"a = 1\na = 2", "a = ", "a = \"open", "[t\n", "a = [1, 2", "a = 1 b = 2",
                                "a.b = 1\na.b.c = 2", "a = 0x", "a = 1__0", "x = \"\\q\"", "a = \"\x01\"",
                                std::string(200, '[') + "]", "a = " + std::string(100, '[') + std::string(100, ']')})
    EXPECT_THROW(parse_toml_text(bad), TomlError) << bad;
}

class ServiceDbFetch : public ::testing::Test {
 protected:
  Json config_ = Json::object();
  // Shared with the fetchers that make builds, so advancing it here ages what they have cached.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  // The ttl is in seconds, and nullopt turns the cache off. The config getter reads config_
  // through this, so a fetcher must not be used after the fixture is gone.
  std::unique_ptr<ServiceDatabaseConfigFetcher> make(std::optional<double> ttl) {
    return std::make_unique<ServiceDatabaseConfigFetcher>([this] { return config_; }, ttl, clock_);
  }
};

TEST_F(ServiceDbFetch, EndpointsInOrderFormatsAndFailures) {
  FakeConfigService first, second;
  first.publish("/config/database.yml", "database_configs:\n  - type: mysql\n");
  auto f = make(std::nullopt);
  // A path without its leading slash is asked for with one and read as YAML.
  Json doc = f->fetch_from_http("svc", at({&first}), "config/database.yml");
  // A success is the document itself with service_name, config_path and success added beside its
  // own keys. The path comes back in the form that was asked for, with the slash.
  EXPECT_EQ(doc, (Json{{"database_configs", {{{"type", "mysql"}}}},
                       {"service_name", "svc"},
                       {"config_path", "/config/database.yml"},
                       {"success", true}}));
  // 404 on the first endpoint, the second's document.
  second.publish("/config/database.json", R"({"from": "second"})");
  doc = f->fetch_from_http("svc", at({&first, &second}));
  EXPECT_EQ(doc["from"], "second");
  EXPECT_EQ(first.hits("/config/database.json"), 1);

  struct Case {
    FakeConfigService::Reply reply;
    std::string error;
  };
  // The expected error is taken from the JSON reader for the same input, so the test demands that
  // the reader's message is passed on without fixing its wording.
  std::string parser_text;
  try {
    read_json_or_throw("{nope");
  } catch (const std::exception& e) {
    parser_text = e.what();
  }
  // The last body is 2 MiB of blanks followed by {}, that is 2,097,154 bytes of valid JSON, so
  // size alone can make it fail.
  const std::vector<Case> cases = {
      {{200, "[1, 2]", {}}, "Ответ не является объектом"},
      {{200, "{nope", {}}, parser_text},
      {{503, "{}", {}}, "HTTP 503"},
      {{302, "", {{"Location", "/moved.json"}}}, "HTTP 302"},
      {{200, std::string(2 * 1024 * 1024, ' ') + "{}", {}}, "Ответ слишком большой"},
  };
  // A new fake per case starts its hit counts at zero. It also publishes the redirect's target, so
  // following the redirect would succeed and be counted.
  for (const auto& c : cases) {
    FakeConfigService svc;
    svc.set("/c.json", c.reply);
    svc.publish("/moved.json", "{}");
    Json r = f->fetch_from_http("svc", at({&svc}), "/c.json");
    EXPECT_EQ(r, (Json{{"success", false}, {"error", c.error}, {"service_name", "svc"}, {"config_path", "/c.json"}}))
        << c.reply.status;
    EXPECT_EQ(svc.hits("/moved.json"), 0);  // no redirect followed
  }
  EXPECT_EQ(f->fetch_from_http("svc", ServiceView{})["error"], "У сервиса нет доступных endpoint");
  // A Latin-1 body comes out as UTF-8.
  FakeConfigService latin;
  // The byte E9 is é in Latin-1 and is not valid UTF-8 in this place, so the charset in
  // Content-Type has to be honoured before parsing.
  latin.set("/l.json", {200, "{\"name\": \"caf\xE9\"}", {{"Content-Type", "application/json; charset=ISO-8859-1"}}});
  EXPECT_EQ(f->fetch_from_http("svc", at({&latin}), "/l.json")["name"], "café");
}

TEST_F(ServiceDbFetch, CacheKeepsSuccessesUntilTheyExpire) {
  FakeConfigService svc;
  svc.publish("/config/database.json", R"({"v": 1})");
  auto f = make(60.0);
  EXPECT_EQ(f->fetch_from_http("svc", at({&svc}))["v"], 1);
  // The changed document shows where an answer came from: 1 means the cache, 2 means the service.
  svc.publish("/config/database.json", R"({"v": 2})");
  // Within the TTL: no request, even with no endpoints now; the copy handed out is the caller's.
  Json cached = f->fetch_from_http("svc", ServiceView{});
  EXPECT_EQ(cached["v"], 1);
  // Writing to the returned document must not reach the cached one, so the next call still gives
  // 1.
  cached["v"] = 99;
  EXPECT_EQ(f->fetch_from_http("svc", at({&svc}))["v"], 1);
  EXPECT_EQ(svc.total_hits(), 1);
  // 61 seconds take the entry past its 60-second limit, so the next call makes the second request.
  clock_->advance(std::chrono::seconds(61));
  EXPECT_EQ(f->fetch_from_http("svc", at({&svc}))["v"], 2);
  EXPECT_EQ(svc.total_hits(), 2);
  // Failures are never cached; without a TTL every call asks.
  svc.set("/bad.json", {500, "", {}});
  f->fetch_from_http("svc", at({&svc}), "/bad.json");
  f->fetch_from_http("svc", at({&svc}), "/bad.json");
  EXPECT_EQ(svc.hits("/bad.json"), 2);
  auto uncached = make(std::nullopt);
  uncached->fetch_from_http("svc", at({&svc}));
  uncached->fetch_from_http("svc", at({&svc}));
  // The sum is two requests from before, two for /bad.json and two from the fetcher without a TTL.
  EXPECT_EQ(svc.total_hits(), 6);
  EXPECT_EQ(uncached->cached_entries(), 0u);
}

TEST_F(ServiceDbFetch, LocalTreeStaysInsideTheServiceDirectory) {
  test::TempDir dir;
  namespace fs = std::filesystem;
  const std::string base = dir.file("conf");
  fs::create_directories(base + "/billing/config");
  fs::create_directories(base + "/other");
  test::write_file(base + "/billing/config/database.toml", "[[database_configs]]\ntype = \"mysql\"\n");
  test::write_file(base + "/other/secret.json", R"({"secret": true})");
  test::write_file(dir.file("outside.json"), R"({"outside": true})");
  // The link's own path lies inside the service directory; only resolving it shows that the file
  // is outside.
  fs::create_symlink(dir.file("outside.json"), base + "/billing/config/link.json");
  auto f = make(60.0);
  FakeConfigService svc;
  svc.publish("/config/database.toml", R"({"error": "maintenance"})");

  // A published document holding `error` counts as failed: the local file is read instead.
  Json doc = f->get_service_database_config("billing", at({&svc}), "/config/database.toml", true, base);
  EXPECT_EQ(doc["database_configs"][0]["type"], "mysql");
  // A local read reports the resolved file path instead of the path asked for. The expected value
  // is resolved too, because the temporary directory may itself be reached through a link.
  EXPECT_EQ(doc["config_path"], fs::weakly_canonical(base + "/billing/config/database.toml").string());
  // Neither the failed fetch nor the file read leaves an entry, although this fetcher has a TTL.
  EXPECT_EQ(f->cached_entries(), 0u);

  // Unlike a failed fetch, this refusal has no config_path key; the comparison is exact, so adding
  // one would break it.
  const Json refused{{"success", false}, {"error", "Недопустимый путь к конфигурации"}, {"service_name", "billing"}};
  // The second path starts harmlessly but climbs from billing/config to billing, then to the base,
  // and ends at other/secret.json, which exists. The refusal therefore comes from the path and not
  // from a missing file.
  for (const std::string& path : std::vector<std::string>{"../other/secret.json", "/config/../../other/secret.json", "config/link.json",
                                 "/config/\ndatabase.json"})
    EXPECT_EQ(f->get_service_database_config("billing", ServiceView{}, path, false, base), refused) << path;
  // The name becomes a directory under the base, so it must be a single plain path part. The
  // explicit length 3 keeps the zero byte, which would otherwise cut the string to "a".
  for (const std::string& name : std::vector<std::string>{"..", "a/b", "a\\b", std::string("a\0b", 3), "x\ty"}) {
    Json r = f->get_service_database_config(name, at({&svc}), "/config/database.toml", true, base);
    EXPECT_EQ(r["error"], "Недопустимый путь к конфигурации") << name;
  }
  // HTTP was allowed in the loop above as well, so the unchanged count shows that a bad name is
  // refused before any request.
  EXPECT_EQ(svc.hits("/config/database.toml"), 1);  // only the first fetch reached the service
  // A single slash names the service directory itself.
  const std::string service_dir = fs::weakly_canonical(base + "/billing").string();
  Json slash = f->get_service_database_config("billing", ServiceView{}, "/", false, base);
  EXPECT_EQ(slash["error"], "Файл не найден: " + service_dir);
  EXPECT_EQ(slash["config_path"], service_dir);
  // No local base and no endpoints: the HTTP fetch's failure.
  EXPECT_EQ(f->get_service_database_config("nobody", ServiceView{}, std::nullopt, true)["error"],
            "У сервиса нет доступных endpoint");
  // Here the path is given whole, with no service directory to fall back on, so an empty one gets
  // its own error.
  EXPECT_EQ(f->fetch_from_file("billing", "")["error"], "Не указан путь к файлу");
  test::write_file(base + "/billing/list.json", "[1]");
  EXPECT_EQ(f->fetch_from_file("billing", base + "/billing/list.json")["error"], "Содержимое файла не является объектом");
}

}  // namespace
}  // namespace qv::ops
