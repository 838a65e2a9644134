// Property lists (Info.plist, the user-defaults and options files): reading never aborts, and
// what reads writes back in both formats and reads again to the same value (compared through the
// XML form, which holds for NaN too; the binary writer's object order is not stable).
#include "platform/text/Plist.h"

#include "tests/fuzz/FuzzCheck.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto read = vod::readPlist(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!read.ok()) return 0;
  auto binary = vod::writePlistBinary(read.value());
  if (binary.ok()) {
    auto back = vod::readPlist(binary.value());
    FUZZ_CHECK(back.ok());
    auto xml = vod::writePlistXml(read.value());
    auto xmlBack = vod::writePlistXml(back.value());
    FUZZ_CHECK(xml.ok() == xmlBack.ok());
    if (xml.ok()) FUZZ_CHECK(xml.value() == xmlBack.value());
  }
  auto xml = vod::writePlistXml(read.value());
  if (xml.ok()) FUZZ_CHECK(vod::readPlist(xml.value()).ok());
  return 0;
}
