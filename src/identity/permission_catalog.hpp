#pragma once
// The permission catalogue of the role editor (labels and groups of PERMISSION_INFO) and the
// cleaning of permission lists before a role stores them. Pure functions.
#include <string>
#include <string_view>
#include <vector>

#include "kernel/json.hpp"

namespace qv::identity {

// [{id, label, group}], one entry per permission id in catalogue order.
Json get_permissions_catalog();
// {group: label} for every group but "other"; a fresh copy.
Json get_group_labels();
// True exactly for the permission ids (wildcards are not ids).
bool is_valid_permission(std::string_view id);
// The permission ids of a list, or of JSON text holding a list, each once, sorted; anything
// else (null, other JSON, undecodable text) gives an empty list.
std::vector<std::string> normalize_permissions(const Json& raw);

}  // namespace qv::identity
