/*
 * Syntax checks for container ids and image references, done by scanning string views without
 * shared state; they say nothing about whether the thing named exists. An image reference is
 * peeled from its right end, digest first and then tag, after which an optional registry host is
 * taken off the front and the rest is checked as path components. Each step relies on the earlier
 * cuts.
 */
#include "containers/routes/admin_input.hpp"

#include <cctype>

namespace qv::containers {

namespace {

// The cast matters: std::isalnum is undefined for negative values, which bytes above 127 become
// where char is signed.
bool alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// [a-z0-9]+ ((. | _ | __ | -+) [a-z0-9]+)*
bool path_component(std::string_view s) {
  // With both ends alphanumeric, every separator run found below has a component on each side, so
  // the scan for its end stops before the end of s.
  if (s.empty() || !lower_alnum(s.front()) || !lower_alnum(s.back())) return false;
  for (std::size_t i = 0; i < s.size();) {
    if (lower_alnum(s[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && !lower_alnum(s[j])) ++j;
    std::string_view sep = s.substr(i, j - i);
    bool dashes = sep.find_first_not_of('-') == std::string_view::npos;
    if (!(sep == "." || sep == "_" || sep == "__" || dashes)) return false;
    i = j;
  }
  return true;
}

// host[:port]: labels of letters, digits and inner '-', joined by '.'.
bool registry_host(std::string_view s) {
  std::string_view host = s, port;
  if (auto c = s.find(':'); c != std::string_view::npos) {
    host = s.substr(0, c);
    port = s.substr(c + 1);
    if (port.empty() || port.size() > 5) return false;
    for (char ch : port)
      if (ch < '0' || ch > '9') return false;
  }
  if (host.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    auto dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || !alnum(label.front()) || !alnum(label.back())) return false;
    for (char ch : label)
      if (!alnum(ch) && ch != '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool tag_text(std::string_view t) {
  if (t.empty() || t.size() > 128) return false;
  if (!(alnum(t[0]) || t[0] == '_')) return false;
  for (char c : t)
    if (!(alnum(c) || c == '_' || c == '.' || c == '-')) return false;
  return true;
}

}  // namespace

bool valid_container_id(std::string_view id) {
  if (id.empty() || id.size() > 128 || !alnum(id[0])) return false;
  for (char c : id)
    if (!(alnum(c) || c == '_' || c == '.' || c == '-')) return false;
  return true;
}

bool valid_image_reference(std::string_view ref) {
  if (ref.empty() || ref.size() > 255) return false;
  std::string_view name = ref;
  // The digest goes first because its own colon would otherwise be taken for the tag's.
  if (auto at = ref.find('@'); at != std::string_view::npos) {
    std::string_view digest = ref.substr(at + 1);
    name = ref.substr(0, at);
    if (digest.size() != 7 + 64 || digest.substr(0, 7) != "sha256:") return false;
    for (char c : digest.substr(7))
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  auto slash = name.rfind('/');
  // Only a colon after the last slash starts a tag. In "localhost:5000/app" the colon is at 9 and
  // the slash at 14, so it belongs to the port.
  if (auto colon = name.rfind(':'); colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    if (!tag_text(name.substr(colon + 1))) return false;
    name = name.substr(0, colon);
  }
  if (name.empty()) return false;
  std::size_t start = 0;
  auto first_slash = name.find('/');
  if (first_slash != std::string_view::npos) {
    std::string_view first = name.substr(0, first_slash);
    // Without a dot, colon or "localhost", the first part is an ordinary path component, as in
    // "library/redis".
    if (first.find_first_of(".:") != std::string_view::npos || first == "localhost") {
      if (!registry_host(first)) return false;
      start = first_slash + 1;
    }
  }
  for (;;) {
    auto p = name.find('/', start);
    // Empty parts fail here, so "a//b" and "a/" are refused.
    if (!path_component(name.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start)))
      return false;
    if (p == std::string_view::npos) return true;
    start = p + 1;
  }
}

}  // namespace qv::containers
