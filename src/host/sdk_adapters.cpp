/*
 * Puts the SDK's interfaces for API keys and encryption in front of the host's own objects. The
 * key adapter asks its lookup for the store on each call and forwards to it, first turning a
 * create request from JSON into the store's typed struct. The encryption adapter instead keeps the
 * one object it was built with and passes texts straight through.
 */
#include "host/sdk_adapters.hpp"

#include "kernel/time_util.hpp"
#include "ops/api_key_manager.hpp"
#include "quillvane/errors.hpp"
#include "security/data_encryption.hpp"

namespace qv::host {

namespace {

// Absent and null both give nullopt, while an empty text is kept as a value; any other type
// throws, naming the key.
std::optional<std::string> adapter_text(const Json& request, const char* key) {
  auto it = request.find(key);
  if (it == request.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw sdk::ValueError(std::string(key) + " must be a text");
  return it->get<std::string>();
}

// An empty array gives an empty list, not nullopt, so the two stay distinct for the store. One
// element that is no text refuses the whole list.
std::optional<std::vector<std::string>> texts_of(const Json& request, const char* key) {
  auto it = request.find(key);
  if (it == request.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) throw sdk::ValueError(std::string(key) + " must be a list of texts");
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string()) throw sdk::ValueError(std::string(key) + " must be a list of texts");
    out.push_back(v.get<std::string>());
  }
  return out;
}

ops::ApiKeyCreateRequest create_request(const Json& request) {
  if (!request.is_object()) throw sdk::ValueError("The request must be a JSON object");
  ops::ApiKeyCreateRequest r;
  r.name = adapter_text(request, "name");
  r.description = adapter_text(request, "description");
  r.permissions = texts_of(request, "permissions");
  if (auto at = adapter_text(request, "expires_at")) r.expires_at = fromisoformat(*at);
  // Unlike the text fields, a wrong type here is passed over without an error: "7" or 7.0 leaves
  // the struct's default.
  if (auto it = request.find("created_by"); it != request.end() && it->is_number_integer())
    r.created_by = it->get<int64_t>();
  r.key_type = adapter_text(request, "key_type").value_or("service");
  r.linked_service_name = adapter_text(request, "linked_service_name");
  r.allowed_entities = texts_of(request, "allowed_entities");
  return r;
}

class ApiKeyManagerPort : public sdk::APIKeyManager {
 public:
  explicit ApiKeyManagerPort(std::function<std::shared_ptr<ops::APIKeyManager>()> lookup) : lookup_(std::move(lookup)) {}

  std::optional<Json> check_api_key(const std::string& key) override {
    auto info = store()->check_api_key(key);
    return info ? std::optional(info->to_json()) : std::nullopt;
  }
  // store() is evaluated before the argument, so a missing store is reported even when the request
  // is malformed too.
  Json create_api_key(const Json& request) override { return store()->create_api_key(create_request(request)); }
  Json get_api_keys() override { return store()->get_api_keys(); }
  Json update_api_key(std::int64_t key_id, const Json& fields) override { return store()->update_api_key(key_id, fields); }
  Json delete_api_key(std::int64_t key_id) override { return store()->delete_api_key(key_id); }

 private:
  // The returned pointer shares ownership, which keeps the store alive through the caller's
  // forwarded call. An empty lookup counts as no store.
  std::shared_ptr<ops::APIKeyManager> store() {
    auto s = lookup_ ? lookup_() : nullptr;
    if (!s) throw sdk::UnavailableError("API key manager is not available");
    return s;
  }

  std::function<std::shared_ptr<ops::APIKeyManager>()> lookup_;
};

class DataEncryptionPort : public sdk::DataEncryption {
 public:
  explicit DataEncryptionPort(std::shared_ptr<security::DataEncryption> e) : e_(std::move(e)) {}
  std::string encrypt(const std::string& text) override { return e_->encrypt(text); }
  std::string decrypt(const std::string& text) override { return e_->decrypt(text); }

 private:
  std::shared_ptr<security::DataEncryption> e_;
};

}  // namespace

std::shared_ptr<sdk::APIKeyManager> sdk_api_key_manager(std::function<std::shared_ptr<ops::APIKeyManager>()> lookup) {
  return std::make_shared<ApiKeyManagerPort>(std::move(lookup));
}

// Null in gives null out, because the adapter dereferences its pointer unchecked; callers must
// test the result.
std::shared_ptr<sdk::DataEncryption> sdk_data_encryption(std::shared_ptr<security::DataEncryption> encryption) {
  return encryption ? std::make_shared<DataEncryptionPort>(std::move(encryption)) : nullptr;
}

}  // namespace qv::host
