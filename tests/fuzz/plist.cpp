// Property lists (Info.plist, the user-defaults and options files): reading never aborts, and
// what reads writes back in both formats and reads again (compared by its encoding, which holds
// for NaN too).
#include "platform/Plist.h"

#include "tests/fuzz/FuzzCheck.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto read = vod::readPlist(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!read.ok()) return 0;
  auto binary = vod::writePlistBinary(read.value());
  if (binary.ok()) {
    auto back = vod::readPlist(binary.value());
    FUZZ_CHECK(back.ok());
    auto again = vod::writePlistBinary(back.value());
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again.value() == binary.value());
  }
  auto xml = vod::writePlistXml(read.value());
  if (xml.ok()) FUZZ_CHECK(vod::readPlist(xml.value()).ok());
  return 0;
}
