// Transactions end to end against the local backend's realtime database: two clients, each with its
// own app, database and connection, incrementing one counter at the same time.
#include "backend/Backend.h"
#include "backend/database/DatabaseService.h"
#include "core/VODApp.h"
#include "core/VODOptions.h"
#include "database/sync/VODDataSnapshot.h"
#include "database/sync/VODDatabase.h"
#include "database/sync/VODDatabaseReference.h"
#include "database/transport/FDatabaseQueue.h"
#include "platform/stores/Sandbox.h"
#include "platform/text/Json.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/NotificationCenter.h"
#include "tests/database/e2e/E2ETestSupport.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vod::e2e {
namespace transaction_e2_e_test {

// The limit of both waits in the test; the first covers 100 transactions contending for one
// location.
constexpr std::chrono::milliseconds kWait{120000};

class TransactionE2ETest : public LocalDatabaseTest {};

// The block works only from the data handed to it and keeps no count of its own, so running it
// again on a newer value adds one to that value. A missing or non-numeric value counts as 0 and
// becomes 1.
VODTransactionUpdateBlock increment() {
  return [](VODMutableData& data) {
    int64_t n = data.value().isNumber() ? data.value().asInt64() : 0;
    data.setValue(Value(n + 1));
    return VODTransactionResult::successWithValue(data);
  };
}

TEST_F(TransactionE2ETest, TwoClientsIncrementingOneCounterAtOnceEndAtTheSum) {
  constexpr int kPerClient = 50;
  auto a = client("tx-e2e-a", "alice");
  auto b = client("tx-e2e-b", "bob");
  // Completions arrive off the test thread while it polls, so this lock guards the two counters
  // and the failures.
  std::mutex lock;
  int completed = 0;
  int committed = 0;
  std::vector<std::string> failures;
  auto onComplete = [&](const OptionalError& error, bool wasCommitted,
                        const std::optional<VODDataSnapshot>&) {
    std::lock_guard<std::mutex> guard(lock);
    // Failures count as completed too, so the wait below can end and the reasons be reported.
    ++completed;
    if (wasCommitted && !error) {
      ++committed;
    } else {
      // A transaction can end uncommitted without an error, which needs a text of its own.
      failures.push_back(error ? error->localizedDescription() : std::string("not committed"));
    }
  };
  auto counterA = a->reference().child("counters/shared");
  auto counterB = b->reference().child("counters/shared");
  // Both clients start their increments from their own threads at the same time.
  std::thread threadA([&] {
    for (int i = 0; i < kPerClient; ++i) counterA.runTransactionBlock(increment(), onComplete);
  });
  std::thread threadB([&] {
    for (int i = 0; i < kPerClient; ++i) counterB.runTransactionBlock(increment(), onComplete);
  });
  // Joining shows only that all the calls were made; their completions are awaited separately.
  threadA.join();
  threadB.join();
  ASSERT_TRUE(waitUntil(
      [&] {
        std::lock_guard<std::mutex> guard(lock);
        return completed == 2 * kPerClient;
      },
      kWait))
      << "completed " << completed;
  {
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(committed, 2 * kPerClient);
    // The streamed message is evaluated only when the expectation fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(failures.empty()) << failures.front();
  }

  // A third reader sees the sum on the server.
  auto c = client("tx-e2e-c", "carol");
  std::mutex valueLock;
  // Empty means that no snapshot has arrived: json() gives some text for every value, "null" for a
  // missing one.
  std::string value;
  c->reference()
      .child("counters/shared")
      .observeSingleEventOfType(VODDataEventTypeValue, [&](const VODDataSnapshot& s) {
        std::lock_guard<std::mutex> guard(valueLock);
        value = json(s.value());
      });
  ASSERT_TRUE(waitUntil(
      [&] {
        std::lock_guard<std::mutex> guard(valueLock);
        return !value.empty();
      },
      kWait));
  // Two clients with 50 increments each; an increment overwritten by the other client would leave
  // less.
  EXPECT_EQ(value, "100");
}

} // namespace transaction_e2_e_test
} // namespace vod::e2e
