#pragma once
// HTML sanitising of content a plugin embeds in admin pages.
#include <string>
#include <string_view>

#include "quillvane/sdk_api.hpp"

namespace qv::sdk {

class QV_SDK_API HtmlSanitizer {
 public:
  virtual ~HtmlSanitizer();
  // Baseline cleaning: script, iframe, object and embed elements, event-handler attributes and
  // "javascript:" links removed. No defence against hostile markup on its own.
  virtual std::string sanitize_html(std::string_view html) const = 0;
};

}  // namespace qv::sdk
