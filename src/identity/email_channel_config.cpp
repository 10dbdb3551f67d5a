/*
 * Decides whether an e-mail channel's configuration may be stored, and brings it into its stored
 * form. The check stops at the first problem and returns a message for that one alone, even when
 * there are several. Normalization does no checking of its own and relies on input that has
 * already passed. It builds a new object from the three known keys and leaves the caller's object
 * as it was.
 */
#include "identity/email_channel_config.hpp"

#include <array>
#include <string_view>

#include "identity/mail_checks.hpp"
#include "kernel/ascii_text.hpp"

namespace qv::identity {

namespace {

// The key is lowered first, so `SMTP_Host` matches by its prefix and `Mail_Password` by its
// suffix, although neither is in the list.
bool transport_key(const std::string& key) {
  static constexpr std::array<std::string_view, 10> names = {"host",       "port", "password", "username", "user",
                                                             "encryption", "smtp", "auth",     "tls",      "ssl"};
  const std::string k = ascii_lower(key);
  for (auto n : names)
    if (k == n) return true;
  constexpr std::string_view suffix = "_password";
  return k.rfind("smtp_", 0) == 0 ||
         (k.size() >= suffix.size() && k.compare(k.size() - suffix.size(), suffix.size(), suffix) == 0);
}

// An entry as the messages show it.
std::string shown(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

bool valid_entry(const Json& v) { return v.is_string() && validate_email_address(v.get<std::string>()); }

Json trimmed_list(const Json& list) {
  Json out = Json::array();
  for (const auto& a : list) out.push_back(a.is_string() ? Json(strip_blanks(a.get<std::string>())) : a);
  return out;
}

}  // namespace

std::pair<bool, std::string> validate_email_channel_config(const Json& config) {
  if (!config.is_object()) return {false, "config должен быть объектом"};
  for (const auto& [key, value] : config.items()) {
    // Tested before the general key check: a transport key would fail that one too, but with the
    // less specific message.
    if (transport_key(key)) return {false, "Запрещённый ключ в config канала email: " + key};
    // Exact spelling counts here, so `To` is refused while `to` passes.
    if (key != "to" && key != "cc" && key != "template") return {false, "Недопустимый ключ config: " + key};
  }
  const Json& to = json_member(config, "to");
  if (to.is_null()) return {false, "Укажите получателей (to)"};
  if (!to.is_array() || to.empty()) return {false, "to должен быть непустым списком адресов"};
  for (const auto& a : to)
    if (!valid_entry(a)) return {false, "Некорректный email: " + shown(a)};
  const Json& cc = json_member(config, "cc");
  if (!cc.is_null()) {
    if (!cc.is_array()) return {false, "cc должен быть списком"};
    for (const auto& a : cc)
      if (!valid_entry(a)) return {false, "Некорректный cc: " + shown(a)};
  }
  const Json& tpl = json_member(config, "template");
  if (!tpl.is_null() && !tpl.is_string()) return {false, "template должен быть строкой"};
  return {true, ""};
}

Json normalize_email_channel_config(const Json& config) {
  Json out = Json::object();
  out["to"] = trimmed_list(json_member(config, "to"));
  if (const Json& cc = json_member(config, "cc"); cc.is_array() && !cc.empty()) out["cc"] = trimmed_list(cc);
  if (const Json& tpl = json_member(config, "template"); tpl.is_string()) {
    // A template made only of blanks passes the check as a string, trims to nothing and is then
    // left out.
    std::string t(strip_blanks(tpl.get<std::string>()));
    if (!t.empty()) out["template"] = t;
  }
  return out;
}

}  // namespace qv::identity
