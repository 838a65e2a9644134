// SHA-1 of many short texts one after another, as hashing a tree of data does (one digest per
// node, most texts a block or two long). What each digest costs around the block function counts
// there, so the algorithm is fetched once for the process and each thread keeps a context
// initialised once, copied into its working context for every text (cheaper than initialising that
// one again). For one digest now and then, sha1() of platform/crypto/Crypto.h serves as well.
//
// Thread safety: any number of threads at once (each uses contexts of its own).
#pragma once

#include <cstdint>
#include <string_view>

namespace vod {

// The 20-byte SHA-1 digest of `text` into `out`, without allocating. Throws Exception
// NSInternalInconsistencyException "Digest failed" when the crypto library fails.
void shortTextSha1(std::string_view text, uint8_t (&out)[20]);

} // namespace vod
