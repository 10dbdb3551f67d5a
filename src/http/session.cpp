#include "http/session.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace qv::http {

namespace {

constexpr std::string_view kFlashKey = "_flashes";
// Cookies are at most a few KiB; anything far larger is not ours.
constexpr std::size_t kMaxCookie = 64 * 1024;

std::string b64url(std::string_view in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  while (i + 3 <= in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
    i += 3;
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
  } else if (i + 2 == in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> unb64url(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = val(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

std::string hmac(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

}  // namespace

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
  list.push_back(Json::array({std::move(category), std::move(message)}));
  modified_ = true;
}

std::vector<std::pair<std::string, std::string>> Session::take_flashes() {
  std::vector<std::pair<std::string, std::string>> out;
  auto it = data_.find(kFlashKey);
  if (it == data_.end()) return out;
  if (it->is_array()) {
    for (const auto& item : *it) {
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
  std::string payload = b64url(data.dump(-1, ' ', false, Json::error_handler_t::replace));
  return payload + "." + b64url(hmac(key, payload));
}

std::optional<Json> verify_session(std::string_view cookie, std::string_view key) {
  if (cookie.size() > kMaxCookie || key.empty()) return std::nullopt;
  std::size_t dot = cookie.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view payload = cookie.substr(0, dot);
  auto sig = unb64url(cookie.substr(dot + 1));
  if (!sig) return std::nullopt;
  std::string expected = hmac(key, payload);
  if (sig->size() != expected.size() || CRYPTO_memcmp(sig->data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  auto text = unb64url(payload);
  if (!text) return std::nullopt;
  Json parsed = Json::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

}  // namespace qv::http
