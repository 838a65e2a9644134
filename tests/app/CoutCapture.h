// Collects what the app prints on standard output (its diagnostic lines) while it lives. The app
// prints on the main queue, which the test's thread pumps.
#pragma once

#include <iostream>
#include <sstream>
#include <string>

namespace vod::app::testing {

class CoutCapture {
 public:
  CoutCapture() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
  ~CoutCapture() { std::cout.rdbuf(old_); }
  CoutCapture(const CoutCapture&) = delete;
  CoutCapture& operator=(const CoutCapture&) = delete;
  std::string text() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* old_;
};

} // namespace vod::app::testing
