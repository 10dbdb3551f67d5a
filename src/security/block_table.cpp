/*
 * Holds temporarily blocked addresses in an immutable hash trie, so a published table can be read
 * while a new one is prepared. BlockTable's with and without copy only the nodes on the path to
 * the changed leaf and share the rest. TemporaryBlocks changes its working table under a mutex,
 * together with a set ordered by end time, and the two must always list the same blocks. Each
 * change ends in publish, which stores a new snapshot in cell_.
 */
#include "security/block_table.hpp"

#include <bit>
#include <functional>

namespace qv::security {

// A node spends five bits of the address's hash; past the last bits (a whole-hash collision)
// its leaves are a plain list. A leaf sits in the first node where no other address shares its
// bits so far.
struct BlockTable::Leaf {
  // Kept so that a leaf can be pushed deeper without hashing its address again.
  std::size_t hash;
  std::string address;
  double until;
};

struct BlockTable::Node {
  std::uint32_t leaf_map = 0, node_map = 0;  // bit b: slot b holds a leaf / a deeper node
  std::vector<std::shared_ptr<const Leaf>> leaves;  // in slot order (a collision list: all, maps 0)
  std::vector<std::shared_ptr<const Node>> nodes;   // in slot order
};

namespace {

using Leaf = BlockTable::Leaf;
using Node = BlockTable::Node;
using LeafPtr = std::shared_ptr<const Leaf>;
using NodePtr = std::shared_ptr<const Node>;

constexpr unsigned kBits = 5;
// With a 64-bit hash the shifts run 0, 5, up to 60, which makes 13 levels; the last has only four
// bits left. Shift 65 is past the end and means a collision list.
constexpr unsigned kHashBits = 8 * sizeof(std::size_t);

std::size_t hash_of(std::string_view s) { return std::hash<std::string_view>{}(s); }
// For hash 35, shift 0 gives slot 3, so bit 8, and shift 5 gives slot 1, so bit 2.
std::uint32_t slot_bit(std::size_t hash, unsigned shift) { return 1u << ((hash >> shift) & 31u); }
// Counts the occupied slots below this one, which is its position in the packed vector. With map
// 10110 and bit 10000 in binary, two lower bits are set, so the index is 2.
std::size_t index_of(std::uint32_t map, std::uint32_t bit) { return std::popcount(map & (bit - 1)); }
bool same(const Leaf& l, std::size_t hash, std::string_view address) { return l.hash == hash && l.address == address; }

// Builds the smallest subtree that separates two different addresses. Hashes 3 and 35 share slot 3
// at shift 0, so a chain node is made, and part at shift 5 into slots 0 and 1.
NodePtr merge(LeafPtr a, LeafPtr b, unsigned shift) {
  auto n = std::make_shared<Node>();
  if (shift >= kHashBits) {
    n->leaves = {std::move(a), std::move(b)};
    return n;
  }
  const std::uint32_t ba = slot_bit(a->hash, shift), bb = slot_bit(b->hash, shift);
  if (ba == bb) {
    n->node_map = ba;
    n->nodes.push_back(merge(std::move(a), std::move(b), shift + kBits));
  } else {
    n->leaf_map = ba | bb;
    // The leaves must be in slot order, because index_of derives positions from it.
    if (ba < bb)
      n->leaves = {std::move(a), std::move(b)};
    else
      n->leaves = {std::move(b), std::move(a)};
  }
  return n;
}

// The node with the leaf set; `added` when its address was not there.
NodePtr insert(const Node* n, const LeafPtr& leaf, unsigned shift, bool& added) {
  // The copy duplicates only child pointers, so untouched subtrees are shared with the old table,
  // which stays unchanged. A null node is an empty table.
  auto c = n ? std::make_shared<Node>(*n) : std::make_shared<Node>();
  if (shift >= kHashBits) {
    for (auto& l : c->leaves)
      if (l->address == leaf->address) {
        l = leaf;
        return c;
      }
    c->leaves.push_back(leaf);
    added = true;
    return c;
  }
  const std::uint32_t bit = slot_bit(leaf->hash, shift);
  if (c->leaf_map & bit) {
    const std::size_t i = index_of(c->leaf_map, bit);
    if (same(*c->leaves[i], leaf->hash, leaf->address)) {
      c->leaves[i] = leaf;
      return c;
    }
    // The slot changes from leaf to node: the old leaf leaves its vector and map, and both leaves
    // move into a new subtree. A slot is never set in both maps, which find and remove rely on.
    LeafPtr other = std::move(c->leaves[i]);
    c->leaves.erase(c->leaves.begin() + static_cast<std::ptrdiff_t>(i));
    c->leaf_map &= ~bit;
    c->nodes.insert(c->nodes.begin() + static_cast<std::ptrdiff_t>(index_of(c->node_map, bit)),
                    merge(std::move(other), leaf, shift + kBits));
    c->node_map |= bit;
    added = true;
    return c;
  }
  if (c->node_map & bit) {
    auto& sub = c->nodes[index_of(c->node_map, bit)];
    sub = insert(sub.get(), leaf, shift + kBits, added);
    return c;
  }
  c->leaves.insert(c->leaves.begin() + static_cast<std::ptrdiff_t>(index_of(c->leaf_map, bit)), leaf);
  c->leaf_map |= bit;
  added = true;
  return c;
}

// The node without the address (null when nothing is left); n itself when it was not there.
NodePtr remove(const NodePtr& n, std::string_view address, std::size_t hash, unsigned shift, bool& found) {
  if (shift >= kHashBits) {
    for (std::size_t i = 0; i < n->leaves.size(); ++i) {
      if (n->leaves[i]->address != address) continue;
      found = true;
      // Null tells the parent to clear its slot.
      if (n->leaves.size() == 1) return nullptr;
      auto c = std::make_shared<Node>(*n);
      c->leaves.erase(c->leaves.begin() + static_cast<std::ptrdiff_t>(i));
      return c;
    }
    return n;
  }
  const std::uint32_t bit = slot_bit(hash, shift);
  if (n->leaf_map & bit) {
    const std::size_t i = index_of(n->leaf_map, bit);
    if (!same(*n->leaves[i], hash, address)) return n;
    found = true;
    if (n->leaves.size() == 1 && n->nodes.empty()) return nullptr;
    auto c = std::make_shared<Node>(*n);
    c->leaves.erase(c->leaves.begin() + static_cast<std::ptrdiff_t>(i));
    c->leaf_map &= ~bit;
    return c;
  }
  if (!(n->node_map & bit)) return n;
  const std::size_t j = index_of(n->node_map, bit);
  NodePtr sub = remove(n->nodes[j], address, hash, shift + kBits, found);
  // Nothing was removed, so the node is returned as it is, without a copy.
  if (!found) return n;
  auto c = std::make_shared<Node>(*n);
  // A child that still branches or leads deeper stays a node. One reduced to a single leaf is
  // dissolved, and as this node may then be down to one leaf too, the caller repeats the step a
  // level up.
  if (sub && (!sub->nodes.empty() || sub->leaves.size() > 1)) {
    c->nodes[j] = std::move(sub);
    return c;
  }
  c->nodes.erase(c->nodes.begin() + static_cast<std::ptrdiff_t>(j));
  c->node_map &= ~bit;
  if (sub) {
    // A node left with one leaf: the leaf moves up into this slot.
    c->leaves.insert(c->leaves.begin() + static_cast<std::ptrdiff_t>(index_of(c->leaf_map, bit)), sub->leaves[0]);
    c->leaf_map |= bit;
  } else if (c->leaves.empty() && c->nodes.empty()) {
    return nullptr;
  }
  return c;
}

}  // namespace

std::optional<double> BlockTable::find(std::string_view address) const {
  const Node* n = root_.get();
  if (!n) return std::nullopt;
  const std::size_t hash = hash_of(address);
  for (unsigned shift = 0;; shift += kBits) {
    if (shift >= kHashBits) {
      for (const auto& l : n->leaves)
        if (l->address == address) return l->until;
      return std::nullopt;
    }
    const std::uint32_t bit = slot_bit(hash, shift);
    if (n->leaf_map & bit) {
      const Leaf& l = *n->leaves[index_of(n->leaf_map, bit)];
      // A different address in the slot proves absence, since two addresses sharing these bits
      // would have been pushed into a deeper node.
      return same(l, hash, address) ? std::optional<double>(l.until) : std::nullopt;
    }
    if (!(n->node_map & bit)) return std::nullopt;
    n = n->nodes[index_of(n->node_map, bit)].get();
  }
}

BlockTable BlockTable::with(std::string_view address, double until) const {
  auto leaf = std::make_shared<const Leaf>(Leaf{hash_of(address), std::string(address), until});
  bool added = false;
  BlockTable t;
  t.root_ = insert(root_.get(), leaf, 0, added);
  // Replacing the end time of a listed address leaves the size as it was.
  t.size_ = size_ + (added ? 1 : 0);
  return t;
}

BlockTable BlockTable::without(std::string_view address) const {
  if (!root_) return *this;
  bool found = false;
  BlockTable t;
  t.root_ = remove(root_, address, hash_of(address), 0, found);
  t.size_ = size_ - (found ? 1 : 0);
  return t;
}

// ---------------------------------------------------------------------------------------------

void TemporaryBlocks::publish(BlockTable next) {
  // The callback learns whether blocks will exist before the new table becomes visible, so
  // whatever it sets is in place first.
  if (before_publish_) before_publish_(!next.empty());
  current_ = next;
  cell_.store(std::make_shared<const BlockTable>(std::move(next)));
}

// The end time must be exactly the stored one, as it is part of the set's key. Nothing is
// published here; the caller holds the mutex and publishes once its change is complete.
void TemporaryBlocks::drop(std::string_view address, double until) {
  by_end_.erase(std::pair<double, std::string>(until, address));
  current_ = current_.without(address);
}

void TemporaryBlocks::set(std::string_view address, double until, std::size_t cap) {
  std::lock_guard lock(mu_);
  // Renewing a listed address removes its old entry first, so it evicts nobody even when the table
  // is full.
  if (auto old = current_.find(address)) {
    drop(address, *old);
  } else if (current_.size() >= cap && !by_end_.empty()) {
    // Full: the block that ends first goes.
    const auto first = *by_end_.begin();
    drop(first.second, first.first);
  }
  by_end_.emplace(until, std::string(address));
  publish(current_.with(address, until));
}

bool TemporaryBlocks::erase(std::string_view address) {
  std::lock_guard lock(mu_);
  const auto old = current_.find(address);
  if (!old) return false;
  drop(address, *old);
  publish(current_);
  return true;
}

std::vector<std::string> TemporaryBlocks::sweep(double now) {
  std::lock_guard lock(mu_);
  std::vector<std::string> lifted;
  // The set is ordered by end time, so the loop stops at the first block still running. A block
  // ending exactly at now is lifted.
  while (!by_end_.empty() && by_end_.begin()->first <= now) {
    // Set elements are const; extracting the node allows the string to be moved out. The table
    // must be updated before that move, while the address is still there.
    auto node = by_end_.extract(by_end_.begin());
    current_ = current_.without(node.value().second);
    lifted.push_back(std::move(node.value().second));
  }
  // One publication covers the whole sweep, and none happens when nothing has expired.
  if (!lifted.empty()) publish(current_);
  return lifted;
}

}  // namespace qv::security
