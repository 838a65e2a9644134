#include "core/nano/NANOLog.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace vod {
namespace {

std::mutex& sinkMutex() {
  static std::mutex mutex;
  return mutex;
}

NANOFailureSink& currentSink() {
  static NANOFailureSink sink;
  return sink;
}

} // namespace

void NANOReportFailure(NANOFailureChannel channel, std::string_view line) {
  NANOFailureSink sink;
  {
    std::lock_guard<std::mutex> lock(sinkMutex());
    sink = currentSink();
  }
  if (sink) {
    sink(channel, line);
    return;
  }
  // The default sink. When the core logger is wired in, this is the place to route the log
  // channel through it.
  FILE* out = channel == NANOFailureChannel::kLog ? stderr : stdout;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

NANOFailureSink NANOSetFailureSink(NANOFailureSink sink) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  return std::exchange(currentSink(), std::move(sink));
}

} // namespace vod
