/*
 * Takes the search ad reporter through simulated launches and days, with a scripted attribution
 * client in place of the platform's. The reporter is created, started and destroyed on its serial
 * worker queue, and time passes only when a test advances the manual timers and then lets the
 * queue settle. The persisted config stays the same across launches within a test, so the outcome
 * and attempt count stored by one launch decide whether the next one gets a reporter.
 */
#include "analytics/reporters/VODASearchAdReporter.h"

#include "analytics/engine/VODAPersistedConfig.h"
#include "platform/threads/DispatchQueue.h"
#include "tests/analytics/engine/ManualTimerSource.h"
#include "tests/analytics/reporters/ReporterTestSupport.h"

#include <deque>
#include <gtest/gtest.h>

namespace vod {
namespace {

using analyticstest::ManualTimerSource;

// Answers each request with the next scripted details (or an error when none are left).
class ScriptedClient : public VODASearchAdAttributionClient {
 public:
  // Calls the handler before returning, so the answer arrives while the request is still being
  // made. An empty script means failure, which lets a test make every attempt fail by scripting
  // nothing.
  bool requestAttributionDetails(DetailsHandler handler) override {
    ++requests;
    if (answers.empty()) {
      handler(std::nullopt, Error("ADClientErrorDomain", 0, {}));
      return true;
    }
    Dictionary details = answers.front();
    answers.pop_front();
    handler(details, std::nullopt);
    return true;
  }
  // Builds the reply in its nested shape: the campaign fields sit in a dictionary under a version
  // key, not at the top level.
  static Dictionary campaign(bool attributed, std::string id, std::string name, std::string keyword) {
    return Dictionary{{"Version3.1", Value(Dictionary{{"iad-attribution", Value(attributed)},
                                                      {"iad-campaign-id", Value(id)},
                                                      {"iad-campaign-name", Value(name)},
                                                      {"iad-keyword", Value(keyword)}})}};
  }
  std::deque<Dictionary> answers;
  int requests = 0;
};

class VODASearchAdReporterTest : public analyticstest::ReporterTest {
 protected:
  void SetUp() override {
    ReporterTest::SetUp();
    persisted_ = VODAPersistedConfig::initWithSuiteName(kVODAPersistedConfigSuiteName);
    // 1000 s before the fake clock's start of 1,700,000,000 s. The expected click timestamp below
    // is this value less one millisecond, as the scripted replies carry no click time.
    persisted_->setFirstOpenTimestampMilliseconds(1'699'999'000'000);
    VODASearchAdReporter::setAttributionClient(client_);
  }
  void TearDown() override {
    // Reset on the worker queue, so that the reporter is not destroyed while one of its blocks is
    // running there.
    queue_->sync([&] { reporter_.reset(); });
    VODASearchAdReporter::setAttributionClient(nullptr);
    ReporterTest::TearDown();
  }
  // A launch: the reporter as start-up makes it; false when none is made.
  bool launch() {
    queue_->sync([&] {
      // May return null when the stored state says there is nothing left to ask; the caller then
      // sees false and nothing is started.
      reporter_ = VODASearchAdReporter::initWithWorkerQueue(queue_, persisted_, eventLogger(), timers_);
      if (!reporter_) return;
      reporter_->setSearchAdReporterEnabled(true);
      reporter_->start();
    });
    timers_->advance(0); // a delay of zero or less fires at once
    settle();
    return reporter_ != nullptr;
  }
  void settle() {
    // Each sync waits for the blocks already queued. A block may queue another behind it, so the
    // extra rounds cover two further generations of such follow-ups.
    for (int i = 0; i < 3; ++i) queue_->sync([] {});
  }
  void advanceDays(double days) {
    timers_->advance(days * 86400);
    settle();
  }

  std::shared_ptr<DispatchQueue> queue_ = DispatchQueue::serial("search-ad-test");
  // Built on the fixture's fake clock, a base class member and therefore already constructed at
  // this point.
  std::shared_ptr<ManualTimerSource> timers_ = std::make_shared<ManualTimerSource>(clock_.clock());
  std::shared_ptr<ScriptedClient> client_ = std::make_shared<ScriptedClient>();
  std::shared_ptr<VODAPersistedConfig> persisted_;
  std::shared_ptr<VODASearchAdReporter> reporter_;
};

TEST_F(VODASearchAdReporterTest, ThePlaceholderAnswerIsRetriedADayLaterAndACampaignLoggedOnce) {
  client_->answers = {ScriptedClient::campaign(true, "1234567890", "CampaignName", "x"),
                      ScriptedClient::campaign(true, "77", "Rebajas", "escobas")};
  ASSERT_TRUE(launch());
  EXPECT_EQ(client_->requests, 1); // no earlier attempt: at once
  EXPECT_TRUE(takeEvents().empty());
  advanceDays(0.9);
  EXPECT_EQ(client_->requests, 1);
  // Brings the total to 1.1 days, past the one-day delay that 0.9 days had not reached.
  advanceDays(0.2);
  EXPECT_EQ(client_->requests, 2);
  auto events = takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "_cmp");
  EXPECT_EQ(events[0].text("source"), "Apple");
  EXPECT_EQ(events[0].text("medium"), "search");
  EXPECT_EQ(events[0].text("campaign"), "Rebajas");
  EXPECT_EQ(events[0].text("term"), "escobas");
  EXPECT_EQ(events[0].number("click_timestamp"), 1'699'998'999'999);
  EXPECT_EQ(persisted_->searchAdCampaignValue(), Value(true));
  advanceDays(3);
  EXPECT_EQ(client_->requests, 2); // settled
}

TEST_F(VODASearchAdReporterTest, NotAttributedIsStoredAndNeverAskedAgain) {
  client_->answers = {ScriptedClient::campaign(false, "", "", "")};
  ASSERT_TRUE(launch());
  EXPECT_TRUE(takeEvents().empty());
  EXPECT_EQ(persisted_->searchAdCampaignValue(), Value(false));
  advanceDays(2);
  EXPECT_EQ(client_->requests, 1);
  // Empties the capture, so the message found below can only come from the second launch.
  codes();
  EXPECT_FALSE(launch());
  EXPECT_TRUE(logged("32002"));
}

TEST_F(VODASearchAdReporterTest, AfterTenAttemptsTheReporterIsNotMade) {
  ASSERT_TRUE(launch()); // every request fails
  // The launch makes the first attempt and, at one a day, nine days bring the count to ten; the
  // three days left over must add none.
  for (int day = 0; day < 12; ++day) advanceDays(1);
  EXPECT_EQ(client_->requests, 10);
  EXPECT_EQ(persisted_->searchAdRetryCount(), 10);
  EXPECT_FALSE(launch());
  // No outcome was stored, so it is the attempt count that keeps the second launch from making a
  // reporter.
  EXPECT_FALSE(persisted_->searchAdCampaignValue());
}

TEST_F(VODASearchAdReporterTest, WithoutAClientStartLogsAndIdles) {
  // Takes away the client that SetUp installed. A reporter is still made, but no request goes out,
  // so none of the ten attempts is used up.
  VODASearchAdReporter::setAttributionClient(nullptr);
  ASSERT_TRUE(launch());
  EXPECT_TRUE(logged("32003"));
  advanceDays(2);
  EXPECT_EQ(persisted_->searchAdRetryCount(), 0);
}

} // namespace
} // namespace vod
