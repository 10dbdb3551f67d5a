#pragma once
// Numbers of a manager's configuration section. A value that is present but unusable (not a
// number, an interval not above 0, a count below 1) takes the default with a warning, so that no
// loop runs without a pause and no bound is left below one.
#include <string>
#include <string_view>

#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv::gateway {

class SectionSettings {
 public:
  // name: the section's key, for the warning ("load_management").
  SectionSettings(const Json& section, std::string name, Logger log);

  // Dotted keys below the section ("backpressure.check_interval"); absent or null: the default.
  double number(std::string_view key, double def) const;
  double interval(std::string_view key, double def) const;  // above 0
  long long count(std::string_view key, long long def) const;  // a whole number of at least 1
  bool flag(std::string_view key, bool def) const;            // a boolean
  std::string text(std::string_view key, const std::string& def) const;  // a text

 private:
  const Json* find(std::string_view key) const;
  void refuse(std::string_view key, const Json& value, const Json& def) const;

  Json section_;
  std::string name_;
  Logger log_;
};

}  // namespace qv::gateway
