// A server message read as a data push straight into nodes (FServerDataPush), held to the usual way
// (parseJson of the whole, the connection's checks, nodeFrom): whatever the usual way refuses, the
// reader refuses too; whenever the reader takes a text, the usual way takes it and gives the same
// message and the same nodes; and the reader hands the text back as it came.
#include "database/transport/FServerDataPush.h"
#include "tests/database/transport/ServerDataPushReference.h"
#include "tests/fuzz/FuzzCheck.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string text(input);
  std::optional<vod::FServerDataPush> read = vod::FServerDataPush::read(text);
  FUZZ_CHECK(text == input);
  std::optional<vod::FServerDataPush> usual = vod::testing::usualDataPush(input);
  if (!usual) {
    FUZZ_CHECK(!read);
    return 0;
  }
  if (read) FUZZ_CHECK(vod::testing::sameDataPush(*read, *usual));
  return 0;
}
