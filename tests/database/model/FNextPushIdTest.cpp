#include "database/model/FNextPushId.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <set>
#include <thread>

namespace vod {
namespace f_next_push_id_test {

constexpr std::string_view kAlphabet = "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";

int digit(char c) {
  return static_cast<int>(kAlphabet.find(c));
}

// The id's twelve random digits plus one, in the alphabet.
std::string incremented(const std::string& id) {
  std::string next = id;
  for (size_t i = 19; i >= 8; --i) {
    int d = digit(next[i]);
    if (d == 63) {
      next[i] = '-';
      continue;
    }
    next[i] = kAlphabet[static_cast<size_t>(d + 1)];
    break;
  }
  return next;
}

TEST(FNextPushIdTest, FormAndTimePart) {
  FNextPushId generator;
  std::string id = generator.next(0);
  ASSERT_EQ(id.size(), 20u);
  EXPECT_EQ(id.substr(0, 8), "--------");
  for (char c : id) EXPECT_NE(kAlphabet.find(c), std::string_view::npos) << id;

  // 1.5 s after 1970 is 1500 ms = 23 * 64 + 28: digits "M" (23) and "R" (28).
  FNextPushId other;
  EXPECT_EQ(other.next(1.5).substr(0, 8), "------MR");
  EXPECT_EQ(FNextPushId::get(1.5).size(), 20u);
}

TEST(FNextPushIdTest, SameMillisecondIncrementsWithCarry) {
  FNextPushId generator;
  double t = 1700000000.123;
  std::string previous = generator.next(t);
  bool sawCarry = false;
  // The last digit wraps from "z" to "-" within 64 ids, carrying into the digit before it.
  for (int i = 0; i < 130; ++i) {
    std::string id = generator.next(t);
    EXPECT_EQ(id.substr(0, 8), previous.substr(0, 8));
    EXPECT_EQ(id, incremented(previous));
    EXPECT_LT(previous, id);
    if (previous[19] == 'z') {
      sawCarry = true;
      EXPECT_EQ(id[19], '-');
      EXPECT_NE(id[18], previous[18]);
    }
    previous = id;
  }
  EXPECT_TRUE(sawCarry);
}

TEST(FNextPushIdTest, LaterMillisecondSortsAfter) {
  FNextPushId generator;
  std::string a = generator.next(1700000000.000);
  std::string b = generator.next(1700000000.000);
  std::string c = generator.next(1700000000.001);
  std::string d = generator.next(1800000000.000);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
  EXPECT_NE(c.substr(0, 8), a.substr(0, 8));
}

TEST(FNextPushIdTest, ClockSteppingBackStillSortsAfter) {
  FNextPushId generator;
  std::string a = generator.next(1700000000.500);
  std::string b = generator.next(1700000000.400);
  EXPECT_LT(a, b);
  EXPECT_EQ(b.substr(0, 8), a.substr(0, 8));
}

TEST(FNextPushIdTest, TimesBeforeEpochAndNonFiniteDoNotCrash) {
  FNextPushId generator;
  EXPECT_EQ(generator.next(-1.0).size(), 20u);
  FNextPushId other;
  EXPECT_EQ(other.next(std::numeric_limits<double>::quiet_NaN()).size(), 20u);
  EXPECT_EQ(other.next(std::numeric_limits<double>::infinity()).size(), 20u);
}

TEST(FNextPushIdTest, ThreadsNeverShareAnIdAndLaterIdsSortAfter) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 3000;
  std::vector<std::vector<std::string>> taken(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        // All threads use the same coarse clock so that many ids share a millisecond.
        double now = 1700000000.0 + i / 1000 * 0.001;
        taken[t].push_back(FNextPushId::get(now));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto& ids : taken) {
    // Each thread's ids sort in the order it took them.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(FNextPushIdTest, ExhaustedMillisecondMovesOn) {
  // Every random digit drawn is 63, so the first id of a millisecond is the last one it has.
  FNextPushId generator([] { return uint32_t{0xFFFFFFFF}; });
  double t = 1500 / 1000.0;
  std::string first = generator.next(t);
  EXPECT_EQ(first, "------MRzzzzzzzzzzzz");
  std::string second = generator.next(t);
  EXPECT_EQ(second, "------MSzzzzzzzzzzzz"); // the next millisecond
  EXPECT_LT(first, second);
  // The real clock is still in the first millisecond; ids keep going up.
  std::string third = generator.next(t);
  EXPECT_EQ(third, "------MTzzzzzzzzzzzz");
}

} // namespace f_next_push_id_test
} // namespace vod
