// Groups, members, admin sessions and the action history against MariaDB.
#include "identity/user_management_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "db/row_values.hpp"
#include "identity_test_db.hpp"
#include "kernel/clock.hpp"
#include "support/test_env.hpp"

namespace qv::identity {
namespace {

class UserManagementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    db_ = std::make_unique<identitytest::IdentityDb>("usermgmt");
    // The tests refer to these two rows by id: 1 is the acting administrator and 2 the ordinary
    // user. Other ids, such as 99 or 42, have no row.
    db_->sql("INSERT INTO users (id, username, password, is_admin) VALUES (1, 'admin', 'x', 1), (2, 'ann', 'x', 0)");
    service_ = std::make_unique<UserManagementService>(clock_, db_->engine());
  }
  // action_type | resource_type | resource_id | description of every record, oldest first.
  std::vector<std::string> records() {
    std::vector<std::string> out;
    for (const auto& r : db_->rows("SELECT * FROM user_action_history ORDER BY id"))
      out.push_back(db::row_text(r, "action_type") + "|" + db::row_text(r, "resource_type") + "|" +
                    db::row_text(r, "resource_id") + "|" + db::row_text(r, "description"));
    return out;
  }
  void add_session(const std::string& id, int64_t user, int expires_in_s, bool active = true) {
    // Rounded down to whole seconds, so the stored times carry no fraction. A negative
    // expires_in_s gives a session that has already ended.
    const auto now = std::chrono::floor<std::chrono::seconds>(utc_now(*clock_));
    db_->sql(
        "INSERT INTO sessions (user_id, session_id, created_at, expires_at, last_activity, is_active) "
        "VALUES (%s, %s, %s, %s, %s, %s)",
        {user, id, db::sql_datetime(now), db::sql_datetime(now + std::chrono::seconds(expires_in_s)),
         db::sql_datetime(now), active});
  }

  // A new clock starts at the instant that the tests expect as 2023-11-14T22:13:20.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  // Declared before the service so that it is destroyed after it; the service works on this
  // database's engine.
  std::unique_ptr<identitytest::IdentityDb> db_;
  std::unique_ptr<UserManagementService> service_;
};

TEST_F(UserManagementTest, EdgeCases) {
  Json made = service_->create_group("ops", "operators", 1);
  // The group id read next is needed by nearly every later step, so the test stops here if
  // creation failed.
  ASSERT_EQ(made["success"], true) << made;
  const int64_t ops = made["group"]["id"];
  EXPECT_EQ(made["group"],
            (Json{{"id", ops}, {"name", "ops"}, {"description", "operators"}, {"created_at", "2023-11-14T22:13:20"}}));
  const int64_t gone = service_->create_group("gone")["group"]["id"];  // no acting user: no record
  add_session("live", 2, 3600);
  // Past its end but still flagged active, which is why listing and terminating sessions treat it
  // differently below.
  add_session("expired", 2, -10);
  add_session("other", 1, 3600);

  // The steps share one database and build on each other, so their order matters. Adding or moving
  // one can change later results and the expected records.
  struct Case {
    const char* name;
    std::function<Json()> op;
    Json want;
  } cases[] = {
      {"duplicate group", [&] { return service_->create_group("OPS", "", 1); },
       Json{{"success", false}, {"error", "Группа с именем \"OPS\" уже существует"}}},
      {"member added", [&] { return Json(service_->add_user_to_group(2, ops, 1)); }, true},
      {"member added twice", [&] { return Json(service_->add_user_to_group(2, ops, 1)); }, true},
      {"unknown user", [&] { return Json(service_->add_user_to_group(99, ops, 1)); }, false},
      {"unknown group", [&] { return Json(service_->add_user_to_group(2, 999, 1)); }, false},
      {"group listing", [&] { return service_->get_all_groups()[0]["user_count"]; }, 1},
      {"member of a deleted group",
       [&] {
         // An acting user of 0 writes no record, just like leaving the argument out. The group row
         // is then deleted directly, behind the service's back.
         service_->add_user_to_group(2, gone, 0);
         db_->sql("DELETE FROM user_groups WHERE id = %s", {gone});
         return Json(service_->remove_user_from_group(2, gone, 1));
       },
       true},
      {"non-member removed", [&] { return Json(service_->remove_user_from_group(1, ops)); }, true},
      {"active sessions skip the expired row",
       [&] {
         Json ids = Json::array();
         for (const auto& s : service_->get_active_sessions(2)) ids.push_back(s["session_id"]);
         return ids;
       },
       Json{"live"}},
      {"every active session", [&] { return Json(service_->get_active_sessions().size()); }, 2},
      {"unknown session", [&] { return Json(service_->terminate_session("nope", 1)); }, false},
      {"one session ended", [&] { return Json(service_->terminate_session("other", 1)); }, true},
      {"all of a user's, the expired one counted", [&] { return Json(service_->terminate_user_sessions(2, 1)); }, 2},
      {"none left", [&] { return Json(service_->terminate_user_sessions(2, 1)); }, 0},
  };
  // The operations run only here, one after the other, not while the table is being built.
  for (const auto& c : cases) EXPECT_EQ(c.op(), c.want) << c.name;

  EXPECT_EQ(db_->rows("SELECT * FROM user_groups WHERE name = 'ops'").size(), 1u);
  // Adding the same member twice succeeded both times but must leave a single row.
  EXPECT_EQ(db_->rows("SELECT * FROM user_group_membership WHERE group_id = %s", {ops}).size(), 1u);
  EXPECT_TRUE(db_->rows("SELECT * FROM sessions WHERE is_active = 1").empty());
  // Only steps that had an acting user and took effect appear, so the refused calls and the
  // repeated add are absent. Ending a user's sessions is recorded even when the count is 0. The
  // deleted group is named by its id, since its name can no longer be looked up.
  EXPECT_EQ(records(), (std::vector<std::string>{
                           "create|user_group|" + std::to_string(ops) + "|Создана группа \"ops\"",
                           "update|user|2|Пользователь добавлен в группу \"ops\"",
                           "update|user|2|Пользователь удален из группы ID " + std::to_string(gone),
                           "terminate_session|session||Сессия other принудительно завершена",
                           "terminate_sessions|user|2|Все сессии пользователя завершены (2 сессий)",
                           "terminate_sessions|user|2|Все сессии пользователя завершены (0 сессий)",
                       }));
  Json h = service_->get_action_history(1, "terminate_sessions");
  // Both calls for user 2 are found, the one that ended two sessions and the one that found none.
  // ASSERT protects the indexing below.
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0]["username"], "admin");
  EXPECT_EQ(h[0]["resource_id"], 2);
  EXPECT_EQ(h[0]["success"], true);
  // No address was passed along with these actions, so the field comes back as null.
  EXPECT_EQ(h[0]["ip_address"], nullptr);
  EXPECT_EQ(h[0]["created_at"], "2023-11-14T22:13:20");
}

TEST_F(UserManagementTest, HistoryPagesNewestFirst) {
  for (int i = 1; i <= 25; ++i) {
    UserAction a;
    // Odd numbers go to user 1 and even ones to user 2, which gives 13 and 12 records.
    a.user_id = i % 2 ? 1 : 2;
    a.action_type = "test";
    a.description = "n" + std::to_string(i);
    a.success = i != 3;
    ASSERT_TRUE(service_->log_action(a));
    // One second between the actions gives each record its own time, so newest first is a definite
    // order.
    clock_->advance(std::chrono::seconds(1));
  }
  // Takes ten records after skipping ten. The newest, n25 to n16, are skipped, so the page runs
  // from n15 down to n6.
  Json page = service_->get_action_history(std::nullopt, std::nullopt, std::nullopt, 10, 10);
  ASSERT_EQ(page.size(), 10u);
  EXPECT_EQ(page[0]["description"], "n15");
  EXPECT_EQ(page[9]["description"], "n6");
  EXPECT_EQ(service_->get_action_history(0).size(), 25u) << "a user id of 0 is no filter";
  EXPECT_EQ(service_->get_action_history(2).size(), 12u);
  // The filters combine: user and action type match, but no record has this resource type.
  EXPECT_EQ(service_->get_action_history(1, "test", "nothing").size(), 0u);
  // The last entry is the oldest of user 1, n1, which was logged as a success; only n3 was not.
  EXPECT_EQ(service_->get_action_history(1).back()["success"], true);

  UserAction unknown_user;
  // There is no such row in users, so the insert fails and log_action must answer false and not
  // throw.
  unknown_user.user_id = 42;
  unknown_user.action_type = "x";
  EXPECT_FALSE(service_->log_action(unknown_user));  // refused by the database, logged
}

}  // namespace
}  // namespace qv::identity
