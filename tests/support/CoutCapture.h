// Collects what is printed on standard output (the app's diagnostic lines, say) while it lives. The
// app prints on the main queue, which the test's thread pumps. Header-only, shared by every suite.
#pragma once

#include <iostream>
#include <sstream>
#include <string>

namespace vod::testing {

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

} // namespace vod::testing
