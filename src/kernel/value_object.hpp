#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "kernel/json.hpp"
#include "kernel/time_util.hpp"

namespace qv {

class ValueObject;

// One attribute value of a value object. Nested value objects are held by pointer to const.
using AttributeValue =
    std::variant<std::monostate, bool, int64_t, double, std::string, UtcTime, std::shared_ptr<const ValueObject>, Json>;

struct Attribute {
  std::string name;
  AttributeValue value;
};

// A value compared by value: two value objects are equal when they have the same concrete
// type and equal attribute maps. Subclasses list their attributes in declaration order.
class ValueObject {
 public:
  virtual ~ValueObject() = default;

  virtual std::vector<Attribute> attributes() const = 0;
  // Name used in the debug text.
  virtual std::string type_name() const = 0;

  // Attribute map in declaration order; nested value objects as their own to_dict, times as ISO text.
  virtual Json to_dict() const;
  // Type(name=value, ...), each value in its debug form.
  virtual std::string repr() const;
  // Over the name/value pairs sorted by name.
  std::size_t hash() const;

  bool operator==(const ValueObject& other) const;
};

struct ValueObjectHash {
  std::size_t operator()(const ValueObject& v) const { return v.hash(); }
};

}  // namespace qv
