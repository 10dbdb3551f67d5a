/*
 * Checks how static service entries from configuration are cleaned, validated and asked for their
 * version. The first two tests are table driven: raw values go through the functions, and the
 * result or the error text is compared whole. The last test serves three small routes on a
 * loopback port and lets the version probe call them, so a configured version, a usable reply and
 * several kinds of unusable reply can be told apart by the returned string.
 */
#include <gtest/gtest.h>

#include <memory>

#include "gateway/discovery/static_services.hpp"
#include "host/served_app.hpp"
#include "http/app.hpp"

namespace qv::gateway {
namespace {

TEST(StaticServices, Normalisation) {
  struct Case {
    Json raw;
    Json expected;
  };
  const std::vector<Case> cases = {
      {Json::parse(R"({"host":" svc ","port":"8080"})"),
       Json::parse(R"({"host":"svc","port":8080,"protocol":"http","environment":"production","health_path":"/health"})")},
      {Json::parse(R"({"host":"h","port":1,"protocol":"HTTPS","environment":"Staging ","health_path":"status","version":" 2.0 ","database_config_path":"db.yml","other":1})"),
       Json::parse(R"({"host":"h","port":1,"protocol":"https","environment":"staging","health_path":"/status","version":"2.0","database_config_path":"db.yml"})")},
      {Json::parse(R"({"protocol":"ftp","environment":"test","health_path":"","version":"  "})"),
       Json::parse(R"({"host":"","port":0,"protocol":"http","environment":"production","health_path":"/health"})")},
  };
  // Comparing dumped text also separates 8080 from 8080.0, which compare equal as Json numbers.
  // The third row shows the fallbacks together: an unknown protocol and environment become http
  // and production, an empty health path becomes /health, the blank version is dropped, and the
  // absent host and port come out as an empty string and 0.
  for (const auto& c : cases) EXPECT_EQ(normalize_static_service_entry(c.raw).dump(), c.expected.dump()) << c.raw;
  EXPECT_THROW(normalize_static_service_entry(Json{{"port", "abc"}}), std::invalid_argument);
  EXPECT_EQ(entry_to_endpoint(Json{{"host", "h"}, {"port", 1}}),
            Json::parse(R"({"host":"h","port":1,"protocol":"http","health_path":"/health"})"));
  Json cfg = Json::parse(R"({"routing":{"static_services":{"a":{"host":"h","port":"80"},"bad":"x"}}})");
  // The entry named bad holds a string instead of an object and is left out rather than raising an
  // error, so one of the two remains.
  EXPECT_EQ(get_static_services_from_config(cfg).size(), 1u);
  EXPECT_EQ(get_static_services_from_config(Json::object()), Json::object());
}

TEST(StaticServices, Validation) {
  const std::string name_rule = "Имя сервиса: латиница, цифры, дефис/подчёркивание; начинается с буквы";
  struct NameCase {
    Json name;
    std::optional<std::string> error;
  };
  const std::vector<NameCase> names = {{"api-v2_main", std::nullopt},
                                       {"1api", name_rule},
                                       {std::string(65, 'a'), name_rule},
                                       {std::string(64, 'a'), std::nullopt},
                                       {"", "Имя сервиса обязательно"},
                                       {nullptr, "Имя сервиса обязательно"},
                                       {5, "Имя сервиса обязательно"}};
  // The length limit lies between the rows of 64 and 65 letters. A null or a number reports the
  // same error as an empty name, not the naming rule.
  for (const auto& c : names) EXPECT_EQ(validate_service_name(c.name).second, c.error) << c.name;

  const std::string range = "Port должен быть в диапазоне 1–65535";
  struct EpCase {
    Json host, port, protocol;
    std::optional<std::string> error;
  };
  const std::vector<EpCase> eps = {{"h", "8080", nullptr, std::nullopt},
                                   {" ", 80, nullptr, "Host обязателен"},
                                   {"h", 0, nullptr, range},
                                   {"h", 65536, nullptr, range},
                                   {"h", "abc", nullptr, "Port должен быть числом"},
                                   {"h", nullptr, nullptr, "Port должен быть числом"},
                                   {"h", 80, "ftp", "Protocol должен быть одним из: http, https"},
                                   {"h", 80, " HTTPS", std::nullopt}};
  for (const auto& c : eps) EXPECT_EQ(validate_endpoint(c.host, c.port, c.protocol).second, c.error) << c.port;
}

TEST(VersionProbe, AsksTheServiceUnlessTheVersionIsConfigured) {
  auto app = std::make_shared<http::App>();
  app->get("/version", [](http::RequestContext&) { return http::Response::text("1.4.2\n"); });
  app->get("/blank", [](http::RequestContext&) { return http::Response::text("  "); });
  app->get("/none", [](http::RequestContext&) { return http::Response::empty(204); });
  hosttest::ServedApp fake(app);
  const Json entry{{"host", "127.0.0.1"}, {"port", fake.port()}};

  EXPECT_EQ(resolve_service_version(entry), "1.4.2");
  EXPECT_EQ(resolve_service_version(entry, 5.0, "missing"), "—");  // 404
  // A reply of two blanks and a 204 without a body count as no version, the same as the 404 above.
  EXPECT_EQ(resolve_service_version(entry, 5.0, "blank"), "—");
  EXPECT_EQ(resolve_service_version(entry, 5.0, "/none"), "—");
  Json configured = entry;
  configured["version"] = " 9.9 ";
  EXPECT_EQ(resolve_service_version(configured), "9.9");
  configured["version"] = "  ";
  // A configured version made of blanks does not count as configured, so the service is asked
  // after all.
  EXPECT_EQ(resolve_service_version(configured), "1.4.2");
  EXPECT_EQ(resolve_service_version(Json{{"host", "127.0.0.1"}, {"port", 0}}), "—");
  EXPECT_EQ(resolve_service_version(Json{{"port", 80}}), "—");

  // A closed port: connection refused.
  std::uint16_t closed;
  {
    // The inner scope ends the served application before the probe runs, so the port was just in
    // use and no longer has a listener.
    hosttest::ServedApp gone(std::make_shared<http::App>());
    closed = gone.port();
  }
  EXPECT_EQ(resolve_service_version(Json{{"host", "127.0.0.1"}, {"port", closed}}, 1.0), "—");
}

}  // namespace
}  // namespace qv::gateway
