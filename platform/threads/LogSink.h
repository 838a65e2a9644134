// LogSink: where the logger's finished lines go.
//
// By default each line is written to stderr followed by '\n'. A program can send lines to a handler
// of its own instead (setHandler: a command-line tool that shows them only on request). Tests can
// capture lines instead (startCapture / captured / stopCapture); while capturing, nothing reaches
// stderr or the handler.
//
// Levels are the logger's numbers (syslog numbering: 3 error, 4 warning, 5 notice, 6 info,
// 7 debug); the sink stores them but does not filter by them.
//
// Thread safety: every function may be called from any thread; concurrent lines never interleave.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vod {

class LogSink {
 public:
  struct Line {
    int level = 0;
    std::string text;
    bool operator==(const Line& other) const = default;
  };

  // Level the platform layer uses for its own fatal reports.
  static constexpr int kErrorLevel = 3;

  // Writes one finished line (without a trailing newline).
  static void write(int level, std::string_view line);

  // Sends later lines to `handler` instead of stderr; an empty handler returns to stderr. The handler
  // runs on the writing thread, one line at a time, and must not log.
  static void setHandler(std::function<void(int level, std::string_view line)> handler);

  // Starts capturing: later lines are kept in memory instead of going to stderr. Clears lines kept
  // by an earlier capture.
  static void startCapture();
  // A copy of the lines captured so far, oldest first.
  static std::vector<Line> captured();
  // Stops capturing and drops the captured lines; later lines go to stderr again.
  static void stopCapture();

  LogSink() = delete;
};

} // namespace vod
