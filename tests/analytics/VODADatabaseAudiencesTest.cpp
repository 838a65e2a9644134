/*
 * Checks the storage behind audiences: event and property filters, the results computed for each
 * audience, and the fingerprints that keep a purchase from being counted twice. Filters are stored
 * under an audience and filter ID and looked up by event or property name, while results are
 * stored per audience. The tests go through the database object and look at the store beneath it
 * for row counts, raw columns and statement texts. They also pin what stays behind when an update
 * stops halfway, alone and inside a transaction.
 */
#include "analytics/storage/VODADatabase.h"
#include "tests/analytics/DatabaseTestSupport.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace vod {
namespace {

using analyticstest::errorText;

class VODADatabaseAudiencesTest : public analyticstest::DatabaseTest {
 protected:
  // Every statement text prepared from now on.
  std::vector<std::string>& traceStatements() {
    // The text is copied into the list, because the view need not outlive the call. The caller
    // gets a reference, so the list it holds keeps growing as more statements are prepared.
    database_->store()->setPrepareObserver([this](std::string_view sql) { prepared_.emplace_back(sql); });
    return prepared_;
  }
  std::vector<int32_t> audiencesWithResults() {
    std::vector<int32_t> out;
    // The result is kept in a local because the loop walks over a reference into it; a temporary
    // could be gone before the first step. IDs come out in the container's order, which the tests
    // compare with ascending lists.
    auto all = database_->allFilterResults(nullptr);
    for (const auto& [id, result] : all.value()) out.push_back(id);
    return out;
  }
  std::vector<std::string> prepared_;
};

TEST_F(VODADatabaseAudiencesTest, FiltersAreReplacedByKeyAndFoundByName) {
  ASSERT_TRUE(database_->updateEventFilters({{3, 1, "purchase", {1}}, {3, 2, "login", {2}}}, nullptr));
  // The same pair of IDs (3, 1) replaces the earlier filter, so the lookup finds one row with the
  // new bytes 9, 9 and not two.
  ASSERT_TRUE(database_->updateEventFilters({{3, 1, "purchase", {9, 9}}}, nullptr));
  auto purchase = database_->eventFiltersForEventName("purchase", nullptr);
  ASSERT_TRUE(purchase);
  ASSERT_EQ(purchase->size(), 1u);
  EXPECT_EQ(purchase->front().audienceID, 3);
  EXPECT_EQ(purchase->front().filterID, 1);
  EXPECT_EQ(purchase->front().data, (Bytes{9, 9}));
  EXPECT_TRUE(database_->eventFiltersForEventName("unknown", nullptr)->empty());

  ASSERT_TRUE(database_->updatePropertyFilters({{7, 1, "tier", {5}}, {3, 4, "tier", {6}}}, nullptr));
  auto tier = database_->propertyFiltersForPropertyName("tier", nullptr);
  ASSERT_EQ(tier->size(), 2u);
  EXPECT_EQ(tier->back().propertyName, "tier");
  auto ids = *database_->allAudienceIDs(nullptr);
  // No order is promised for the IDs, so they are sorted first. Audience 3 has both event and
  // property filters and must still appear once.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int32_t>{3, 7}));

  // Name and data are empty here, which an update would refuse; deleting needs only the two IDs.
  ASSERT_TRUE(database_->deleteEventFilters({{3, 2, "", {}}}, nullptr)); // by key alone
  EXPECT_TRUE(database_->eventFiltersForEventName("login", nullptr)->empty());
  // Filter (7, 9) was never stored, and asking to delete it is not a failure. Only (3, 4) is left
  // for "tier".
  ASSERT_TRUE(database_->deletePropertyFilters({{7, 1, "", {}}, {7, 9, "", {}}}, nullptr));
  EXPECT_EQ(database_->propertyFiltersForPropertyName("tier", nullptr)->size(), 1u);
  ASSERT_TRUE(database_->deleteAllEventFilters(nullptr));
  ASSERT_TRUE(database_->deleteAllPropertyFilters(nullptr));
  EXPECT_TRUE(database_->allAudienceIDs(nullptr)->empty());
}

TEST_F(VODADatabaseAudiencesTest, ArgumentChecks) {
  // Each call is reduced to success or failure, so updates, deletes and lookups with different
  // return types share one loop. An empty list or name must be refused with code 1 and its own
  // message, not treated as having nothing to do.
  struct Case {
    const char* what;
    std::function<bool(Error*)> call;
    std::string message;
  };
  VODADatabase& db = *database_;
  const Case cases[] = {
      {"event filters to update", [&](Error* e) { return db.updateEventFilters({}, e); },
       "Received empty event filters to update"},
      {"property filters to update", [&](Error* e) { return db.updatePropertyFilters({}, e); },
       "Received empty property filters to update"},
      {"results to update", [&](Error* e) { return db.updateFilterResults({}, e); },
       "Received empty filter results to update"},
      {"results to delete", [&](Error* e) { return db.deleteFilterResults({}, e); },
       "Received empty filter results to delete"},
      {"event filters to delete", [&](Error* e) { return db.deleteEventFilters({}, e); },
       "Received empty event filters to delete"},
      {"property filters to delete", [&](Error* e) { return db.deletePropertyFilters({}, e); },
       "Received empty property filters to delete"},
      {"event name", [&](Error* e) { return db.eventFiltersForEventName("", e).has_value(); },
       "Received empty event name for getting event filters"},
      {"property name", [&](Error* e) { return db.propertyFiltersForPropertyName("", e).has_value(); },
       "Received empty property name for getting property filters"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    Error error;
    EXPECT_FALSE(test.call(&error));
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(errorText(error), test.message);
  }
}

TEST_F(VODADatabaseAudiencesTest, RefusedFilterStopsTheUpdateAndATransactionKeepsNothing) {
  // Alone, the elements before the refused one stay written.
  Error error;
  // The second filter has no name. The first is already written by then and the third is never
  // tried, which leaves exactly one row.
  EXPECT_FALSE(database_->updateEventFilters({{1, 1, "a", {1}}, {1, 2, "", {1}}, {1, 3, "c", {1}}}, &error));
  EXPECT_EQ(error.code, 1); // the refused element reaches the store as an empty record
  EXPECT_EQ(database_->store()->rowCount("event_filters", nullptr), 1);
  EXPECT_TRUE(logged("I-ACS012027"));
  // A property filter without data is refused too, even though its name is present.
  EXPECT_FALSE(database_->updatePropertyFilters({{1, 1, "p", {}}}, nullptr));
  EXPECT_TRUE(logged("I-ACS012032"));
  // Inside a transaction the whole unit goes.
  EXPECT_FALSE(database_->performTransaction([&] {
    // The delete and the first "b" filter succeed, then the one without data makes the block
    // return false. The rollback brings the deleted "a" filter back and drops the new "b".
    return database_->deleteAllEventFilters(nullptr) &&
           database_->updateEventFilters({{2, 1, "b", {1}}, {2, 2, "b", {}}}, nullptr);
  }));
  auto kept = database_->eventFiltersForEventName("a", nullptr);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_TRUE(database_->eventFiltersForEventName("b", nullptr)->empty());
}

TEST_F(VODADatabaseAudiencesTest, ResultsStoreEmptyPreviousAsNullAndRefuseEmptyCurrent) {
  // The fields are audience, current results and previous results, so audience 3 has no previous
  // results and audience 7 has both.
  ASSERT_TRUE(database_->updateFilterResults({{3, {1, 2}, {}}, {7, {3}, {4}}}, nullptr));
  auto rows = database_->store()->recordsForQuery(
      "SELECT previous_results FROM audience_filter_values WHERE audience_id = ?", {Value(3)}, nullptr);
  // The raw column is read because the typed result below shows an empty list either way and can't
  // tell NULL from empty bytes.
  EXPECT_TRUE(rows->front().find("previous_results")->isNull());
  auto three = database_->filterResultForAudienceID(3, nullptr);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->currentResults, (Bytes{1, 2}));
  EXPECT_TRUE(three->previousResults.empty());
  EXPECT_EQ(database_->filterResultForAudienceID(7, nullptr)->previousResults, Bytes{4});
  Error error;
  // An audience without results gives an empty answer with code 0, so callers must look at the
  // error to tell it from a failed read.
  EXPECT_FALSE(database_->filterResultForAudienceID(8, &error));
  EXPECT_EQ(error.code, 0); // none, not a failure
  // Previous results alone are not enough: without current ones the record is refused, and the
  // last check shows that audience 9 was not stored.
  EXPECT_FALSE(database_->updateFilterResults({{9, {}, {5}}}, &error));
  EXPECT_TRUE(logged("I-ACS012035"));
  EXPECT_EQ(audiencesWithResults(), (std::vector<int32_t>{3, 7}));
}

TEST_F(VODADatabaseAudiencesTest, DeletesBindTheirIdentifiers) {
  ASSERT_TRUE(database_->updateFilterResults({{3, {1}, {}}, {7, {1}, {}}, {9, {1}, {}}}, nullptr));
  ASSERT_TRUE(database_->updateEventFilters({{3, 1, "e", {1}}, {3, 2, "e", {1}}}, nullptr));
  // The observer is installed after the setup above, so the inserts are not in the list.
  std::vector<std::string>& prepared = traceStatements();
  // Audience 3 is named twice with different data. The delete goes by audience alone and accepts
  // the repeat, leaving only 9.
  ASSERT_TRUE(database_->deleteFilterResults({{3, {1}, {}}, {3, {2}, {}}, {7, {1}, {}}}, nullptr));
  EXPECT_EQ(audiencesWithResults(), std::vector<int32_t>{9});
  ASSERT_TRUE(database_->deleteEventFilters({{3, 2, "e", {}}}, nullptr));
  EXPECT_EQ(database_->eventFiltersForEventName("e", nullptr)->size(), 1u);
  // No identifier is ever part of a statement's text.
  ASSERT_FALSE(prepared.empty());
  for (const std::string& sql : prepared) {
    // Only deletes are checked. An ID written into the text instead of bound would show up as a
    // digit, so finding none proves the binding.
    if (sql.find("DELETE") == std::string::npos) continue;
    EXPECT_EQ(sql.find_first_of("0123456789"), std::string::npos) << sql;
  }
}

TEST_F(VODADatabaseAudiencesTest, PurchaseFingerprintsAreStoredOnceAndTheNewestThousandKept) {
  // An empty fingerprint is never stored; the answer is the same false as for a duplicate.
  EXPECT_EQ(database_->insertIfNotDuplicatePurchaseFingerprint("", nullptr), false);
  EXPECT_EQ(database_->insertIfNotDuplicatePurchaseFingerprint("f0", nullptr), true);
  EXPECT_EQ(database_->insertIfNotDuplicatePurchaseFingerprint("f0", nullptr), false);
  // A quote is text like any other.
  EXPECT_EQ(database_->insertIfNotDuplicatePurchaseFingerprint("x' OR '1'='1", nullptr), true);
  // Finding the quoted text again as a duplicate shows that it was stored and compared as it
  // stands.
  EXPECT_EQ(database_->insertIfNotDuplicatePurchaseFingerprint("x' OR '1'='1", nullptr), false);
  ASSERT_TRUE(database_->performTransaction([&] {
    for (int i = 1; i <= 999; ++i) {
      // Anything but true ends the block with false, so an unexpected duplicate or a failed insert
      // fails the test at once.
      if (database_->insertIfNotDuplicatePurchaseFingerprint("f" + std::to_string(i), nullptr) != true)
        return false;
    }
    return true;
  }));
  // 1001 stored so far: the oldest ("f0") went with the last insert.
  EXPECT_EQ(database_->store()->rowCount("purchase_transactions", nullptr), 1000);
  // Since "f0" was dropped, it counts as new again. The total stays at 1000, so another row had to
  // make room for it, while the recent "f999" is still known.
  EXPECT_EQ(database_->insertIfNotDuplicatePurchaseFingerprint("f0", nullptr), true);
  EXPECT_EQ(database_->store()->rowCount("purchase_transactions", nullptr), 1000);
  EXPECT_EQ(database_->insertIfNotDuplicatePurchaseFingerprint("f999", nullptr), false);
}

} // namespace
} // namespace vod
