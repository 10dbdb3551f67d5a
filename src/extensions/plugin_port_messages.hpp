#pragma once
// The texts of the listeners admin API that follow the client's language.
#include <string>
#include <string_view>

namespace qv::extensions {

// "en" when the Accept-Language text begins with "en" or contains ",en" (any letter case),
// else "ru".
std::string resolve_lang(std::string_view accept_language);

// feature_disabled, handler_not_registered, not_found, forbidden in the language (resolved as
// above); a key outside the table is answered as it is.
std::string plugin_ports_message(std::string_view key, std::string_view language);

}  // namespace qv::extensions
