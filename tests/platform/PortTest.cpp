/*
 * Tests three low-level helpers that are independent of one another. A byte scan with its search
 * set fixed at compile time is compared with a plain search, a vector runs on the huge-page
 * allocator, and a watcher turns termination signals into a readable file descriptor for as long
 * as it exists.
 */
#include "platform/application/TerminationSignals.h"
#include "platform/port/ByteScan.h"
#include "platform/port/HugePages.h"

#include <csignal>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <vector>

namespace vod {
namespace {

// The reference answer; its six characters have to stay the same as the template arguments used in
// the test.
bool holdsKeyByteSlowly(std::string_view text) {
  return text.find_first_of("[].#$/") != std::string_view::npos;
}

// Every length around the scan's word sizes, each forbidden byte at every position, and none: the
// word-wise scan agrees with a byte-wise one and reads nothing beyond the text (the text is cut
// from the middle of a larger buffer full of forbidden bytes).
TEST(ByteScanTest, AgreesWithAPlainSearchAtEveryLengthAndPosition) {
  const std::string fence(48, '/');
  for (size_t n = 0; n <= 50; ++n) {
    std::string plain(n, 'a');
    for (size_t i = 0; i < n; ++i) plain[i] = static_cast<char>('a' + i % 26);
    std::string buffer = fence + plain + fence;
    std::string_view text(buffer.data() + fence.size(), n);
    EXPECT_FALSE((holdsAnyByte<'[', ']', '.', '#', '$', '/'>(text))) << n;
    for (size_t at = 0; at < n; ++at) {
      // Six bytes from the set, then three outside it. 0xff is negative where char is signed, a
      // case that byte arithmetic can easily get wrong.
      for (char c : std::string_view("[].#$/-~\xff")) {
        buffer[fence.size() + at] = c;
        EXPECT_EQ((holdsAnyByte<'[', ']', '.', '#', '$', '/'>(text)), holdsKeyByteSlowly(text))
            << "length " << n << " at " << at << " byte " << int(static_cast<unsigned char>(c));
      }
      // Restores the letter, so that the next position is tested with a single changed byte.
      buffer[fence.size() + at] = plain[at];
    }
  }
}

TEST(HugePagesTest, LargeAndSmallBuffersHoldWhatIsWritten) {
  // Element counts for far less than one huge page, exactly one, and a little over three.
  for (size_t count :
       {size_t{16}, kHugePageSize / sizeof(uint64_t), 3 * kHugePageSize / sizeof(uint64_t) + 5}) {
    std::vector<uint64_t, HugePageAllocator<uint64_t>> buffer(count);
    for (size_t i = 0; i < count; ++i) buffer[i] = i * 7;
    buffer.resize(count * 2, 1); // moves to a larger mapping
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(buffer[i], i * 7);
    EXPECT_EQ(buffer.back(), 1u);
  }
  // One huge page short of the largest size_t: no address space can hold it, and the failure has
  // to surface as the exception containers expect from an allocator.
  EXPECT_THROW(mapHugePages(~size_t{0} - kHugePageSize), std::bad_alloc);
}

// Global because the handler is a lambda turned into a plain function pointer, which cannot
// capture.
int gPreviousHandlerCalls = 0;

bool readable(int fd) {
  // The zero timeout makes poll report the present state without waiting.
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

TEST(TerminationSignalsTest, SignalsBecomeReadableWhileWatchedAndGoBackAfterwards) {
  struct sigaction previous {};
  // A counting handler goes in before the watcher. It shows whether a signal got past the watcher,
  // and it keeps the default action from ending the test program.
  previous.sa_handler = [](int) { ++gPreviousHandlerCalls; };
  sigemptyset(&previous.sa_mask);
  struct sigaction savedInt {
  }, savedTerm{};
  ASSERT_EQ(::sigaction(SIGINT, &previous, &savedInt), 0);
  ASSERT_EQ(::sigaction(SIGTERM, &previous, &savedTerm), 0);
  {
    TerminationSignals signals;
    ASSERT_TRUE(signals.ok());
    EXPECT_FALSE(readable(signals.readFd()));
    for (int signal : {SIGTERM, SIGINT}) {
      ASSERT_EQ(::raise(signal), 0);
      EXPECT_TRUE(readable(signals.readFd())) << signal;
      signals.drain();
      EXPECT_FALSE(readable(signals.readFd())) << signal;
    }
    EXPECT_EQ(gPreviousHandlerCalls, 0);
  }
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_EQ(::raise(SIGINT), 0);
  // One call for each signal raised after the watcher was destroyed, so both earlier handlers are
  // back in place.
  EXPECT_EQ(gPreviousHandlerCalls, 2);
  ::sigaction(SIGINT, &savedInt, nullptr);
  ::sigaction(SIGTERM, &savedTerm, nullptr);
}

} // namespace
} // namespace vod
