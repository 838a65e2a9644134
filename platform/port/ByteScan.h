// Scans of short byte strings in words, in the processor's vector instructions where it has them
// (SSE2), else a byte at a time through a table. Always inlined: the scans run in the inner loops
// of parsers, once per key, and a call there costs as much as the scan.
//
// Thread safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vod {
namespace bytescan {

// 1 at each of the bytes kBytes, 0 elsewhere.
template <char... kBytes>
inline constexpr std::array<uint8_t, 256> kTable = [] {
  std::array<uint8_t, 256> table{};
  ((table[static_cast<unsigned char>(kBytes)] = 1), ...);
  return table;
}();

#if defined(__SSE2__)
// Whether any of the 16 bytes of `bytes` is one of kBytes.
template <char... kBytes> [[gnu::always_inline]] inline bool holdsAnyOf(__m128i bytes) {
  __m128i found = _mm_setzero_si128();
  ((found = _mm_or_si128(found, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(kBytes)))), ...);
  return _mm_movemask_epi8(found) != 0;
}
#endif

} // namespace bytescan

// Whether `text` holds any of the bytes kBytes (false for an empty text). From four bytes on, the
// text is looked at in two overlapping pieces (in words of 16 bytes from 32 on), shorter texts byte
// by byte through a table, without a branch per byte. Never reads outside `text`.
template <char... kBytes> [[gnu::always_inline]] inline bool holdsAnyByte(std::string_view text) {
  const size_t n = text.size();
  const char* p = text.data();
#if defined(__SSE2__)
  if (n >= 16) {
    for (size_t at = 0; at + 16 < n; at += 16) {
      if (bytescan::holdsAnyOf<kBytes...>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at))))
        return true;
    }
    return bytescan::holdsAnyOf<kBytes...>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)));
  }
  if (n >= 8) {
    __m128i first = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    __m128i last = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + n - 8));
    return bytescan::holdsAnyOf<kBytes...>(_mm_unpacklo_epi64(first, last));
  }
  if (n >= 4) {
    uint32_t first, last;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, p + n - 4, 4);
    return bytescan::holdsAnyOf<kBytes...>(
        _mm_cvtsi64_si128(static_cast<int64_t>((uint64_t{last} << 32) | first)));
  }
#endif
  uint8_t found = 0;
  for (size_t i = 0; i < n; ++i) found |= bytescan::kTable<kBytes...>[static_cast<unsigned char>(p[i])];
  return found != 0;
}

} // namespace vod
