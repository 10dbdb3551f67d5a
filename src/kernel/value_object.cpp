/*
 * Gives value objects their dictionary form, debug text, hash and equality, all derived from the
 * list that the virtual attributes() returns. Each operation walks that list and hands the values
 * to a helper that branches on the variant's alternative. Nested objects recurse through their own
 * to_dict, repr, hash or operator==, so a chain of objects that leads back to itself would never
 * end. Equality ignores the order of the list, and the hash therefore sorts it first.
 */
#include "kernel/value_object.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <typeinfo>

#include "kernel/py_json.hpp"

namespace qv {

namespace {

// Joins one lambda per variant alternative into a single visitor, so std::visit picks the handler
// by type and an alternative that no lambda accepts fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

Json dict_value(const AttributeValue& v) {
  return std::visit(Overloaded{
                        [](std::monostate) { return Json(nullptr); },
                        [](bool b) { return Json(b); },
                        [](int64_t i) { return Json(i); },
                        [](double d) { return Json(d); },
                        [](const std::string& s) { return Json(s); },
                        [](UtcTime t) { return Json(isoformat(t)); },
                        [](const std::shared_ptr<const ValueObject>& o) { return o ? o->to_dict() : Json(nullptr); },
                        [](const Json& j) { return j; },
                    },
                    v);
}

std::string repr_value(const AttributeValue& v) {
  return std::visit(Overloaded{
                        [](std::monostate) { return std::string("None"); },
                        [](bool b) { return std::string(b ? "True" : "False"); },
                        [](int64_t i) { return std::to_string(i); },
                        [](double d) { return py_float_repr(d); },
                        [](const std::string& s) { return py_text_repr(s); },
                        [](UtcTime t) { return py_text_repr(isoformat(t)); },
                        [](const std::shared_ptr<const ValueObject>& o) { return o ? o->repr() : std::string("None"); },
                        [](const Json& j) { return py_json_dumps(j, {.ensure_ascii = false}); },
                    },
                    v);
}

bool values_equal(const AttributeValue& a, const AttributeValue& b) {
  // Different alternatives are never equal, even with the same number in them: int64_t 1 differs
  // from double 1.0.
  if (a.index() != b.index()) return false;
  if (const auto* pa = std::get_if<std::shared_ptr<const ValueObject>>(&a)) {
    const auto& pb = std::get<std::shared_ptr<const ValueObject>>(b);
    // Comparing the pointers themselves would test identity, so the objects behind them are
    // compared; a null pointer equals only another null.
    if (!*pa || !pb) return !*pa && !pb;
    return **pa == *pb;
  }
  return a == b;
}

std::size_t hash_value(const AttributeValue& v) {
  // Mixing in the alternative's index separates values whose own hashes agree, such as an empty
  // variant and a null nested pointer, which both contribute 0.
  const std::size_t kind = v.index() * 0x9E3779B97F4A7C15ull;
  return kind ^ std::visit(Overloaded{
                               [](std::monostate) -> std::size_t { return 0; },
                               [](bool b) -> std::size_t { return std::hash<bool>{}(b); },
                               [](int64_t i) -> std::size_t { return std::hash<int64_t>{}(i); },
                               [](double d) -> std::size_t { return std::hash<double>{}(d); },
                               [](const std::string& s) -> std::size_t { return std::hash<std::string>{}(s); },
                               [](UtcTime t) -> std::size_t { return std::hash<int64_t>{}(t.time_since_epoch().count()); },
                               [](const std::shared_ptr<const ValueObject>& o) -> std::size_t { return o ? o->hash() : 0; },
                               [](const Json& j) -> std::size_t { return std::hash<Json>{}(j); },
                           },
                           v);
}

// The result depends on the order of the calls, so callers must feed the parts in a fixed order.
void combine(std::size_t& seed, std::size_t h) { seed ^= h + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2); }

}  // namespace

Json ValueObject::to_dict() const {
  Json d = Json::object();
  // If a name is listed twice, the later value replaces the earlier one.
  for (const auto& a : attributes()) d[a.name] = dict_value(a.value);
  return d;
}

std::string ValueObject::repr() const {
  std::string out = type_name() + "(";
  bool first = true;
  for (const auto& a : attributes()) {
    if (!first) out += ", ";
    first = false;
    out += a.name + "=" + repr_value(a.value);
  }
  return out + ")";
}

std::size_t ValueObject::hash() const {
  auto attrs = attributes();
  // attributes() returns a fresh vector, so sorting it leaves the object untouched. The type is
  // not hashed: two types with the same attributes share a hash and are told apart by operator==.
  std::sort(attrs.begin(), attrs.end(), [](const Attribute& x, const Attribute& y) { return x.name < y.name; });
  std::size_t seed = 0;
  for (const auto& a : attrs) {
    combine(seed, std::hash<std::string>{}(a.name));
    combine(seed, hash_value(a.value));
  }
  return seed;
}

bool ValueObject::operator==(const ValueObject& other) const {
  if (this == &other) return true;
  // typeid gives the dynamic type, so an object of a derived class never equals one of its base
  // class.
  if (typeid(*this) != typeid(other)) return false;
  const auto mine = attributes();
  const auto theirs = other.attributes();
  // With equal sizes and names that don't repeat, looking up each of our names in the other list
  // is enough; no second pass is needed.
  if (mine.size() != theirs.size()) return false;
  // Maps: compare by name, whatever the listing order.
  for (const auto& a : mine) {
    const auto it = std::find_if(theirs.begin(), theirs.end(), [&](const Attribute& b) { return b.name == a.name; });
    if (it == theirs.end() || !values_equal(a.value, it->value)) return false;
  }
  return true;
}

}  // namespace qv
