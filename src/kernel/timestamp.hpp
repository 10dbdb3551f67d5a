#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "kernel/clock.hpp"
#include "kernel/time_util.hpp"
#include "kernel/value_object.hpp"

namespace qv {

// A point in time as a value: UTC without zone information, to the microsecond.
class Timestamp final : public ValueObject {
 public:
  // The current time.
  Timestamp();
  explicit Timestamp(UtcTime value) : value_(value) {}

  static Timestamp now(const Clock& clock = *Clock::system());
  // Text with an offset is brought to UTC (the value never carries a zone).
  // Throws std::invalid_argument on text that is not ISO-8601.
  static Timestamp fromisoformat(std::string_view text);

  UtcTime value() const { return value_; }
  std::string str() const { return isoformat(value_); }

  std::vector<Attribute> attributes() const override { return {{"value", value_}}; }
  std::string type_name() const override { return "Timestamp"; }
  std::string repr() const override { return "Timestamp('" + str() + "')"; }

 private:
  UtcTime value_;
};

}  // namespace qv

template <>
struct std::hash<qv::Timestamp> {
  std::size_t operator()(const qv::Timestamp& t) const { return t.hash(); }
};
