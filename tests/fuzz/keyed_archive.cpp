// Keyed archives as the keychain stores them: reading never aborts, and every way of decoding an
// entry (scalars, plain values, an object of an allowed class holding nested entries) answers
// without a crash, whatever the archive holds.
#include "platform/text/KeyedArchiver.h"

#include <memory>

namespace {

// A small archivable class: a name and an optional nested object of the same class.
struct Node {
  static constexpr const char* kArchiveClassName = "VODFuzzNode";
  static std::shared_ptr<Node> initWithCoder(vod::KeyedUnarchiver& coder) {
    auto node = std::make_shared<Node>();
    (void)coder.decodeString("name");
    (void)coder.decodeValue("value");
    (void)coder.decodeInt64("count");
    (void)coder.decodeDouble("ratio");
    (void)coder.decodeBool("flag");
    node->child = coder.decodeObjectOfClass<Node>("child");
    return node;
  }
  std::shared_ptr<Node> child;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto coder = vod::KeyedUnarchiver::forReadingFromData(vod::Bytes(data, data + size));
  if (!coder.ok()) return 0;
  vod::KeyedUnarchiver& archive = *coder.value();
  for (const char* key : {"root", "value", "name", "count", "flag", "ratio", "$top", "$objects"}) {
    (void)archive.containsValueForKey(key);
    (void)archive.decodeBool(key);
    (void)archive.decodeInt64(key);
    (void)archive.decodeDouble(key);
    (void)archive.decodeValue(key);
    (void)archive.decodeString(key);
    (void)archive.decodeObjectOfClass<Node>(key);
  }
  return 0;
}
