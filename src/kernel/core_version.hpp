#pragma once
#include <string_view>

namespace qv {
// Version of this core release; the minimum compatible version sits beside it in version.hpp.
inline constexpr std::string_view kCoreVersion = "1.0.13";
}  // namespace qv
