// gzip compression and decompression of byte buffers.
//
// Errors are in kGzipErrorDomain with the codes below; the user info's kDebugDescriptionKey says
// why. Thread safety: every function may be called from any number of threads at once.
#pragma once

#include "platform/text/Result.h"
#include "platform/text/Value.h"

#include <cstddef>

namespace vod {

inline constexpr const char* kGzipErrorDomain = "VODGzipErrorDomain";
inline constexpr int64_t kGzipCompressFailed = 1;
inline constexpr int64_t kGzipCorruptInput = 2;
inline constexpr int64_t kGzipOutputTooLarge = 3;

// Compresses into the gzip format (RFC 1952). `level` is 0..9, or -1 for the default.
Result<Bytes> gzipCompress(ByteView data, int level = -1);

// Decompresses a gzip stream (several members one after another included) or a zlib stream
// (RFC 1950), told apart by the header. Refuses corrupt or truncated input, data after the end of
// the stream, and output larger than `maxOutputSize` bytes.
Result<Bytes> gunzip(ByteView data, size_t maxOutputSize);

} // namespace vod
