#pragma once
#include <concepts>
#include <cstdint>
#include <functional>
#include <string>

#include "kernel/clock.hpp"
#include "kernel/value_object.hpp"

namespace qv {

// Identity of an entity: a non-empty text, UUID-shaped or not.
class EntityId final : public ValueObject {
 public:
  // Throws std::invalid_argument("Entity ID cannot be empty") for an empty value.
  explicit EntityId(std::string value);
  explicit EntityId(const char* value) : EntityId(std::string(value ? value : "")) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  explicit EntityId(T value) : EntityId(std::to_string(value)) {}

  // A new id from a random version-4 UUID, lower case, 36 characters.
  static EntityId generate(RandomSource& random = *RandomSource::secure());

  const std::string& value() const { return value_; }
  const std::string& str() const { return value_; }

  std::vector<Attribute> attributes() const override { return {{"value", value_}}; }
  std::string type_name() const override { return "EntityId"; }
  std::string repr() const override { return "EntityId('" + value_ + "')"; }

 private:
  std::string value_;
};

}  // namespace qv

template <>
struct std::hash<qv::EntityId> {
  std::size_t operator()(const qv::EntityId& id) const { return id.hash(); }
};
