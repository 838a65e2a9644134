/*
 * Sends a finished log line to one of three places, tried in this order: the capture list, the
 * installed handler, stderr. The functions share one lazily created state object and hold its
 * mutex while they work, so changing the destination cannot split a line that is being written.
 */
#include "platform/threads/LogSink.h"

#include <cstdio>
#include <mutex>

namespace vod {
namespace {

struct SinkState {
  std::mutex mutex;
  bool capturing = false;
  std::function<void(int, std::string_view)> handler;
  std::vector<LogSink::Line> lines;
};

// Never destroyed: lines may be written while other statics are being torn down.
SinkState& state() {
  static SinkState* s = new SinkState;
  return *s;
}

} // namespace

void LogSink::write(int level, std::string_view line) {
  SinkState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.capturing) {
    s.lines.push_back(Line{level, std::string(line)});
    return;
  }
  if (s.handler) {
    // The mutex is still held during this call, so a handler that called write() or setHandler()
    // would block on itself.
    s.handler(level, line);
    return;
  }
  // The newline is joined on first so that a single fwrite carries the whole line.
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void LogSink::setHandler(std::function<void(int level, std::string_view line)> handler) {
  SinkState& s = state();
  std::lock_guard lock(s.mutex);
  s.handler = std::move(handler);
}

void LogSink::startCapture() {
  SinkState& s = state();
  std::lock_guard lock(s.mutex);
  s.capturing = true;
  s.lines.clear();
}

std::vector<LogSink::Line> LogSink::captured() {
  SinkState& s = state();
  std::lock_guard lock(s.mutex);
  return s.lines;
}

void LogSink::stopCapture() {
  SinkState& s = state();
  std::lock_guard lock(s.mutex);
  s.capturing = false;
  s.lines.clear();
}

} // namespace vod
