// The HTTP client's error category lives with the client (http_client.cpp, which pulls Beast
// in); the content decoder built into the parsers only names it.
#include <string>
#include <system_error>

#include "http/client_types.hpp"

const std::error_category& qv::http::client_category() {
  static const struct : std::error_category {
    const char* name() const noexcept override { return "http client"; }
    std::string message(int) const override { return "client error"; }
  } category;
  return category;
}
