#pragma once
// Checks of administrators' input made before any engine call.
#include <string_view>

namespace qv::containers {

// 1-128 of letters, digits, '_', '.', '-', the first a letter or digit.
bool valid_container_id(std::string_view id);
// An image reference: optional registry host[:port], lower-case path components, an optional tag
// of up to 128 characters, an optional "@sha256:" and 64 hex digits; at most 255 characters.
bool valid_image_reference(std::string_view ref);

}  // namespace qv::containers
