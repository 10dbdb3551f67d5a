#pragma once
// Splitting one fuzz input into the pieces a target needs, as views over the fuzzer's own
// buffer (AddressSanitizer then sees any read past a piece's end).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace qv::fuzz {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  // One byte (0 when none is left).
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  // Up to the next `sep` (consumed), or everything left.
  std::string_view until(char sep) {
    const std::size_t at = rest_.find(sep);
    std::string_view piece = rest_.substr(0, at);
    rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + 1);
    return piece;
  }
  std::string_view take(std::size_t n) {
    std::string_view piece = rest_.substr(0, n);
    rest_.remove_prefix(piece.size());
    return piece;
  }
  std::string_view rest() const { return rest_; }
  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// Piece sizes for feeding a stream in parts: 1..16 bytes taken from a seed byte, so the same
// input arrives split at different places.
inline std::size_t piece_size(std::uint8_t seed, std::size_t step) {
  return 1 + ((seed * 31u + step * 7u) % 16u);
}

// A copy of `bytes` in a heap block of exactly that size, as one read from a socket: a parser
// that reads past the bytes it was handed is reported even where more input follows.
class Piece {
 public:
  explicit Piece(std::string_view bytes) : data_(new char[bytes.size() + (bytes.empty() ? 1 : 0)]), size_(bytes.size()) {
    if (size_ > 0) std::memcpy(data_.get(), bytes.data(), size_);
  }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_;
};

}  // namespace qv::fuzz
