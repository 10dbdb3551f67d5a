#pragma once
// How the outbound clients name a transport failure (shared by HttpClient and KeepAliveClient).
#include <boost/system/error_code.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "http/client_types.hpp"

namespace qv::http::detail {

// Maps a transport error to our codes; `timeout_code` is what a time-out of this phase maps to.
ClientErrc classify_transport_error(const boost::system::error_code& ec, bool connecting, ClientErrc timeout_code);
// The transport's own words, for codes that do not say it all themselves (" (...)" or "").
std::string transport_why(ClientErrc code, const boost::system::error_code& ec);

using SteadyTp = std::chrono::steady_clock::time_point;

// A deadline of one phase of an exchange, and whether it is the exchange's total deadline.
struct Deadline {
  SteadyTp at = SteadyTp::max();
  bool is_total = false;
};
// The phase starting at `now`, a time the caller has just read.
inline Deadline phase_deadline(std::chrono::milliseconds phase, SteadyTp total, SteadyTp now) {
  const SteadyTp p = phase.count() > 0 ? now + phase : SteadyTp::max();
  if (total <= p) return {total, total != SteadyTp::max()};
  return {p, false};
}
inline Deadline phase_deadline(std::chrono::milliseconds phase, SteadyTp total) {
  return phase_deadline(phase, total, phase.count() > 0 ? std::chrono::steady_clock::now() : SteadyTp{});
}

// Interim (1xx but 101) replies taken before an exchange's final one; one more fails the
// exchange as a malformed reply. Without a bound a peer could hold an exchange without a total
// time-out for ever, and feed the client heads without end.
inline constexpr int kMaxInterimReplies = 16;

// One more interim reply read: fails the exchange past the bound.
template <class Count>
void count_interim(Count& seen) {
  if (++seen > kMaxInterimReplies) [[unlikely]]
    throw ClientError(ClientErrc::protocol_error, "reading the reply (too many interim replies)");
}

inline std::string ms_text(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

// Methods that may be sent again after a connection dropped before any reply came.
bool idempotent_method(std::string_view method);
// A method or header name that may be sent as is, and a header value without CR, LF or NUL.
bool valid_token(std::string_view s);
bool valid_value(std::string_view s);

}  // namespace qv::http::detail
