// Transactions over a connection whose replies the test scripts: first runs and reruns, shared
// conditional puts, the retry limit, aborts by sets, purges and refusals, and completions.
#include "RepoTestSupport.h"

#include <gtest/gtest.h>

namespace vod::repotest {
namespace f_repo_transaction_test {

// Follows transactions from the first run of their block to the completion, with the test
// answering as the server. A block runs on the local value, its result goes out as a put on the
// transaction's location, and the test replies "ok", "datastale" or a refusal by the put's index.
// New server data is delivered before a stale reply, because the rerun starts from it. A
// transaction at or below a location with a put in flight waits for that reply. At the end the
// tests compare completions and local values, and often check that the transaction queue tree is
// empty.
class FRepoTransactionTest : public RepoTest {
 protected:
  // Records "<committed|aborted> <error description or -> <snapshot json or none>".
  static VODTransactionCompletionBlock recordCompletion(Recorder& recorder) {
    return [&recorder](const OptionalError& error, bool committed,
                       const std::optional<VODDataSnapshot>& snapshot) {
      // "null" and "none" differ: "null" is a snapshot of an empty location, "none" means that the
      // completion got no snapshot.
      recorder.add(std::string(committed ? "committed" : "aborted") + " " +
                   (error ? error->localizedDescription() : std::string("-")) + " " +
                   (snapshot ? json(snapshot->value()) : std::string("none")));
    };
  }
  // Records the input json and applies `change` to the number at the location (0 when absent).
  static VODTransactionUpdateBlock numberBlock(Recorder& inputs, std::function<int64_t(int64_t)> change) {
    // The change is copied into the block, since the repo keeps the block and may run it again
    // later. The recorder is held by reference and gets one entry per run, so its size counts the
    // runs.
    return [&inputs, change](VODMutableData& data) {
      inputs.add(json(data.value()));
      int64_t n = data.value().isNumber() ? data.value().asInt64() : 0;
      data.setValue(Value(change(n)));
      return VODTransactionResult::successWithValue(data);
    };
  }
  // The block ignores its input, so a rerun sends the same value again.
  static VODTransactionUpdateBlock setBlock(Value value) {
    return [value](VODMutableData& data) {
      data.setValue(value);
      return VODTransactionResult::successWithValue(data);
    };
  }
  VODDatabaseHandle recordValues(const VODDatabaseQuery& query, Recorder& recorder) {
    return query.observeEventType(VODDataEventTypeValue, [&recorder](const VODDataSnapshot& snapshot) {
      recorder.add(json(snapshot.value()));
    });
  }
  // Indexes of the puts at `path`.
  std::vector<size_t> puts(const std::string& path) {
    std::vector<size_t> found;
    auto requests = connection()->requests();
    for (size_t i = 0; i < requests.size(); ++i) {
      if (requests[i].action == "p" && requests[i].path == path) found.push_back(i);
    }
    // The indexes are in sending order, so back() is the newest put; the list is empty when none
    // was sent at the path.
    return found;
  }
  Value putData(size_t index) { return connection()->requests().at(index).data; }
  // Merge is false, so the value replaces all the server data at the path instead of adding to it.
  void serverData(const std::string& path, const Value& value) {
    connection()->deliver(
        [&](FRepoConnectionDelegate& d) { d.onDataUpdate(path, value, false, std::nullopt); });
  }
  // The value observers see at `path` once everything queued has run.
  std::string localValue(const std::shared_ptr<FRepo>& repo, const std::string& path) {
    std::string value;
    onWorker([&] { value = json(repo->latestStateAtPath(FPath(path), std::nullopt)->val()); });
    return value;
  }
  // An empty tree shows that finished transactions were also taken out of the queue, not just
  // completed. The tree belongs to the repo's worker queue and is read there.
  bool queueTreeEmpty(const std::shared_ptr<FRepo>& repo) {
    bool empty = false;
    onWorker([&] { empty = repo->transactionQueueTree().isEmpty(); });
    return empty;
  }
};

TEST_F(FRepoTransactionTest, FirstRunSeesTheLocalValueAndADatastaleRerunTheLatest) {
  auto repo = makeRepo();
  VODDatabaseReference ref(repo, FPath("c"));
  Recorder inputs, completions;
  ref.runTransactionBlock(numberBlock(inputs, [](int64_t n) { return n + 1; }),
                          recordCompletion(completions));
  drain(callbacks_);
  ASSERT_EQ(puts("/c").size(), 1u);
  EXPECT_EQ(json(putData(puts("/c")[0])), "1");
  EXPECT_EQ(connection()->count("listen"), 1u); // the transaction keeps its location listened to

  serverData("c", Value(5)); // the block's own result is not what it reruns on
  connection()->reply(puts("/c")[0], "datastale");
  drain(callbacks_);
  ASSERT_EQ(puts("/c").size(), 2u);
  // The first run saw null, counted it as 0 and sent 1. The server then holds 5, so the rerun
  // sends 5 + 1 = 6; a rerun on the block's own result would have sent 2.
  EXPECT_EQ(json(putData(puts("/c")[1])), "6");
  EXPECT_EQ(inputs.entries(), (std::vector<std::string>{"null", "5"}));
  EXPECT_EQ(completions.size(), 0u);

  connection()->reply(puts("/c")[1], "ok");
  ASSERT_TRUE(completions.waitFor(1));
  drain(callbacks_);
  EXPECT_EQ(completions.entries(), std::vector<std::string>{"committed - 6"});
  EXPECT_TRUE(queueTreeEmpty(repo));
  EXPECT_EQ(connection()->count("unlisten"), 1u); // the listener goes with the transaction
}

// A repo disposed while transactions are pending (one in flight, one waiting behind it) ends them
// with the disconnect error and is then freed: nothing the transactions hold keeps it alive.
TEST_F(FRepoTransactionTest, DisposeEndsPendingTransactionsAndFreesTheRepo) {
  // The weak pointer watches the repo without keeping it alive, and the inner scope ends the
  // test's own strong references, repo and ref.
  std::weak_ptr<FRepo> weakRepo;
  Recorder completions;
  {
    auto repo = makeRepo();
    weakRepo = repo;
    VODDatabaseReference ref(repo, FPath("q"));
    ref.runTransactionBlock(setBlock(Value(1)), recordCompletion(completions));
    ref.runTransactionBlock(setBlock(Value(2)), recordCompletion(completions));
    drain(callbacks_);
    ASSERT_EQ(puts("/q").size(), 1u);
    EXPECT_EQ(completions.size(), 0u);
    FRepoManager::disposeRepos(configs_.back()); // as deleting the app does
  }
  ASSERT_TRUE(completions.waitFor(2));
  drain(callbacks_);
  EXPECT_EQ(
      completions.entries(),
      (std::vector<std::string>(2, "aborted Client was disconnected while running a transaction none")));
  // The connection's recorded requests are dropped before the lifetime check, so that the test's
  // own record cannot be what holds the repo.
  connection()->forgetRequests();
  // Tasks still queued on either queue may hold the repo, so both queues are run through first.
  // The check then waits instead of looking once, as the last reference may go on another thread.
  onWorker([] {});
  drain(callbacks_);
  EXPECT_TRUE(waitUntil([&] { return weakRepo.expired(); }, kWait));
}

TEST_F(FRepoTransactionTest, QueuedTransactionsShareOnePutAndANestedPathJoinsItsAncestor) {
  auto repo = makeRepo();
  VODDatabaseReference ref(repo, FPath("q"));
  Recorder inputs, completions;
  // The block changes only the child n and returns the whole data, so siblings such as m are kept.
  // A write to the child shows in the data it was taken from.
  auto changeN = [&inputs](std::function<int64_t(int64_t)> change) -> VODTransactionUpdateBlock {
    return [&inputs, change](VODMutableData& data) {
      inputs.add(json(data.value()));
      VODMutableData n = data.childDataByAppendingPath("n");
      n.setValue(Value(change(n.value().isNumber() ? n.value().asInt64() : 0)));
      return VODTransactionResult::successWithValue(data);
    };
  };
  ref.runTransactionBlock(changeN([](int64_t n) { return n + 1; }), recordCompletion(completions));
  ref.runTransactionBlock(changeN([](int64_t n) { return n * 10; }), recordCompletion(completions));
  ref.child("m").runTransactionBlock(setBlock(Value(7)), recordCompletion(completions));
  drain(callbacks_);
  ASSERT_EQ(puts("/q").size(), 1u); // the later ones wait for the one in flight
  // The put holds only the first transaction's result, although the second and third have already
  // run locally on top of it.
  EXPECT_EQ(json(putData(puts("/q")[0])), "{\"n\":1}");
  EXPECT_EQ(connection()->count("p"), 1u);

  serverData("q", Value(Dictionary{{"n", Value(1)}}));
  connection()->reply(puts("/q")[0], "datastale");
  drain(callbacks_);
  // There are two puts in all: the first one and a single joint one that carries the results of
  // all three transactions.
  ASSERT_EQ(connection()->count("p"), 2u);
  ASSERT_EQ(puts("/q").size(), 2u);
  // Rerun in start order, each on the result of the one before.
  EXPECT_EQ(json(putData(puts("/q")[1])), "{\"m\":7,\"n\":20}");
  // Starting from the server's n = 1, the reruns give 1 + 1 = 2, then 2 * 10 = 20, and then m is
  // set to 7.
  EXPECT_EQ(localValue(repo, "q"), "{\"m\":7,\"n\":20}");

  connection()->reply(puts("/q")[1], "ok");
  ASSERT_TRUE(completions.waitFor(3));
  drain(callbacks_);
  // One reply completes all three, each with the result of its own run at its own location. The
  // second has no m yet, because the third ran after it, and the third shows only its child's
  // value.
  EXPECT_EQ(completions.entries(),
            (std::vector<std::string>{"committed - {\"n\":2}", "committed - {\"n\":20}", "committed - 7"}));
  EXPECT_TRUE(queueTreeEmpty(repo));
}

TEST_F(FRepoTransactionTest, TwentyFiveStaleRepliesEndInMaxretry) {
  auto repo = makeRepo();
  VODDatabaseReference ref(repo, FPath("r"));
  Recorder inputs, completions, values;
  recordValues(ref, values);
  ref.runTransactionBlock(numberBlock(inputs, [](int64_t n) { return n + 1; }),
                          recordCompletion(completions));
  // Each round delivers 100 + i before its stale reply, so the block runs on null, then 100, and
  // up to 123 on the 25th run. The last round delivers 124 and its reply ends the transaction
  // instead of starting a 26th run.
  for (size_t i = 0; i < 25; ++i) {
    drain(callbacks_);
    auto sent = puts("/r");
    // Each stale reply but the last must lead to exactly one new put.
    ASSERT_EQ(sent.size(), i + 1);
    serverData("r", Value(static_cast<int64_t>(100 + i)));
    connection()->reply(sent.back(), "datastale");
  }
  ASSERT_TRUE(completions.waitFor(1));
  drain(callbacks_);
  EXPECT_EQ(inputs.size(), 25u);
  EXPECT_EQ(puts("/r").size(), 25u);
  // The snapshot is the value the block last ran on.
  EXPECT_EQ(completions.entries(), std::vector<std::string>{"aborted maxretry 123"});
  EXPECT_EQ(localValue(repo, "r"), "124"); // the last local result is reverted
  EXPECT_EQ(values.entries().back(), "124");
  EXPECT_TRUE(queueTreeEmpty(repo));
}

TEST_F(FRepoTransactionTest, ASetAbortsAReadyTransactionAtOnceAndOnlyMarksASentOne) {
  struct Case {
    std::string reply;
    std::string sentCompletion;
    std::string finalValue;
  };
  // With "datastale" the server never took a, so only x is left. With "ok" the transaction counts
  // as committed despite the later set, and a stays beside x.
  for (const Case& c : {Case{"datastale", "aborted set null", "{\"x\":9}"},
                        Case{"ok", "committed - {\"a\":1}", "{\"a\":1,\"x\":9}"}}) {
    SCOPED_TRACE(c.reply);
    auto repo = makeRepo();
    VODDatabaseReference ref(repo, FPath("s"));
    Recorder values, sentCompletion, readyCompletion;
    recordValues(ref, values);
    ref.runTransactionBlock(setBlock(Value(Dictionary{{"a", Value(1)}})), recordCompletion(sentCompletion));
    ref.runTransactionBlock(
        [](VODMutableData& data) {
          data.childDataByAppendingPath("b").setValue(Value(2));
          return VODTransactionResult::successWithValue(data);
        },
        recordCompletion(readyCompletion));
    drain(callbacks_);
    ASSERT_EQ(puts("/s").size(), 1u);
    EXPECT_EQ(localValue(repo, "s"), "{\"a\":1,\"b\":2}");

    // The set is below the transactions' location and still conflicts with both. The waiting one
    // can be dropped at once, but the sent one cannot be called back and has to wait for its
    // reply.
    ref.child("x").setValue(Value(9));
    ASSERT_TRUE(readyCompletion.waitFor(1));
    drain(callbacks_);
    EXPECT_EQ(readyCompletion.entries(), std::vector<std::string>{"aborted set none"});
    EXPECT_EQ(sentCompletion.size(), 0u);
    EXPECT_EQ(localValue(repo, "s"), "{\"a\":1,\"x\":9}"); // the ready one's result is reverted

    // A server that takes the put also sends the new data. Without it the location would have no
    // server value for a once the local write is cleared.
    if (c.reply == "ok") serverData("s", Value(Dictionary{{"a", Value(1)}}));
    connection()->reply(puts("/s")[0], c.reply);
    ASSERT_TRUE(sentCompletion.waitFor(1));
    drain(callbacks_);
    // The sent one's completion reports the set's error only when the server did not take it.
    EXPECT_EQ(sentCompletion.entries(), std::vector<std::string>{c.sentCompletion});
    EXPECT_EQ(localValue(repo, "s"), c.finalValue);
    // After the set a stale reply ends the transaction: it is not run or sent again.
    EXPECT_EQ(puts("/s").size(), 1u);
    EXPECT_TRUE(queueTreeEmpty(repo));
  }
}

TEST_F(FRepoTransactionTest, ABlockThatAbortsGivesNoErrorAndSendsNothing) {
  auto repo = makeRepo();
  VODDatabaseReference ref(repo, FPath("n"));
  Recorder values, completions;
  recordValues(ref, values);
  serverData("n", Value("current"));
  ASSERT_TRUE(values.waitFor(1));
  ref.runTransactionBlock([](VODMutableData&) { return VODTransactionResult::abort(); },
                          recordCompletion(completions));
  ASSERT_TRUE(completions.waitFor(1));
  drain(callbacks_);
  // The dash means no error: a block that gives up is not a failure. The snapshot is the current
  // value the block was given.
  EXPECT_EQ(completions.entries(), std::vector<std::string>{"aborted - \"current\""});
  EXPECT_EQ(connection()->count("p"), 0u);
  // The aborted run must leave no trace for observers, so the server's value stays the only event.
  EXPECT_EQ(values.size(), 1u);
  EXPECT_TRUE(queueTreeEmpty(repo));
}

TEST_F(FRepoTransactionTest, ARefusedOrPurgedTransactionCompletesWithItsErrorAndIsReverted) {
  struct Case {
    std::string name;
    // Ends the put with the given index in this case's way. The purge ignores the index, because
    // it acts on the whole repo.
    std::function<void(ScriptedConnection&, const std::shared_ptr<FRepo>&, size_t put)> end;
    std::string completion;
  };
  const std::vector<Case> cases = {
      {"disconnect",
       [](ScriptedConnection& connection, const std::shared_ptr<FRepo>&, size_t put) {
         connection.reply(put, "disconnect", "Client was disconnected while running a transaction");
       },
       "aborted Client was disconnected while running a transaction \"server\""},
      {"permission_denied",
       [](ScriptedConnection& connection, const std::shared_ptr<FRepo>&, size_t put) {
         connection.reply(put, "permission_denied");
       },
       "aborted Permission Denied \"server\""},
      {"purge",
       [](ScriptedConnection&, const std::shared_ptr<FRepo>& repo, size_t) {
         // Purging works on the repo's own state, so the call is put on the worker queue.
         onWorker([&] { repo->purgeOutstandingWrites(); });
       },
       "aborted Write cancelled by user \"server\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto repo = makeRepo();
    VODDatabaseReference ref(repo, FPath("d"));
    Recorder values, completions, readyCompletion;
    recordValues(ref, values);
    serverData("d", Value("server"));
    ASSERT_TRUE(values.waitFor(1));
    ref.runTransactionBlock(setBlock(Value("local")), recordCompletion(completions));
    ref.runTransactionBlock(setBlock(Value("later")), recordCompletion(readyCompletion));
    drain(callbacks_);
    ASSERT_EQ(puts("/d").size(), 1u);
    // The second transaction ran on the first one's result, so its value is what observers see
    // while both are pending.
    EXPECT_EQ(values.entries().back(), "\"later\"");

    // The sent transaction gets its error together with the value left after the revert, "server",
    // in all three cases.
    c.end(*connection(), repo, puts("/d")[0]);
    ASSERT_TRUE(completions.waitFor(1));
    drain(callbacks_);
    EXPECT_EQ(completions.entries(), std::vector<std::string>{c.completion});
    if (c.name == "purge") {
      // The ready one is purged at once, without a snapshot.
      ASSERT_TRUE(readyCompletion.waitFor(1));
      EXPECT_EQ(readyCompletion.entries(), std::vector<std::string>{"aborted Write cancelled by user none"});
      EXPECT_EQ(puts("/d").size(), 1u);
    } else {
      // The one waiting behind it reruns on the reverted value and is sent on its own.
      EXPECT_EQ(readyCompletion.size(), 0u);
      // A refusal counts only for the transaction that was sent. The second put is then refused in
      // the same way, to show that its completion matches as well.
      ASSERT_EQ(puts("/d").size(), 2u);
      EXPECT_EQ(json(putData(puts("/d")[1])), "\"later\"");
      c.end(*connection(), repo, puts("/d")[1]);
      ASSERT_TRUE(readyCompletion.waitFor(1));
      drain(callbacks_);
      EXPECT_EQ(readyCompletion.entries(), std::vector<std::string>{c.completion});
    }
    EXPECT_EQ(localValue(repo, "d"), "\"server\"");
    EXPECT_EQ(values.entries().back(), "\"server\"");
    EXPECT_TRUE(queueTreeEmpty(repo));
  }
}

TEST_F(FRepoTransactionTest, TwoSetsDuringFlightCompleteTheTransactionOnceWithTheLastSetsValue) {
  for (const std::string reply : {"datastale", "permission_denied"}) {
    SCOPED_TRACE(reply);
    auto repo = makeRepo();
    VODDatabaseReference ref(repo, FPath("t"));
    Recorder values, completions;
    recordValues(ref, values);
    ref.runTransactionBlock(setBlock(Value("tx")), recordCompletion(completions));
    drain(callbacks_);
    ASSERT_EQ(puts("/t").size(), 1u);
    // Both sets hit the location of the put in flight. Each conflicts with the transaction, but it
    // may complete only once, and not before its reply.
    ref.setValue(Value("A"));
    ref.setValue(Value("B"));
    drain(callbacks_);
    EXPECT_EQ(completions.size(), 0u);
    EXPECT_FALSE(queueTreeEmpty(repo)); // still waiting for its reply

    connection()->reply(puts("/t")[0], reply);
    ASSERT_TRUE(completions.waitFor(1));
    drain(callbacks_);
    ASSERT_EQ(completions.size(), 1u);
    // The first 12 characters tell the two errors apart. A stale reply reports the conflict with
    // the set, while a real refusal reports its own error even though sets came in between.
    EXPECT_EQ(completions.entries()[0].substr(0, 12), reply == "datastale" ? "aborted set " : "aborted Perm");
    EXPECT_EQ(localValue(repo, "t"), "\"B\"");
    EXPECT_EQ(values.entries().back(), "\"B\"");
    // A fourth put would mean that the transaction was run again after a set had replaced its
    // value.
    EXPECT_EQ(puts("/t").size(), 3u); // the transaction's put and the two sets
    EXPECT_TRUE(queueTreeEmpty(repo));
  }
}

TEST_F(FRepoTransactionTest, ServerDataRerunsAWaitingTransactionAndAnUpdateAbortsIt) {
  auto repo = makeRepo();
  VODDatabaseReference ref(repo, FPath("u"));
  Recorder values, inputs, sentCompletion, waitingCompletion;
  recordValues(ref, values);
  // Hidden, so that server data below it stays visible to observers.
  ref.runTransactionBlock(setBlock(Value(Dictionary{{"a", Value(1)}})), recordCompletion(sentCompletion),
                          false);
  // The child transaction runs on the hidden result of the one above it, so its first input is 1,
  // and it has to wait for that put's reply.
  ref.child("a").runTransactionBlock(numberBlock(inputs, [](int64_t n) { return n + 1; }),
                                     recordCompletion(waitingCompletion));
  drain(callbacks_);
  ASSERT_EQ(puts("/u").size(), 1u);
  EXPECT_EQ(inputs.entries(), std::vector<std::string>{"1"});

  // New server data reruns the waiting one on the server value (the one in flight is left alone).
  serverData("u", Value(Dictionary{{"a", Value(40)}, {"b", Value(1)}}));
  drain(callbacks_);
  EXPECT_EQ(inputs.entries(), (std::vector<std::string>{"1", "40"}));
  // The rerun gives 40 + 1 = 41 on top of the server data. The sent transaction's {"a":1} is
  // hidden and does not cover up b for the observers.
  EXPECT_EQ(values.entries().back(), "{\"a\":41,\"b\":1}");
  // New server data alone must not send anything while the first put is still unanswered.
  EXPECT_EQ(puts("/u").size(), 1u);

  // An update of one of its children aborts the waiting one at once and only marks the sent one.
  ref.updateChildValues(Dictionary{{"a", Value(5)}});
  ASSERT_TRUE(waitingCompletion.waitFor(1));
  drain(callbacks_);
  EXPECT_EQ(waitingCompletion.entries(), std::vector<std::string>{"aborted set none"});
  EXPECT_EQ(sentCompletion.size(), 0u);
  // The aborted transaction's 41 is gone and the update's 5 stands in its place, while b comes
  // from the server as before.
  EXPECT_EQ(values.entries().back(), "{\"a\":5,\"b\":1}");

  connection()->reply(puts("/u")[0], "datastale");
  ASSERT_TRUE(sentCompletion.waitFor(1));
  drain(callbacks_);
  // The snapshot is null because the sent transaction's block last ran on an empty location,
  // before any server data came.
  EXPECT_EQ(sentCompletion.entries(), std::vector<std::string>{"aborted set null"});
  EXPECT_EQ(localValue(repo, "u"), "{\"a\":5,\"b\":1}");
  EXPECT_EQ(values.entries().back(), "{\"a\":5,\"b\":1}");
  // The update goes out as a merge, so a second put here could only be a rerun of the transaction.
  EXPECT_EQ(puts("/u").size(), 1u);
  EXPECT_TRUE(queueTreeEmpty(repo));
}

TEST_F(FRepoTransactionTest, HiddenTransactionsAreNotSeenByLocalObservers) {
  auto repo = makeRepo();
  VODDatabaseReference ref(repo, FPath("h"));
  Recorder values, completions;
  recordValues(ref, values);
  serverData("h", Value(1));
  ASSERT_TRUE(values.waitFor(1));
  ref.runTransactionBlock(setBlock(Value(2)), recordCompletion(completions), false);
  drain(callbacks_);
  ASSERT_EQ(puts("/h").size(), 1u);
  // The result 2 is already on its way to the server, but observers still know only the server's
  // 1.
  EXPECT_EQ(values.entries(), std::vector<std::string>{"1"});
  // The server's own data brings the 2 to the observers, as the transaction raised no local event
  // for it.
  serverData("h", Value(2));
  connection()->reply(puts("/h")[0], "ok");
  ASSERT_TRUE(completions.waitFor(1));
  ASSERT_TRUE(values.waitFor(2));
  EXPECT_EQ(completions.entries(), std::vector<std::string>{"committed - 2"});
}

TEST_F(FRepoTransactionTest, AnEmptyBlockOrAnUnwritablePathThrowsOnTheCallersThread) {
  auto repo = makeRepo();
  VODDatabaseReference ref(repo, FPath("e"));
  // The checks run inside the call itself and not on the worker queue, so the exception reaches
  // the caller and can be caught here.
  EXPECT_THROW(ref.runTransactionBlock(nullptr), Exception);
  VODDatabaseReference info(repo, FPath(".info/connected"));
  try {
    info.runTransactionBlock(setBlock(Value(1)));
    // Without this line the test would pass when nothing is thrown, as the catch block would
    // simply not run.
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    // The name is compared as well, so that an exception thrown for some other reason does not
    // pass for the refused path.
    EXPECT_EQ(e.name(), "WritablePathValidation");
  }
}

} // namespace f_repo_transaction_test
} // namespace vod::repotest
