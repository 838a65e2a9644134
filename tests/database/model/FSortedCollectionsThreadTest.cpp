// Immutable collections are read from several threads at once while others derive new versions.
// These tests are most useful under ThreadSanitizer.

#include "database/model/FImmutableSortedDictionary.h"
#include "database/model/FImmutableTree.h"

#include <atomic>
#include <gtest/gtest.h>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace vod {
namespace f_sorted_collections_thread_test {

int compareInts(const int& a, const int& b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}
using IntDict = FImmutableSortedDictionary<int, int>;

TEST(FSortedCollectionsThreadTest, SharedDictionaryIsReadWhileOthersDerive) {
  IntDict base(compareInts);
  // insertKey leaves its receiver alone and returns a new dictionary, hence the reassignment. The
  // result maps even keys 0 to 998 to half their value, which the readers check.
  for (int i = 0; i < 500; ++i) base = base.insertKey(i * 2, i);
  constexpr int kThreads = 4;
  std::latch start(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run; the locals taken by
    // reference outlive the threads through the joins below.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      IntDict mine = base;
      // Thread t adds keys from 1001 + 1000t upwards, above everything in base, and removes 0, 2,
      // up to 98 from its own version.
      for (int round = 0; round < 50; ++round) {
        // Derive private versions from the shared one...
        mine = mine.insertKey(1001 + t * 1000 + round, round).removeKey(round * 2);
        // ...while the shared one stays exactly as built.
        int expected = 0;
        bool ok = true;
        base.enumerateKeysAndObjectsUsingBlock([&](const int& k, const int& v, bool*) {
          ok = ok && k == expected * 2 && v == expected;
          ++expected;
        });
        // 501 is not a key, so the reverse walk starts at 500.
        auto e = base.reverseKeyEnumeratorFrom(501);
        ok = ok && expected == 500 && *e.nextObject() == 500 && base.count() == 500;
        // These are the keys this thread has just removed from its own version, for example 98
        // before 100 in round 49.
        ok = ok && *base.getPredecessorKey(round * 2 + 2) == round * 2;
        if (!ok) failures.fetch_add(1);
      }
      if (IntDict::Node::check(mine.root().get()) <= 0) failures.fetch_add(1);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(base.count(), 500u);
}

// Each instantiation of a class template has its own static data, so a value type used by no other
// test here starts without an empty tree.
struct FreshValue {
  int n = 0;
  bool operator==(const FreshValue&) const = default;
  uint64_t hash() const { return static_cast<uint64_t>(n); }
};

TEST(FSortedCollectionsThreadTest, SharedEmptyTreeIsCreatedOnceUnderConcurrentFirstUse) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<const void*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      auto tree = FImmutableTree<FreshValue>::empty()->setValue(FreshValue{t}, FPath("/a"));
      // Each thread writes its own slot, so the vector needs no lock. A failed lookup replaces the
      // pointer with null for the check after the joins.
      seen[t] = FImmutableTree<FreshValue>::empty().get();
      if (!tree->valueAtPath(FPath("/a"))) seen[t] = nullptr;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_NE(seen[t], nullptr);
    EXPECT_EQ(seen[t], seen[0]);
  }
}

} // namespace f_sorted_collections_thread_test
} // namespace vod
