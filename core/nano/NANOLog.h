// Failure reporting of the nano runtime.
//
// The runtime never throws: every failure is reported as one line of text and a failure result.
// Accessor failures (wrong field type, uninitialised message) go to the log channel; failures of
// the store functions and the codecs go to the print channel. Both pass through NANOReportFailure,
// the single point where the runtime's text leaves it; by default the log channel writes to
// standard error and the print channel to standard output, one line each.
//
// Thread safety: NANOReportFailure and NANOSetFailureSink may be called from any thread.
#pragma once

#include <functional>
#include <string_view>

namespace vod {

enum class NANOFailureChannel {
  kLog,   // accessor failures
  kPrint, // store-function and codec failures
};

// A receiver of failure lines; `line` carries no trailing newline.
using NANOFailureSink = std::function<void(NANOFailureChannel channel, std::string_view line)>;

// Reports one failure line through the current sink.
void NANOReportFailure(NANOFailureChannel channel, std::string_view line);

// Replaces the sink; an empty function restores the default (stderr / stdout). Returns the sink
// that was installed before.
NANOFailureSink NANOSetFailureSink(NANOFailureSink sink);

} // namespace vod
