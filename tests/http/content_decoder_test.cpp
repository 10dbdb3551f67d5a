/*
 * Checks the content decoder by compressing text with zlib and feeding it back in pieces of chosen
 * sizes. squeeze makes the input, inflate_all runs one decoder from creation to finish, and
 * failure turns a thrown ClientError into its code for comparison.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "http/client_types.hpp"
#include "http/content_decoder.hpp"

using qv::http::ClientErrc;
using qv::http::ClientError;
using qv::http::ContentDecoder;

namespace {
// bits picks the wrapper as zlib defines it: 31 for gzip, 15 for zlib, -15 for raw deflate.
std::string squeeze(const std::string& in, int bits) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY);
  // deflateBound leaves room for the whole result, so the single Z_FINISH call below can complete;
  // total_out then trims the rest.
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Feeds in pieces of `step` bytes, as bodies arrive.
std::string inflate_all(const std::string& enc, const std::string& data, std::size_t step, std::uint64_t max = UINT64_MAX) {
  auto d = ContentDecoder::for_encoding(enc, max);
  std::string out;
  for (std::size_t i = 0; i < data.size(); i += step) d->feed(std::string_view(data).substr(i, step), out);
  // Cut-off input may raise no error while feeding, since more bytes could follow; finish() says
  // that none will.
  d->finish();
  return out;
}

ClientErrc failure(const std::string& enc, const std::string& data, std::uint64_t max = UINT64_MAX) {
  try {
    inflate_all(enc, data, 7, max);
  } catch (const ClientError& e) {
    return e.errc();
  }
  // Nothing was thrown: the zero value of ClientErrc is returned.
  return ClientErrc{};
}
}  // namespace

TEST(ContentDecoder, InflatesEveryFormInAnyPieces) {
  std::string text;
  // The numbers repeat every 1000 steps, 3890 bytes a round, so 20 rounds give 77,800 bytes that
  // compress well.
  for (int i = 0; i < 20000; ++i) text += std::to_string(i * 7919 % 1000) + ",";
  struct Case {
    const char* enc;
    // "deflate" appears with both 15 and -15 because the decoder must accept it with or without
    // the zlib wrapper.
    int bits;
  } cases[] = {{"gzip", 31}, {"x-gzip", 31}, {"GZIP", 31}, {"deflate", 15}, {"deflate", -15}, {" deflate ", 15}};
  for (const auto& c : cases)
    for (std::size_t step : {1ul, 1000ul, 1ul << 20}) EXPECT_EQ(inflate_all(c.enc, squeeze(text, c.bits), step), text) << c.enc << " " << c.bits;
}

TEST(ContentDecoder, ConcatenatedGzipMembersAreOneBody) {
  EXPECT_EQ(inflate_all("gzip", squeeze("first,", 31) + squeeze("second", 31), 5), "first,second");
}

TEST(ContentDecoder, OtherEncodingsAreLeftAlone) {
  EXPECT_EQ(ContentDecoder::for_encoding("br", 100), nullptr);
  EXPECT_EQ(ContentDecoder::for_encoding("identity", 100), nullptr);
}

TEST(ContentDecoder, BadInputIsRefused) {
  std::string z = squeeze(std::string(100000, 'z'), 31);
  EXPECT_EQ(failure("gzip", "plain text, not gzip"), ClientErrc::decode_error);
  EXPECT_EQ(failure("gzip", z.substr(0, z.size() / 2)), ClientErrc::decode_error) << "truncated";
  // The limit counts inflated bytes: 100000 come out against 50000 allowed, though the compressed
  // input is far smaller.
  EXPECT_EQ(failure("gzip", z, 50000), ClientErrc::body_too_large) << "inflation bomb";
  EXPECT_EQ(failure("deflate", "x"), ClientErrc::decode_error) << "truncated before the format is known";
}
