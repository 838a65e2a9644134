// simdjson's headers, for the parts of the program that use its parsers directly.
//
// The parsers' layout depends on SIMDJSON_THREADS_ENABLED: every part of the program that uses them
// is built with it, as the library is. Linking a target to simdjson::simdjson sets it; a target
// that does not cannot build this header.
#pragma once

#include <simdjson.h>

#if !SIMDJSON_THREADS_ENABLED
#error "simdjson's headers need SIMDJSON_THREADS_ENABLED: link the target to simdjson::simdjson"
#endif
