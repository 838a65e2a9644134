/*
 * Exercises the process-wide log sink through its static functions. A running capture takes a line
 * first, then an installed handler, and stderr gets what neither of them takes. This state
 * outlives a single test, so a test that starts a capture or sets a handler undoes it before it
 * returns; a capture left running would starve the stderr test.
 */
#include "platform/threads/LogSink.h"

#include <gtest/gtest.h>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vod {
namespace {

TEST(LogSinkTest, CapturesLinesWithLevelsInOrder) {
  LogSink::startCapture();
  LogSink::write(3, "first");
  LogSink::write(7, "second");
  EXPECT_EQ(LogSink::captured(), (std::vector<LogSink::Line>{{3, "first"}, {7, "second"}}));
  LogSink::startCapture(); // a new capture starts empty
  EXPECT_TRUE(LogSink::captured().empty());
  LogSink::stopCapture();
  EXPECT_TRUE(LogSink::captured().empty());
}

TEST(LogSinkTest, WritesToStderrWithANewline) {
  ::testing::internal::CaptureStderr();
  LogSink::write(5, "to stderr");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "to stderr\n");
}

TEST(LogSinkTest, AHandlerTakesTheLinesInsteadOfStderrUntilCleared) {
  std::vector<LogSink::Line> handled;
  LogSink::setHandler([&](int level, std::string_view line) {
    // The view is copied into an owning string, so the record does not depend on the writer's
    // buffer.
    handled.push_back({level, std::string(line)});
  });
  ::testing::internal::CaptureStderr();
  LogSink::write(4, "to the handler");
  LogSink::startCapture(); // a capture still takes precedence
  LogSink::write(6, "captured");
  LogSink::stopCapture();
  LogSink::setHandler(nullptr);
  LogSink::write(5, "to stderr again");
  // The stderr capture spans the whole sequence, so equality also shows that neither the handled
  // nor the captured line leaked.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "to stderr again\n");
  EXPECT_EQ(handled, (std::vector<LogSink::Line>{{4, "to the handler"}}));
}

TEST(LogSinkTest, ConcurrentWritersLoseNoLine) {
  LogSink::startCapture();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) LogSink::write(6, std::to_string(t) + ":" + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  auto lines = LogSink::captured();
  LogSink::stopCapture();
  // Four threads write 500 texts each, "0:0" to "3:499". The count finds lost lines, the set finds
  // repeated or garbled ones.
  std::set<std::string> unique;
  for (const auto& line : lines) unique.insert(line.text);
  EXPECT_EQ(lines.size(), 2000u);
  EXPECT_EQ(unique.size(), 2000u);
}

} // namespace
} // namespace vod
