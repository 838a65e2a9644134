// JSON text as it arrives from servers and files, and its conversion to database nodes: parsing
// never crashes, what parses writes back and parses to the same value, and node conversion either
// throws its named exception or gives a node whose value converts back to the same node.
#include "platform/text/Json.h"

#include "database/model/FSnapshotUtilities.h"
#include "platform/text/Error.h"
#include "tests/fuzz/FuzzCheck.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = vod::parseJson(text, vod::JsonReadOptions{.allowFragments = true});
  if (!parsed.ok()) return 0;
  const vod::Value& value = parsed.value();
  auto written = vod::writeJson(value);
  FUZZ_CHECK(written.ok());
  auto again = vod::parseJson(written.value(), vod::JsonReadOptions{.allowFragments = true});
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again.value() == value);
  try {
    vod::FNodePtr node = vod::FSnapshotUtilities::nodeFrom(value);
    vod::Value exported = node->valForExport(true);
    vod::FNodePtr back = vod::FSnapshotUtilities::nodeFrom(exported);
    FUZZ_CHECK(back->isEqual(*node));
    FUZZ_CHECK(back->dataHash() == node->dataHash());
  } catch (const vod::Exception&) {
    // Values a node cannot hold are refused with the named exception.
  }
  return 0;
}
