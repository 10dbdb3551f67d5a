#pragma once
// The signed-cookie session. Free of Boost.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/json.hpp"

namespace qv::http {

struct SessionSettings {
  std::string secret_key;  // HMAC-SHA256 key; never sent anywhere
  std::string cookie_name = "session";
  std::string path = "/";
  bool http_only = true;
  std::string same_site = "Lax";
};

// A JSON object carried in a signed cookie. The cookie is re-issued only when the content
// changed during the request.
class Session {
 public:
  Session() = default;
  explicit Session(Json data);

  bool contains(std::string_view key) const;
  // Value of key, or def.
  Json get(std::string_view key, const Json& def = nullptr) const;
  const Json& data() const { return data_; }
  bool empty() const { return data_.empty(); }

  // Setting an equal value is not a change.
  void set(const std::string& key, Json value);
  void erase(std::string_view key);
  void clear();
  bool modified() const { return modified_; }

  // Flash messages for the next request that reads them.
  void flash(std::string message, std::string category = "message");
  // Takes every pending flash message as (category, message), oldest first.
  std::vector<std::pair<std::string, std::string>> take_flashes();

 private:
  Json data_ = Json::object();
  bool modified_ = false;
};

// Cookie value for data: base64url(JSON) "." base64url(HMAC-SHA256).
std::string sign_session(const Json& data, std::string_view key);
// The data of a cookie signed with key; nullopt when the signature does not match or the
// payload is not a JSON object.
std::optional<Json> verify_session(std::string_view cookie, std::string_view key);

}  // namespace qv::http
