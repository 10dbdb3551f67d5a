/*
 * Turns the configured list of frame ancestors into Content-Security-Policy values, and sorts
 * paths and content types so that a caller can tell file delivery from HTML pages. Both policies
 * draw on the same list but use it in opposite directions: the delivery policy names it as who may
 * frame a file, while the admin policy names it as what an admin page may load in a frame and
 * refuses to be framed itself. The list is read from the given configuration on every call and
 * nothing is kept between calls.
 */
#include "host/embed_framing.hpp"

#include <algorithm>

#include "http/folded_text.hpp"

namespace qv::host {

namespace {

std::string strip(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Null becomes None, true becomes True, and numbers keep their JSON form, so a non-string item
// never comes out empty and stays in the list.
std::string item_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += ' ';
    out += i;
  }
  return out;
}

}  // namespace

std::vector<std::string> delivery_frame_ancestors_list(const Json& config) {
  const std::vector<std::string> fallback{"'self'"};
  if (!config.is_object() || !config.contains("files")) return fallback;
  const Json& files = config["files"];
  if (!files.is_object() || !files.contains("delivery_frame_ancestors")) return fallback;
  const Json& v = files["delivery_frame_ancestors"];
  if (v.is_string()) {
    std::string s = strip(v.get<std::string>());
    // A string stays one entry even when it holds several sources, so removing repeats later does
    // not look inside it.
    return s.empty() ? fallback : std::vector<std::string>{s};
  }
  if (v.is_array()) {
    std::vector<std::string> out;
    for (const auto& item : v) {
      std::string s = strip(item_text(item));
      if (!s.empty()) out.push_back(s);
    }
    return out.empty() ? fallback : out;
  }
  return fallback;
}

std::string delivery_frame_ancestors_value(const Json& config) { return join(delivery_frame_ancestors_list(config)); }

std::string frame_src_value(const Json& config) {
  std::vector<std::string> unique;
  for (auto& s : delivery_frame_ancestors_list(config)) {
    // The linear search keeps the configured order: 'self', https:, 'self' gives 'self' https:.
    if (std::find(unique.begin(), unique.end(), s) == unique.end()) unique.push_back(s);
  }
  return join(unique);
}

std::string build_embeddable_delivery_csp(const Json& config) {
  return "frame-ancestors " + delivery_frame_ancestors_value(config) + ";";
}

std::string build_admin_html_csp(const Json& config) {
  return "default-src 'self';script-src 'self' 'unsafe-inline';style-src 'self' 'unsafe-inline';"
         "img-src 'self' data: blob: https:;font-src 'self' data:;connect-src 'self';object-src 'none';frame-src " +
         frame_src_value(config) + ";frame-ancestors 'none';";
}

bool is_embeddable_file_delivery_path(std::string_view path) {
  if (path.empty()) return false;
  if (path.rfind("/media/", 0) == 0 || path.rfind("/s/", 0) == 0) return true;
  constexpr std::string_view prefix = "/api/v1/admin/files/";
  constexpr std::string_view suffix = "/preview";
  // The length test comes first so that the subtractions below cannot wrap. Prefix and suffix take
  // 20 and 8 characters, so a path needs at least 29: /api/v1/admin/files/7/preview just fits with
  // id 7, while /api/v1/admin/files/preview, where both would share one slash, has 27 and is
  // refused.
  if (path.size() <= prefix.size() + suffix.size() || path.substr(0, prefix.size()) != prefix) return false;
  if (path.substr(path.size() - suffix.size()) != suffix) return false;
  std::string_view id = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  return !id.empty() && id.find('/') == std::string_view::npos;
}

bool is_html_content_type(std::string_view content_type) { return http::contains_folded(content_type, "text/html"); }

}  // namespace qv::host
