// Incremental inflation of gzip and deflate reply bodies (zlib).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qv::http {

class ContentDecoder {
 public:
  enum class Kind { gzip, deflate };
  // Null for an encoding we do not undo (identity, br, ...).
  static std::unique_ptr<ContentDecoder> for_encoding(std::string_view content_encoding, std::uint64_t max_output);

  ContentDecoder(Kind kind, std::uint64_t max_output);
  ~ContentDecoder();
  ContentDecoder(const ContentDecoder&) = delete;
  ContentDecoder& operator=(const ContentDecoder&) = delete;

  // Appends the inflated form of `in` to `out`. Throws ClientError(decode_error) on corrupt
  // data and ClientError(body_too_large) past max_output.
  void feed(std::string_view in, std::string& out);
  // Checks that the compressed stream ended properly (a truncated body is an error).
  void finish();

 private:
  void init(bool raw);
  struct State;
  std::unique_ptr<State> st_;
  Kind kind_;
  std::uint64_t max_output_;
  std::uint64_t produced_ = 0;
  bool started_ = false;
  bool ended_ = false;
  bool tried_raw_ = false;
};

}  // namespace qv::http
