/*
 * Keeps session values in a JSON object and converts that object to and from a signed cookie
 * string. An object accepted by verify_session can seed a Session; calls that change its content
 * raise modified_, and sign_session encodes the result again. Signing and verifying need the same
 * key.
 */
#include "http/session.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "kernel/base64.hpp"
#include "kernel/digest.hpp"
#include "kernel/json_reader.hpp"

namespace qv::http {

namespace {

constexpr std::string_view kFlashKey = "_flashes";
// Cookies are at most a few KiB; anything far larger is not ours.
constexpr std::size_t kMaxCookie = 64 * 1024;

std::string b64url(std::string_view in) { return base64_encode(in, Base64Alphabet::url, false); }
std::optional<std::string> unb64url(std::string_view in) {
  if (in.find_first_of("= \t\r\n") != std::string_view::npos) return std::nullopt;  // we never write those
  return base64_decode(in, Base64Alphabet::url);
}

}  // namespace

// Anything but an object is replaced by an empty one, so the key look-ups below have an object to
// work on. Loading leaves modified_ false.
Session::Session(Json data) : data_(data.is_object() ? std::move(data) : Json::object()) {}

bool Session::contains(std::string_view key) const { return data_.contains(key); }

Json Session::get(std::string_view key, const Json& def) const {
  auto it = data_.find(key);
  return it == data_.end() ? def : *it;
}

void Session::set(const std::string& key, Json value) {
  auto it = data_.find(key);
  if (it != data_.end() && *it == value) return;
  data_[key] = std::move(value);
  modified_ = true;
}

void Session::erase(std::string_view key) {
  auto it = data_.find(key);
  if (it == data_.end()) return;
  data_.erase(it);
  modified_ = true;
}

void Session::clear() {
  if (data_.empty()) return;
  data_ = Json::object();
  modified_ = true;
}

void Session::flash(std::string message, std::string category) {
  Json& list = data_[std::string(kFlashKey)];
  if (!list.is_array()) list = Json::array();
  // The category goes first, the reverse of the parameters: flash("Saved", "info") appends
  // ["info", "Saved"].
  list.push_back(Json::array({std::move(category), std::move(message)}));
  modified_ = true;
}

std::vector<std::pair<std::string, std::string>> Session::take_flashes() {
  std::vector<std::pair<std::string, std::string>> out;
  auto it = data_.find(kFlashKey);
  if (it == data_.end()) return out;
  if (it->is_array()) {
    for (const auto& item : *it) {
      // Entries of another shape are skipped here, yet still go when the whole list is erased
      // below.
      if (item.is_array() && item.size() == 2 && item[0].is_string() && item[1].is_string()) {
        out.emplace_back(item[0].get<std::string>(), item[1].get<std::string>());
      }
    }
  }
  data_.erase(it);
  modified_ = true;
  return out;
}

std::string sign_session(const Json& data, std::string_view key) {
  // With replace, invalid UTF-8 becomes U+FFFD instead of making dump throw.
  std::string payload = b64url(data.dump(-1, ' ', false, Json::error_handler_t::replace));
  return payload + "." + b64url(hmac_sha256(key, payload));
}

std::optional<Json> verify_session(std::string_view cookie, std::string_view key) {
  if (cookie.size() > kMaxCookie || key.empty()) return std::nullopt;
  // The base64url alphabet has no dot, so "abc.def" splits into payload "abc" and signature "def".
  std::size_t dot = cookie.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view payload = cookie.substr(0, dot);
  auto sig = unb64url(cookie.substr(dot + 1));
  if (!sig) return std::nullopt;
  std::string expected = hmac_sha256(key, payload);
  // Sizes are compared first because CRYPTO_memcmp reads expected.size() bytes from both buffers;
  // its running time does not reveal where they differ.
  if (sig->size() != expected.size() || CRYPTO_memcmp(sig->data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  // The HMAC covers the encoded text, so decoding and parsing wait until it has matched.
  auto text = unb64url(payload);
  if (!text) return std::nullopt;
  Json parsed = read_json_or_discarded(*text);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

}  // namespace qv::http
