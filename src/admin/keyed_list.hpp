#pragma once
// Records kept by key in the order of their first registration: storing under a key that exists
// replaces the record in its place. Lookups go through a hash of the keys, so a registry filled
// from a large manifest costs time linear in its size. Not thread-safe: the registries hold it
// under their own lock.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qv::admin {

template <class V>
class KeyedList {
 public:
  // Stores under key; true when it replaced a record.
  bool put(const std::string& key, V value) {
    if (auto it = index_.find(key); it != index_.end()) {
      entries_[it->second].second = std::move(value);
      return true;
    }
    index_.emplace(key, entries_.size());
    entries_.emplace_back(key, std::move(value));
    return false;
  }
  const V* find(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  V* find(const std::string& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  bool contains(const std::string& key) const { return index_.count(key) != 0; }
  // Removes the records the predicate picks (it may change the ones it keeps); the number removed.
  std::size_t erase_if(const std::function<bool(const std::string&, V&)>& pick) {
    std::size_t before = entries_.size();
    std::erase_if(entries_, [&](auto& e) { return pick(e.first, e.second); });
    if (entries_.size() != before) reindex();
    return before - entries_.size();
  }
  bool erase(const std::string& key) {
    if (!contains(key)) return false;
    erase_if([&](const std::string& k, const V&) { return k == key; });
    return true;
  }
  void clear() {
    entries_.clear();
    index_.clear();
  }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // In registration order.
  const std::vector<std::pair<std::string, V>>& entries() const { return entries_; }
  std::vector<V> values() const {
    std::vector<V> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e.second);
    return out;
  }

 private:
  void reindex() {
    index_.clear();
    for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
  }

  std::vector<std::pair<std::string, V>> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace qv::admin
