#pragma once
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "kernel/json.hpp"

namespace qv {

// Builds a Json object member by member in time n log n: the object's own operator[] finds a key by
// walking every member, so a long object built with it costs the square of its members. Keys are
// indexed in an ordered tree, which no choice of keys slows down (a hash can be made to collide).
// Members keep the order their keys were first seen in.
class JsonObjectBuilder {
 public:
  JsonObjectBuilder() = default;
  // Goes on from the members of `object` (anything else starts empty).
  explicit JsonObjectBuilder(Json object);

  // The value of `key`: null at its first use, the same value afterwards.
  Json& operator[](const std::string& key);
  // Sets `key`; a repeated key keeps its first place and takes the last value.
  void set(const std::string& key, Json value) { (*this)[key] = std::move(value); }
  // The value of `key`, or nullptr when it has none.
  Json* find(std::string_view key);
  Json take() { return std::move(object_); }

 private:
  Json object_ = Json::object();
  std::map<std::string, std::size_t, std::less<>> index_;  // key -> position among the members
};

}  // namespace qv
