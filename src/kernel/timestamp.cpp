/*
 * Makes timestamps from a clock or ISO text, bringing any offset to UTC.
 */
#include "kernel/timestamp.hpp"

namespace qv {

Timestamp::Timestamp() : value_(utc_now()) {}

Timestamp Timestamp::now(const Clock& clock) { return Timestamp(utc_now(clock)); }

Timestamp Timestamp::fromisoformat(std::string_view text) { return Timestamp(qv::fromisoformat(text).to_utc()); }

}  // namespace qv
