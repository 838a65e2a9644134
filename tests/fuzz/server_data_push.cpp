// A server message read as a data push straight into nodes (FServerDataPush): whenever the reader
// takes a text, the usual way (parseJson of the whole, the connection's checks, nodeFrom) takes it
// too and gives the same message and the same nodes.
#include "database/transport/FServerDataPush.h"
#include "tests/database/transport/ServerDataPushReference.h"
#include "tests/fuzz/FuzzCheck.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::optional<vod::FServerDataPush> read = vod::FServerDataPush::read(text);
  if (!read) return 0;
  std::optional<vod::FServerDataPush> usual =
      vod::testing::usualDataPush(std::string_view(reinterpret_cast<const char*>(data), size));
  FUZZ_CHECK(usual);
  FUZZ_CHECK(vod::testing::sameDataPush(*read, *usual));
  return 0;
}
