/*
 * Reads JSON values leniently: a wrong type or a missing key gives a fallback, a null value or an
 * empty optional instead of an exception. The integer readers share json_whole_number for the
 * conversion and to_int for the range check. The second part builds objects through an index from
 * key to position, so a lookup need not walk the members.
 */
#include "kernel/json.hpp"

#include <cmath>
#include <limits>

#include "kernel/json_object_builder.hpp"
#include "kernel/number_text.hpp"

namespace qv {

bool json_truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<uint64_t>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    // Binary and discarded values end here and count as false.
    default: return false;
  }
}

bool json_flag(const Json& v) {
  if (v.is_string()) {
    std::string_view t = v.get_ref<const std::string&>();
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
    // Only a text of the right length is copied and lowered. " False " is trimmed and gives false,
    // while "0" and "no" are non-empty texts and stay true.
    if (t.size() == 5) {
      std::string l(t);
      for (char& c : l) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      if (l == "false") return false;
    }
  }
  return json_truthy(v);
}

std::string json_scalar_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number() || v.is_boolean()) return v.dump();
  return "";
}

const Json& json_member(const Json& v, std::string_view key) {
  // Static, so the returned reference outlives the call. A found member is a reference into `v`
  // instead and is valid only as long as `v` holds it.
  static const Json null_value;
  if (!v.is_object()) return null_value;
  auto it = v.find(key);
  return it == v.end() ? null_value : *it;
}

const Json* json_object_at(const Json* v, std::string_view key) {
  if (!v) return nullptr;
  const Json& m = json_member(*v, key);
  return m.is_object() ? &m : nullptr;
}

double json_number_or(const Json& v, std::string_view key, double fallback) {
  const Json& n = json_member(v, key);
  return n.is_number() ? n.get<double>() : fallback;
}

std::optional<int64_t> json_whole_number(const Json& v) {
  if (v.is_number_integer()) {
    // is_number_integer() is true for unsigned values too. Those above INT64_MAX, such as
    // 9223372036854775808, are refused because reading them as int64_t would change their value.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return v.get<int64_t>();
  }
  // 2.9 gives 2 and -2.9 gives -2.
  if (v.is_number_float()) return whole_part(v.get<double>());
  if (!v.is_string()) return std::nullopt;
  return parse_whole_number(v.get_ref<const std::string&>());
}

namespace {
std::optional<int> to_int(std::optional<int64_t> n) {
  // The bounds are compared in 64 bits before narrowing: with a 32-bit int, 3000000000 gives
  // nothing instead of a wrapped number.
  if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(*n);
}
}  // namespace

// The is_number() test keeps texts out: "80" gives nothing here, but 80 through json_whole_int.
std::optional<int> json_int(const Json& v) { return to_int(v.is_number() ? json_whole_number(v) : std::nullopt); }

std::optional<int> json_whole_int(const Json& v) { return to_int(json_whole_number(v)); }

std::optional<int64_t> whole_part(double d) {
  d = std::trunc(d);
  // [-2^63, 2^63) is int64's range, both ends exact as doubles; NaN fails both tests.
  if (!(d >= -0x1p63 && d < 0x1p63)) return std::nullopt;
  return static_cast<int64_t>(d);
}

std::string exception_text(const std::exception_ptr& e) {
  // Rethrowing a null pointer is undefined.
  if (!e) return "";
  try {
    // Rethrowing gives access to the exception behind the pointer; its message is copied into the
    // returned string before the handler ends.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace qv

namespace qv {

JsonObjectBuilder::JsonObjectBuilder(Json object) {
  if (!object.is_object()) return;
  object_ = std::move(object);
  const Json::object_t::Container& members = object_.get_ref<Json::object_t&>();
  // Positions are stored, not pointers, because they stay right when the vector reallocates. {"a":
  // 1, "b": 2} gives a at 0 and b at 1.
  for (std::size_t i = 0; i < members.size(); ++i) index_.emplace(members[i].first, i);
}

Json& JsonObjectBuilder::operator[](const std::string& key) {
  // The object's own vector of members: appending to it skips the walk for a repeated key.
  Json::object_t::Container& members = object_.get_ref<Json::object_t&>();
  // members.size() is the slot a new key will take, and the append below fills it, so index and
  // vector stay in step. For a known key the stored position is kept. The returned reference may
  // dangle once another key is added, since the vector can grow.
  auto [it, added] = index_.try_emplace(key, members.size());
  if (added) members.emplace_back(key, nullptr);
  return members[it->second].second;
}

// Unlike operator[], this does not add a missing key. The pointer holds only until a new key is
// added.
Json* JsonObjectBuilder::find(std::string_view key) {
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  Json::object_t::Container& members = object_.get_ref<Json::object_t&>();
  return &members[it->second].second;
}

}  // namespace qv
