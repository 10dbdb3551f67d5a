// The client's error category and small helpers, apart from the clients so that code without
// Beast (the content decoder, the fuzz builds) can name them.
#include "http/client_types.hpp"

#include "http/headers.hpp"

namespace qv::http {

namespace {

// Values start at 1, so a code of 0 or one outside the enum falls past the switch to "unknown
// error". With no default label, a compiler that checks enum switches can point out a new
// enumerator left without a text.
class ClientCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "http_client"; }
  std::string message(int ev) const override {
    switch (static_cast<ClientErrc>(ev)) {
      case ClientErrc::connect_timeout: return "connect timed out";
      case ClientErrc::read_timeout: return "read timed out";
      case ClientErrc::write_timeout: return "write timed out";
      case ClientErrc::total_timeout: return "request timed out";
      case ClientErrc::connection_refused: return "connection refused";
      case ClientErrc::connection_reset: return "connection reset by peer";
      case ClientErrc::server_disconnected: return "server disconnected";
      case ClientErrc::host_not_found: return "host not found";
      case ClientErrc::host_unreachable: return "host unreachable";
      case ClientErrc::connect_failed: return "cannot connect";
      case ClientErrc::tls_error: return "TLS error";
      case ClientErrc::tls_certificate: return "TLS certificate verification failed";
      case ClientErrc::protocol_error: return "invalid HTTP reply";
      case ClientErrc::too_many_redirects: return "too many redirects";
      case ClientErrc::invalid_url: return "invalid URL";
      case ClientErrc::invalid_request: return "invalid request";
      case ClientErrc::body_too_large: return "reply body too large";
      case ClientErrc::decode_error: return "cannot decode reply body";
      case ClientErrc::cancelled: return "cancelled";
      case ClientErrc::io_error: return "I/O error";
    }
    return "unknown error";
  }
};

}  // namespace

// Error categories compare by address, so every code must refer to this one object. It is built on
// the first call, which the language makes thread-safe.
const std::error_category& client_category() {
  static const ClientCategory cat;
  return cat;
}

bool is_timeout(std::error_code ec) {
  // Numbers mean something only within their category: a 2 from the system category is not
  // read_timeout, so the category is checked before the cast.
  if (ec.category() != client_category()) return false;
  switch (static_cast<ClientErrc>(ec.value())) {
    case ClientErrc::connect_timeout:
    case ClientErrc::read_timeout:
    case ClientErrc::write_timeout:
    case ClientErrc::total_timeout: return true;
    default: return false;
  }
}

// Scans in order, so the first of repeated headers wins. The view points into the list's own
// string and dangles once the list is changed or destroyed. A header with an empty value gives an
// empty view, not nullopt.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

}  // namespace qv::http
