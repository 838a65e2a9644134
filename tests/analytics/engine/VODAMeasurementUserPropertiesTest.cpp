// Removing a user property in the engine: the property goes from the database and from what the
// queries answer, a name that does not exist is removed all the same, and a disabled engine keeps
// what it holds.
#include "analytics/engine/VODAMeasurement.h"
#include "analytics/model/VODAEvent.h"
#include "analytics/storage/VODADatabase.h"
#include "tests/analytics/engine/EngineTestSupport.h"

#include <future>
#include <gtest/gtest.h>

namespace vod {
namespace {

class VODAMeasurementUserPropertiesTest : public analyticstest::EngineTest {
 protected:
  static std::shared_ptr<VODAUserAttribute> property(const std::string& origin, const std::string& name,
                                                     VODAValue value) {
    auto attribute = VODAUserAttribute::initWithOrigin(origin, name, value, 1'700'000'000.0);
    EXPECT_TRUE(attribute) << name;
    return attribute;
  }
  // A removal request as the public interface makes it: only the name counts.
  static std::shared_ptr<VODAUserAttribute> removal(const std::string& name) {
    return property("", name, VODAValue(0.0));
  }
  Dictionary properties(bool includingInternal) {
    std::promise<Dictionary> answer;
    engine_->userPropertiesIncludingInternal(includingInternal,
                                             [&](Dictionary found) { answer.set_value(std::move(found)); });
    return answer.get_future().get();
  }
  int64_t storedRows() {
    int64_t rows = -1;
    engine_->scheduleOnWorkerQueue(
        [&] { rows = engine_->database()->store()->rowCount("user_attributes", nullptr).value_or(-1); });
    drain();
    return rows;
  }
};

TEST_F(VODAMeasurementUserPropertiesTest, ARemovedPropertyLeavesTheDatabaseAndTheAnswers) {
  start("1:1234:ios:abcd");
  int64_t before = storedRows(); // the first open's own properties
  engine_->setUserAttribute(property("app", "tienda", VODAValue(std::string("centro"))));
  engine_->setUserAttribute(property("app", "nivel", VODAValue(int64_t{3})));
  drain();
  ASSERT_EQ(storedRows(), before + 2);
  Dictionary set = properties(false);
  ASSERT_TRUE(set.find("tienda"));
  EXPECT_EQ(*set.find("tienda"), Value("centro"));

  engine_->removeUserAttribute(removal("tienda"));
  drain();
  EXPECT_EQ(storedRows(), before + 1);
  Dictionary left = properties(false);
  EXPECT_FALSE(left.find("tienda"));
  ASSERT_TRUE(left.find("nivel"));
  EXPECT_EQ(*left.find("nivel"), Value(int64_t{3}));
  // Internal properties (the first open time) are untouched.
  EXPECT_TRUE(properties(true).find("_fot"));
  EXPECT_EQ(loggedCount("I-ACS023075"), 1); // removing
  EXPECT_EQ(loggedCount("I-ACS023078"), 1); // removed

  // A name that is not there is removed all the same: no error, nothing else goes.
  engine_->removeUserAttribute(removal("no_existe"));
  drain();
  EXPECT_EQ(loggedCount("I-ACS023078"), 2);
  EXPECT_EQ(loggedCount("I-ACS023077"), 0);
  EXPECT_EQ(storedRows(), before + 1);

  // Nothing to remove: a warning, nothing scheduled.
  engine_->removeUserAttribute(nullptr);
  drain();
  EXPECT_EQ(loggedCount("I-ACS023074"), 1);
  EXPECT_EQ(loggedCount("I-ACS023075"), 2);

  // A disabled engine keeps what it holds, and still answers from it.
  engine_->setEnabled(false);
  engine_->removeUserAttribute(removal("nivel"));
  drain();
  EXPECT_EQ(loggedCount("I-ACS023076"), 1);
  EXPECT_EQ(storedRows(), before + 1);
  EXPECT_TRUE(properties(false).find("nivel"));
}

} // namespace
} // namespace vod
