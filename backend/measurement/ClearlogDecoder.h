// The decoder of the diagnostics log collector: reads a "POST /log" body as a `LogRequest` with the
// full protocol-buffer library (independently of the client's own codec) and gives it as a Value
// that tests can inspect.
//
// The Value is a dictionary of the fields present, under their names in clearlog.proto: integers
// as numbers, bools, strings, bytes as data, messages as dictionaries, repeated fields as arrays.
// Besides, "serialized_log_events" holds, for each stored file the request carries, the array of
// its `LogEvent`s (read from the length-prefixed records); for log source 137 each event's
// "event_payload" is read as an `ICoreConfiguration` and given under "diagnostics". A body that is
// not such a request, a record that does not frame or decode, or a diagnostics payload that does
// not decode makes the whole body malformed (nullopt), and so does a body that would make more than
// `maxValues` values (records, fields and elements each count one): a small body can hold
// millions of empty records.
//
// Threading: plain functions, safe from any thread.
#pragma once

#include "platform/text/Value.h"

#include <cstddef>
#include <optional>
#include <string_view>

namespace vod::backend {

class LogCollector;

inline constexpr size_t kMaxClearlogValues = 200000;

std::optional<Value> decodeClearlogLogRequest(std::string_view body, size_t maxValues = kMaxClearlogValues);

// Makes `collector` decode every body with decodeClearlogLogRequest.
void installClearlogDecoder(LogCollector& collector);

} // namespace vod::backend
