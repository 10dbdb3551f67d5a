/*
 * Builds entity ids; generate() passes through the same non-empty check as ids made from text.
 */
#include "kernel/entity_id.hpp"

#include <stdexcept>

namespace qv {

EntityId::EntityId(std::string value) : value_(std::move(value)) {
  if (value_.empty()) throw std::invalid_argument("Entity ID cannot be empty");
}

EntityId EntityId::generate(RandomSource& random) { return EntityId(random.uuid4()); }

}  // namespace qv
