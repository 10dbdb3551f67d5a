/*
 * Reads typed values out of one configuration section held as a copy. Each getter looks its key up
 * with find, returns the default silently when nothing is there, and checks type and range
 * otherwise; a value that fails goes through refuse, which logs it with the default used instead.
 */
#include "gateway/bookkeeping/section_settings.hpp"

#include <cmath>
#include <limits>

namespace qv::gateway {

SectionSettings::SectionSettings(const Json& section, std::string name, Logger log)
    : section_(section.is_object() ? section : Json::object()), name_(std::move(name)), log_(std::move(log)) {}

// Follows a dotted key one name at a time: "backpressure.check_interval" looks up "backpressure",
// then "check_interval" inside it. A null at either step ends the search as absent.
const Json* SectionSettings::find(std::string_view key) const {
  const Json* at = &section_;
  while (true) {
    const auto dot = key.find('.');
    const Json& next = json_member(*at, key.substr(0, dot));
    if (next.is_null()) return nullptr;
    if (dot == std::string_view::npos) return &next;
    at = &next;
    key.remove_prefix(dot + 1);
  }
}

void SectionSettings::refuse(std::string_view key, const Json& value, const Json& def) const {
  log_.warning("Неверное значение %s.%s: %s, используется %s", name_, std::string(key), value.dump(), def.dump());
}

double SectionSettings::number(std::string_view key, double def) const {
  const Json* v = find(key);
  if (!v) return def;
  if (v->is_number() && std::isfinite(v->get<double>())) return v->get<double>();
  refuse(key, *v, def);
  return def;
}

double SectionSettings::interval(std::string_view key, double def) const {
  const Json* v = find(key);
  if (!v) return def;
  if (v->is_number() && std::isfinite(v->get<double>()) && v->get<double>() > 0) return v->get<double>();
  refuse(key, *v, def);
  return def;
}

long long SectionSettings::count(std::string_view key, long long def) const {
  const Json* v = find(key);
  if (!v) return def;
  // Unsigned values are tested first, since one above the signed maximum must be refused before it
  // is converted.
  if (v->is_number_unsigned()) {
    const auto u = v->get<unsigned long long>();
    if (u >= 1 && u <= static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return static_cast<long long>(u);
  } else if (v->is_number_integer() && v->get<long long>() >= 1) {
    return v->get<long long>();
  }
  // Whole floats are accepted: 5.0 gives 5, while 5.5 is refused. The bound of 9e18 lies below the
  // largest long long (about 9.22e18), so the cast cannot overflow.
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (std::isfinite(d) && d >= 1 && d <= 9e18 && std::floor(d) == d) return static_cast<long long>(d);
  }
  refuse(key, *v, def);
  return def;
}

bool SectionSettings::flag(std::string_view key, bool def) const {
  const Json* v = find(key);
  if (!v) return def;
  if (v->is_boolean()) return v->get<bool>();
  refuse(key, *v, def);
  return def;
}

std::string SectionSettings::text(std::string_view key, const std::string& def) const {
  const Json* v = find(key);
  if (!v) return def;
  if (v->is_string()) return v->get<std::string>();
  refuse(key, *v, def);
  return def;
}

}  // namespace qv::gateway
