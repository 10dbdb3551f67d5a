#pragma once
#include <string>
#include <string_view>

namespace qv {

// Baseline cleaning of HTML that plugins supply for admin pages, in this order: script elements
// with their content; event-handler attributes with a quoted value on one line; href/src values
// (also data-src and the like) starting with "javascript:" become "#"; iframe, object and embed
// elements with their content; self-closing iframe, object and embed tags. Letter case is
// ignored. A baseline only: unquoted handler values, values spanning lines and unclosed script
// tags stay, so this is no defence against hostile markup.
// Empty input (callers pass absent input as empty) gives empty text.
std::string sanitize_html(std::string_view html);

}  // namespace qv
