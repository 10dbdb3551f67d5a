/*
 * Keeps users, roles and sessions in memory. Each record sits in a main map under its username,
 * role name or token, and side indexes lead from the entity id, the email or the user id to that
 * key. A save first clears index entries that the new record makes stale, then writes the record
 * and its indexes, all under the repository's mutex. Lookups follow the index, then the main map,
 * and treat an index entry without a record as not found. Entities come back as copies, and paging
 * runs on those copies after the lock is released.
 */
#include "identity/unwired/in_memory_identity_repositories.hpp"

#include <algorithm>
#include <exception>

#include "kernel/domain_exception.hpp"

namespace qv::identity::domain {
namespace {

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// A flag compared with a filter value the way a loose equality would: true/false, or 1/0.
bool equals_flag(const Json& v, bool flag) {
  if (v.is_boolean()) return v.get<bool>() == flag;
  if (v.is_number()) return v.get<double>() == (flag ? 1.0 : 0.0);
  // Text and null equal neither flag, so such a filter leaves an empty list.
  return false;
}

// Offset is applied before limit, and zero or negative values count as not given. With 10 items,
// offset 8 and limit 5 give the items at index 8 and 9; an offset past the end gives an empty
// page.
template <class T>
std::vector<T> page(std::vector<T> items, std::optional<int64_t> limit, std::optional<int64_t> offset) {
  if (offset && *offset > 0) {
    auto skip = static_cast<size_t>(std::min<int64_t>(*offset, static_cast<int64_t>(items.size())));
    items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(skip));
  }
  if (limit && *limit > 0 && static_cast<size_t>(*limit) < items.size())
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(*limit), items.end());
  return items;
}

// Turns a standard exception from f into a RepositoryError carrying the operation, the text and
// the original exception. The callers lock inside f, so the mutex is already free when the error
// is built.
template <class F>
auto wrap(const char* operation, const char* what, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    throw RepositoryError(operation, std::string(what) + e.what(), std::current_exception());
  }
}

// The key may by now lead to someone else. If two users share an email, the index leads to the one
// saved last, and dropping the other must leave that entry alone.
void erase_if_maps_to(std::unordered_map<std::string, std::string>& m, const std::string& key,
                      const std::string& value) {
  auto it = m.find(key);
  if (it != m.end() && it->second == value) m.erase(it);
}

}  // namespace

// ---- users ----

InMemoryUserRepository::InMemoryUserRepository(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

// The caller holds mu_. The reference passed in, and an iterator to this user's entry in
// username_by_id_, must not be used afterwards.
void InMemoryUserRepository::drop(const User& stored) {
  User copy = stored;  // `stored` lives in the map being erased
  by_username_.erase(copy.username);
  erase_if_maps_to(username_by_id_, copy.id.value(), copy.username);
  if (!copy.email.empty()) erase_if_maps_to(username_by_email_, copy.email, copy.username);
}

std::optional<User> InMemoryUserRepository::get_by_id(const EntityId& id) {
  std::lock_guard lk(mu_);
  auto it = username_by_id_.find(id.value());
  if (it == username_by_id_.end()) return std::nullopt;
  if (User* u = by_username_.find(it->second)) return *u;
  return std::nullopt;
}

std::vector<User> InMemoryUserRepository::get_all(const Json& filters, std::optional<int64_t> limit,
                                                  std::optional<int64_t> offset) {
  std::vector<User> out;
  {
    std::lock_guard lk(mu_);
    by_username_.for_each([&](const std::string&, const User& u) { out.push_back(u); });
  }
  if (filters.is_object()) {
    const UtcTime now = utc_now(*clock_);
    if (auto it = filters.find("role_name"); it != filters.end()) {
      std::string name = text_of(*it);
      std::erase_if(out, [&](const User& u) { return !u.role || u.role->name != name; });
    }
    if (auto it = filters.find("is_admin"); it != filters.end())
      std::erase_if(out, [&](const User& u) { return !equals_flag(*it, u.is_admin); });
    // Goes by the effective lock, not the stored flag: a user with is_locked true and locked_until
    // 12:00 counts as unlocked from 12:00 on.
    if (auto it = filters.find("is_locked"); it != filters.end())
      std::erase_if(out, [&](const User& u) { return !equals_flag(*it, u.is_account_locked(now)); });
  }
  return page(std::move(out), limit, offset);
}

// A name leads to one user, and the last save wins. If u1 is renamed from "ann" to "bea" while u2
// holds "bea", the entry "ann" is dropped, u2's index entries are removed, and "bea" then holds
// u1; u2 can no longer be found.
User InMemoryUserRepository::save(const User& user) {
  return wrap("save", "Failed to save user: ", [&] {
    std::lock_guard lk(mu_);
    const std::string& id = user.id.value();
    // The same user stored under another name: forget that entry.
    if (auto it = username_by_id_.find(id); it != username_by_id_.end() && it->second != user.username) {
      if (User* old = by_username_.find(it->second)) drop(*old);
      else username_by_id_.erase(it);
    }
    // Another entry under this name: it is replaced in place.
    if (User* same = by_username_.find(user.username)) {
      // Has to run before put, while the old record can still be read. For the same user the id
      // entry is removed here and written again below, and an email that has changed is forgotten.
      erase_if_maps_to(username_by_id_, same->id.value(), user.username);
      if (!same->email.empty()) erase_if_maps_to(username_by_email_, same->email, user.username);
    }
    by_username_.put(user.username, user);
    username_by_id_[id] = user.username;
    if (!user.email.empty()) username_by_email_[user.email] = user.username;
    return user;
  });
}

bool InMemoryUserRepository::remove(const EntityId& id) {
  return wrap("delete", "Failed to delete user: ", [&] {
    std::lock_guard lk(mu_);
    auto it = username_by_id_.find(id.value());
    if (it == username_by_id_.end()) return false;
    User* u = by_username_.find(it->second);
    if (!u) {
      username_by_id_.erase(it);
      return false;
    }
    drop(*u);
    return true;
  });
}

bool InMemoryUserRepository::exists(const EntityId& id) { return get_by_id(id).has_value(); }

std::optional<User> InMemoryUserRepository::get_by_username(const std::string& username) {
  std::lock_guard lk(mu_);
  if (User* u = by_username_.find(username)) return *u;
  return std::nullopt;
}

std::optional<User> InMemoryUserRepository::get_by_email(const std::string& email) {
  std::lock_guard lk(mu_);
  // An empty email stands for a user without one; save leaves such users out of the index.
  if (email.empty()) return std::nullopt;
  auto it = username_by_email_.find(email);
  if (it == username_by_email_.end()) return std::nullopt;
  if (User* u = by_username_.find(it->second)) return *u;
  return std::nullopt;
}

std::vector<User> InMemoryUserRepository::get_by_role(const std::string& role_name) {
  return get_all(Json{{"role_name", role_name}});
}

// ---- roles ----

std::optional<Role> InMemoryRoleRepository::get_by_id(const EntityId& id) {
  std::lock_guard lk(mu_);
  auto it = name_by_id_.find(id.value());
  if (it == name_by_id_.end()) return std::nullopt;
  if (Role* r = by_name_.find(it->second)) return *r;
  return std::nullopt;
}

std::vector<Role> InMemoryRoleRepository::get_all(const Json& filters, std::optional<int64_t> limit,
                                                  std::optional<int64_t> offset) {
  std::vector<Role> out;
  {
    std::lock_guard lk(mu_);
    by_name_.for_each([&](const std::string&, const Role& r) { out.push_back(r); });
  }
  if (filters.is_object()) {
    if (auto it = filters.find("permission"); it != filters.end()) {
      std::string p = text_of(*it);
      std::erase_if(out, [&](const Role& r) { return !r.has_permission(p); });
    }
  }
  return page(std::move(out), limit, offset);
}

// A User carries its own copy of its Role, so saving a role here leaves the users that were given
// it earlier unchanged.
Role InMemoryRoleRepository::save(const Role& role) {
  return wrap("save", "Failed to save role: ", [&] {
    std::lock_guard lk(mu_);
    const std::string& id = role.id.value();
    if (auto it = name_by_id_.find(id); it != name_by_id_.end() && it->second != role.name) {
      // The index entry holds the name needed for this erase, so it is removed second.
      by_name_.erase(it->second);
      name_by_id_.erase(it);
    }
    if (Role* same = by_name_.find(role.name)) erase_if_maps_to(name_by_id_, same->id.value(), role.name);
    by_name_.put(role.name, role);
    name_by_id_[id] = role.name;
    return role;
  });
}

bool InMemoryRoleRepository::remove(const EntityId& id) {
  return wrap("delete", "Failed to delete role: ", [&] {
    std::lock_guard lk(mu_);
    auto it = name_by_id_.find(id.value());
    if (it == name_by_id_.end()) return false;
    bool found = by_name_.erase(it->second);
    name_by_id_.erase(it);
    return found;
  });
}

bool InMemoryRoleRepository::exists(const EntityId& id) { return get_by_id(id).has_value(); }

std::optional<Role> InMemoryRoleRepository::get_by_name(const std::string& name) {
  std::lock_guard lk(mu_);
  if (Role* r = by_name_.find(name)) return *r;
  return std::nullopt;
}

std::vector<Role> InMemoryRoleRepository::get_by_permission(const std::string& permission) {
  return get_all(Json{{"permission", permission}});
}

// ---- sessions ----

InMemorySessionRepository::InMemorySessionRepository(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

void InMemorySessionRepository::drop(const Session& stored) {
  // The copy is needed because the argument may be the very record erased on the next line.
  Session copy = stored;
  by_token_.erase(copy.session_id);
  erase_if_maps_to(token_by_id_, copy.id.value(), copy.session_id);
  auto it = tokens_by_user_.find(copy.user_id.value());
  if (it != tokens_by_user_.end()) {
    std::erase(it->second, copy.session_id);
    if (it->second.empty()) tokens_by_user_.erase(it);
  }
}

std::optional<Session> InMemorySessionRepository::get_by_id(const EntityId& id) {
  std::lock_guard lk(mu_);
  auto it = token_by_id_.find(id.value());
  if (it == token_by_id_.end()) return std::nullopt;
  if (Session* s = by_token_.find(it->second)) return *s;
  return std::nullopt;
}

// Expects mu_ to be held. Sessions come in the order of their last save, oldest first; tokens
// without a record are skipped.
std::vector<Session> InMemorySessionRepository::user_sessions(const std::string& user_id) {
  std::vector<Session> out;
  auto it = tokens_by_user_.find(user_id);
  if (it == tokens_by_user_.end()) return out;
  for (const auto& token : it->second)
    if (Session* s = by_token_.find(token)) out.push_back(*s);
  return out;
}

std::vector<Session> InMemorySessionRepository::get_all(const Json& filters, std::optional<int64_t> limit,
                                                        std::optional<int64_t> offset) {
  std::vector<Session> out;
  {
    std::lock_guard lk(mu_);
    // A const Json may be indexed by key only when the key is there, hence the contains check. The
    // index by user saves walking through the whole session map.
    if (filters.is_object() && filters.contains("user_id")) {
      out = user_sessions(text_of(filters["user_id"]));
    } else {
      by_token_.for_each([&](const std::string&, const Session& s) { out.push_back(s); });
    }
  }
  if (filters.is_object()) {
    if (auto it = filters.find("is_active"); it != filters.end())
      std::erase_if(out, [&](const Session& s) { return !equals_flag(*it, s.is_active); });
  }
  return page(std::move(out), limit, offset);
}

Session InMemorySessionRepository::save(const Session& session) {
  return wrap("save", "Failed to save session: ", [&] {
    std::lock_guard lk(mu_);
    const std::string& id = session.id.value();
    // A session saved with a changed token gives up the old one, so the old token no longer finds
    // it.
    if (auto it = token_by_id_.find(id); it != token_by_id_.end() && it->second != session.session_id) {
      if (Session* old = by_token_.find(it->second)) drop(*old);
      else token_by_id_.erase(it);
    }
    if (Session* same = by_token_.find(session.session_id)) {
      erase_if_maps_to(token_by_id_, same->id.value(), session.session_id);
      // Looks at the owner in the old record, who may differ from session.user_id; the token has
      // to leave that user's list.
      auto u = tokens_by_user_.find(same->user_id.value());
      if (u != tokens_by_user_.end()) {
        std::erase(u->second, session.session_id);
        if (u->second.empty()) tokens_by_user_.erase(u);
      }
    }
    by_token_.put(session.session_id, session);
    token_by_id_[id] = session.session_id;
    auto& tokens = tokens_by_user_[session.user_id.value()];
    // Keeps the token in the list once and moves it to the end: with tokens [a, b], saving a gives
    // [b, a]. It also clears a token left behind by a record that is gone.
    std::erase(tokens, session.session_id);
    tokens.push_back(session.session_id);
    return session;
  });
}

bool InMemorySessionRepository::remove(const EntityId& id) {
  return wrap("delete", "Failed to delete session: ", [&] {
    std::lock_guard lk(mu_);
    auto it = token_by_id_.find(id.value());
    if (it == token_by_id_.end()) return false;
    Session* s = by_token_.find(it->second);
    if (!s) {
      token_by_id_.erase(it);
      return false;
    }
    drop(*s);
    return true;
  });
}

bool InMemorySessionRepository::exists(const EntityId& id) { return get_by_id(id).has_value(); }

std::vector<Session> InMemorySessionRepository::get_by_user_id(const EntityId& user_id) {
  std::lock_guard lk(mu_);
  return user_sessions(user_id.value());
}

std::optional<Session> InMemorySessionRepository::get_by_token(const std::string& token) {
  std::lock_guard lk(mu_);
  // Expired and inactive sessions are returned too; a caller that needs a usable one has to ask
  // is_valid.
  if (Session* s = by_token_.find(token)) return *s;
  return std::nullopt;
}

// Works in two passes: ids are collected under the lock, then removed one by one. The map is not
// changed while it is being walked, and remove takes mu_ itself, so it is called with the lock
// released.
int64_t InMemorySessionRepository::delete_expired() {
  const UtcTime now = utc_now(*clock_);
  std::vector<EntityId> expired;
  {
    std::lock_guard lk(mu_);
    by_token_.for_each([&](const std::string&, const Session& s) {
      // An end equal to now already counts as expired. is_active plays no part: an inactive
      // session stays until its end is reached.
      if (s.is_expired(now)) expired.push_back(s.id);
    });
  }
  int64_t n = 0;
  for (const auto& id : expired) n += remove(id) ? 1 : 0;
  return n;
}

}  // namespace qv::identity::domain
