/*
 * Splits an entry count into binary digits: for 5, count + 1 is 110b, giving length 2, bits 10b
 * and current 1.
 */
#include "database/model/FImmutableSortedDictionary.h"

namespace vod {

FBase12List::FBase12List(size_t count) {
  // floor(log2(count + 1)), exactly.
  length = static_cast<uint16_t>(std::bit_width(static_cast<uint64_t>(count) + 1) - 1);
  uint64_t mask = length >= 32 ? ~uint64_t{0} : (uint64_t{1} << length) - 1;
  bits = static_cast<uint32_t>((static_cast<uint64_t>(count) + 1) & mask);
  current = static_cast<uint16_t>(length - 1);
}

} // namespace vod
