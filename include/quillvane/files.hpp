#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillvane/capability.hpp"
#include "quillvane/json.hpp"

namespace qv {

// Public record of a stored file. It never carries where or how the file is stored.
struct FileRef {
  std::string id;
  std::string filename;
  std::string mime_type;
  int64_t size = 0;  // bytes
  std::string scope = "platform";
  std::optional<std::string> delivery_url;
  std::optional<std::string> hash_sha256;
  std::vector<Json> variants;  // each a JSON object
  Json metadata = Json::object();
};

// Contract of the "files" capability. Calls may block (storage, network): the core makes
// them from worker threads, never from an io thread. Exceptions are caught by the core.
class QV_SDK_API FilesPort : public virtual CapabilityProvider {
 public:
  ~FilesPort() override;
  // The provider is loaded and operational.
  virtual bool is_available() = 0;
  // Stores the bytes; scope absent means the provider's default, metadata is a JSON object or null.
  virtual FileRef upload_bytes(const std::string& data, const std::string& filename, const std::string& mime_type,
                               const std::optional<std::string>& scope = std::nullopt,
                               const Json& metadata = nullptr) = 0;
  virtual std::optional<FileRef> get_metadata(const std::string& file_id) = 0;
  virtual std::optional<std::string> resolve_delivery_url(const std::string& file_id,
                                                          std::optional<int64_t> ttl_seconds = std::nullopt,
                                                          const std::optional<std::string>& variant = std::nullopt) = 0;
  // Soft deletion unless soft is false.
  virtual bool delete_file(const std::string& file_id, bool soft = true) = 0;
  // A JSON object whose "status" is "ok", "degraded" or "error".
  virtual Json get_health() = 0;
};

}  // namespace qv
