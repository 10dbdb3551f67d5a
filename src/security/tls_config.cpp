/*
 * Reads the TLS section of the configuration into plain fields and decides once, in the
 * constructor, whether TLS can be on. Everything after that depends on enabled_:
 * listener_settings() gives nothing while it is false, and get_ssl_context() builds its context
 * from those same settings. No method changes the fields later, so files that appear after
 * construction do not switch TLS on.
 */
#include "security/tls_config.hpp"

#include <filesystem>
#include <system_error>

namespace qv::security {

namespace {

// A missing member and one that is not text both become "", which the constructor treats as a path
// not given.
std::string text_of(const Json& tls, const char* key) {
  const Json& v = json_member(tls, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::vector<std::string> suites_of(const Json& v) {
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const auto& s : v)
      if (s.is_string()) out.push_back(s.get<std::string>());
  } else if (v.is_string()) {
    // One text of names between colons, as the TLS library writes its lists.
    const std::string& text = v.get_ref<const std::string&>();
    // Empty names are skipped: "A::B:" gives A and B. The `<=` lets start equal the size after a
    // trailing colon, where the piece is empty and the loop then ends.
    for (std::size_t start = 0; start <= text.size();) {
      std::size_t end = text.find(':', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
  } else {
    // Used only when the setting is neither a list nor text. An empty list or empty text yields no
    // suites at all, not these.
    out = {"TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256", "TLS_AES_128_GCM_SHA256"};
  }
  return out;
}

}  // namespace

TLSConfig::TLSConfig(const Json& tls)
    : enabled_(json_truthy(json_member(tls, "enabled"))),
      cert_file_(text_of(tls, "cert_file")),
      key_file_(text_of(tls, "key_file")),
      cipher_suites_(suites_of(json_member(tls, "cipher_suites"))) {
  if (const Json& v = json_member(tls, "min_version"); v.is_string()) min_version_ = v.get<std::string>();
  // With TLS off the paths are not looked at, so leftover settings cause no warning.
  if (!enabled_) return;
  std::error_code ec;
  if (cert_file_.empty() || key_file_.empty()) {
    log_.warning("TLS включен, но сертификаты не указаны");
    enabled_ = false;
  } else if (!std::filesystem::exists(cert_file_, ec) || !std::filesystem::exists(key_file_, ec)) {
    log_.warning("TLS включен, но сертификаты не найдены: " + cert_file_ + ", " + key_file_);
    enabled_ = false;
  }
}

std::optional<http::TlsFiles> TLSConfig::listener_settings() const {
  if (!enabled_) return std::nullopt;
  http::TlsFiles f;
  f.cert_file = cert_file_;
  f.key_file = key_file_;
  f.min_version = min_version_ == "TLSv1.2" ? http::TlsMinVersion::tls1_2 : http::TlsMinVersion::tls1_3;
  f.cipher_suites = cipher_suites_;
  return f;
}

std::shared_ptr<ssl_ctx_st> TLSConfig::get_ssl_context() const {
  auto settings = listener_settings();
  // Null here means TLS is off and is not logged; null from the catch below means the build
  // failed, and only the log tells the two apart.
  if (!settings) return nullptr;
  try {
    auto ctx = http::make_server_tls_context(*settings);
    log_.info("SSL контекст создан успешно");
    return ctx;
  } catch (const std::exception& e) {
    log_.error(std::string("Ошибка при создании SSL контекста: ") + e.what());
    return nullptr;
  }
}

Json TLSConfig::get_stats() const {
  return Json{{"enabled", enabled_},
              {"min_version", min_version_},
              {"cert_file", enabled_ ? Json(cert_file_) : Json(nullptr)},
              {"key_file", enabled_ ? Json(key_file_) : Json(nullptr)},
              {"cipher_suites", cipher_suites_}};
}

}  // namespace qv::security
