/*
 * Points logging at a file inside the capture's own temporary directory, and puts an empty logging
 * section back before the dir_ member removes that directory.
 */
#include "support/log_capture.hpp"

#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv::test {

LogCapture::LogCapture(std::optional<std::string> level) {
  reset_logging_for_tests();
  Json section{{"console", false}, {"file", dir_.file("test.log")}};
  if (level) section["level"] = *level;
  set_logging_section(std::move(section));
}

LogCapture::~LogCapture() {
  reset_logging_for_tests();
  set_logging_section(Json::object());
}

std::string LogCapture::text() const { return read_file(dir_.file("test.log")); }

}  // namespace qv::test
