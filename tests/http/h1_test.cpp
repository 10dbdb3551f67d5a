#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/detail/h1.hpp"

namespace qv::http {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Parsed {
  detail::HeadParse verdict;
  std::string start[3];
  std::size_t size = 0;
  Fields fields;
  bool operator==(const Parsed&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Parsed& p) {
  os << "verdict " << static_cast<int>(p.verdict) << " [" << p.start[0] << "|" << p.start[1] << "|" << p.start[2]
     << "] size " << p.size;
  for (const auto& [k, v] : p.fields) os << " {" << k << "=" << v << "}";
  return os;
}

Parsed general(std::string_view in, std::size_t max) {
  Parsed p;
  detail::HeadView hv;
  p.verdict = detail::parse_head(in, max, hv, [&](std::string_view k, std::string_view v) {
    p.fields.emplace_back(std::string(k), std::string(v));
  });
  if (p.verdict != detail::HeadParse::complete) return Parsed{p.verdict, {}, 0, {}};
  for (int i = 0; i < 3; ++i) p.start[i] = std::string(hv.start[i]);
  p.size = hv.size;
  return p;
}

Parsed one_pass(std::string_view in, std::size_t max) {
  Parsed p;
  detail::HeadView hv;
  std::size_t count = 0;
  p.verdict = detail::parse_reply_head(in, max, hv, count, [&](std::size_t i, std::string_view k, std::string_view v) {
    // Fields come in order from 0, and again from 0 when the general parser takes over.
    EXPECT_LE(i, p.fields.size());
    p.fields.resize(i + 1);
    p.fields[i] = {std::string(k), std::string(v)};
  });
  if (p.verdict != detail::HeadParse::complete) return Parsed{p.verdict, {}, 0, {}};
  EXPECT_LE(count, p.fields.size());
  p.fields.resize(count);
  for (int i = 0; i < 3; ++i) p.start[i] = std::string(hv.start[i]);
  p.size = hv.size;
  return p;
}

// The one-pass reply head reader must read every head as parse_head does: same verdict, start
// line, size and fields. Checked on usual and odd heads, on every prefix of them (heads arriving
// in pieces), and with each of a set of awkward bytes put in at every position.
TEST(ReplyHead, OnePassReaderAgreesWithTheGeneralParser) {
  const std::vector<std::string> heads = {
      "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Tue, 15 Dec 2026 07:52:00 GMT\r\n"
      "Content-Type: application/json\r\nContent-Length: 12\r\nConnection: keep-alive\r\n\r\n{\"a\":[1,2]}!",
      "HTTP/1.1 204 No Content\r\n\r\n",
      "HTTP/1.0 200\r\nA:\r\nB: \t \r\n\r\n",
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 200 OK with more words\r\nX-Long-Value: " + std::string(40, 'v') + " and a tail   \r\n\r\n",
      "HTTP/1.1 200 OK\r\nX-Tab: a\tb\r\nX-High: caf\xc3\xa9 \xff\r\nX-Del: a\x7f\r\n\r\n",
      "HTTP/1.1 200 OK\r\n folded: x\r\n\r\n",
      "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n",
      "HTTP/1.1 200 OK\r\n: empty name\r\n\r\n",
      "HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n",
      "HTTP/1.1 200 OK\r\nX: a\rb\r\n\r\n",
      "HTTP/1.1 200 OK\r\nX: a\nb\r\n\r\n",
      "HTTP/1.1  200 OK\r\n\r\n",
      " HTTP/1.1 200 OK\r\n\r\n",
      "HTTP/1.1\r\n\r\n",
      "\r\n\r\n",
      "HTTP/1.1 200 \x7fOK\r\n\r\n",
      "HTTP/1.1 200 O\tK\r\nX-Eight: 12345678\r\nX-Seven: 1234567\r\nX-Nine: 123456789\r\n\r\n",
  };
  const std::string awkward = std::string("\0\t\r\n :\x7f\x80\x1f", 9) + "a";
  std::size_t compared = 0;
  for (const auto& head : heads) {
    for (std::size_t max : {std::size_t(65536), std::size_t(24), head.size() - 2}) {
      for (std::size_t n = 0; n <= head.size(); ++n) {
        const std::string_view prefix(head.data(), n);
        ASSERT_EQ(one_pass(prefix, max), general(prefix, max)) << "prefix " << n << " of: " << head;
        ++compared;
      }
      for (std::size_t at = 0; at < head.size(); ++at) {
        for (char b : awkward) {
          std::string put = head;
          put[at] = b;
          ASSERT_EQ(one_pass(put, max), general(put, max)) << "byte " << int(b) << " at " << at << " of: " << head;
          std::string added = head;
          added.insert(at, 1, b);
          ASSERT_EQ(one_pass(added, max), general(added, max)) << "byte " << int(b) << " before " << at << " of: " << head;
          compared += 2;
        }
      }
    }
  }
  EXPECT_GT(compared, 10000u);
  // The usual head is read whole: status line and fields as sent.
  const Parsed usual = one_pass(heads[0], 65536);
  ASSERT_EQ(usual.verdict, detail::HeadParse::complete);
  EXPECT_EQ(usual.fields.size(), 5u);
  EXPECT_EQ(usual.fields[1], (std::pair<std::string, std::string>{"Date", "Tue, 15 Dec 2026 07:52:00 GMT"}));
  EXPECT_EQ(usual.size, heads[0].size() - 12);
}

}  // namespace
}  // namespace qv::http
