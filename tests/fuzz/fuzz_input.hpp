#pragma once
// Splitting one fuzz input into the pieces a target needs, as views over the fuzzer's own
// buffer (AddressSanitizer then sees any read past a piece's end).
#include <cstddef>
#include <cstdint>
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

}  // namespace qv::fuzz
