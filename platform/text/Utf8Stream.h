// Validation of UTF-8 text that arrives in pieces.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vod {

// How many leading bytes of `data` are well-formed UTF-8 when the text may continue in a later
// piece: a character whose first bytes end the data (a lead byte followed only by continuation
// bytes, fewer than it announces) is left out of the count, so that the next piece can complete
// it. nullopt when the bytes can never be part of valid UTF-8 (an illegal or overlong sequence, a
// surrogate, a value above U+10FFFF), wherever it sits. The whole text must still pass
// isValidUtf8 once it is complete: a character cut at the very end is only accepted here.
std::optional<size_t> validUtf8PrefixLength(const uint8_t* data, size_t size);

} // namespace vod
