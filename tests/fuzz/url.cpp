// URLs from configuration and servers, and percent-decoding: a URL that parses prints in a form
// that parses back to the same URL, and the redacted form never shows its query or user info.
#include "platform/network/Url.h"

#include "tests/fuzz/FuzzCheck.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vod::percentDecode(text, false);
  (void)vod::percentDecode(text, true);
  std::string logged = vod::redactedUrlForLog(text);
  auto url = vod::Url::parse(text);
  if (!url) return 0;
  auto again = vod::Url::parse(url->toString());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *url);
  (void)url->origin();
  (void)url->effectivePort();
  (void)url->hostWithoutBrackets();
  std::string redacted = url->redacted();
  FUZZ_CHECK(redacted == logged);
  if (url->query() && !url->query()->empty()) FUZZ_CHECK(redacted.find('?') == std::string::npos);
  return 0;
}
