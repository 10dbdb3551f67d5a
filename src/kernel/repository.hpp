#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "kernel/domain_exception.hpp"
#include "kernel/entity_id.hpp"
#include "kernel/json.hpp"

namespace qv {

// The store interface that the domain repositories extend. The operations are plain blocking
// calls: handlers run them on the worker pool, and code on an io thread goes through
// run_blocking. Implementations report storage failures as RepositoryError.
template <class Entity, class Id = EntityId>
class Repository {
 public:
  virtual ~Repository() = default;

  // The entity, or nothing when absent.
  virtual std::optional<Entity> get_by_id(const Id& id) = 0;
  // `filters` is an object of field -> value (null: no filter).
  virtual std::vector<Entity> get_all(const Json& filters = nullptr, std::optional<int64_t> limit = std::nullopt,
                                      std::optional<int64_t> offset = std::nullopt) = 0;
  // Creates or updates; gives the entity as saved.
  virtual Entity save(const Entity& entity) = 0;
  // True when an entity was deleted, false when none existed.
  virtual bool remove(const Id& id) = 0;
  virtual bool exists(const Id& id) = 0;

  // Throws EntityNotFoundError naming entity_type_name() when get_by_id finds nothing.
  Entity get_by_id_or_raise(const Id& id) {
    if (auto found = get_by_id(id)) return std::move(*found);
    throw EntityNotFoundError(entity_type_name(), id_json(id));
  }

 protected:
  // The entity type reported when an id is missing: the concrete repository's type name with
  // the word "Repository" removed (InMemoryServiceRepository -> InMemoryService).
  virtual std::string entity_type_name() const {
    std::string name = short_type_name(typeid(*this));
    static constexpr std::string_view kWord = "Repository";
    for (auto pos = name.find(kWord); pos != std::string::npos; pos = name.find(kWord, pos)) name.erase(pos, kWord.size());
    return name;
  }

 private:
  static Json id_json(const Id& id) {
    if constexpr (std::is_same_v<Id, EntityId>) {
      return id.value();
    } else if constexpr (std::is_constructible_v<Json, const Id&>) {
      return Json(id);
    } else {
      return Json(id.str());
    }
  }
};

}  // namespace qv
