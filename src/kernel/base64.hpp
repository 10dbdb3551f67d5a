#pragma once
// Standard base64 (RFC 4648 alphabet with padding), as etcd, kubeconfig files and data: URLs use
// it. The session cookie and the tokens use the URL-safe alphabet without padding.
#include <optional>
#include <string>
#include <string_view>

namespace qv {

std::string base64_encode(std::string_view data);
// Blanks and line ends are skipped, padding is optional. nullopt when malformed.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace qv
