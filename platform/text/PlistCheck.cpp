/*
 * Vets property-list bytes before a parser sees them, returning an empty string to accept them or
 * the first reason to refuse. For the binary form, the trailer is read first, then the table of
 * offsets, and then the objects are walked depth-first from the top one. Each reachable object is
 * examined once; its state, expanded size and height are remembered by index, so later references
 * to it are judged from those numbers. Objects that the top one does not reach have only their
 * offsets checked. For XML, only NUL bytes are looked for.
 */
#include "platform/text/PlistCheck.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace vod::plist_check {
namespace {

constexpr size_t kHeaderSize = 8;
constexpr size_t kTrailerSize = 32;

// The bytes 01 02 give 258. Callers keep `size` at 8 or less, since more would shift the leading
// bytes out.
uint64_t readBigEndian(const unsigned char* p, size_t size) {
  uint64_t v = 0;
  for (size_t i = 0; i < size; ++i) v = (v << 8) | p[i];
  return v;
}

class BinaryChecker {
 public:
  BinaryChecker(std::string_view bytes, int maxDepth)
      : data_(reinterpret_cast<const unsigned char*>(bytes.data())), size_(bytes.size()),
        maxDepth_(maxDepth) {}

  std::string run() {
    if (size_ < kHeaderSize + kTrailerSize) return "binary property list too short";
    const unsigned char* trailer = data_ + size_ - kTrailerSize;
    offsetSize_ = trailer[6];
    refSize_ = trailer[7];
    uint64_t count = readBigEndian(trailer + 8, 8);
    uint64_t top = readBigEndian(trailer + 16, 8);
    uint64_t tableOffset = readBigEndian(trailer + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8)
      return "bad integer sizes in trailer";
    if (count == 0 || top >= count) return "bad object count in trailer";
    // Starts as the trailer's position to bound the offset table, then shrinks to the table's
    // start, so the later length checks keep objects out of the table.
    objectsEnd_ = size_ - kTrailerSize;
    if (tableOffset < kHeaderSize || tableOffset > objectsEnd_) return "offset table out of range";
    // Dividing avoids the overflow that `count * offsetSize_` could have. It also ties the count
    // to the file's size before the vectors are sized: 100 bytes of 2-byte offsets allow 50
    // objects.
    if (count > (objectsEnd_ - tableOffset) / offsetSize_) return "offset table out of range";
    // Objects lie between the header and the offset table.
    objectsEnd_ = tableOffset;
    offsets_.resize(count);
    for (uint64_t i = 0; i < count; ++i) {
      offsets_[i] = readBigEndian(data_ + tableOffset + i * offsetSize_, offsetSize_);
      // Because this holds for the whole table, visit and isString can read an object's marker
      // byte without a check of their own.
      if (offsets_[i] < kHeaderSize || offsets_[i] >= objectsEnd_) return "object offset out of range";
    }
    state_.assign(count, kUnvisited);
    expanded_.assign(count, 0);
    height_.assign(count, 0);
    if (!visit(top, 0, false)) return detail_;
    return {};
  }

 private:
  enum : uint8_t { kUnvisited, kInProgress, kDone };

  bool fail(const char* why) {
    if (detail_.empty()) detail_ = why;
    return false;
  }

  // Reads the length of a variable-length object starting at the marker at `at`; `cursor` ends
  // past the length.
  bool readLength(uint64_t at, uint64_t& length, uint64_t& cursor) {
    // A low nibble of 0 to 14 is the length itself; 15 says that an integer object with the length
    // follows. The bytes 5f 10 14 are a string of length 20 whose text starts 3 bytes after the
    // marker.
    unsigned info = data_[at] & 0x0f;
    cursor = at + 1;
    if (info != 0x0f) {
      length = info;
      return true;
    }
    if (cursor >= objectsEnd_) return fail("object runs past its area");
    unsigned marker = data_[cursor];
    if ((marker & 0xf0) != 0x10 || (marker & 0x0f) > 3) return fail("bad object length");
    size_t width = size_t(1) << (marker & 0x0f);
    // `cursor` is below `objectsEnd_` here, so the subtraction cannot wrap.
    if (objectsEnd_ - cursor - 1 < width) return fail("object runs past its area");
    length = readBigEndian(data_ + cursor + 1, width);
    cursor += 1 + width;
    return true;
  }

  // Tells whether `length` items of `unit` bytes fit from `cursor` on. With 10 bytes left and a
  // unit of 2, up to 5 items pass; the division keeps a huge length from overflowing.
  bool within(uint64_t cursor, uint64_t length, uint64_t unit) {
    if (cursor > objectsEnd_) return fail("object runs past its area");
    if (unit != 0 && length > (objectsEnd_ - cursor) / unit) return fail("object runs past its area");
    return true;
  }

  // Reads without bounds checks, so within must have accepted the same units first. The pair d83d
  // de00 passes, and the extra step of `i` skips its second half; d83d 0041 is refused.
  bool checkUtf16(uint64_t cursor, uint64_t units) {
    for (uint64_t i = 0; i < units; ++i) {
      unsigned unit = static_cast<unsigned>(readBigEndian(data_ + cursor + 2 * i, 2));
      if (unit == 0) return fail("text holds U+0000");
      if (unit >= 0xd800 && unit <= 0xdbff) {
        if (i + 1 >= units) return fail("text holds a lone surrogate");
        unsigned next = static_cast<unsigned>(readBigEndian(data_ + cursor + 2 * (i + 1), 2));
        if (next < 0xdc00 || next > 0xdfff) return fail("text holds a lone surrogate");
        ++i;
      } else if (unit >= 0xdc00 && unit <= 0xdfff) {
        return fail("text holds a lone surrogate");
      }
    }
    return true;
  }

  // Checks object `index`; sets expanded_[index] to the number of values it expands to.
  bool visit(uint64_t index, int depth, bool asKey) {
    if (index >= offsets_.size()) return fail("object reference out of range");
    // An object met again while its own children are being walked is its own ancestor; following
    // it would recurse without end.
    if (state_[index] == kInProgress) return fail("object references itself");
    if (state_[index] == kDone) {
      if (asKey && !isString(index)) return fail("dictionary key is not a string");
      // A shared object is copied under every parent: its nesting counts from each of them.
      if (depth + height_[index] > maxDepth_) return fail("nesting too deep");
      return true;
    }
    state_[index] = kInProgress;
    uint64_t at = offsets_[index];
    unsigned marker = data_[at];
    unsigned type = marker >> 4;
    unsigned info = marker & 0x0f;
    if (asKey && type != 0x5 && type != 0x6) return fail("dictionary key is not a string");
    uint64_t total = 1;
    int height = 0;
    uint64_t length = 0, cursor = at + 1;
    switch (type) {
    case 0x0:
      if (info != 0x0 && info != 0x8 && info != 0x9) return fail("unknown object marker");
      break;
    case 0x1:
      if (info > 4 || !within(cursor, uint64_t(1) << info, 1)) return fail("bad integer");
      break;
    case 0x2:
      if ((info != 2 && info != 3) || !within(cursor, uint64_t(1) << info, 1)) return fail("bad real");
      break;
    case 0x3:
      if (info != 3 || !within(cursor, 8, 1)) return fail("bad date");
      break;
    case 0x4:
      if (!readLength(at, length, cursor) || !within(cursor, length, 1)) return false;
      break;
    case 0x5:
      if (!readLength(at, length, cursor) || !within(cursor, length, 1)) return false;
      for (uint64_t i = 0; i < length; ++i) {
        if (data_[cursor + i] == 0) return fail("text holds U+0000");
      }
      break;
    case 0x6:
      if (!readLength(at, length, cursor) || !within(cursor, length, 2)) return false;
      if (!checkUtf16(cursor, length)) return false;
      break;
    case 0x8:
      if (!within(cursor, info + 1, 1)) return false;
      break;
    case 0xa:
    case 0xd: {
      if (depth >= maxDepth_) return fail("nesting too deep");
      if (!readLength(at, length, cursor)) return false;
      // A dictionary lists its key references first and its values after them: a length of 3 gives
      // 6 references, with 0 to 2 as keys. The doubling may wrap, but the next line refuses such a
      // length before `refs` is used.
      uint64_t refs = type == 0xd ? 2 * length : length;
      if (type == 0xd && length > UINT64_MAX / 2) return fail("object runs past its area");
      if (!within(cursor, refs, refSize_)) return false;
      for (uint64_t i = 0; i < refs; ++i) {
        uint64_t child = readBigEndian(data_ + cursor + i * refSize_, refSize_);
        bool key = type == 0xd && i < length;
        if (!visit(child, depth + 1, key)) return false;
        // A shared child counts in full for each reference: an array holding the same ten-number
        // array twice totals 1 + 11 + 11 = 23. This catches short files whose nested arrays double
        // at each level.
        total += expanded_[child];
        height = std::max(height, height_[child] + 1);
        if (total > kMaxExpandedObjects) return fail("property list expands too far");
      }
      break;
    }
    default:
      return fail("unknown object marker");
    }
    // Set only after the children have passed; a failure instead ends the whole walk, so leftover
    // in-progress marks do not matter.
    state_[index] = kDone;
    expanded_[index] = total;
    height_[index] = height;
    return true;
  }

  bool isString(uint64_t index) const {
    unsigned type = data_[offsets_[index]] >> 4;
    return type == 0x5 || type == 0x6;
  }

  const unsigned char* data_;
  size_t size_;
  int maxDepth_;
  unsigned offsetSize_ = 0;
  unsigned refSize_ = 0;
  uint64_t objectsEnd_ = 0;
  // These four vectors run in parallel, indexed by object number; `expanded_` and `height_` are
  // meaningful only once the state is kDone.
  std::vector<uint64_t> offsets_;
  std::vector<uint8_t> state_;
  std::vector<uint64_t> expanded_;
  std::vector<int> height_;
  std::string detail_;
};

} // namespace

std::string checkBinary(std::string_view bytes, int maxDepth) {
  return BinaryChecker(bytes, maxDepth).run();
}

// Malformed markup passes here and is left for the parser to refuse.
std::string checkXml(std::string_view bytes) {
  if (bytes.find('\0') != std::string_view::npos) return "property list holds a NUL byte";
  return {};
}

} // namespace vod::plist_check
