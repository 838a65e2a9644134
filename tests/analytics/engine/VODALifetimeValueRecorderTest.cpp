// The lifetime value per currency over a real analytics database: purchases add to their currency's
// total, and a currency past the tracked limit replaces the one whose total was set longest ago.
#include "analytics/engine/VODALifetimeValueRecorder.h"

#include "analytics/model/VODAEvent.h"
#include "analytics/storage/VODADatabase.h"
#include "platform/threads/Clock.h"
#include "tests/analytics/DatabaseTestSupport.h"

#include <gtest/gtest.h>
#include <map>
#include <string>

namespace vod {
namespace {

class VODALifetimeValueRecorderTest : public analyticstest::DatabaseTest {
 protected:
  // An "_iap" purchase of `micros` millionths of `currency`, one second after the previous one.
  bool purchase(const std::string& currency, int64_t micros) {
    clock_->advance(std::chrono::seconds(1));
    auto event = VODAEvent::initWithOrigin(
        "auto", false, "_iap", Clock::shared()->now(), 0,
        {{"currency", VODAObject(Value(currency))}, {"value", VODAObject(Value(micros))}});
    return event && VODALifetimeValueRecorder::recordLifetimeValueToDatabase(*database_, *event, 4);
  }
  // Name -> total of every lifetime value stored.
  std::map<std::string, int64_t> totals() {
    std::map<std::string, int64_t> out;
    auto all = database_->allLifetimeValueUserAttributes(nullptr);
    for (const auto& attribute : all.value_or(std::vector<std::shared_ptr<VODAUserAttribute>>{}))
      out[attribute->name()] = attribute->value().int64Value();
    return out;
  }

  ScopedFakeClock clock_{1'700'000'000.0};
};

TEST_F(VODALifetimeValueRecorderTest, AFifthCurrencyReplacesTheOneSetLongestAgo) {
  for (const char* currency : {"USD", "EUR", "MXN", "JPY"}) ASSERT_TRUE(purchase(currency, 1'000'000));
  // Another USD purchase adds to its total and makes it the newest; nothing is replaced.
  ASSERT_TRUE(purchase("usd", 2'500'000));
  EXPECT_EQ(totals(), (std::map<std::string, int64_t>{{"_ltv_USD", 3'500'000},
                                                      {"_ltv_EUR", 1'000'000},
                                                      {"_ltv_MXN", 1'000'000},
                                                      {"_ltv_JPY", 1'000'000}}));
  // The fifth currency takes the place of EUR, now the one set longest ago.
  ASSERT_TRUE(purchase("GBP", 700'000));
  EXPECT_EQ(
      totals(),
      (std::map<std::string, int64_t>{
          {"_ltv_USD", 3'500'000}, {"_ltv_MXN", 1'000'000}, {"_ltv_JPY", 1'000'000}, {"_ltv_GBP", 700'000}}));
  // A returning currency starts again from its purchase.
  ASSERT_TRUE(purchase("EUR", 300'000));
  EXPECT_EQ(
      totals(),
      (std::map<std::string, int64_t>{
          {"_ltv_USD", 3'500'000}, {"_ltv_JPY", 1'000'000}, {"_ltv_GBP", 700'000}, {"_ltv_EUR", 300'000}}));
}

} // namespace
} // namespace vod
