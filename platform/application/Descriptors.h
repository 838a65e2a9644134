// The process's limit on open descriptors (sockets and files together).
//
// Threading: plain functions, safe from any thread.
#pragma once

#include <cstddef>

namespace vod {

// Raises the soft limit on open descriptors to the hard limit (a server meets the soft limit's
// usual 1,024 long before its memory runs short); where that is refused, it stays as it was.
void raiseDescriptorLimit();

// The soft limit on open descriptors now in force, read anew each call; 0 when it cannot be told.
size_t descriptorLimit();

} // namespace vod
