// Form bodies as handlers read them: multipart/form-data with the boundary from the first line,
// and the same bytes as an application/x-www-form-urlencoded body.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "http/request.hpp"

using namespace qv::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::fuzz::Input in(data, size);
  const std::string_view content_type = in.until('\n');
  const std::string_view body = in.rest();

  Request req = Request::make("POST", "/upload", std::string(body), Headers{{"Content-Type", std::string(content_type)}});
  (void)req.form();
  (void)req.files();
  (void)req.json();

  Request urlencoded =
      Request::make("POST", "/form", std::string(body), Headers{{"Content-Type", "application/x-www-form-urlencoded"}});
  (void)urlencoded.form();

  // The parser itself over the fuzzer's buffer, the boundary being what follows "boundary=".
  const std::size_t at = content_type.find("boundary=");
  if (at != std::string_view::npos) {
    MultiDict fields;
    std::vector<UploadedFile> files;
    (void)parse_multipart(body, content_type.substr(at + 9), fields, files);
  }
  return 0;
}
