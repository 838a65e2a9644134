// Phone verification's variant with a UI delegate: when the silent push cannot prove the app, the
// project's human-check page is shown (here through a recording browser launcher and the in-app
// browser screen) and its callback's token goes with the SMS request. The fake account service
// answers the RPCs; the callback comes back as the app delegate would hand it over.
#include "auth/VODAuthNotificationManager.h"
#include "auth/VODAuthURLPresenter.h"
#include "auth/VODPhoneAuthProvider.h"
#include "auth/rpc/VODAuthErrorUtils.h"
#include "core/VODLogger.h"
#include "platform/application/WebPresenter.h"
#include "platform/stores/Bundle.h"
#include "platform/stores/Sandbox.h"
#include "platform/text/Plist.h"
#include "platform/threads/LogSink.h"
#include "platform/uikit/testing/Driver.h"
#include "tests/auth/PhoneAuthTestSupport.h"

#include <filesystem>
#include <fstream>

namespace vod::testing {
namespace {

using uikit::testing::onMain;

// Runs the page variant of phone verification from the scheme check to the final callback, without
// opening a real browser. The fixture installs a launcher that records its arguments and builds a
// temporary app bundle, in which a test registers its callback scheme before it starts a flow. A
// typical test lets the push route fail, reads the event id from the recorded page URL, and passes
// a callback with that id to the auth object. The launcher and the main bundle path are
// process-wide, so TearDown puts both back. Timers are counted over the whole test, and their
// indices depend on the order of the flows.
class VODPhoneAuthProviderUITest : public PhoneAuthTest {
 protected:
  void SetUp() override {
    PhoneAuthTest::SetUp();
    // The replacement goes in before a test can start a flow. It reports success by returning no
    // error, so the flow behaves as if a browser had opened. The lock is there because launched()
    // may read the list from the test's thread while the launcher adds to it.
    WebPresenter::setSharedForTesting(std::make_shared<WebPresenter>(
        "xdg-open", [this](const std::vector<std::string>& argv) -> OptionalError {
          std::lock_guard lock(launchedMutex_);
          launched_.push_back(argv);
          return std::nullopt;
        }));
    bundle_ = Sandbox::makeTemporaryRoot() / "App.app";
    std::filesystem::create_directories(bundle_);
  }
  void TearDown() override {
    // The base class is torn down first, while the launcher and the bundle are still in place. The
    // launcher captures this fixture by pointer, so it has to be replaced before the fixture is
    // destroyed.
    PhoneAuthTest::TearDown();
    Bundle::setMainBundlePath({});
    WebPresenter::setSharedForTesting(nullptr);
    // The overload with an error code does not throw, so a failed removal cannot disturb the
    // teardown. The parent is removed because App.app was created inside a temporary root of its
    // own.
    std::error_code ignored;
    std::filesystem::remove_all(bundle_.parent_path(), ignored);
  }

  // A main bundle that registers `scheme` as one of its URL schemes.
  void registerScheme(const std::string& scheme) {
    // The schemes are nested two deep: an array of URL types, each with its own array of schemes.
    // A single type with a single scheme is enough here.
    Dictionary info{{"CFBundleIdentifier", Value("com.vod.test")},
                    {"CFBundleURLTypes",
                     Value(Array{Value(Dictionary{{"CFBundleURLSchemes", Value(Array{Value(scheme)})}})})}};
    Result<Bytes> plist = writePlistBinary(Value(info));
    // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
    // the file. The plist is therefore complete on disk before the bundle path is set.
    std::ofstream(bundle_ / "Info.plist", std::ios::binary)
        .write(reinterpret_cast<const char*>(plist.value().data()),
               static_cast<std::streamsize>(plist.value().size()));
    Bundle::setMainBundlePath(bundle_);
  }

  // Returns a copy made under the lock, so a test can index the result while the launcher may
  // still be adding entries.
  std::vector<std::vector<std::string>> launched() {
    std::lock_guard lock(launchedMutex_);
    return launched_;
  }

  // The extra text is joined directly to the event id, so it has to begin with "&". Without it
  // "captchaToken=x" would become part of the id and the callback would not be recognised.
  static Url callback(const std::string& eventID, const std::string& extra) {
    std::string inner =
        "https://proj.web.localhost/__/auth/callback?authType=verifyApp&eventId=" + eventID + extra;
    return *Url::parse("c.b.a://rivudizaauth/link?deep_link_id=" +
                       percentEncode(inner, UrlCharacterSet::kUnreserved));
  }

  // The project's domains: only the last one is the hosting domain (the second merely ends with the
  // same letters).
  static FakeReply projectConfig() {
    // The hosting domain stands last, so code that simply took the first entry would open the
    // wrong page and fail the host check.
    return FakeReply::ok(Dictionary{
        {"projectId", Value("p")},
        {"authorizedDomains",
         Value(Array{Value("localhost"), Value("evilweb.localhost"), Value("proj.web.localhost")})}});
  }

  // Lets the forwarding check see its probe, then runs out the push-token wait: 17053 on the push
  // route.
  void passTheProbeAndTimeOutTheToken(VODAuth& auth) {
    // Works only for the first flow of an auth object that has no push token: it expects timer 0
    // to be the probe's and timer 1 the token wait. A later flow in the same test has to count its
    // timers itself.
    ASSERT_TRUE(pumpUntil([&] { return scheduled().size() == 1; }, kAuthWait));
    EXPECT_TRUE(auth.canHandleNotification(VODAuthNotificationManager::probeNotification()));
    ASSERT_TRUE(pumpUntil([&] { return scheduled().size() == 2; }, kAuthWait));
    fire(scheduled()[1]);
  }

  std::filesystem::path bundle_;
  std::mutex launchedMutex_;
  std::vector<std::vector<std::string>> launched_; // guarded by launchedMutex_
};

TEST_F(VODPhoneAuthProviderUITest, AnUnregisteredSchemeRaisesBeforeAnyWork) {
  // The client id below needs c.b.a, so the bundle has a scheme, but not the required one.
  registerScheme("com.other.app");
  auto provider = VODPhoneAuthProvider::providerWithAuth(authWithClientID("a.b.c"));
  try {
    // The exception comes straight out of the call, not through the callback, so the missing
    // callback is never needed. The first nullptr is the UI delegate; passing it explicitly still
    // selects the variant with the page.
    provider->verifyPhoneNumber("+34600000010", nullptr, nullptr);
    FAIL() << "no exception";
  } catch (const Exception& exception) {
    EXPECT_EQ(exception.name(), kInternalInconsistencyException);
    EXPECT_EQ(exception.reason(), "Please register custom URL scheme 'c.b.a' in the app's Info.plist file.");
  }
  // Nothing is expected to happen, so there is no condition to wait for. Work that was wrongly
  // queued gets a chance to show itself before the two checks look for it.
  settle();
  EXPECT_TRUE(scheduled().empty());
  EXPECT_EQ(fake_->totalCalls(), 0);
}

TEST_F(VODPhoneAuthProviderUITest, WithoutAPushTokenThePageIsShownAndItsTokenSendsTheCode) {
  registerScheme("C.B.A"); // letter case does not matter
  uikit::testing::Driver driver;
  // The in-app browser screen needs a controller to be presented on, and controllers are created
  // on the main thread.
  driver.setRoot(onMain([] { return std::make_shared<uikit::ViewController>(); }));
  auto auth = authWithClientID("a.b.c");
  fake_->setHook([](const std::string& endpoint, const Dictionary& body) -> std::optional<FakeReply> {
    if (endpoint == "getProjectConfig") return projectConfig();
    if (endpoint == "sendVerificationCode") {
      // A request that carries a receipt is refused even if the token is right, so success proves
      // that the page's token travelled instead of the push credential and not beside it.
      if (body.find("iosReceipt") || !body.find("captchaToken") ||
          *body.find("captchaToken") != Value("tok-1"))
        return FakeReply::failure("INVALID_APP_CREDENTIAL");
      return FakeReply::ok(Dictionary{{"sessionInfo", Value("vid-c")}});
    }
    return std::nullopt;
  });
  auto provider = VODPhoneAuthProvider::providerWithAuth(auth);
  Verified outcome;
  provider->verifyPhoneNumber("+34600000011", nullptr, record(outcome));
  passTheProbeAndTimeOutTheToken(*auth);

  // The hosted page opens in the browser, its URL one argument of the opener.
  ASSERT_TRUE(pumpUntil([&] { return !launched().empty(); }, kAuthWait));
  // Two entries, the opener and the URL. An exact count shows that the URL, with its "&"
  // characters, was neither split nor passed through a shell command line.
  ASSERT_EQ(launched()[0].size(), 2u);
  std::optional<Url> page = Url::parse(launched()[0][1]);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->host(), "proj.web.localhost");
  EXPECT_EQ(page->path(), "/__/auth/handler");
  Dictionary arguments = dictionaryWithHttpArgumentsString(page->query().value_or(""));
  EXPECT_EQ(*arguments.find("apiKey"), Value("test-api-key"));
  EXPECT_EQ(*arguments.find("authType"), Value("verifyApp"));
  EXPECT_EQ(*arguments.find("clientId"), Value("a.b.c"));
  // This is the bundle identifier that registerScheme wrote into the plist, read back through the
  // main bundle.
  EXPECT_EQ(*arguments.find("ibi"), Value("com.vod.test"));
  EXPECT_EQ(*arguments.find("v"), Value(VODAuthBackend::authUserAgent()));
  // The test sets no language, and the argument is then left out instead of being sent empty.
  EXPECT_FALSE(arguments.find("hl"));
  // The id is made anew for each flow, so a callback that should be claimed can only be built
  // after reading the id from the page's URL.
  const std::string eventID = arguments.find("eventId")->asString();
  ASSERT_EQ(eventID.size(), 10u);
  EXPECT_TRUE(std::dynamic_pointer_cast<uikit::BrowserViewController>(driver.topController()));

  // Another event's callback is not claimed; this one's is, and the page goes.
  EXPECT_FALSE(
      auth->canHandleURL(callback(eventID == "aaaaaaaaaa" ? "bbbbbbbbbb" : "aaaaaaaaaa", "&captchaToken=x")));
  // A URL that is not claimed must leave the flow waiting. The foreign id above is picked to
  // differ even if the generated one happens to be ten times the letter a.
  EXPECT_FALSE(outcome.called);
  EXPECT_TRUE(auth->canHandleURL(callback(eventID, "&captchaToken=tok-1")));
  ASSERT_TRUE(pumpUntil([&] { return outcome.called; }, kAuthWait));
  ASSERT_FALSE(outcome.error) << outcome.error->description();
  EXPECT_EQ(outcome.verificationID, "vid-c");
  // The browser screen has to be gone by the time the caller hears the result, or the app would
  // continue underneath it.
  EXPECT_FALSE(std::dynamic_pointer_cast<uikit::BrowserViewController>(driver.topController()));
  EXPECT_EQ(fake_->calls("verifyClient"), 0);
}

TEST_F(VODPhoneAuthProviderUITest, APageErrorOrACancelReachesTheCaller) {
  registerScheme("c.b.a");
  uikit::testing::Driver driver;
  driver.setRoot(onMain([] { return std::make_shared<uikit::ViewController>(); }));
  auto auth = authWithClientID("a.b.c");
  fake_->setHook([](const std::string& endpoint, const Dictionary&) -> std::optional<FakeReply> {
    if (endpoint == "getProjectConfig") return projectConfig();
    return std::nullopt;
  });
  auto provider = VODPhoneAuthProvider::providerWithAuth(auth);

  Verified invalidClient;
  // The nullptr stands for the UI delegate: the page is shown without the caller supplying one.
  provider->verifyPhoneNumber("+34600000012", nullptr, record(invalidClient));
  passTheProbeAndTimeOutTheToken(*auth);
  ASSERT_TRUE(pumpUntil([&] { return launched().size() == 1; }, kAuthWait));
  // The first launch belongs to this flow. The id is taken from it because canHandleURL claims a
  // callback only for the event that is waiting.
  std::string eventID = dictionaryWithHttpArgumentsString(Url::parse(launched()[0][1])->query().value_or(""))
                            .find("eventId")
                            ->asString();
  const std::string reported = R"({"code":"auth/invalid-oauth-client-id","message":"bad client"})";
  EXPECT_TRUE(auth->canHandleURL(
      callback(eventID, "&rivudizaError=" + percentEncode(reported, UrlCharacterSet::kUnreserved))));
  ASSERT_TRUE(pumpUntil([&] { return invalidClient.called; }, kAuthWait));
  ASSERT_TRUE(invalidClient.error);
  EXPECT_EQ(invalidClient.error->code, 17060);

  // The forwarding check and the token wait are done once per instance: the next flow goes to the
  // page after one more token time-out, and the person cancels it there.
  Verified cancelled;
  provider->verifyPhoneNumber("+34600000012", nullptr, record(cancelled));
  // Timers that have fired stay in the list, so the first flow's two entries are still there and
  // this flow's token wait is number 2. No new probe appears, because the provider comes from the
  // same auth object that already passed the check.
  ASSERT_TRUE(pumpUntil([&] { return scheduled().size() == 3; }, kAuthWait));
  fire(scheduled()[2]);
  ASSERT_TRUE(pumpUntil([&] { return launched().size() == 2; }, kAuthWait));
  // The screen may appear a little after the launch is recorded, so the button is awaited before
  // it is tapped.
  ASSERT_TRUE(driver.runUntil([&] { return driver.find("btnCancel") != nullptr; }));
  ASSERT_TRUE(driver.tap("btnCancel"));
  ASSERT_TRUE(pumpUntil([&] { return cancelled.called; }, kAuthWait));
  ASSERT_TRUE(cancelled.error);
  EXPECT_EQ(cancelled.error->code, 17058);
  // Neither flow obtained a page token, so no SMS may have been requested for either.
  EXPECT_EQ(fake_->calls("sendVerificationCode"), 0);
}

TEST_F(VODPhoneAuthProviderUITest, ACredentialRefusedTwiceFallsBackToThePageAndThePlainVariantShowsNone) {
  registerScheme("c.b.a");
  // The logger is flushed before the capture starts, so that lines written earlier do not end up
  // among the captured ones. The level and the capture are both put back once the warning has been
  // checked.
  VODLoggerSetLevel(7);
  VODLoggerFlushForTesting();
  LogSink::startCapture();
  uikit::testing::Driver driver;
  driver.setRoot(onMain([] { return std::make_shared<uikit::ViewController>(); }));
  auto auth = authWithClientID("a.b.c");
  auth->setAPNSTokenType(Bytes{0x0A}, VODAuthAPNSTokenType::Production);
  // The outcome depends only on whether a page token is present. Every receipt is refused, which
  // forces the flow through its retry and then on to the page.
  fake_->setHook([](const std::string& endpoint, const Dictionary& body) -> std::optional<FakeReply> {
    if (endpoint == "getProjectConfig") return projectConfig();
    // No suggested time-out: the push is not waited for.
    if (endpoint == "verifyClient") return FakeReply::ok(Dictionary{{"receipt", Value("r")}});
    if (endpoint == "sendVerificationCode")
      return body.find("captchaToken") ? FakeReply::ok(Dictionary{{"sessionInfo", Value("vid-2")}})
                                       : FakeReply::failure("INVALID_APP_CREDENTIAL");
    return std::nullopt;
  });
  auto provider = VODPhoneAuthProvider::providerWithAuth(auth);
  Verified outcome;
  provider->verifyPhoneNumber("+34600000013", nullptr, record(outcome));
  ASSERT_TRUE(pumpUntil([&] { return scheduled().size() == 1; }, kAuthWait));
  EXPECT_TRUE(auth->canHandleNotification(VODAuthNotificationManager::probeNotification()));
  // Each verifyClient's wait is zero seconds: the credential goes without a secret.
  for (size_t wait = 1; wait <= 2; ++wait) {
    // Timer 0 was the probe's, so timers 1 and 2 are the receipt waits of the first attempt and of
    // the retry.
    ASSERT_TRUE(pumpUntil([&] { return scheduled().size() == wait + 1; }, kAuthWait));
    EXPECT_EQ(scheduled()[wait].delay, 0);
    fire(scheduled()[wait]);
  }
  ASSERT_TRUE(pumpUntil([&] { return launched().size() == 1; }, kAuthWait));
  // At this point both refused attempts are over and the page is open, but its token has not come
  // back. The request that carries the token is a third sendVerificationCode and is made only
  // after the callback below.
  EXPECT_EQ(fake_->calls("verifyClient"), 2);
  EXPECT_EQ(fake_->calls("sendVerificationCode"), 2);
  std::string eventID = dictionaryWithHttpArgumentsString(Url::parse(launched()[0][1])->query().value_or(""))
                            .find("eventId")
                            ->asString();
  EXPECT_TRUE(auth->canHandleURL(callback(eventID, "&captchaToken=t")));
  ASSERT_TRUE(pumpUntil([&] { return outcome.called; }, kAuthWait));
  ASSERT_FALSE(outcome.error) << outcome.error->description();
  EXPECT_EQ(outcome.verificationID, "vid-2");
  // Flushed again so that the lines still held by the logger reach the sink before it is read.
  VODLoggerFlushForTesting();
  bool warned = false;
  // Both fragments must be in the same line: the message code, and the wait of zero seconds that
  // follows from a reply without a suggested time-out.
  for (const auto& line : LogSink::captured())
    warned |= line.text.find("I-AUT000014") != std::string::npos &&
              line.text.find("within 0 second(s)") != std::string::npos;
  EXPECT_TRUE(warned);
  LogSink::stopCapture();
  VODLoggerSetLevel(5);

  // The plain variant never shows a page: the refused credential ends in 17999.
  Verified plain;
  // The first flow left three timers and the forwarding check is not repeated, so this flow's
  // receipt waits are numbers 3 and 4.
  provider->verifyPhoneNumber("+34600000013", record(plain));
  for (size_t wait = 3; wait <= 4; ++wait) {
    ASSERT_TRUE(pumpUntil([&] { return scheduled().size() == wait + 1; }, kAuthWait));
    fire(scheduled()[wait]);
  }
  ASSERT_TRUE(pumpUntil([&] { return plain.called; }, kAuthWait));
  ASSERT_TRUE(plain.error);
  // The hook would have accepted a page token, so ending in 17999 shows that none was sent.
  EXPECT_EQ(plain.error->code, 17999);
  EXPECT_EQ(launched().size(), 1u);
}

TEST_F(VODPhoneAuthProviderUITest, WithoutAHostingDomainTheFlowEndsIn17999) {
  registerScheme("c.b.a");
  auto auth = authWithClientID("a.b.c");
  fake_->setHook([](const std::string& endpoint, const Dictionary&) -> std::optional<FakeReply> {
    // Neither entry will do as a hosting domain: "web.localhost" has no project label in front,
    // and "xweb.localhost" has the same ending but no dot before it.
    if (endpoint == "getProjectConfig")
      return FakeReply::ok(
          Dictionary{{"authorizedDomains", Value(Array{Value("web.localhost"), Value("xweb.localhost")})}});
    return std::nullopt;
  });
  auto provider = VODPhoneAuthProvider::providerWithAuth(auth);
  Verified outcome;
  provider->verifyPhoneNumber("+34600000014", nullptr, record(outcome));
  passTheProbeAndTimeOutTheToken(*auth);
  ASSERT_TRUE(pumpUntil([&] { return outcome.called; }, kAuthWait));
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code, 17999);
  // Without a host to build the page's URL from, the flow has to stop before the launcher is
  // reached.
  EXPECT_TRUE(launched().empty());
}

} // namespace
} // namespace vod::testing
