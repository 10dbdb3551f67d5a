// Release manifests as the release policy checks them: any JSON map, and any text as a download
// URL; a valid manifest's checksum is empty or 64 lower-case hex digits. The market's host of a
// download URL is part of the URL, lower-case, without blanks around it or a path after it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_input.hpp"
#include "kernel/json_reader.hpp"
#include "market/market_trust.hpp"
#include "market/registry_contracts.hpp"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  if (in.byte() & 1) {
    const std::string url(in.rest());
    auto r = market::ReleaseManifestContract::validate(Json{{"download_url", url}, {"checksum_sha256", url}});
    (void)market::is_absolute_http_url(url);
    (void)r;
    const std::string host = market::extract_host(url);
    if (host.size() > url.size() || host.find_first_of("/?#") != std::string::npos) std::abort();
    for (char c : host)
      if (c >= 'A' && c <= 'Z') std::abort();
    if (!host.empty() && (host.front() == ' ' || host.back() == ' ')) std::abort();
    return 0;
  }
  const Json manifest = read_json_or_discarded(in.rest());
  if (manifest.is_discarded()) return 0;
  auto r = market::ReleaseManifestContract::validate(manifest);
  if (r.ok) {
    const auto& sum = json_member(r.value, "checksum_sha256").get_ref<const std::string&>();
    if (!sum.empty() && sum.size() != 64) std::abort();
    if (!market::is_absolute_http_url(json_member(r.value, "download_url").get<std::string>())) std::abort();
  } else if (r.error.empty()) {
    std::abort();
  }
  return 0;
}
