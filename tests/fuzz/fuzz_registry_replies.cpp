// Replies of the artifact registry: the catalogue and the releases of an artifact, read from any
// JSON the registry sends, every kept record holding exactly its contract's fields.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "kernel/json_reader.hpp"
#include "market/registry_contracts.hpp"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::string id(in.until('\n'));
  const Json reply = read_json_or_discarded(in.rest());
  if (reply.is_discarded()) return 0;
  std::vector<market::SkippedRecord> skipped;
  for (const Json& item : market::read_catalog_reply(reply, &skipped)) {
    const Json& aid = json_member(item, "artifact_id");
    if (item.size() != 8 || !aid.is_string() || aid.get_ref<const std::string&>().empty()) std::abort();
    (void)item.dump();
  }
  for (const Json& release : market::read_releases_reply(reply, id, &skipped)) {
    if (release.size() != 6 || !json_member(release, "metadata").is_object()) std::abort();
    const auto& channel = json_member(release, "channel").get_ref<const std::string&>();
    if (channel != "stable" && channel != "beta") std::abort();
  }
  const std::string path = market::percent_encode_segment(id);
  if (path.find('/') != std::string::npos || path == "." || path == "..") std::abort();
  return 0;
}
