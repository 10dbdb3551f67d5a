#pragma once
#include <optional>
#include <string>

#include "support/test_env.hpp"

namespace qv::test {

// While it lives, loggers made after it write only to a file of the test's own (at `level`
// when given); the destructor goes back to the default logging.
class LogCapture {
 public:
  explicit LogCapture(std::optional<std::string> level = std::nullopt);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const;
  bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }

 private:
  TempDir dir_;
};

}  // namespace qv::test
