// The head of an HTTP response (the websocket upgrade reply): the first byte picks how the rest is
// cut into pieces, as a network would deliver it; the parser's verdict must not depend on the cut.
#include "platform/network/HttpResponseHead.h"
#include "tests/fuzz/FuzzCheck.h"

#include <algorithm>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = data[0] % 64 + 1;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  vod::HttpResponseHead whole;
  whole.append(bytes);
  vod::HttpResponseHead cut;
  for (size_t at = 0; at < bytes.size() && cut.state() == vod::HttpResponseHead::State::kIncomplete;
       at += piece) {
    cut.append(bytes.substr(at, piece));
  }
  FUZZ_CHECK(cut.state() == whole.state());
  if (whole.isComplete()) {
    FUZZ_CHECK(whole.statusCode() >= 100 && whole.statusCode() <= 999);
    FUZZ_CHECK(cut.statusCode() == whole.statusCode());
    FUZZ_CHECK(cut.headers() == whole.headers());
    for (const auto& [name, value] : whole.headers()) FUZZ_CHECK(whole.header(name).has_value());
  }
  return 0;
}
