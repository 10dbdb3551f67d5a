/*
 * Exercises SqlPluginListenerRepository against a real table, then its row conversion without a
 * server. The first test is one long sequence: it creates three listeners, changes two, removes
 * one and finally adds a row by raw SQL, so later expectations depend on the ids, ports and
 * statuses set earlier. Uniqueness is left to the database, so conflicts surface as DbError.
 */
#include <gtest/gtest.h>

#include "db/core_schema.hpp"
#include "db/orm_session.hpp"
#include "db/plugin_listener_repository.hpp"
#include "schema_test_db.hpp"

using namespace qv;
using namespace qv::db;
using qv::test::ScratchDatabase;

namespace {

PluginListener listener(std::string plugin, std::string ref, int64_t port) {
  PluginListener l;
  l.plugin_name = std::move(plugin);
  l.external_ref = std::move(ref);
  l.port = port;
  return l;
}

// Dereferences each id, so it must be given stored listeners.
std::vector<int64_t> ids(const std::vector<PluginListener>& ls) {
  std::vector<int64_t> out;
  for (const auto& l : ls) out.push_back(*l.id);
  return out;
}

}  // namespace

TEST(SqlPluginListenerRepository, StoresReadsAndKeepsPortsAndReferencesUnique) {
  QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
  ScratchDatabase d("listeners");
  // This is the sole table in the scratch database, so created_by can hold 5 without a matching
  // user row.
  d.sql(std::string(core_table_ddl("core_plugin_listeners")));
  SqlPluginListenerRepository repo(OrmEngine::from_section(d.section()));
  EXPECT_EQ(repo.count_all(), 0);

  PluginListener a = listener("shop", "main", 18080);
  a.label = "Магазин";
  a.auto_start = true;
  a.metadata_json = Json{{"название", "x"}};
  a.created_by = 5;
  PluginListener stored = repo.create(a);
  ASSERT_TRUE(stored.id);
  // The helper sets no host, so this value is a default.
  EXPECT_EQ(stored.host, "0.0.0.0");
  EXPECT_EQ(stored.label, "Магазин");
  EXPECT_TRUE(stored.auto_start);
  EXPECT_EQ(stored.metadata_json, (Json{{"название", "x"}}));
  EXPECT_EQ(stored.status, ListenerStatus::registered);
  EXPECT_EQ(stored.created_by, 5);
  ASSERT_TRUE(stored.created_at);
  // A fresh row carries one and the same time in both fields.
  EXPECT_EQ(stored.created_at, stored.updated_at);
  // Metadata is stored as escaped JSON text.
  EXPECT_EQ(d.rows("SELECT metadata_json FROM core_plugin_listeners")[0]["metadata_json"],
            R"({"\u043d\u0430\u0437\u0432\u0430\u043d\u0438\u0435": "x"})");

  // A taken port or reference is refused by the database and nothing is stored.
  EXPECT_THROW(repo.create(listener("other", "x", 18080)), DbError);
  // Port 18081 is free, so the refusal comes from the repeated pair of plugin and reference.
  // Either half may repeat alone, as the next two listeners show.
  EXPECT_THROW(repo.create(listener("shop", "main", 18081)), DbError);
  EXPECT_EQ(repo.count_all(), 1);

  PluginListener b = repo.create(listener("shop", "admin", 18082));
  PluginListener c = repo.create(listener("blog", "main", 18083));
  b.status = ListenerStatus::running;
  b.port = 18092;
  b.created_by = 99;  // not changed by an update
  PluginListener updated = repo.update(b);
  EXPECT_EQ(updated.status, ListenerStatus::running);
  EXPECT_EQ(updated.port, 18092);
  // b was created without a creator, so the empty value shows that 99 was dropped.
  EXPECT_FALSE(updated.created_by);
  EXPECT_EQ(updated.created_at, b.created_at);
  c.status = ListenerStatus::running;
  repo.update(c);

  EXPECT_EQ(ids(repo.list_all()), (std::vector<int64_t>{*stored.id, *b.id, *c.id}));
  EXPECT_EQ(ids(repo.list_all("shop", ListenerStatus::running)), (std::vector<int64_t>{*b.id}));
  // An empty plugin name means no plugin filter, so running listeners of both plugins are
  // returned.
  EXPECT_EQ(ids(repo.list_all(std::string(), ListenerStatus::running)), (std::vector<int64_t>{*b.id, *c.id}));
  EXPECT_EQ(repo.get_by_port(18092)->external_ref, "admin");
  // The update moved this listener to 18092, which frees its old port.
  EXPECT_FALSE(repo.get_by_port(18082));
  EXPECT_EQ(repo.get_by_plugin_ref("blog", "main")->port, 18083);
  // Both halves exist in the table, but not together in one row.
  EXPECT_FALSE(repo.get_by_plugin_ref("blog", "admin"));
  EXPECT_EQ(repo.get_by_id(*c.id)->plugin_name, "blog");

  EXPECT_TRUE(repo.remove(*c.id));
  // Removing an absent row returns false instead of throwing.
  EXPECT_FALSE(repo.remove(*c.id));
  EXPECT_FALSE(repo.get_by_id(*c.id));
  try {
    // An update does not insert: c still has its id, but its row is gone.
    repo.update(c);
    FAIL();
  } catch (const ListenerNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "Listener " + std::to_string(*c.id) + " not found");
  }

  // Rows written by hand: an empty host, metadata that is not a map, an unknown status.
  d.sql("INSERT INTO core_plugin_listeners (plugin_name, external_ref, port, host, metadata_json) "
        "VALUES ('raw', 'a', 19000, '', '[1, 2]')");
  auto raw = repo.get_by_port(19000);
  EXPECT_EQ(raw->host, "0.0.0.0");
  EXPECT_EQ(raw->metadata_json, Json::object());
  d.sql("UPDATE core_plugin_listeners SET status = 'paused' WHERE port = 19000");
  // An empty host and non-map metadata fall back to defaults, but an unknown status makes the
  // whole read throw.
  EXPECT_THROW(repo.get_by_port(19000), std::invalid_argument);
}

TEST(SqlPluginListenerRepository, ReadsRowValuesLeniently) {
  // The port comes as text, the flag as an integer and the metadata as invalid JSON; the
  // conversion must cope with each of them.
  Json row{{"id", 3},          {"plugin_name", "p"}, {"external_ref", "r"},
           {"port", "8080"},   {"host", nullptr},    {"label", nullptr},
           {"status", "stopped"}, {"auto_start", 1},   {"metadata_json", "not json"},
           {"created_at", "2024-01-02T03:04:05"}, {"updated_at", nullptr}, {"created_by", nullptr}};
  PluginListener l = SqlPluginListenerRepository::from_row(row);
  EXPECT_EQ(l.port, 8080);
  EXPECT_EQ(l.host, "0.0.0.0");
  EXPECT_EQ(l.status, ListenerStatus::stopped);
  EXPECT_TRUE(l.auto_start);
  EXPECT_EQ(l.metadata_json, Json::object());
  EXPECT_EQ(isoformat(*l.created_at), "2024-01-02T03:04:05");
  // A null time becomes an empty optional, not a zero date.
  EXPECT_FALSE(l.updated_at);
}
