#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "http/detail/client_errors.hpp"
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

// A head read byte by byte as the rules say, to hold the parsers to.
Parsed by_the_rules(std::string_view in, std::size_t max) {
  const std::size_t end = in.substr(0, std::min(in.size(), max + 4)).find("\r\n\r\n");
  if (end == std::string_view::npos) return {in.size() > max ? detail::HeadParse::too_large : detail::HeadParse::partial};
  if (end + 4 > max) return {detail::HeadParse::too_large};
  const Parsed invalid{detail::HeadParse::invalid};
  auto token_byte = [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  auto control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
  Parsed p{detail::HeadParse::complete};
  p.size = end + 4;
  const std::string_view line = in.substr(0, in.find("\r\n"));
  for (unsigned char c : line)
    if (c < 0x20 && c != '\t') return invalid;
  const std::size_t a = line.find(' ');
  if (a == 0 || a == std::string_view::npos) return invalid;
  const std::size_t b = line.find(' ', a + 1);
  p.start[0] = line.substr(0, a);
  p.start[1] = line.substr(a + 1, b == std::string_view::npos ? b : b - a - 1);
  p.start[2] = b == std::string_view::npos ? "" : line.substr(b + 1);
  if (p.start[1].empty()) return invalid;
  for (std::size_t i = line.size() + 2; i < end + 2;) {
    std::size_t k = i;
    while (token_byte(static_cast<unsigned char>(in[k]))) ++k;
    if (k == i || in[k] != ':') return invalid;
    std::size_t v = k + 1;
    while (in[v] == ' ' || in[v] == '\t') ++v;
    std::size_t e = v;
    while (!control(static_cast<unsigned char>(in[e])) || in[e] == '\t') ++e;
    if (in[e] != '\r' || in[e + 1] != '\n') return invalid;
    std::size_t ve = e;
    while (ve > v && (in[ve - 1] == ' ' || in[ve - 1] == '\t')) --ve;
    p.fields.emplace_back(std::string(in.substr(i, k - i)), std::string(in.substr(v, ve - v)));
    i = e + 2;
  }
  return p;
}

// The head parser reads names and values many bytes at a time: it must give what the rules give
// byte by byte, with each awkward byte at each place of request and reply heads whose names and
// values end on either side of the 8 and 16 byte steps.
TEST(Head, ParserAgreesWithAByteByByteReading) {
  std::vector<std::string> heads = {
      "GET /api/module/bench/items HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: bench\r\nAccept: */*\r\n\r\n",
      "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nContent-Length: 12\r\nConnection: keep-alive\r\n\r\nbody",
      "POST /x HTTP/1.0\r\nX_Under~score: a\tb \t\r\nA: \r\n\r\n",
  };
  for (std::size_t len : {1, 7, 8, 9, 15, 16, 17, 31, 32, 33}) {
    heads.push_back("GET / HTTP/1.1\r\n" + std::string(len, 'N') + ": " + std::string(len, 'v') + "\r\nB: " +
                    std::string(len, 'w') + "\r\n\r\n");
  }
  const std::string awkward = std::string("\0\t\r\n :\x7f\x80\x1f_\"", 11) + "a";
  for (const auto& head : heads) {
    ASSERT_EQ(general(head, 65536), by_the_rules(head, 65536)) << head;
    for (std::size_t at = 0; at < head.size(); ++at) {
      for (char b : awkward) {
        std::string put = head;
        put[at] = b;
        ASSERT_EQ(general(put, 65536), by_the_rules(put, 65536)) << "byte " << int(b) << " at " << at << " of: " << head;
        std::string added = head;
        added.insert(at, 1, b);
        ASSERT_EQ(general(added, 65536), by_the_rules(added, 65536))
            << "byte " << int(b) << " before " << at << " of: " << head;
      }
    }
  }
}

// A head whose bytes end with its blank line is read in one pass, any other after looking for the
// blank line: both must read as the rules do, for every prefix of a head (one arriving in
// pieces, or with more behind it) and limits at and around its size.
TEST(Head, HeadsWholeOrNotAgreeWithTheRulesAtEveryLimit) {
  const std::vector<std::string> heads = {
      "GET /api/module/bench/items HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: bench\r\nAccept: */*\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n\r\n",
      "GET / HTTP/1.1\r\nA: 1\r\n\r\nGET /next HTTP/1.1\r\nB: 2\r\n\r\n",
      "GET / HTTP/1.1\r\nA: 1\r\nB\r\n\r\n",
      "GET / HTTP/1.1\r\nA: \r\r\n\r\n",
      "GET / HTTP/1.1\r\nA: 1\n\r\n\r\n",
  };
  for (const auto& head : heads) {
    for (std::size_t n = 0; n <= head.size(); ++n) {
      const std::string in = head.substr(0, n);
      for (std::size_t max : {n + 1, n, n - std::min<std::size_t>(n, 1), n - std::min<std::size_t>(n, 4),
                              n - std::min<std::size_t>(n, 5), std::size_t{65536}})
        ASSERT_EQ(general(in, max), by_the_rules(in, max)) << "limit " << max << " of: " << in;
    }
  }
}

// Names and methods may hold token characters only, values anything but CR, LF and NUL: every
// byte at every place of texts of 1 to 40 bytes (short ones are read in overlapping pieces).
TEST(Head, TokenAndValueChecksTakeEveryByteAtEveryPlace) {
  auto token_byte = [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  EXPECT_FALSE(detail::is_token(""));
  EXPECT_TRUE(detail::valid_value(""));
  for (std::size_t len = 1; len <= 40; ++len) {
    for (std::size_t at = 0; at < len; ++at) {
      for (int c = 0; c < 256; ++c) {
        std::string text(len, "aZ9-"[at % 4]);
        text[at] = static_cast<char>(c);
        ASSERT_EQ(detail::is_token(text), token_byte(static_cast<unsigned char>(c))) << len << " " << at << " " << c;
        ASSERT_EQ(detail::valid_value(text), c != '\r' && c != '\n' && c != 0) << len << " " << at << " " << c;
      }
    }
  }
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

// The framing readers know their fields by the whole name in any case: a name of the same
// length with another letter, or of another length, frames nothing.
TEST(Framing, FieldsAreKnownByTheirWholeNameInAnyCase) {
  struct Case {
    std::string name, value;
    bool chunked;          // request and reply
    std::uint64_t length;  // request and reply
    bool keep_alive;       // request and reply, HTTP/1.1
  };
  const std::vector<Case> cases = {
      {"Content-Length", "12", false, 12, true},
      {"cONTENT-lENGTH", "12", false, 12, true},
      {"Content-Lengtx", "12", false, 0, true},
      {"Xontent-Length", "12", false, 0, true},
      {"Content-Lengths", "12", false, 0, true},
      {"Connection", "close", false, 0, false},
      {"CONNECTION", "Keep-Alive, Close", false, 0, false},
      {"Connectioo", "close", false, 0, true},
      {"User-Agent", "close", false, 0, true},
      {"X-Connection", "close", false, 0, true},
      {"Transfer-Encoding", "chunked", true, 0, true},
      {"transfer-encoding", "gzip, chunked", true, 0, true},
      {"Transfer-Encodinh", "chunked", false, 0, true},
      {"Content-Encoding", "chunked", false, 0, true},
  };
  for (const Case& c : cases) {
    const Fields fields = {{"Host", "x"}, {c.name, c.value}, {"Accept", "*/*"}};
    detail::RequestFraming request;
    ASSERT_TRUE(detail::read_request_framing(11, fields, request)) << c.name;
    EXPECT_EQ(request.chunked, c.chunked) << c.name;
    EXPECT_EQ(request.length, c.length) << c.name;
    EXPECT_EQ(request.keep_alive, c.keep_alive) << c.name;

    detail::ReplyFraming reply;
    ASSERT_TRUE(detail::read_reply_framing("GET", 200, false, fields, reply)) << c.name;
    const auto body = c.chunked ? detail::BodyFraming::chunked
                      : c.length ? detail::BodyFraming::length
                                 : detail::BodyFraming::until_close;
    EXPECT_EQ(reply.body, body) << c.name;
    EXPECT_EQ(reply.length, c.length) << c.name;
    EXPECT_EQ(reply.keep_alive, c.keep_alive) << c.name;
  }
}

// A reply's framing depends on the order of its fields: the last Transfer-Encoding decides,
// a length that disagrees with an earlier one is refused unless chunked came first, and an
// HTTP/1.0 reply keeps the connection as its last Connection field that asks either way.
TEST(Framing, ReplyFieldsAreTakenInTheirOrder) {
  using B = detail::BodyFraming;
  struct Case {
    const char* name;
    Fields fields;
    bool http10;
    bool ok;
    B body;
    std::uint64_t length;
    bool keep_alive;
  };
  const std::vector<Case> cases = {
      {"usual", {{"Content-Length", "5"}, {"Connection", "keep-alive"}}, false, true, B::length, 5, true},
      {"no framing", {{"Server", "x"}}, false, true, B::until_close, 0, true},
      {"same length twice", {{"Content-Length", "5"}, {"content-length", "5"}}, false, true, B::length, 5, true},
      {"lengths disagree", {{"Content-Length", "5"}, {"Content-Length", "6"}}, false, false, B::length, 0, true},
      {"bad length", {{"Content-Length", "5x"}}, false, false, B::length, 0, true},
      {"chunked then a bad length", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "x"}}, false, true, B::chunked, 0, true},
      {"a bad length then chunked", {{"Content-Length", "x"}, {"Transfer-Encoding", "chunked"}}, false, false, B::chunked, 0, true},
      {"chunked undone by a later coding",
       {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "gzip"}, {"Content-Length", "7"}}, false, true, B::until_close, 0, true},
      {"a length then a coding", {{"Content-Length", "7"}, {"Transfer-Encoding", "gzip"}}, false, true, B::until_close, 7, true},
      {"chunked before another coding", {{"Transfer-Encoding", "chunked, gzip"}}, false, true, B::until_close, 0, true},
      {"1.1 close among others", {{"Connection", "Keep-Alive"}, {"Connection", "upgrade, CLOSE"}}, false, true, B::until_close, 0, false},
      {"1.1 close then keep-alive", {{"Connection", "close"}, {"Connection", "keep-alive"}}, false, true, B::until_close, 0, false},
      {"1.0 without a word", {{"Connection", "upgrade"}}, true, true, B::until_close, 0, false},
      {"1.0 keep-alive", {{"Connection", "Keep-Alive"}}, true, true, B::until_close, 0, true},
      {"1.0 keep-alive then close", {{"Connection", "keep-alive"}, {"Connection", "close"}}, true, true, B::until_close, 0, false},
      {"1.0 close then keep-alive", {{"Connection", "close"}, {"Connection", "x, keep-alive"}}, true, true, B::until_close, 0, true},
      {"1.0 both in one", {{"Connection", "keep-alive, close"}}, true, true, B::until_close, 0, false},
  };
  for (const Case& c : cases) {
    detail::ReplyFraming f;
    ASSERT_EQ(detail::read_reply_framing("GET", 200, c.http10, c.fields, f), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(f.body, c.body) << c.name;
    EXPECT_EQ(f.length, c.length) << c.name;
    EXPECT_EQ(f.keep_alive, c.keep_alive) << c.name;
    // A reply that has no body by its method or status.
    for (const auto& [method, status] : {std::pair<const char*, int>{"HEAD", 200}, {"GET", 204}, {"GET", 304}, {"GET", 101}}) {
      ASSERT_TRUE(detail::read_reply_framing(method, status, c.http10, c.fields, f)) << c.name;
      EXPECT_EQ(f.body, B::none) << c.name << " " << method << " " << status;
      // After a switch of protocols the connection carries no more HTTP/1 exchanges.
      EXPECT_EQ(f.keep_alive, c.keep_alive && status != 101) << c.name << " " << method << " " << status;
    }
  }
}

// A chunked body gives the same data and verdict however its bytes are split into reads, each
// read handed over with what the one before left unused (a CRLF split between reads included).
TEST(Chunked, AnySplitOfTheBytesDecodesAlike) {
  using R = detail::ChunkedDecoder::Result;
  struct Case {
    const char* name;
    std::string wire;
    R result;
    std::string data;
    std::size_t left;  // bytes after the body, not taken
  };
  const std::vector<Case> cases = {
      {"plain", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\nNEXT", R::done, "abcde", 4},
      {"extensions and blanks", "3;x=y \r\nabc\r\nA ;q\r\n0123456789\r\n0\r\n\r\n", R::done, "abc0123456789", 0},
      {"trailer lines", "1\r\nz\r\n0\r\nX-T: 1\r\nX-U: \r\r\n\r\nN", R::done, "z", 1},
      {"data not followed by CRLF", "3\r\nabcX\r\n0\r\n\r\n", R::invalid, "abc", 0},
      {"a CR inside a size line", "3\r\r\nabc\r\n0\r\n\r\n", R::invalid, "", 0},
      {"not whole", "3\r\nabc\r\n0\r\nX-T: 1\r", R::more, "abc", 0},
  };
  for (const Case& c : cases) {
    for (std::size_t step = 1; step <= c.wire.size(); ++step) {
      detail::ChunkedDecoder decoder;
      std::string buf, out;
      std::size_t at = 0;
      R r = R::more;
      while (r == R::more && at < c.wire.size()) {
        const std::size_t n = std::min(step, c.wire.size() - at);
        buf.append(c.wire, at, n);
        at += n;
        std::size_t used = 0;
        r = decoder.feed(buf, used, out, 1 << 20);
        buf.erase(0, used);
      }
      EXPECT_EQ(r, c.result) << c.name << ", " << step << " bytes a read";
      EXPECT_EQ(out, c.data) << c.name << ", " << step << " bytes a read";
      if (r == R::done) EXPECT_EQ(buf.size() + c.wire.size() - at, c.left) << c.name << ", " << step << " bytes a read";
    }
  }
}

}  // namespace
}  // namespace qv::http
