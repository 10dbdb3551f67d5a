/*
 * Filters the engine's container records down to those that mention the owner, copying a fixed set
 * of fields from each hit.
 */
#include "extensions/container_matches.hpp"

#include "kernel/ascii_text.hpp"

namespace qv::extensions {

Json containers_of(const Json& containers, const std::string& owner) {
  // The match is a plain substring test, so owner "chat" also hits "my-chat-1". A listing that is
  // not an array yields an empty result.
  std::string needle = ascii_lower(owner);
  Json matches = Json::array();
  if (!containers.is_array()) return matches;
  for (const auto& c : containers) {
    bool hit = ascii_lower(c.value("name", std::string())).find(needle) != std::string::npos;
    if (!hit && c.contains("labels") && c["labels"].is_object()) {
      for (const auto& [key, value] : c["labels"].items()) {
        // Label values that are not strings are searched in their JSON text form.
        std::string text = value.is_string() ? value.get<std::string>() : value.dump();
        if (ascii_lower(text).find(needle) != std::string::npos) {
          hit = true;
          break;
        }
      }
    }
    if (!hit) continue;
    matches.push_back({{"id", c.value("id", Json())},
                       {"short_id", c.value("short_id", Json())},
                       {"name", c.value("name", Json())},
                       {"status", c.value("status", Json())},
                       {"image", c.value("image", Json())},
                       {"exposed_port", c.value("exposed_port", Json())}});
  }
  return matches;
}

}  // namespace qv::extensions
