/*
 * Reduces a language header to "en" or "ru" and uses the result to pick a text from a small
 * constant table.
 */
#include "extensions/plugin_port_messages.hpp"

#include <array>
#include <cctype>

namespace qv::extensions {

namespace {

struct Message {
  std::string_view key, ru, en;
};

constexpr std::array<Message, 4> kMessages{{
    {"feature_disabled", "Функция plugin ports отключена", "Plugin ports feature is disabled"},
    {"handler_not_registered", "Handler плагина не зарегистрирован", "Plugin handler not registered"},
    {"not_found", "Listener не найден", "Listener not found"},
    {"forbidden", "Недостаточно прав", "Insufficient permissions"},
}};

}  // namespace

std::string resolve_lang(std::string_view header) {
  std::string lower(header);
  // The cast matters: std::tolower is undefined for negative values, which a plain char can hold.
  for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  // Quality weights are ignored: "ru,en;q=0.5" gives "en".
  if (lower.starts_with("en") || lower.find(",en") != std::string::npos) return "en";
  return "ru";
}

std::string plugin_ports_message(std::string_view key, std::string_view language) {
  bool english = resolve_lang(language) == "en";
  for (const auto& m : kMessages)
    if (m.key == key) return std::string(english ? m.en : m.ru);
  return std::string(key);
}

}  // namespace qv::extensions
