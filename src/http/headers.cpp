#include "http/headers.hpp"

#include "http/folded_text.hpp"

#include <algorithm>

namespace qv::http {

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool contains_folded(std::string_view text, std::string_view lower_word) {
  if (lower_word.size() > text.size()) return false;
  for (std::size_t i = 0; i + lower_word.size() <= text.size(); ++i) {
    std::size_t j = 0;
    while (j < lower_word.size() && ascii_lower(text[i + j]) == lower_word[j]) ++j;
    if (j == lower_word.size()) return true;
  }
  return false;
}

const std::string* MultiDict::find(std::string_view key) const {
  for (const auto& [k, v] : items_) {
    if (same(k, key)) return &v;
  }
  return nullptr;
}

std::string MultiDict::get(std::string_view key, std::string_view def) const {
  const std::string* v = find(key);
  return v ? *v : std::string(def);
}

std::optional<std::string> MultiDict::get_opt(std::string_view key) const {
  const std::string* v = find(key);
  if (!v) return std::nullopt;
  return *v;
}

std::vector<std::string> MultiDict::get_all(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_) {
    if (same(k, key)) out.push_back(v);
  }
  return out;
}

void MultiDict::add(std::string key, std::string value) { items_.emplace_back(std::move(key), std::move(value)); }

void MultiDict::set(std::string key, std::string value) {
  erase(key);
  items_.emplace_back(std::move(key), std::move(value));
}

void MultiDict::erase(std::string_view key) {
  items_.erase(std::remove_if(items_.begin(), items_.end(), [&](const Item& it) { return same(it.first, key); }),
               items_.end());
}

std::string url_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::string percent_encode(std::string_view s, std::string_view keep) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string url_encode(std::string_view s) { return percent_encode(s, "-._~"); }

MultiDict parse_query(std::string_view qs) {
  MultiDict out;
  while (!qs.empty()) {
    std::size_t amp = qs.find('&');
    std::string_view part = qs.substr(0, amp);
    qs = amp == std::string_view::npos ? std::string_view{} : qs.substr(amp + 1);
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.add(url_decode(part, true), "");
    } else {
      out.add(url_decode(part.substr(0, eq), true), url_decode(part.substr(eq + 1), true));
    }
  }
  return out;
}

MultiDict parse_cookies(std::string_view header) {
  MultiDict out;
  while (!header.empty()) {
    std::size_t semi = header.find(';');
    std::string_view part = trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    std::size_t eq = part.find('=');
    if (part.empty() || eq == std::string_view::npos) continue;
    std::string_view name = trim(part.substr(0, eq));
    std::string_view value = trim(part.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (!name.empty()) out.add(std::string(name), std::string(value));
  }
  return out;
}

std::string mime_type_of(std::string_view content_type, MultiDict* params) {
  std::size_t semi = content_type.find(';');
  std::string type(trim(content_type.substr(0, semi)));
  for (char& c : type) c = ascii_lower(c);
  if (params && semi != std::string_view::npos) {
    std::string_view rest = content_type.substr(semi + 1);
    while (!rest.empty()) {
      // Quoted values may contain ';'.
      std::size_t i = 0;
      bool quoted = false;
      for (; i < rest.size(); ++i) {
        if (rest[i] == '"') quoted = !quoted;
        if (rest[i] == ';' && !quoted) break;
      }
      std::string_view part = trim(rest.substr(0, i));
      rest = i >= rest.size() ? std::string_view{} : rest.substr(i + 1);
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      std::string name(trim(part.substr(0, eq)));
      for (char& c : name) c = ascii_lower(c);
      std::string_view value = trim(part.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      params->add(std::move(name), std::string(value));
    }
  }
  return type;
}

}  // namespace qv::http
