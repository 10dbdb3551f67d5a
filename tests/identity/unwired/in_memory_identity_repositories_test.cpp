/*
 * Checks that the in-memory user, role and session stores keep their lookups in step when a saved
 * entity changes its name, e-mail or token. A test saves an entity, changes it under the same id,
 * saves it again and then queries by the old and the new key. Small helpers reduce listings to
 * names or tokens, so one vector comparison covers both content and order. Time limits are tested
 * by advancing a manual clock that the repository shares.
 */
#include <gtest/gtest.h>

#include "identity/unwired/in_memory_identity_repositories.hpp"
#include "kernel/clock.hpp"

using namespace qv;
using namespace qv::identity::domain;

namespace {

// The hash is only a placeholder text. The User constructor demands a non-empty one, and no
// password is checked in these tests.
User user(std::string name, std::string email = "", bool admin = false) {
  User u(EntityId::generate(), std::move(name), "$2b$04$hash");
  u.email = std::move(email);
  u.is_admin = admin;
  return u;
}

std::vector<std::string> names(const std::vector<User>& users) {
  std::vector<std::string> out;
  for (const auto& u : users) out.push_back(u.username);
  return out;
}

std::vector<std::string> tokens(const std::vector<Session>& sessions) {
  std::vector<std::string> out;
  for (const auto& s : sessions) out.push_back(s.session_id);
  return out;
}

}  // namespace

TEST(InMemoryUserRepository, RenameAndEmailChangeKeepMapsInStep) {
  InMemoryUserRepository repo;
  User a = user("alice", "a@x");
  repo.save(a);
  repo.save(user("bob", "b@x"));

  a.username = "alice2";
  a.email = "a2@x";
  repo.save(a);
  EXPECT_FALSE(repo.get_by_username("alice"));
  EXPECT_FALSE(repo.get_by_email("a@x"));
  ASSERT_TRUE(repo.get_by_id(a.id));
  EXPECT_EQ(repo.get_by_id(a.id)->username, "alice2");
  EXPECT_EQ(repo.get_by_email("a2@x")->username, "alice2");
  // A renamed entry is stored anew, at the end of the listing.
  EXPECT_EQ(names(repo.get_all()), (std::vector<std::string>{"bob", "alice2"}));

  // Overwriting under the same name keeps the place; the replaced user's id is gone.
  User other = user("bob", "");
  // This user has a new id but the name bob, so it displaces the earlier bob, whose e-mail must
  // stop resolving too.
  repo.save(other);
  EXPECT_EQ(names(repo.get_all()), (std::vector<std::string>{"bob", "alice2"}));
  EXPECT_FALSE(repo.get_by_email("b@x"));
  EXPECT_TRUE(repo.exists(other.id));
  EXPECT_EQ(repo.get_all().size(), 2u);

  // An empty e-mail is never found.
  EXPECT_FALSE(repo.get_by_email(""));

  EXPECT_TRUE(repo.remove(a.id));
  // Removing the same id again reports false and does not raise.
  EXPECT_FALSE(repo.remove(a.id));
  EXPECT_FALSE(repo.get_by_email("a2@x"));
  EXPECT_FALSE(repo.get_by_username("alice2"));
}

TEST(InMemoryUserRepository, FiltersAndPaging) {
  auto clock = std::make_shared<ManualClock>();
  InMemoryUserRepository repo(clock);
  Role admins(EntityId::generate(), "admins", "custom");
  User a = user("a", "", true);
  a.role = admins;
  User b = user("b");
  b.is_locked = true;
  // The lock has an end, so whether b counts as locked depends on the clock as well as on its
  // flag.
  b.locked_until = utc_now(*clock) + std::chrono::minutes(5);
  User c = user("c");
  c.is_locked = true;  // locked with no end
  for (const auto& u : {a, b, c}) repo.save(u);

  EXPECT_EQ(names(repo.get_all(Json{{"role_name", "admins"}})), (std::vector<std::string>{"a"}));
  EXPECT_EQ(names(repo.get_by_role("admins")), (std::vector<std::string>{"a"}));
  EXPECT_EQ(names(repo.get_all(Json{{"is_admin", false}})), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(names(repo.get_all(Json{{"is_locked", true}})), (std::vector<std::string>{"b", "c"}));
  clock->advance(std::chrono::minutes(5));
  // At exactly five minutes the lock of b is over although its is_locked flag is still set. The
  // lock of c has no end and stays.
  EXPECT_EQ(names(repo.get_all(Json{{"is_locked", true}})), (std::vector<std::string>{"c"}));
  // Both filters must hold: a is an administrator and c is locked, which leaves b.
  EXPECT_EQ(names(repo.get_all(Json{{"is_admin", false}, {"is_locked", false}})), (std::vector<std::string>{"b"}));

  // A limit of 0 means no limit, not an empty page.
  EXPECT_EQ(names(repo.get_all(nullptr, 0, 0)), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(names(repo.get_all(nullptr, 1, 1)), (std::vector<std::string>{"b"}));
  // The last argument is the offset: skipping a and b leaves c.
  EXPECT_EQ(names(repo.get_all(nullptr, 0, 2)), (std::vector<std::string>{"c"}));
  // An offset past the end gives an empty list, not an error.
  EXPECT_TRUE(repo.get_all(nullptr, 5, 9).empty());
}

TEST(InMemoryUserRepository, GetByIdOrRaiseNamesTheEntity) {
  InMemoryUserRepository repo;
  try {
    repo.get_by_id_or_raise(EntityId("nope"));
    FAIL();
  } catch (const EntityNotFoundError& e) {
    // The type name comes from the repository here and differs from the plain User that the use
    // cases report.
    EXPECT_EQ(e.entity_type(), "InMemoryUser");
    EXPECT_EQ(e.message(), "InMemoryUser with id 'nope' not found");
  }
}

TEST(InMemoryRoleRepository, RenameAndExactPermissionNames) {
  InMemoryRoleRepository repo;
  Role r(EntityId::generate(), "editors", "custom", "", std::vector<std::string>{"content.*", "db_view"});
  repo.save(r);
  r.name = "writers";
  // The id is unchanged, so this is a rename and the old name must no longer be found.
  repo.save(r);
  EXPECT_FALSE(repo.get_by_name("editors"));
  EXPECT_EQ(repo.get_by_id(r.id)->name, "writers");
  EXPECT_EQ(repo.get_by_permission("db_view").size(), 1u);
  // Wildcards are not expanded by the entities.
  EXPECT_TRUE(repo.get_by_permission("content.view").empty());
  EXPECT_EQ(repo.get_all(Json{{"permission", "content.*"}}).size(), 1u);
  EXPECT_TRUE(repo.remove(r.id));
  EXPECT_TRUE(repo.get_all().empty());
}

TEST(InMemorySessionRepository, TokensFollowTheirUserAndExpire) {
  auto clock = std::make_shared<ManualClock>();
  InMemorySessionRepository repo(clock);
  const EntityId u1("u1"), u2("u2");
  auto make = [&](std::string token, const EntityId& uid, int minutes, bool active = true) {
    Session s(EntityId::generate(), uid, std::move(token), utc_now(*clock));
    s.is_active = active;
    // The end is relative to the clock at the time of the call, so all four sessions below count
    // from the same instant.
    s.expires_at = utc_now(*clock) + std::chrono::minutes(minutes);
    return s;
  };
  Session s1 = make("t1", u1, 1), s2 = make("t2", u1, 10, false), s3 = make("t3", u2, 1), s4 = make("t4", u1, 10);
  for (const auto& s : {s1, s2, s3, s4}) repo.save(s);

  // Saving again moves the token to the end of its user's list.
  repo.save(s1);
  EXPECT_EQ(tokens(repo.get_by_user_id(u1)), (std::vector<std::string>{"t2", "t4", "t1"}));
  // The filters combine, so the inactive t2 drops out while the user's own order is kept.
  EXPECT_EQ(tokens(repo.get_all(Json{{"user_id", "u1"}, {"is_active", true}})), (std::vector<std::string>{"t4", "t1"}));
  // The full listing keeps t1 in its first place even though it was saved again, unlike the list
  // per user.
  EXPECT_EQ(tokens(repo.get_all()), (std::vector<std::string>{"t1", "t2", "t3", "t4"}));

  // A new token for the same session replaces the old one everywhere.
  s4.session_id = "t4b";
  // The session keeps its id, so its old token must disappear from the token lookup and from the
  // user's list.
  repo.save(s4);
  EXPECT_FALSE(repo.get_by_token("t4"));
  EXPECT_EQ(repo.get_by_id(s4.id)->session_id, "t4b");
  EXPECT_EQ(tokens(repo.get_by_user_id(u1)), (std::vector<std::string>{"t2", "t1", "t4b"}));

  clock->advance(std::chrono::minutes(1));
  // t1 and t3 had one minute and end exactly now, which already counts as expired.
  EXPECT_EQ(repo.delete_expired(), 2);
  // t2 is inactive but has nine minutes left. The sweep looks at the end time and not at the flag,
  // so it stays.
  EXPECT_EQ(tokens(repo.get_by_user_id(u1)), (std::vector<std::string>{"t2", "t4b"}));
  EXPECT_TRUE(repo.get_by_user_id(u2).empty());
  EXPECT_FALSE(repo.exists(s3.id));
  EXPECT_EQ(repo.delete_expired(), 0);
}
