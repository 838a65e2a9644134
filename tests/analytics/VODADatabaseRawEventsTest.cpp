/*
 * Runs a VODADatabase against its SQLite tables and checks what is stored, read back, refused and
 * trimmed for raw events, their metadata, queued bundles, event aggregates and conditional user
 * properties. The fixture's helpers put rows in through the database or straight through its
 * store; the tests then call one database method and compare its result with the rows left behind.
 * The trim tests turn on a limit of 999 raw events and on a row count that the database keeps
 * between trims. Calling store() makes the database drop that count, so in those tests the place
 * where the store or its handle is fetched is part of the test. Expected row IDs assume that
 * numbering starts at 1 in each test that checks them.
 */
#include "analytics/model/VODAAEU.h"
#include "analytics/model/VODAUtilities.h"
#include "analytics/storage/VODADatabase.h"
#include "core/nano/NANOAccessors.h"
#include "platform/gzip/Gzip.h"
#include "platform/threads/Clock.h"
#include "tests/analytics/DatabaseTestSupport.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdexcept>

namespace vod {
namespace {

// Builds on the base fixture, which supplies database_ and settings_. The helpers that use ASSERT
// macros return void because a failed ASSERT returns from the function it stands in; the calling
// test itself runs on after such a failure.
class VODADatabaseRawEventsTest : public analyticstest::DatabaseTest {
 protected:
  std::shared_ptr<VODAPBMeasurementBundle> metadata(const std::string& appID) {
    auto bundle = VODAPBMeasurementBundle::initWithMessageInfo();
    NANOSetString(bundle.get(), VODAPBMeasurementBundle::app_id, appID);
    return bundle;
  }
  // A queue row whose bundle serializes to exactly `size` bytes (one string field).
  void queueBundleOfSize(size_t size, double end) {
    auto bundle = VODAPBMeasurementBundle::initWithMessageInfo();
    // The header is one tag byte plus the length varint, which takes two bytes from 128 up. For
    // size 150, 148 >= 128 gives a header of 3 and a string of 147, so 1 + 2 + 147 = 150; for size
    // 40 the header is 2 and the string 38. The size must be at least 2, since the subtraction is
    // unsigned.
    size_t header = size - 2 >= 128 ? 3 : 2;
    NANOSetString(bundle.get(), VODAPBMeasurementBundle::platform, std::string(size - header, 'p'));
    Bytes bytes = *bundle->protoBuffer();
    // Catches a size that the header arithmetic does not hit exactly, since the size-limit test
    // depends on exact byte counts.
    ASSERT_EQ(bytes.size(), size);
    queueRow(gzipCompress(ByteView(bytes)).value(), end);
  }
  // `count` raw events named "e" under metadata fingerprint 1, in the caller's transaction if any.
  bool insertRawEvents(int count) {
    // One event object serves for the whole loop, because each insert adds a row of its own
    // whatever the event holds. The first failed insert ends the loop with false, which a
    // surrounding performTransaction takes as its own result.
    auto event = VODAEvent::initWithOrigin("app", true, "e", 1.0, 0, {});
    for (int i = 0; i < count; ++i) {
      if (!database_->insertRawEvent(event.get(), 1, false, nullptr)) return false;
    }
    return true;
  }
  // Appends the text of every statement `handle` runs to `run` until sqlite3_trace_v2(handle, 0, ...).
  static void traceStatements(sqlite3* handle, std::vector<std::string>* run) {
    // The lambda captures nothing so that it converts to the C callback SQLite expects; the vector
    // travels as the context pointer instead. It must therefore outlive the trace. For a statement
    // event the last argument is the SQL text with its placeholders unexpanded, so texts can be
    // compared without regard to bound values.
    sqlite3_trace_v2(
        handle, SQLITE_TRACE_STMT,
        [](unsigned, void* context, void*, void* sql) {
          static_cast<std::vector<std::string>*>(context)->emplace_back(static_cast<const char*>(sql));
          return 0;
        },
        run);
  }
  // Writes to the queue table through the store and so passes by the checks of insertBundle. That
  // lets a test queue data that is not a valid compressed bundle, or an end time of its choosing.
  void queueRow(Bytes data, double end) {
    ASSERT_TRUE(database_->store()->upsertRecord(Dictionary{{"data", Value(std::move(data))},
                                                            {"bundle_end_timestamp", Value(end)},
                                                            {"is_realtime", Value(0)}},
                                                 "queue", nullptr));
  }
};

TEST_F(VODADatabaseRawEventsTest, TwoEventsShareOneMetadataRowAndReadBackWhole) {
  auto shared = metadata("app");
  ASSERT_TRUE(database_->insertIfNotExistsRawEventMetadata(*shared, nullptr));
  // A second message built from the same app ID serializes to the same bytes and so has the same
  // fingerprint. The insert succeeds without adding a row.
  ASSERT_TRUE(database_->insertIfNotExistsRawEventMetadata(*metadata("app"), nullptr));
  EXPECT_EQ(database_->store()->rowCount("raw_events_metadata", nullptr), 1);
  // The fingerprint is computed from the serialized metadata, the same bytes the insert is
  // expected to key its row by. Events refer to their metadata through this number alone.
  int64_t fingerprint = voda_64LSBMD5(ByteView(*shared->protoBuffer()));
  auto event = VODAEvent::initWithOrigin("app", true, "level_up", 1000.25, 990.1234,
                                         {{"level", VODAObject(Value(int64_t{7}))},
                                          {"hero", VODAObject(Value("ana"))},
                                          {"score", VODAObject(Value(2.5))}});
  ASSERT_NE(event, nullptr);
  ASSERT_TRUE(database_->insertRawEvent(event.get(), fingerprint, false, nullptr));
  // The same event goes in twice, the second time as realtime, so the table holds two rows that
  // differ in row ID and realtime flag. The realtime check at the end depends on this second row.
  ASSERT_TRUE(database_->insertRawEvent(event.get(), fingerprint, true, nullptr));
  EXPECT_EQ(database_->nextMetadataFingerprintToProcess(nullptr), fingerprint);
  auto events = database_->rawEventsWithMetadataFingerprint(fingerprint, nullptr, nullptr);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  const VODAEvent& back = *events->front()->rawEvent();
  EXPECT_EQ(back.name(), "level_up");
  EXPECT_EQ(back.origin(), "app");
  EXPECT_EQ(back.timestamp(), 1000.25);
  EXPECT_EQ(back.previousTimestamp(), 990.123); // to the millisecond
  EXPECT_EQ(back.parameters(), event->parameters());
  EXPECT_EQ(events->front()->metadataFingerprint(), fingerprint);
  // Rows come back in the order they were inserted, lowest row ID first.
  EXPECT_LT(events->front()->rowID(), events->back()->rowID());
  // The data blob holds no name.
  auto rows = database_->store()->recordsForQuery("SELECT data FROM raw_events", {}, nullptr);
  // Decodes the blob directly, without the database's own reading, which joins the name from its
  // separate column and would hide whether the blob repeats it.
  auto proto = VODAPBEvent::initWithBuffer(rows->front().find("data")->asData());
  EXPECT_FALSE(NANOHasField(proto.get(), VODAPBEvent::name));
  EXPECT_EQ(database_->containsRealtimeRawEvents(nullptr)->asInt64(), 1);
}

// Metadata handed over already encoded is stored under the fingerprint of those bytes, once; bytes
// that are missing or empty are refused as the message form refuses them.
TEST_F(VODADatabaseRawEventsTest, EncodedMetadataIsStoredOnceUnderItsFingerprint) {
  Bytes encoded = *metadata("app")->protoBuffer();
  const int64_t fingerprint = voda_64LSBMD5(ByteView(encoded));
  EXPECT_EQ(database_->insertIfNotExistsEncodedRawEventMetadata(encoded, nullptr), fingerprint);
  EXPECT_EQ(database_->insertIfNotExistsEncodedRawEventMetadata(encoded, nullptr), fingerprint);
  // The message form must arrive at the same fingerprint as the encoded form, or this call would
  // add a second row and the count below would be 2.
  ASSERT_TRUE(database_->insertIfNotExistsRawEventMetadata(*metadata("app"), nullptr));
  EXPECT_EQ(database_->store()->rowCount("raw_events_metadata", nullptr), 1);
  auto stored = database_->queryRawEventsMetadataWithFingerprint(fingerprint, nullptr);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->protoBuffer(), encoded);
  // A missing value and an empty one are separate cases of the optional, and both must end in no
  // fingerprint and error code 2.
  for (const std::optional<Bytes>& refused : {std::optional<Bytes>(), std::optional<Bytes>(Bytes{})}) {
    Error error;
    EXPECT_EQ(database_->insertIfNotExistsEncodedRawEventMetadata(refused, &error), std::nullopt);
    EXPECT_EQ(error.code, 2);
  }
  EXPECT_EQ(database_->store()->rowCount("raw_events_metadata", nullptr), 1);

  // A row under the fingerprint with other bytes: kept while it reads as a message, replaced once it
  // does not.
  auto storedBytes = [&] {
    // Gives empty bytes unless the table holds exactly one row, so the comparison below also fails
    // when a row was added beside the old one or went missing.
    auto rows = database_->store()->recordsForQuery("SELECT metadata FROM raw_events_metadata", {}, nullptr);
    return rows && rows->size() == 1 ? rows->front().find("metadata")->asData() : Bytes{};
  };
  const Bytes other = *metadata("other")->protoBuffer();
  // Three bytes with the continuation bit set form a varint that does not end, so no field tag can
  // be read from them.
  const Bytes garbage{0xff, 0xff, 0xff};
  for (const Bytes* replaced : {&other, &garbage}) {
    // Clears the table first so that the mismatched row written next is the sole row under the
    // fingerprint.
    ASSERT_TRUE(database_->store()->executeSQL("DELETE FROM raw_events_metadata", nullptr));
    ASSERT_TRUE(database_->store()->upsertRecord(
        Dictionary{{"metadata_fingerprint", Value(fingerprint)}, {"metadata", Value(*replaced)}},
        "raw_events_metadata", nullptr));
    // The fingerprint is returned in both rounds, also when the older readable bytes stay in
    // place. Callers can therefore link events to it without knowing which bytes the row holds.
    EXPECT_EQ(database_->insertIfNotExistsEncodedRawEventMetadata(encoded, nullptr), fingerprint);
    EXPECT_EQ(storedBytes(), replaced == &other ? other : encoded);
  }
}

TEST_F(VODADatabaseRawEventsTest, AReadBackEventHasTheStoredTimeNotARoundedOne) {
  int64_t fingerprint = voda_64LSBMD5(ByteView(*metadata("app")->protoBuffer()));
  ASSERT_TRUE(database_->insertIfNotExistsRawEventMetadata(*metadata("app"), nullptr));
  // Times whose milliseconds round up; the stored seconds come back as they are, and the message
  // made from them again holds the whole milliseconds below them.
  const std::vector<std::pair<double, int64_t>> cases = {
      {1700000847.433737, 1700000847433}, {1700000847.4999, 1700000847499}, {1000.0006, 1000000}};
  for (const auto& [seconds, millis] : cases) {
    auto event = VODAEvent::initWithOrigin("app", true, "level_up", seconds, 0, {});
    ASSERT_NE(event, nullptr);
    ASSERT_TRUE(database_->insertRawEvent(event.get(), fingerprint, false, nullptr));
  }
  auto events = database_->rawEventsWithMetadataFingerprint(fingerprint, nullptr, nullptr);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), cases.size());
  // Index i of the result belongs to case i because the events are read in insertion order.
  for (size_t i = 0; i < cases.size(); ++i) {
    const VODAEvent& back = *(*events)[i]->rawEvent();
    // Exact equality is meant here. The message holds whole milliseconds, 1700000847433 for the
    // first case, so .433737 cannot come back from it; it has to come from the row's own timestamp
    // column.
    EXPECT_EQ(back.timestamp(), cases[i].first) << i;
    // Checks the other half: milliseconds are cut, not rounded. 1000.0006 s is 1000000.6 ms and
    // gives 1000000, where rounding would give 1000001.
    EXPECT_EQ(NANOGetInt64(back.protoEvent().get(), VODAPBEvent::timestamp_millis), cases[i].second) << i;
  }
}

TEST_F(VODADatabaseRawEventsTest, AbsoluteLimitTrimsTheOldestAndSkipsWhenTheSpanFits) {
  auto insertMany = [&](int count) {
    ASSERT_TRUE(database_->performTransaction([&] { return insertRawEvents(count); }));
  };
  // Exactly at the limit: 999 rows fit, so the trim must return 0.
  insertMany(999);
  std::vector<std::string> prepared;
  // The observer receives the text of each statement as it is prepared. It shows that a trim with
  // nothing to remove does not even prepare a DELETE, which the return value of 0 alone would not
  // prove.
  database_->store()->setPrepareObserver([&](std::string_view sql) { prepared.emplace_back(sql); });
  EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(nullptr), 0);
  for (const auto& sql : prepared) EXPECT_EQ(sql.find("DELETE"), std::string::npos) << sql;
  insertMany(201);
  // 999 + 201 = 1200 rows, 201 over the limit. The oldest, row IDs 1 to 201, go, which is why the
  // smallest one left is 202.
  EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(nullptr), 201);
  EXPECT_EQ(database_->store()->rowCount("raw_events", nullptr), 999);
  EXPECT_EQ(database_->store()->numberForQuery("SELECT min(rowid) FROM raw_events", {}, nullptr)->asInt64(),
            202);
}

TEST_F(VODADatabaseRawEventsTest, AbsoluteLimitKeepsTheNewestRowsWhenRowsInBetweenAreGone) {
  ASSERT_TRUE(database_->performTransaction([&] { return insertRawEvents(1200); }));
  // 200 rows gone from the middle: the span is 1200, the rows 1000, and only one is too many.
  ASSERT_TRUE(database_->store()->deleteRecords("raw_events", "rowid BETWEEN 500 AND 699", {}, nullptr));
  // The 1000 rows left are one over, so row 1 goes and the smallest row ID becomes 2. A cut worked
  // out from row IDs alone would fall at 1200 - 999 = 201 and delete 201 rows, leaving just 799.
  EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(nullptr), 1);
  EXPECT_EQ(database_->store()->rowCount("raw_events", nullptr), 999);
  EXPECT_EQ(database_->store()->numberForQuery("SELECT min(rowid) FROM raw_events", {}, nullptr)->asInt64(),
            2);
  EXPECT_EQ(database_->store()->numberForQuery("SELECT max(rowid) FROM raw_events", {}, nullptr)->asInt64(),
            1200);
}

// The trim keeps the raw-event count from one count to the next; whatever changes the rows behind
// its back must make it count again, or a write at the limit would delete too many or too few rows.
TEST_F(VODADatabaseRawEventsTest, AbsoluteLimitCountsAgainWhenRowsChangedOutsideItsOwnWrites) {
  // Each case alters the table in a way that could leave the kept count wrong and returns how many
  // rows are really there. The loop works out the expected trim from that number.
  struct Case {
    const char* name;
    // Changes the table with the count known: the raw events afterwards.
    std::function<int64_t()> change;
  };
  const std::vector<Case> cases = {
      {"rolled-back transaction",
       [&] {
         // The inserts run first, then "&& false" turns the result into a refusal, so 50 rows are
         // written and rolled back. A count that still held them would make the trim after the
         // next 40 inserts delete 50 + 40 = 90 rows instead of 40.
         EXPECT_FALSE(database_->performTransaction([&] { return insertRawEvents(50) && false; }));
         return int64_t{999};
       }},
      {"transaction left by an exception",
       [&] {
         // The exception must pass through performTransaction to the caller and still undo the 50
         // inserts. The return type is spelled out because the lambda has no return statement to
         // deduce bool from.
         EXPECT_THROW(database_->performTransaction([&]() -> bool {
           insertRawEvents(50);
           throw std::runtime_error("stop");
         }),
                      std::runtime_error);
         return int64_t{999};
       }},
      {"another connection's commit",
       [&] {
         // A second connection to the same database file. Its commit does not go through
         // database_, which can notice it only by asking SQLite whether the file changed.
         SqliteDatabase other;
         EXPECT_TRUE(other.open(VODAApplicationSupportFilePath(kVODADatabaseFileName)).ok());
         EXPECT_TRUE(
             other.exec("DELETE FROM raw_events WHERE rowid IN (SELECT rowid FROM raw_events LIMIT 30)")
                 .ok());
         other.close();
         return int64_t{969};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is empty at the start of each round, so 1000 inserts put it exactly one over the
    // limit.
    ASSERT_TRUE(database_->performTransaction([&] { return insertRawEvents(1000); }));
    // Over the limit: counted, trimmed to 999, and the count kept.
    ASSERT_EQ(database_->deleteRawEventsOverAbsoluteLimit(nullptr), 1);
    const int64_t rows = c.change();
    ASSERT_TRUE(database_->performTransaction([&] { return insertRawEvents(40); }));
    // With 999 rows left by the change, 999 + 40 - 999 = 40 must go; with 969, 969 + 40 - 999 =
    // 10. The max with 0 covers a change that leaves room for the new rows.
    const int64_t expected = std::max<int64_t>(rows + 40 - 999, 0);
    EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(nullptr), expected);
    EXPECT_EQ(database_->store()->rowCount("raw_events", nullptr), std::min<int64_t>(rows + 40, 999));
    // Empties the table so that the next case starts from zero rows and its 1000 inserts are again
    // one too many.
    ASSERT_TRUE(database_->store()->executeSQL("DELETE FROM raw_events", nullptr));
  }
}

// With the count kept, the rows written and deleted in between are followed without counting again:
// the trim still keeps exactly the newest rows.
TEST_F(VODADatabaseRawEventsTest, AbsoluteLimitFollowsItsOwnWritesAndBundledDeletes) {
  ASSERT_TRUE(database_->performTransaction([&] { return insertRawEvents(1000); }));
  ASSERT_EQ(database_->deleteRawEventsOverAbsoluteLimit(nullptr), 1);
  // Every statement run from here on (prepared ones from the cache included).
  std::vector<std::string> run;
  // Fetching the store for its handle drops the count kept by the trim above, which is why the
  // traced part includes one counting statement.
  traceStatements(database_->store()->sqliteHandle(), &run);
  ASSERT_EQ(database_->deleteRawEventsOverAbsoluteLimit(nullptr), 0); // counts once after the hand-out
  ASSERT_TRUE(database_->deleteRawEventsWithMaxRowID(100, nullptr));  // rows 2..100 go: 900 left
  // The first 99 writes bring the table from 900 to 999 rows and trim nothing. From the 100th on
  // each write is one over. Rows 101 to 151 go in this way, so the smallest row ID at the end is
  // 152.
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(insertRawEvents(1));
    ASSERT_TRUE(database_->deleteRawEventsOverAbsoluteLimit(nullptr).has_value());
  }
  // 900 + 150 rows (up to rowid 1150), 51 over: each of the last 51 writes trimmed one.
  EXPECT_EQ(std::count_if(run.begin(), run.end(),
                          [](const std::string& sql) { return sql.find("count(*)") != std::string::npos; }),
            1);
  // Ends the trace while its vector is still alive, since SQLite would otherwise go on writing to
  // it. The statements are counted before this, so the queries below cannot add to the total.
  sqlite3_trace_v2(database_->store()->sqliteHandle(), 0, nullptr, nullptr);
  EXPECT_EQ(database_->store()->rowCount("raw_events", nullptr), 999);
  EXPECT_EQ(database_->store()->numberForQuery("SELECT min(rowid) FROM raw_events", {}, nullptr)->asInt64(),
            152);
}

// With the count known, a write at the limit checks that no other connection wrote and deletes the
// oldest row in one statement.
TEST_F(VODADatabaseRawEventsTest, ATrimAtTheLimitIsTheVersionCheckAndOneDelete) {
  ASSERT_TRUE(database_->performTransaction([&] { return insertRawEvents(1000); }));
  // Taken first: reaching for the store makes the database count again.
  sqlite3* handle = database_->store()->sqliteHandle();
  // This trim does the counting, so the traced one below starts with a known count of 999.
  ASSERT_EQ(database_->deleteRawEventsOverAbsoluteLimit(nullptr), 1);
  // One more row makes 1000 and the next trim has exactly one row to delete. The trace starts
  // after this insert so that it records the trim alone.
  ASSERT_TRUE(insertRawEvents(1));
  std::vector<std::string> run;
  traceStatements(handle, &run);
  EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(nullptr), 1);
  sqlite3_trace_v2(handle, 0, nullptr, nullptr);
  ASSERT_EQ(run.size(), 2u);
  // SQLite changes this value on a connection when another connection has committed to the file.
  // An unchanged value is what lets the trim rely on its count instead of reading the table.
  EXPECT_EQ(run[0], "PRAGMA data_version");
  // Searching backwards from position 0 can match just at the start, so this tests for a prefix.
  EXPECT_EQ(run[1].rfind("DELETE FROM raw_events WHERE ", 0), 0u) << run[1];
  EXPECT_EQ(database_->store()->rowCount("raw_events", nullptr), 999);
  // Row 1 went in the first trim and row 2 in the traced one.
  EXPECT_EQ(database_->store()->numberForQuery("SELECT min(rowid) FROM raw_events", {}, nullptr)->asInt64(),
            3);
}

// Rows written through a lease of the store kept out: the trim never trusts the count it keeps while
// the lease is out, nor after it, so it deletes exactly the rows over the limit.
TEST_F(VODADatabaseRawEventsTest, AbsoluteLimitCountsAgainWhileAndAfterTheStoreIsLent) {
  // Each case writes through the lent store, where the database does not see the change, and
  // returns the true number of rows.
  struct Case {
    const char* name;
    // Changes raw_events (1009 rows) through the lent store: the rows afterwards.
    std::function<int64_t(VODASqliteStore&)> change;
  };
  const std::vector<Case> cases = {
      {"rows deleted",
       [](VODASqliteStore& store) {
         // The subquery picks the 500 oldest rows, since a plain SQLite DELETE need not support
         // LIMIT. 1009 - 500 = 509 rows stay, well under the limit, so a trim working from the old
         // count of 1009 would wrongly go on to delete 10.
         EXPECT_EQ(store.deleteRecords("raw_events",
                                       "rowid IN (SELECT rowid FROM raw_events ORDER BY rowid LIMIT 500)", {},
                                       nullptr),
                   500);
         return int64_t{509};
       }},
      {"rows added",
       [](VODASqliteStore& store) {
         // These rows skip insertRawEvent, so nothing adds them to a count the database might
         // keep. Their one-byte data need not decode, because the trim looks at how many rows
         // there are and not at their content.
         for (int i = 0; i < 50; ++i) {
           EXPECT_TRUE(store.upsertRecord(Dictionary{{"name", Value("e")},
                                                     {"timestamp", Value(1.0)},
                                                     {"metadata_fingerprint", Value(1)},
                                                     {"data", Value(Bytes{0x01})},
                                                     {"is_realtime", Value(0)}},
                                          "raw_events", nullptr));
         }
         return int64_t{1059};
       }},
      {"table emptied by a statement",
       [](VODASqliteStore& store) {
         EXPECT_TRUE(store.executeSQL("DELETE FROM raw_events", nullptr));
         return int64_t{0};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(database_->performTransaction([&] { return insertRawEvents(1000); }));
    int64_t rows = 0;
    {
      // Held in a variable so that the lease stays out until the closing brace, across the trims
      // and writes in between.
      auto lent = database_->store();
      ASSERT_EQ(database_->deleteRawEventsOverAbsoluteLimit(nullptr), 1);
      // 999 rows after the trim plus 10 make the 1009 that the cases start from.
      ASSERT_TRUE(insertRawEvents(10));
      rows = c.change(*lent);
      Error error;
      // For the three cases the trim must delete 509 - 999, so 0, then 1059 - 999 = 60, and 0 for
      // the emptied table. Finding nothing to delete is a success and must leave the error unset.
      EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(&error), std::max<int64_t>(rows - 999, 0));
      EXPECT_FALSE(VODAIsErrorSet(error));
      EXPECT_EQ(lent->rowCount("raw_events", nullptr), std::min<int64_t>(rows, 999));
      rows = std::min<int64_t>(rows, 999);
      // Counted while lent, and written through the lease again.
      ASSERT_TRUE(lent->executeSQL("DELETE FROM raw_events WHERE rowid = (SELECT max(rowid) FROM raw_events)",
                                   nullptr));
      rows = std::max<int64_t>(rows - 1, 0);
    }
    // Returned: the next trim counts once more, and the ones after follow their own writes.
    ASSERT_TRUE(insertRawEvents(1000));
    // The cases arrive here with 508, 998 and 0 rows, so the trim deletes 509, 999 and 1. A count
    // left over from the lease would be off by one in the first two.
    EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(nullptr), rows + 1000 - 999);
    ASSERT_TRUE(insertRawEvents(5));
    EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(nullptr), 5);
    EXPECT_EQ(database_->store()->rowCount("raw_events", nullptr), 999);
    ASSERT_TRUE(database_->store()->executeSQL("DELETE FROM raw_events", nullptr));
  }
}

// Rows gone behind the store's back (on its connection, so the data version stays): the kept count
// says some rows are too many, the delete finds none of them, and the trim fails with an error, so
// that the event path reports it instead of storing on.
TEST_F(VODADatabaseRawEventsTest, ATrimThatFindsFewerRowsThanCountedFailsWithAnError) {
  // Taken before the first trim, because fetching the store later would drop the count and the
  // mismatch this test needs would not arise.
  sqlite3* handle = database_->store()->sqliteHandle();
  ASSERT_TRUE(database_->performTransaction([&] { return insertRawEvents(1000); }));
  ASSERT_EQ(database_->deleteRawEventsOverAbsoluteLimit(nullptr), 1);
  ASSERT_TRUE(insertRawEvents(40));
  // Runs on the raw handle, so the database is not told. It is also the database's own connection,
  // so the version check sees no foreign commit and the kept count stays at 999 + 40 = 1039 while
  // the table is empty.
  ASSERT_EQ(sqlite3_exec(handle, "DELETE FROM raw_events", nullptr, nullptr, nullptr), SQLITE_OK);
  Error error;
  // By the count 40 rows are over the limit, yet the delete removes none. The result is nullopt
  // and not 0, so a caller can tell this failure from a trim that had nothing to do.
  EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(&error), std::nullopt);
  EXPECT_TRUE(VODAIsErrorSet(error));
  // The count went with the failure: the next trim counts and keeps the newest rows.
  ASSERT_TRUE(insertRawEvents(1001));
  // The table was empty before the 1001 inserts, so 1001 - 999 = 2. Working from the old count
  // would give a far larger number.
  EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(nullptr), 2);
  EXPECT_EQ(database_->store()->rowCount("raw_events", nullptr), 999);
}

TEST_F(VODADatabaseRawEventsTest, BundlesAreReadUpToTheSizeLimit) {
  struct Case {
    std::vector<size_t> sizes;
    size_t expected;
  };
  // The limit is 100 bytes. In the first case the 150-byte bundle is over it by itself and is
  // still returned, so one large bundle cannot block the queue. In the second, 40 + 40 = 80 fits
  // and a third would make 120, so two come back.
  for (const Case& c : {Case{{150, 10, 10}, 1}, Case{{40, 40, 40}, 2}}) {
    // Clears the bundles of the previous case, which would otherwise come first and use up the
    // limit.
    ASSERT_TRUE(database_->store()->deleteAllRecords("queue", nullptr));
    double end = 100;
    for (size_t size : c.sizes) queueBundleOfSize(size, end++);
    // The sizes that count are those after inflating: a run of one letter compresses so well that
    // three compressed rows would stay below 100 bytes together.
    auto bundles = database_->queryBundles(10, 100, nullptr);
    ASSERT_TRUE(bundles);
    EXPECT_EQ(bundles->size(), c.expected);
  }
}

TEST_F(VODADatabaseRawEventsTest, RowThatDoesNotInflateIsSkippedAndStays) {
  // These four bytes lack the gzip signature, so inflating them fails. The row has the earlier end
  // time and so stands ahead of the good one.
  queueRow(Bytes{1, 2, 3, 4}, 50);
  queueBundleOfSize(20, 60);
  auto bundles = database_->queryBundles(10, 1000, nullptr);
  ASSERT_EQ(bundles->size(), 1u);
  // Deletes by the row ID returned with the bundle. The row left over is the unreadable one, which
  // shows that the query passed over it without removing it.
  ASSERT_TRUE(database_->deleteBundlesWithRowIDs({bundles->front().second}, nullptr));
  EXPECT_EQ(database_->store()->rowCount("queue", nullptr), 1);
}

TEST_F(VODADatabaseRawEventsTest, BundleChecksAndStoring) {
  auto bundle = metadata("app");
  Error error;
  // The metadata helper sets just the app ID, so the bundle has no end time and must be refused
  // with the message below.
  EXPECT_FALSE(database_->insertBundle(*bundle, false, &error));
  EXPECT_EQ(error.userInfo.find(kLocalizedDescriptionKey)->asString(),
            "Failed to insert bundle without valid timestamp");
  // Fixes the current time at the bundle's own end time, so the bundle counts as fresh and the
  // time recorded by the stale clean-up can be compared exactly.
  ScopedFakeClock clock(1'700'000'000.0);
  NANOSetInt64(bundle.get(), VODAPBMeasurementBundle::end_timestamp_millis, 1'700'000'000'000);
  ASSERT_TRUE(database_->insertBundle(*bundle, true, nullptr));
  EXPECT_EQ(settings_->lastStale, 1'700'000'000.0); // the stale clean-up ran first
  auto bundles = database_->queryBundles(10, 1000, nullptr);
  ASSERT_EQ(bundles->size(), 1u);
  EXPECT_EQ(NANOGetString(bundles->front().first.get(), VODAPBMeasurementBundle::app_id), "app");
  // The bundle carries 1,700,000,000,000 milliseconds; the queue gives the same moment back in
  // seconds.
  EXPECT_EQ(database_->queryLatestBundleTime(nullptr)->asDouble(), 1'700'000'000.0);
}

} // namespace
} // namespace vod

namespace vod {
namespace {

using VODADatabaseEventsTest = VODADatabaseRawEventsTest;

TEST_F(VODADatabaseEventsTest, PublicEventCountEscapesTheUnderscore) {
  // Names starting with an underscore are not public, so "a_b" and "ab" count and "_e" does not.
  // In an SQL LIKE pattern a bare underscore stands for any one character, so an unescaped "_%"
  // would match all three names and leave none to count.
  for (const char* name : {"a_b", "_e", "ab"}) {
    auto aggregates = VODAEventAggregates::initWithName(name, 1, 1, 5.0);
    ASSERT_NE(aggregates, nullptr) << name;
    ASSERT_TRUE(database_->updateEventAggregates(aggregates.get(), nullptr));
  }
  EXPECT_EQ(database_->publicEventCount(nullptr)->asInt64(), 2);
  auto back = database_->eventAggregatesWithName("a_b", nullptr);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->lifetimeCount(), 1);
  // An unknown name gives null, not an aggregate with zero counts.
  EXPECT_EQ(database_->eventAggregatesWithName("missing", nullptr), nullptr);
}

TEST_F(VODADatabaseEventsTest, ThousandAndFirstEventNameFindsTheTableFull) {
  // Fills the table to its 1000 names in one transaction. A failed update returns false, so the
  // whole fill is undone and the assertion stops the test.
  ASSERT_TRUE(database_->performTransaction([&] {
    for (int i = 0; i < 1000; ++i) {
      auto aggregates = VODAEventAggregates::initWithName("e" + std::to_string(i), 1, 1, 1.0);
      if (!database_->updateEventAggregates(aggregates.get(), nullptr)) return false;
    }
    return true;
  }));
  Error error;
  auto extra = VODAEventAggregates::initWithName("e1000", 1, 1, 1.0);
  EXPECT_FALSE(database_->updateEventAggregates(extra.get(), &error));
  EXPECT_EQ(error.userInfo.find(kLocalizedDescriptionKey)->asString(),
            "Failed to insert data type. Table is full");
  // The limit applies to new names only. "e5" already has a row, so its update from 1 to 2 goes
  // through on the full table and the number of rows stays 1000.
  auto existing = database_->eventAggregatesWithName("e5", nullptr);
  existing->incrementLifetimeCount();
  EXPECT_TRUE(database_->updateEventAggregates(existing.get(), nullptr));
  EXPECT_EQ(database_->eventAggregatesWithName("e5", nullptr)->lifetimeCount(), 2);
  EXPECT_EQ(database_->allEventAggregates(nullptr)->size(), 1000u);
}

TEST_F(VODADatabaseEventsTest, CountsStartAgainAfterTheLargest) {
  // 2147483647 is the largest 32-bit signed value. One more gives 0 and not a negative number,
  // which matters because initWithName refuses negative counts, as the check with -1 shows. The
  // bundle count is far from the limit and simply goes from 5 to 6.
  auto aggregates = VODAEventAggregates::initWithName("e", 2147483647, 5, 1.0);
  aggregates->incrementLifetimeCount();
  aggregates->incrementCurrentBundleCount();
  EXPECT_EQ(aggregates->lifetimeCount(), 0);
  EXPECT_EQ(aggregates->currentBundleCount(), 6);
  EXPECT_EQ(VODAEventAggregates::initWithName("e", -1, 0, 1.0), nullptr);
  EXPECT_EQ(VODAEventAggregates::initWithName(std::string(41, 'e'), 0, 0, 1.0), nullptr); // too long
}

} // namespace
} // namespace vod

namespace vod {
namespace {

// Adds a ready-made conditional property to the raw-event fixture. The tests change the name,
// origin or trigger event where they need to and otherwise rely on the times set here.
class VODADatabaseConditionalTest : public VODADatabaseRawEventsTest {
 protected:
  VODAConditionalUserProperty property(const std::string& name, const std::string& origin = "app") {
    VODAConditionalUserProperty p;
    p.name = name;
    p.origin = origin;
    p.value = VODAValue(std::string("gold"));
    p.triggerEventName = "purchase";
    // Created at 1000 with a timeout of 60, the property can be triggered up to and including 1060
    // and is timed out after that. The tests place their clocks around this moment.
    p.triggerTimeout = 60;
    p.timeToLive = 3600;
    p.creationTimestamp = 1000.0;
    // Sets the triggered event but leaves the timed-out event empty, so a read must bring back one
    // event and a null.
    p.triggeredEvent = VODAEvent::initWithOrigin("app", false, "cup_triggered", 0, 0, {});
    return p;
  }
  std::vector<std::string> names(const std::optional<std::vector<VODAConditionalUserProperty>>& found) {
    std::vector<std::string> out;
    // Throws if the query failed, so an error cannot pass for an empty result.
    for (const auto& p : found.value()) out.push_back(p.name);
    // Sorting makes the comparisons independent of the order in which the query returns its rows.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(VODADatabaseConditionalTest, TriggeredUntilTheTimeoutThenTimedOut) {
  VODAConditionalUserProperty tier = property("tier");
  ASSERT_TRUE(database_->updateConditionalUserProperty(&tier, nullptr));
  {
    // Exactly at the timeout, 1000 + 60: the property still triggers and is not yet timed out. The
    // block ends this clock before the next one starts.
    ScopedFakeClock clock(1060.0);
    EXPECT_EQ(names(database_->triggeredConditionalUserProperties("purchase", nullptr)),
              std::vector<std::string>{"tier"});
    EXPECT_TRUE(database_->timedOutConditionalUserProperties(nullptr)->empty());
  }
  // Half a second later the two queries swap their answers, so at either time the property is
  // found by exactly one of them.
  ScopedFakeClock clock(1060.5);
  EXPECT_TRUE(database_->triggeredConditionalUserProperties("purchase", nullptr)->empty());
  EXPECT_EQ(names(database_->timedOutConditionalUserProperties(nullptr)), std::vector<std::string>{"tier"});
  auto back = database_->conditionalUserPropertyWithName("tier", nullptr);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->value->stringValue(), "gold");
  ASSERT_NE(back->triggeredEvent, nullptr);
  EXPECT_EQ(back->triggeredEvent->name(), "cup_triggered");
  EXPECT_EQ(back->timedOutEvent, nullptr);
}

TEST_F(VODADatabaseConditionalTest, CorruptTriggeredEventDropsTheRow) {
  VODAConditionalUserProperty tier = property("tier");
  ASSERT_TRUE(database_->updateConditionalUserProperty(&tier, nullptr));
  // Overwrites the stored event blob through the store, because the database's own update would
  // write a well-formed message.
  ASSERT_TRUE(
      database_->store()->updateRecord(Dictionary{{"triggered_event", Value(Bytes{0xff, 0xff, 0xff})}},
                                       "conditional_properties", "name", Value("tier"), nullptr));
  // At this time the property is past its timeout and would be returned if its event could be
  // read.
  ScopedFakeClock clock(1060.5);
  EXPECT_TRUE(database_->timedOutConditionalUserProperties(nullptr)->empty());
  // A lookup by name must not give the property back either, not even with its event left out.
  EXPECT_FALSE(database_->conditionalUserPropertyWithName("tier", nullptr));
  EXPECT_TRUE(logged("I-ACS012036"));
}

TEST_F(VODADatabaseConditionalTest, PrefixAndOriginAreTextNotPatterns) {
  // "axb2" would match the prefix "a_b", and the origin "app" would match "a_p", if the underscore
  // acted as a wildcard. The rows are chosen so that either mistake adds a name to a result below.
  for (const auto& [name, origin] : std::vector<std::pair<std::string, std::string>>{
           {"a_b1", "app"}, {"axb2", "app"}, {"a_b3", "a_p"}, {"c", "app"}}) {
    VODAConditionalUserProperty p = property(name, origin);
    ASSERT_TRUE(database_->updateConditionalUserProperty(&p, nullptr));
  }
  EXPECT_EQ(names(database_->conditionalUserPropertiesWithPrefix("a_b", "", nullptr)),
            (std::vector<std::string>{"a_b1", "a_b3"}));
  EXPECT_EQ(names(database_->conditionalUserPropertiesWithPrefix("a_b", "app", nullptr)),
            std::vector<std::string>{"a_b1"});
  // An empty prefix or an empty origin means no restriction on that side; with both empty, all
  // four rows come back.
  EXPECT_EQ(names(database_->conditionalUserPropertiesWithPrefix("", "a_p", nullptr)),
            std::vector<std::string>{"a_b3"});
  EXPECT_EQ(database_->conditionalUserPropertiesWithPrefix("", "", nullptr)->size(), 4u);
  // Written without a trigger event name, the column is NULL again.
  VODAConditionalUserProperty c = property("c");
  c.triggerEventName.clear();
  ASSERT_TRUE(database_->updateConditionalUserProperty(&c, nullptr));
  auto rows = database_->store()->recordsForQuery(
      "SELECT trigger_event_name FROM conditional_properties WHERE name=?", {Value("c")}, nullptr);
  EXPECT_TRUE(rows->front().find("trigger_event_name")->isNull());
}

TEST_F(VODADatabaseConditionalTest, WildcardsAndTheEscapeCharacterInAPrefixAreText) {
  // Each name doubles as its origin, so the same five strings test both filters.
  for (const char* name : {"a%b", "axb", "a!b", "a!!b", "ab"}) {
    VODAConditionalUserProperty p = property(name, name);
    ASSERT_TRUE(database_->updateConditionalUserProperty(&p, nullptr));
  }
  // As a wildcard the percent sign would let this prefix match all five names.
  EXPECT_EQ(names(database_->conditionalUserPropertiesWithPrefix("a%", "", nullptr)),
            std::vector<std::string>{"a%b"});
  // Both names starting with "a!" must be found, whether one or two exclamation marks follow the
  // "a". "a!!b" comes first because "!" sorts before "b".
  EXPECT_EQ(names(database_->conditionalUserPropertiesWithPrefix("a!", "", nullptr)),
            (std::vector<std::string>{"a!!b", "a!b"}));
  EXPECT_EQ(names(database_->conditionalUserPropertiesWithPrefix("", "a!b", nullptr)),
            std::vector<std::string>{"a!b"});
  // No row has the origin "%", so the result is empty; read as a pattern it would match all five.
  EXPECT_TRUE(database_->conditionalUserPropertiesWithPrefix("", "%", nullptr)->empty());
}

} // namespace
} // namespace vod

namespace vod {
namespace {

// Writes bytes as an SQLite blob literal, high half of each byte first: 0x0A becomes 0A, and no
// bytes at all give X''. This lets a test put exact blobs into a plain SQL statement.
std::string hexBlob(const Bytes& bytes) {
  static const char* const kDigits = "0123456789ABCDEF";
  std::string out = "X'";
  for (uint8_t byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out + "'";
}

// A stored event message holding parameters (name, text) and the origin "app".
Bytes storedEventBytes(const std::vector<std::pair<std::string, std::string>>& parameters) {
  std::vector<std::shared_ptr<VODAPBEventParam>> params;
  for (const auto& [name, text] : parameters) {
    auto param = VODAPBEventParam::initWithMessageInfo();
    NANOSetString(param.get(), VODAPBEventParam::name, name);
    NANOSetString(param.get(), VODAPBEventParam::string_value, text);
    params.push_back(param);
  }
  auto event = VODAPBEvent::initWithMessageInfo();
  NANOSetArray(event.get(), VODAPBEvent::params, params);
  NANOSetInt64(event.get(), VODAPBEvent::timestamp_millis, 5000);
  return *event->protoBuffer();
}

// The bundling read decodes each row in place as the dictionary of the row decodes, for plain rows
// and for every other kind: a refused or beyond-ASCII name, a long text, a damaged or empty blob,
// text where a blob belongs, a name or time of another type. Same events, errors, row IDs and log lines.
TEST_F(VODADatabaseRawEventsTest, BundlingReadDecodesRowsAsTheirDictionariesDo) {
  const int64_t fp = 42;
  auto plain =
      VODAEvent::initWithOrigin("app", true, "compra", 100.5, 0, {{"n", VODAObject(Value(int64_t{3}))}});
  // One row written by the database itself stands beside the hand-written ones, so the results
  // must number rows.size() + 1.
  ASSERT_TRUE(database_->insertRawEvent(plain.get(), fp, false, nullptr));
  const std::string columns =
      "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) ";
  // The rows cover, in order: a name beyond ASCII, a 300-character text, a name with a space, no
  // origin, a cut-off message, an empty blob, text for a blob, a blob for a name, text for a time,
  // an integer time and an event name beyond ASCII. In X'0A05FFFF' the field claims 5 bytes but
  // just 2 follow.
  const std::vector<std::string> rows = {
      "VALUES ('e', 1.25, 42, " + hexBlob(storedEventBytes({{"_o", "app"}, {"año", "x"}})) + ", 0)",
      "VALUES ('e', 1.25, 42, " + hexBlob(storedEventBytes({{"_o", "app"}, {"t", std::string(300, 'a')}})) +
          ", 0)",
      "VALUES ('e', 1.25, 42, " + hexBlob(storedEventBytes({{"_o", "app"}, {"mal nombre", "x"}})) + ", 0)",
      "VALUES ('e', 1.25, 42, " + hexBlob(storedEventBytes({{"a", "x"}})) + ", 0)",
      "VALUES ('e', 1.25, 42, X'0A05FFFF', 0)",
      "VALUES ('e', 1.25, 42, X'', 0)",
      "VALUES ('e', 1.25, 42, 'text', 0)",
      "VALUES (X'65', 1.25, 42, " + hexBlob(storedEventBytes({{"_o", "app"}})) + ", 0)",
      "VALUES ('e', 'later', 42, " + hexBlob(storedEventBytes({{"_o", "app"}})) + ", 0)",
      "VALUES ('e', 7, 42, " + hexBlob(storedEventBytes({{"_o", "app"}})) + ", 0)",
      "VALUES ('compraña', 2.5, 42, " + hexBlob(storedEventBytes({{"_o", "app"}})) + ", 0)",
  };
  for (const std::string& values : rows)
    ASSERT_TRUE(database_->store()->executeSQL(columns + values, nullptr));

  // The outcome for one row from either way of reading: an event, or the error text if there is
  // none. A row ID of -1 marks one that was not filled in.
  struct Read {
    int64_t rowID = -1;
    std::shared_ptr<VODARawEventData> raw;
    std::string error;
  };
  // Counts the monitor's log lines so far; the difference around a pass is the number that pass
  // wrote.
  auto linesNow = [&] { return lines(*VODAMeasurement::monitor()).size(); };
  size_t before = linesNow();
  std::vector<Read> inPlace;
  // The callback is given the rows that fail too, with a null event and the error, whereas the
  // returned list holds just the decoded ones.
  auto events = database_->decodedRawEventsWithMetadataFingerprint(
      fp, nullptr,
      [&](size_t, int64_t rowID, const std::shared_ptr<VODARawEventData>& raw, const Error& error) {
        inPlace.push_back({rowID, raw, raw ? std::string() : error.description()});
        return true;
      });
  size_t inPlaceLines = linesNow() - before;
  ASSERT_TRUE(events);

  before = linesNow();
  std::vector<Read> fromDictionaries;
  // Reads the same rows in the same row ID order, so entry i of both lists describes the same row.
  // The rowid is named explicitly because "*" need not include it.
  auto records = database_->store()->recordsForQuery(
      "SELECT rowid, * FROM raw_events WHERE metadata_fingerprint = ? ORDER BY rowid ASC LIMIT ?",
      {Value(fp), Value(1000)}, nullptr);
  ASSERT_TRUE(records);
  for (const Dictionary& record : *records) {
    Error error;
    auto raw = database_->rawEventDataFromDictionary(record, &error);
    fromDictionaries.push_back(
        {record.find("rowid")->asInt64(), raw, raw ? std::string() : error.description()});
  }
  EXPECT_EQ(linesNow() - before, inPlaceLines);
  // Without this the comparison above could hold with no lines on either side; some of the damaged
  // rows must have been logged.
  EXPECT_GT(inPlaceLines, 0u);

  ASSERT_EQ(inPlace.size(), rows.size() + 1);
  ASSERT_EQ(fromDictionaries.size(), inPlace.size());
  size_t decoded = 0;
  for (size_t i = 0; i < inPlace.size(); ++i) {
    SCOPED_TRACE(i);
    const Read& a = inPlace[i];
    const Read& b = fromDictionaries[i];
    EXPECT_EQ(a.rowID, b.rowID);
    EXPECT_EQ(a.error, b.error);
    // Must stop the test on a mismatch, because the code below dereferences both events once the
    // first is known to exist.
    ASSERT_EQ(a.raw != nullptr, b.raw != nullptr);
    if (!a.raw) continue;
    ++decoded;
    EXPECT_EQ(a.raw->rowID(), b.raw->rowID());
    EXPECT_EQ(a.raw->metadataFingerprint(), b.raw->metadataFingerprint());
    const VODAEvent& x = *a.raw->rawEvent();
    const VODAEvent& y = *b.raw->rawEvent();
    EXPECT_EQ(x.name(), y.name());
    EXPECT_EQ(x.origin(), y.origin());
    EXPECT_EQ(x.timestamp(), y.timestamp());
    EXPECT_EQ(x.previousTimestamp(), y.previousTimestamp());
    // Comparing the encoded messages also covers the parameters, which the field checks above do
    // not look at.
    EXPECT_EQ(x.encodedProtoEvent(), y.encodedProtoEvent());
  }
  EXPECT_EQ(events->size(), decoded);
  // Makes sure that a good part of the rows really decoded; if both ways refused everything, the
  // comparisons in the loop would agree and prove little.
  EXPECT_GE(decoded, 6u);
}

} // namespace
} // namespace vod
