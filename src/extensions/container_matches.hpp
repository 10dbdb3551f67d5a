#pragma once
// Which engine containers belong to an extension: those whose name, or the text of one of whose
// label values, contains the extension's name, letter case ignored on both sides.
#include <string>

#include "kernel/json.hpp"

namespace qv::extensions {

// containers: the engine listing's records; each match as {id, short_id, name, status, image,
// exposed_port}, in listing order.
Json containers_of(const Json& containers, const std::string& owner);

}  // namespace qv::extensions
