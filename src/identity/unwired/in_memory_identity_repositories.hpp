/*
 * Declares three in-memory stores for users, roles and sessions, built on one insertion-ordered
 * map template. Each store keeps its full records in a single OrderedMap under a text key, and
 * beside it smaller hash maps that lead from another attribute to that key. A lookup by such an
 * attribute therefore takes two steps, and a save or removal has to keep the hash maps and the
 * OrderedMap in step. OrderedMap does no locking of its own, so calls on it belong under the
 * owner's mutex.
 */
#pragma once
// Identity stores kept in process memory; nothing outlives the process. Listings follow the
// order in which entries were first stored under their username, name or token.
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "identity/unwired/identity_entities.hpp"
#include "kernel/clock.hpp"

namespace qv::identity::domain {

namespace detail {
// A map that lists its entries in first-insertion order; overwriting keeps the place.
template <class V>
class OrderedMap {
 public:
  // The pointer aims at the value inside its list node, so it stays valid while other keys are
  // added or removed and dies when this key is erased.
  V* find(const std::string& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  void put(const std::string& key, V value) {
    if (V* v = find(key)) {
      *v = std::move(value);
      return;
    }
    // The node is appended first because the index stores an iterator to it; list iterators
    // survive later insertions and the removal of other nodes. Putting a, b and then a again lists
    // a, b, while erasing a before putting it back lists b, a.
    items_.emplace_back(key, std::move(value));
    index_[key] = std::prev(items_.end());
  }
  bool erase(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    // The list node goes first, while the index entry still holds the iterator that leads to it.
    items_.erase(it->second);
    index_.erase(it);
    return true;
  }
  template <class F>
  void for_each(F&& f) const {
    // The callback runs in the middle of the walk, so it must not erase the entry it is given: the
    // loop still needs that node to advance.
    for (const auto& [k, v] : items_) f(k, v);
  }

 private:
  std::list<std::pair<std::string, V>> items_;
  std::unordered_map<std::string, typename std::list<std::pair<std::string, V>>::iterator> index_;
};
}  // namespace detail

class InMemoryUserRepository final : public UserRepository {
 public:
  explicit InMemoryUserRepository(std::shared_ptr<Clock> clock = Clock::system());

  std::optional<User> get_by_id(const EntityId& id) override;
  // Filters, applied in this order: role_name, is_admin, is_locked.
  std::vector<User> get_all(const Json& filters = nullptr, std::optional<int64_t> limit = std::nullopt,
                            std::optional<int64_t> offset = std::nullopt) override;
  User save(const User& user) override;
  bool remove(const EntityId& id) override;
  bool exists(const EntityId& id) override;

  std::optional<User> get_by_username(const std::string& username) override;
  std::optional<User> get_by_email(const std::string& email) override;
  std::vector<User> get_by_role(const std::string& role_name) override;

 protected:
  std::string entity_type_name() const override { return "InMemoryUser"; }

 private:
  void drop(const User& stored);

  std::shared_ptr<Clock> clock_;
  // A std::mutex is not recursive: a method that holds it must not call another one that locks it.
  std::mutex mu_;
  detail::OrderedMap<User> by_username_;
  std::unordered_map<std::string, std::string> username_by_id_;
  std::unordered_map<std::string, std::string> username_by_email_;
};

class InMemoryRoleRepository final : public RoleRepository {
 public:
  std::optional<Role> get_by_id(const EntityId& id) override;
  // Filter: permission (roles whose has_permission of the value is true).
  std::vector<Role> get_all(const Json& filters = nullptr, std::optional<int64_t> limit = std::nullopt,
                            std::optional<int64_t> offset = std::nullopt) override;
  Role save(const Role& role) override;
  bool remove(const EntityId& id) override;
  bool exists(const EntityId& id) override;

  std::optional<Role> get_by_name(const std::string& name) override;
  std::vector<Role> get_by_permission(const std::string& permission) override;

 protected:
  std::string entity_type_name() const override { return "InMemoryRole"; }

 private:
  std::mutex mu_;
  detail::OrderedMap<Role> by_name_;
  std::unordered_map<std::string, std::string> name_by_id_;
};

class InMemorySessionRepository final : public SessionRepository {
 public:
  explicit InMemorySessionRepository(std::shared_ptr<Clock> clock = Clock::system());

  std::optional<Session> get_by_id(const EntityId& id) override;
  // Filters, applied in this order: user_id (in the order of the user's list), is_active.
  std::vector<Session> get_all(const Json& filters = nullptr, std::optional<int64_t> limit = std::nullopt,
                               std::optional<int64_t> offset = std::nullopt) override;
  Session save(const Session& session) override;
  bool remove(const EntityId& id) override;
  bool exists(const EntityId& id) override;

  std::vector<Session> get_by_user_id(const EntityId& user_id) override;
  std::optional<Session> get_by_token(const std::string& token) override;
  int64_t delete_expired() override;

 protected:
  std::string entity_type_name() const override { return "InMemorySession"; }

 private:
  void drop(const Session& stored);
  std::vector<Session> user_sessions(const std::string& user_id);

  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  detail::OrderedMap<Session> by_token_;
  std::unordered_map<std::string, std::string> token_by_id_;
  // A vector keeps one user's tokens in order but does not reject duplicates, so listing a token
  // once is up to the code that adds it.
  std::unordered_map<std::string, std::vector<std::string>> tokens_by_user_;
};

}  // namespace qv::identity::domain
