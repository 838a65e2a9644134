/*
 * Stores user attributes through the database and reads them back by name, by origin and as lists.
 * The set helper builds an attribute and writes it, so a test fails whether the model or the
 * database refuses it; tests about refusal build the attribute themselves and look at the error.
 * The rest covers which names count as internal, the lifetime value names, the limit on rows and
 * the undoing of a failed transaction.
 */
#include "analytics/storage/VODADatabase.h"
#include "tests/analytics/DatabaseTestSupport.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace vod {
namespace {

using analyticstest::errorText;

class VODADatabaseUserAttributesTest : public analyticstest::DatabaseTest {
 protected:
  bool set(const std::string& name, VODAValue value, double at = 1.0, const std::string& origin = "app") {
    auto attribute = VODAUserAttribute::initWithOrigin(origin, name, value, at);
    EXPECT_NE(attribute, nullptr) << name;
    // A null attribute has been reported by the line above; the check keeps it from being
    // dereferenced and makes the helper return false.
    return attribute && database_->updateUserAttribute(attribute.get(), nullptr);
  }
  static std::vector<std::string>
  names(const std::optional<std::vector<std::shared_ptr<VODAUserAttribute>>>& attributes) {
    std::vector<std::string> out;
    // value() throws when the query failed, so a failure cannot pass for an empty list.
    for (const auto& attribute : attributes.value()) out.push_back(attribute->name());
    return out;
  }
};

TEST_F(VODADatabaseUserAttributesTest, ValuesKeepTheirTypeOriginAndTime) {
  ASSERT_TRUE(set("tier", VODAValue(std::string("gold")), 10.5, "auto"));
  ASSERT_TRUE(set("score", VODAValue(2.5)));
  ASSERT_TRUE(set("level", VODAValue(int64_t{7})));
  // typeof gives the storage class SQLite really used for each cell, which is what lets 2.5 and 7
  // come back as different types. New rows get growing rowids, so the order is that of the three
  // calls above.
  auto stored = database_->store()->recordsForQuery(
      "SELECT name, typeof(value) AS type FROM user_attributes ORDER BY rowid", {}, nullptr);
  ASSERT_EQ(stored->size(), 3u);
  EXPECT_EQ((*stored)[0].find("type")->asString(), "text");
  EXPECT_EQ((*stored)[1].find("type")->asString(), "real");
  EXPECT_EQ((*stored)[2].find("type")->asString(), "integer");
  auto tier = database_->userAttributeWithName("tier", nullptr);
  ASSERT_NE(tier, nullptr);
  EXPECT_EQ(tier->value(), VODAValue(std::string("gold")));
  EXPECT_EQ(tier->origin(), "auto");
  EXPECT_EQ(tier->lastSetTimestamp(), 10.5);
  EXPECT_EQ(database_->userAttributeWithName("score", nullptr)->value(), VODAValue(2.5));
  EXPECT_EQ(database_->userAttributeWithName("level", nullptr)->value(), VODAValue(int64_t{7}));
  // Setting again replaces the row.
  ASSERT_TRUE(set("level", VODAValue(int64_t{8}), 2.0));
  EXPECT_EQ(database_->userAttributeWithName("level", nullptr)->value(), VODAValue(int64_t{8}));
  Error error;
  // An unknown name gives null with the error untouched. Null alone therefore does not tell a
  // missing attribute from a failed query; the error code does.
  EXPECT_EQ(database_->userAttributeWithName("missing", &error), nullptr);
  EXPECT_EQ(error.code, 0);
  EXPECT_EQ(database_->containsUserAttributeWithName("tier", nullptr)->asInt64(), 1);
  ASSERT_TRUE(database_->deleteUserAttributeWithName("tier", nullptr));
  EXPECT_EQ(database_->containsUserAttributeWithName("tier", nullptr)->asInt64(), 0);
  // Left are score and level. tier is deleted and had origin "auto" anyway, and setting level
  // twice kept one row.
  EXPECT_EQ(database_->userAttributeCountForOrigin("app", nullptr)->asInt64(), 2);
}

TEST_F(VODADatabaseUserAttributesTest, RefusedAttributesAndArguments) {
  Error error;
  EXPECT_FALSE(database_->updateUserAttribute(nullptr, &error));
  EXPECT_EQ(error.code, 1);
  // The model accepts an empty origin; it is the database that refuses it. The code is 2 for this
  // and 1 for a null attribute.
  auto noOrigin = VODAUserAttribute::initWithOrigin("", "tier", VODAValue(std::string("gold")), 1.0);
  ASSERT_NE(noOrigin, nullptr);
  error = Error();
  EXPECT_FALSE(database_->updateUserAttribute(noOrigin.get(), &error));
  EXPECT_EQ(error.code, 2);
  EXPECT_EQ(database_->store()->rowCount("user_attributes", nullptr), 0);
  EXPECT_TRUE(logged("I-ACS012021"));
  EXPECT_TRUE(logged("I-ACS012022"));
  error = Error();
  // The result is an empty optional, not a count of 0, so a caller can tell a bad argument from an
  // origin without attributes.
  EXPECT_FALSE(database_->userAttributeCountForOrigin("", &error));
  EXPECT_EQ(errorText(error), "Received empty user property origin for count query");
  error = Error();
  EXPECT_FALSE(database_->containsUserAttributeWithName("", &error));
  EXPECT_EQ(errorText(error), "Received empty user property name for exists query");
}

TEST_F(VODADatabaseUserAttributesTest, TheAppSeesOnlyItsOwnProperties) {
  for (const char* name : {"_fot", "rivudiza_x", "first_open_time", "user_id", "a_b", "level"})
    ASSERT_TRUE(set(name, VODAValue(int64_t{1})));
  // The list hides four of the six: the one with a leading underscore, the reserved prefix and the
  // two reserved names. The count below is looser and leaves out the underscore name alone, so it
  // gives 5 where the list has 2.
  EXPECT_EQ(names(database_->userAttributesIncludingInternal(false, nullptr)),
            (std::vector<std::string>{"a_b", "level"}));
  EXPECT_EQ(database_->userAttributesIncludingInternal(true, nullptr)->size(), 6u);
  // "_" is escaped in the count: "a_b" is public, "_fot" is not.
  EXPECT_EQ(database_->publicUserAttributeCount(nullptr)->asInt64(), 5);
}

TEST_F(VODADatabaseUserAttributesTest, LifetimeValuesAreTheLtvNamesNewestFirst) {
  ASSERT_TRUE(set("_ltv_USD", VODAValue(10.0), 3.0));
  ASSERT_TRUE(set("_ltv_EUR", VODAValue(20.0), 5.0));
  ASSERT_TRUE(set("_ltv_JPY", VODAValue(30.0), 4.0));
  // Each would match were "_" a one-character wildcard.
  for (const char* name : {"altv_score", "xltvxUSD", "_ltvx", "aaltv_1"})
    ASSERT_TRUE(set(name, VODAValue(1.0), 9.0));
  // The order follows the set times 5, 4 and 3, not the order of insertion and not the amounts.
  // The four other names were set at time 9, so one matched by mistake would stand at the head.
  EXPECT_EQ(names(database_->allLifetimeValueUserAttributes(nullptr)),
            (std::vector<std::string>{"_ltv_EUR", "_ltv_JPY", "_ltv_USD"}));
}

TEST_F(VODADatabaseUserAttributesTest, TableHoldsAThousandNamesAndATransactionRollsBack) {
  // The names p0 to p999 fill the table exactly, so p1000 is refused while p5, already there, can
  // still be replaced.
  ASSERT_TRUE(database_->performTransaction([&] {
    for (int i = 0; i < 1000; ++i) {
      if (!set("p" + std::to_string(i), VODAValue(int64_t{i}))) return false;
    }
    return true;
  }));
  auto extra = VODAUserAttribute::initWithOrigin("app", "p1000", VODAValue(int64_t{1}), 1.0);
  Error error;
  EXPECT_FALSE(database_->updateUserAttribute(extra.get(), &error));
  EXPECT_EQ(errorText(error), "Failed to insert data type. Table is full");
  EXPECT_TRUE(set("p5", VODAValue(int64_t{55})));
  EXPECT_EQ(database_->userAttributesIncludingInternal(true, nullptr)->size(), 1000u);

  // A unit that fails half-way leaves nothing behind.
  auto noOrigin = VODAUserAttribute::initWithOrigin("", "p2", VODAValue(int64_t{2}), 1.0);
  // Deleting p1 succeeds, then the attribute without an origin is refused and the function returns
  // false. The rollback must bring p1 back; p5 keeps the 55 written before the transaction began.
  EXPECT_FALSE(database_->performTransaction([&] {
    if (!database_->deleteUserAttributeWithName("p1", nullptr)) return false;
    return database_->updateUserAttribute(noOrigin.get(), nullptr);
  }));
  EXPECT_EQ(database_->containsUserAttributeWithName("p1", nullptr)->asInt64(), 1);
  EXPECT_EQ(database_->userAttributeWithName("p5", nullptr)->value(), VODAValue(int64_t{55}));
}

} // namespace
} // namespace vod
