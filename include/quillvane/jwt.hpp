#pragma once
// The types of the core's JSON Web Tokens, the `type` claim of every token it issues.
#include <string_view>

namespace qv::sdk {

struct TokenType {
  static constexpr std::string_view ACCESS = "access";
  static constexpr std::string_view REFRESH = "refresh";
};

}  // namespace qv::sdk
