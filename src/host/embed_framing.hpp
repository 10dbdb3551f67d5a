#pragma once
// Which replies may be framed and by whom: embeddable file delivery versus admin HTML.
#include <string>
#include <string_view>
#include <vector>

#include "kernel/json.hpp"

namespace qv::host {

// `files.delivery_frame_ancestors` of the whole configuration map; ["'self'"] when unset or empty.
std::vector<std::string> delivery_frame_ancestors_list(const Json& config);
std::string delivery_frame_ancestors_value(const Json& config);
// The list without repeats (first kept), joined with blanks.
std::string frame_src_value(const Json& config);
std::string build_embeddable_delivery_csp(const Json& config);
std::string build_admin_html_csp(const Json& config);

// /media/..., /s/... and /api/v1/admin/files/<id>/preview.
bool is_embeddable_file_delivery_path(std::string_view path);
// Whether a Content-Type value names HTML.
bool is_html_content_type(std::string_view content_type);

}  // namespace qv::host
