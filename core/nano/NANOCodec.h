// Encoding and decoding of nano message records in the protocol-buffer wire format.
//
// Encoding writes the present fields in ascending tag order; repeated fields are written unpacked,
// one tag per element, and empty repeated fields write nothing, so a record with no field present
// encodes to zero bytes. The size is learned by a sizing pass and the output allocated once.
//
// Decoding fills a record of the type from scratch: every field the record held is released
// first, a value absent on the wire stays absent, unknown fields are skipped, a repeated scalar
// field is also accepted packed, and a singular message field seen twice is merged as protocol
// buffers define. Repeated fields are counted by a first pass so their element arrays are
// allocated once. Each string or bytes value is limited to kNANOMaxValueSize bytes.
//
// Failures print one line (NANOLog.h) and return the failure result; nothing is thrown.
//
// Thread safety: none beyond the records'; distinct records may be coded on distinct threads.
#pragma once

#include "core/nano/NANOMessageType.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vod {

// Decodes `length` bytes at `buffer` into `info`, a record of `type`. On failure prints
// "<ERROR> <name> decoder failed: <reason>" and returns false; the record then holds a partial
// result and is to be freed by the caller.
bool NANODecodeMessage(const NANOMessageType& type, const uint8_t* buffer, size_t length,
                       NANOMessageInfo* info);

// Encodes `info` into a newly malloc'ed buffer stored through `output` (the caller frees it) and
// returns its length. On failure returns kNANOEncodeFailed and stores NULL. A record with no field
// present gives length 0 with a (1-byte) buffer.
uint32_t NANOEncodeMessage(const NANOMessageType& type, const NANOMessageInfo* info, uint8_t** output);

// Encodes `info` into a byte vector; nullopt on failure (the failure was reported). An empty
// vector is a successful encoding of a record with no field present.
std::optional<std::vector<uint8_t>> NANOEncodeMessageToBytes(const NANOMessageType& type,
                                                             const NANOMessageInfo* info);

} // namespace vod
