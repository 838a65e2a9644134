// The VODInstanceID facade and its default token, end to end against the local backend.
#include "core/VODApp.h"
#include "core/VODComponentRegistry.h"
#include "core/VODOptions.h"
#include "platform/stores/ProcessInfo.h"
#include "tests/instance_id/IIDBackendFixture.h"
#include "tests/support/ChildEnvironment.h"

#include <functional>
#include <sys/wait.h>
#include <unistd.h>

namespace vod {
namespace {

using testing::drainMain;
using testing::onMain;
using testing::pumpUntil;

// Whether a token refresh notice that carries no token, the one of dropped tokens, was heard.
bool heardTheTokensDropped(const testing::NotificationRecorder& notices) {
  // A null object is the mark of this notice. The notice of a fetched token carries the token text
  // instead, so waiting for just any refresh notice would not tell the two apart.
  for (const Value& object : notices.objectsNamed(kVODInstanceIDTokenRefreshNotification)) {
    if (object.isNull()) return true;
  }
  return false;
}

class VODInstanceIDFacadeTest : public testing::IIDBackendTest {
 protected:
  // The component registry, the apps and the default options are process-wide, so what one test
  // registers or configures would otherwise still be there in the next. They are reset before the
  // base fixture takes its own state down.
  void TearDown() override {
    VODComponentRegistry::resetForTesting();
    VODApp::resetApps();
    VODOptions::resetDefaultOptions();
    IIDBackendTest::TearDown();
  }

  void writeServiceInfo(const std::string& sender) {
    Dictionary info{{"API_KEY", Value("test-api-key")},
                    {"DCM_SENDER_ID", Value(sender)},
                    {"PROJECT_ID", Value("tareas-local")},
                    {"DUZIVE_APP_ID", Value("1:123456789012:ios:0a1b2c3d4e5f6789")},
                    {"BUNDLE_ID", Value(testing::kIIDTestBundleID)}};
    // The stream is a temporary, destroyed at the end of this statement, so the file is closed and
    // complete before the default options are reset below. Options kept from an earlier read would
    // otherwise hide the new file.
    std::ofstream(bundle_ / "DuziveService-Info.plist", std::ios::trunc)
        << writePlistXml(Value(info)).value();
    VODOptions::resetDefaultOptions();
  }

  // The shared instance configured with the fixture's sender, on the main queue.
  std::shared_ptr<VODInstanceID> configured(const std::string& sender = testing::kIIDTestSender) {
    auto instance = VODInstanceID::instanceID();
    auto options = VODOptions::initWithDuziveAppID("1:123456789012:ios:0a1b2c3d4e5f6789", sender);
    // The block captures locals by reference, and the instance is returned only after it has been
    // run on the main queue. The fetch this starts goes on afterwards, so callers pump until
    // token() has a value.
    EXPECT_TRUE(onMain([&] { instance->configureInstanceIDWithOptions(*options, nullptr); }, kMainWait));
    return instance;
  }
};

TEST_F(VODInstanceIDFacadeTest, TheDefaultTokenComesFromTheServerAndStaysAcrossProcesses) {
  // The recorder exists before anything is configured, so that neither notice can be posted
  // unheard.
  testing::NotificationRecorder notices(
      {kVODInstanceIDDefaultDCMTokenNotification, kVODInstanceIDTokenRefreshNotification});
  auto instance = VODInstanceID::instanceID();
  EXPECT_FALSE(instance->token()); // not configured: nothing is fetched
  configured();
  // Configuring starts a fetch but does not wait for it. The token is still absent here, and
  // appears only once the main queue has been pumped below.
  EXPECT_FALSE(instance->token());
  ASSERT_TRUE(pumpUntil(
      [&] { return !notices.objectsNamed(kVODInstanceIDDefaultDCMTokenNotification).empty(); }, kMainWait));
  std::string token = notices.objectsNamed(kVODInstanceIDDefaultDCMTokenNotification).front().asString();
  EXPECT_EQ(instance->token(), token);
  EXPECT_EQ(backend_->registration().tokenCount(), 1u);
  // The number of requests so far is kept for the last check of the test: if it has not grown
  // after the child's run, the child got its token without this backend.
  size_t requests = registrations().size();
  EXPECT_EQ(registrations().back().item("X-scope"), "*");
  EXPECT_EQ(registrations().back().item("dmp_app_id"), "1:123456789012:ios:0a1b2c3d4e5f6789");
  // The refresh notice is waited for on its own, as it need not have arrived together with the
  // default token notice.
  ASSERT_TRUE(pumpUntil([&] { return !notices.objectsNamed(kVODInstanceIDTokenRefreshNotification).empty(); },
                        kMainWait));
  EXPECT_EQ(notices.objectsNamed(kVODInstanceIDTokenRefreshNotification).front(), Value(token));

  // A new process of the same install has it at once, without asking the server.
  // Everything the child needs is made before fork: after it, only exec.
  testing::ChildEnvironment environment(
      {{"VOD_IID_CHILD_ROOT", root_.string()}, {"VOD_IID_CHILD_TOKEN", token}});
  // The arguments are named strings because execve takes an array of non-const char pointers. They
  // must stay alive until the call, and the array must end with a null pointer.
  std::string name = "instance_id_facade_e2e_tests";
  // The DISABLED_ prefix keeps the child's test out of ordinary runs, so the filter alone would
  // not start it. The flag on the next line is needed too.
  std::string filter = "--gtest_filter=VODInstanceIDFacadeChild.DISABLED_HasTheToken";
  std::string disabled = "--gtest_also_run_disabled_tests";
  std::string brief = "--gtest_brief=1";
  char* argv[] = {name.data(), filter.data(), disabled.data(), brief.data(), nullptr};
  pid_t child = ::fork();
  // The code after execve is reached only if execve fails. _exit then leaves at once, without
  // running the exit handlers and buffered output inherited from the parent, and 127 makes the
  // exit status check below fail.
  if (child == 0) {
    ::execve("/proc/self/exe", argv, environment.envp());
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status, so this is checked before the status is read. A
  // failed expectation in the child gives a nonzero status, which is how it reaches this test.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(registrations().size(), requests);
}

// Run only as the child of the test above.
TEST(VODInstanceIDFacadeChild, DISABLED_HasTheToken) {
  // Without the variable there is no sandbox to look at, so a run by hand stops here.
  std::optional<std::string> root = ProcessInfo::environment("VOD_IID_CHILD_ROOT");
  ASSERT_TRUE(root);
  // The root has to be set first: the keychain below is opened at the path Sandbox::keychains()
  // gives, which must lie in the parent's sandbox for the token to be found.
  Sandbox::setRoot(*root);
  Keychain::setShared(std::make_shared<FileKeychain>(Sandbox::keychains()));
  UserDefaults::resetStandardForTesting();
  Bundle::setMainBundlePath(std::filesystem::path(*root) / "Tareas.app");
  VODInstanceIDSetServerURL("https://127.0.0.1:1"); // any request would fail
  auto instance = VODInstanceID::instanceID();
  auto options =
      VODOptions::initWithDuziveAppID("1:123456789012:ios:0a1b2c3d4e5f6789", testing::kIIDTestSender);
  instance->configureInstanceIDWithOptions(*options, nullptr);
  // token() is read straight after configuring, with no pumping in between, so only a token
  // already stored by the parent can match.
  EXPECT_EQ(instance->token(), ProcessInfo::environment("VOD_IID_CHILD_TOKEN"));
  VODInstanceID::resetSharedInstanceForTesting();
  Keychain::setShared(nullptr);
}

TEST_F(VODInstanceIDFacadeTest, ASyncCommandDropsTokensAndDeleteIDStartsANewIdentity) {
  auto instance = configured();
  // Each round of the wait calls token() again, until the fetch has stored a value.
  ASSERT_TRUE(pumpUntil([&] { return instance->token().has_value(); }, kMainWait));
  std::string firstID = instance->appInstanceID().value();

  testing::NotificationRecorder notices({kVODInstanceIDTokenRefreshNotification});
  NotificationCenter::defaultCenter().post(
      kVODInstanceIDDCMMessageNotification, nullptr,
      Dictionary{{kVODInstanceIDNotificationObjectKey, Value(Dictionary{{"CMD", Value("SYNC")}})}});
  // The cache is read through the token manager and not with token(), because token() would start
  // a new fetch and blur what the command did.
  EXPECT_FALSE(instance->tokenManager()->cachedTokenInfoWithAuthorizedEntity(testing::kIIDTestSender, "*"));
  // The notice of the dropped tokens carries no token (the queued notice of the first fetch may
  // arrive first).
  ASSERT_TRUE(pumpUntil([&] { return heardTheTokensDropped(notices); }, kMainWait));
  // Asking again fetches the same registration.
  ASSERT_TRUE(pumpUntil([&] { return instance->token().has_value(); }, kMainWait));
  // The count is taken for the first identity. One registration there after the refetch shows that
  // SYNC dropped the token but kept the identity.
  ASSERT_EQ(backend_->registration().tokenCount(firstID), 1u);

  bool deleted = false;
  instance->deleteIDWithHandler([&](OptionalError error) {
    EXPECT_TRUE(DispatchQueue::main()->isCurrent());
    EXPECT_FALSE(error) << error->description();
    deleted = true;
  });
  ASSERT_TRUE(pumpUntil([&] { return deleted; }, kMainWait));
  // Deleting the identity works on both sides: the server holds no registration for the old ID,
  // and the local cache is empty too.
  EXPECT_EQ(backend_->registration().tokenCount(firstID), 0u);
  EXPECT_FALSE(instance->tokenManager()->cachedTokenInfoWithAuthorizedEntity(testing::kIIDTestSender, "*"));
  std::optional<std::string> nextID;
  instance->getIDWithHandler([&](std::optional<std::string> identity, OptionalError) { nextID = identity; });
  ASSERT_TRUE(pumpUntil([&] { return nextID.has_value(); }, kMainWait));
  EXPECT_NE(*nextID, firstID);
  // An identity is 8 bytes in base64 without padding: 64 bits at 6 bits a character round up to 11
  // characters.
  EXPECT_EQ(nextID->size(), 11u);
}

TEST_F(VODInstanceIDFacadeTest, ResetCommandsAndNoticesDiscardTheIdentityOrTheTokens) {
  auto instance = configured();
  struct Case {
    const char* name;
    std::function<void()> post;
    bool newIdentity; // the identity goes with the tokens
  };
  // Calling command() or notice() posts nothing. Each returns a closure that posts when the case
  // is run, so the table can be built before there is a token to lose. The captured pointers stay
  // valid as they point to string constants.
  auto command = [](const char* cmd) {
    return [cmd] {
      NotificationCenter::defaultCenter().post(
          kVODInstanceIDDCMMessageNotification, nullptr,
          Dictionary{{kVODInstanceIDNotificationObjectKey, Value(Dictionary{{"CMD", Value(cmd)}})}});
    };
  };
  auto notice = [](const char* name) { return [name] { NotificationCenter::defaultCenter().post(name); }; };
  const Case cases[] = {
      {"RST", command("RST"), true},
      {"RST_FULL", command("RST_FULL"), true},
      {"identity lost", notice(kVODInstanceIDIdentityInvalidatedNotification), true},
      {"token mismatch", notice(kVODInstanceIDTokenMismatchNotification), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before this one dropped the token. Waiting for a new one gives each case something
    // to discard.
    ASSERT_TRUE(pumpUntil([&] { return instance->token().has_value(); }, kMainWait));
    std::string before = instance->appInstanceID().value();
    // A new recorder for each case starts empty, so a notice recorded in an earlier case cannot
    // end this case's wait.
    testing::NotificationRecorder notices({kVODInstanceIDTokenRefreshNotification});
    c.post();
    // The refresh notice that carries no token comes once the tokens are gone.
    ASSERT_TRUE(pumpUntil([&] { return heardTheTokensDropped(notices); }, kMainWait));
    EXPECT_FALSE(instance->tokenManager()->cachedTokenInfoWithAuthorizedEntity(testing::kIIDTestSender, "*"));
    std::optional<std::string> after;
    instance->getIDWithHandler([&](std::optional<std::string> identity, OptionalError) { after = identity; });
    ASSERT_TRUE(pumpUntil([&] { return after.has_value(); }, kMainWait));
    // Only the token mismatch keeps the identity. The other three cases must yield a different
    // one.
    if (c.newIdentity) {
      EXPECT_NE(*after, before);
    } else {
      EXPECT_EQ(*after, before);
    }
  }
}

TEST_F(VODInstanceIDFacadeTest, ConfigurationRefusesAnEmptySenderAndIgnoresOtherApps) {
  auto instance = VODInstanceID::instanceID();
  // The notice is handed over directly and names an app that is not the default one. The sender
  // must stay empty, and token() must then have nothing to fetch.
  VODInstanceID::didReceiveConfigureSDKNotification(
      Notification{kVODAppReadyToConfigureSDKNotification, VODApp::classObject(),
                   Dictionary{{kVODAppNameKey, Value("other")}, {kVODAppIsDefaultAppKey, Value(false)}}});
  EXPECT_EQ(instance->rcmSenderID(), "");
  EXPECT_FALSE(instance->token());

  // Options with an empty sender can be created. The refusal comes only when the instance is
  // configured with them, and it is an exception, not an error passed to a handler.
  auto options = VODOptions::initWithDuziveAppID("1:123456789012:ios:0a1b2c3d4e5f6789", "");
  try {
    instance->configureInstanceIDWithOptions(*options, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), "com.rivudiza.instanceid");
    EXPECT_EQ(e.reason(), "Could not configure Rivudiza InstanceID. DCM_SENDER_ID must not be nil or empty.");
  }
  // The main queue is drained first, so that a fetch wrongly queued there would have run before
  // the requests are counted.
  EXPECT_TRUE(drainMain(kMainWait));
  EXPECT_TRUE(registrations().empty());
}

TEST_F(VODInstanceIDFacadeTest, TheCoreConfiguresTheDefaultApp) {
  // load() comes before configure(), as the instance has to be listening when the core announces
  // the default app. This test never configures the instance itself, so the sender and app ID
  // below can only have come through the core.
  VODInstanceID::load();
  writeServiceInfo(testing::kIIDTestSender);
  VODApp::configure();
  auto instance = VODInstanceID::instanceID();
  EXPECT_EQ(instance->rcmSenderID(), testing::kIIDTestSender);
  EXPECT_EQ(instance->rivudizaAppID(), "1:123456789012:ios:0a1b2c3d4e5f6789");
  ASSERT_TRUE(pumpUntil([&] { return instance->token().has_value(); }, kMainWait));
}

TEST_F(VODInstanceIDFacadeTest, RequestErrorsReachTheHandlerOnTheMainQueue) {
  auto instance = configured();
  struct Case {
    std::string entity, scope;
    Dictionary options;
    int64_t code;
  };
  // The first two cases show that the push checks apply to the scope in either letter case. They
  // need a token, then a server type; a token given as text and not as bytes is an invalid
  // request. The last two leave the entity or the scope empty.
  const Case cases[] = {
      {"s", "RCM", Dictionary{}, kVODInstanceIDErrorCodeMissingAPNSToken},
      {"s", "rcm", Dictionary{{"apns_token", Value(Bytes{1})}}, kVODInstanceIDErrorCodeMissingAPNSServerType},
      {"s", "rcm", Dictionary{{"apns_token", Value("1")}, {"apns_sandbox", Value(true)}},
       kVODInstanceIDErrorCodeInvalidRequest},
      {"", "x", Dictionary{}, kVODInstanceIDErrorCodeInvalidAuthorizedEntity},
      {"s", "", Dictionary{}, kVODInstanceIDErrorCodeInvalidScope},
  };
  for (const Case& c : cases) {
    // Declared inside the loop, so each case waits for its own error and cannot pass on the one
    // before.
    std::optional<Error> reported;
    instance->tokenWithAuthorizedEntity(c.entity, c.scope, c.options, [&](auto token, OptionalError error) {
      EXPECT_TRUE(DispatchQueue::main()->isCurrent());
      EXPECT_FALSE(token);
      reported = error;
    });
    ASSERT_TRUE(pumpUntil([&] { return reported.has_value(); }, kMainWait));
    EXPECT_EQ(reported->domain, kVODInstanceIDErrorDomain);
    EXPECT_EQ(reported->code, c.code) << c.scope;
  }
}

class VODInstanceIDDefaultTokenTest : public VODInstanceIDFacadeTest {
 protected:
  // The manual timers are set before a test body configures the instance, so retry waits are
  // recorded and end only when a test fires them. No test has to sit through the real seconds.
  void SetUp() override {
    VODInstanceIDFacadeTest::SetUp();
    timers_ = std::make_shared<testing::ManualTimerSource>();
    VODInstanceID::Dependencies dependencies;
    dependencies.timers = timers_;
    VODInstanceID::setDependenciesForTesting(dependencies);
  }
  std::shared_ptr<testing::ManualTimerSource> timers_;
};

TEST_F(VODInstanceIDDefaultTokenTest, FiveFailuresAreSpacedOutThenReported) {
  testing::NotificationRecorder notices({kVODInstanceIDDefaultDCMTokenFailNotification});
  testing::CapturedLogs logs;
  backend_->registration().failNext(5, 503);
  auto instance = configured();
  // Five attempts have four waits between them. A failure must first have set its timer; firing it
  // then starts the next attempt. More than one pending timer would mean overlapping retries.
  for (size_t wait = 1; wait <= 4; ++wait) {
    ASSERT_TRUE(pumpUntil([&] { return timers_->pendingCount() == 1; }, kMainWait));
    EXPECT_TRUE(onMain([&] { timers_->fireOne(); }, kMainWait));
  }
  ASSERT_TRUE(pumpUntil(
      [&] { return notices.objectsNamed(kVODInstanceIDDefaultDCMTokenFailNotification).size() == 5; },
      kMainWait));
  EXPECT_TRUE(drainMain(kMainWait));
  // The waits grow from 12 to 56, and the fifth failure sets no further timer. That is why there
  // are four intervals for five failures.
  EXPECT_EQ(timers_->intervals(), (std::vector<double>{12, 24, 38, 56}));
  EXPECT_EQ(timers_->pendingCount(), 0u);
  // The retry state is read on the main queue, where the instance was configured, so that the
  // reads cannot overlap a change made there.
  EXPECT_TRUE(onMain(
      [&] {
        EXPECT_EQ(instance->retryCountForDefaultToken(), 5);
        EXPECT_FALSE(instance->isFetchingDefaultToken());
        EXPECT_FALSE(instance->defaultRCMToken());
      },
      kMainWait));
  // The failure notice is posted for each of the five attempts, but this log line may appear only
  // once, when the retries are given up.
  int finalErrors = 0;
  for (const std::string& line : logs.lines()) {
    if (line.find("I-IID003007") != std::string::npos) ++finalErrors;
  }
  EXPECT_EQ(finalErrors, 1);
  EXPECT_EQ(registrations().size(), 5u);
}

TEST_F(VODInstanceIDDefaultTokenTest, APushTokenSetDuringAFetchCausesOneRefetch) {
  VODComponentRegistry::registerComponent(kVODComponentMessaging, VODComponent{});
  testing::NotificationRecorder notices(
      {kVODInstanceIDDefaultDCMTokenNotification, kVODInstanceIDAPNSTokenNotification});
  testing::CapturedLogs logs;
  auto instance = VODInstanceID::instanceID();
  auto options =
      VODOptions::initWithDuziveAppID("1:123456789012:ios:0a1b2c3d4e5f6789", testing::kIIDTestSender);
  // Both calls share one main queue block, so nothing else on that queue can run between them. The
  // push token therefore surely arrives while the first fetch is still open.
  EXPECT_TRUE(onMain(
      [&] {
        instance->configureInstanceIDWithOptions(*options, nullptr);
        EXPECT_TRUE(instance->isFetchingDefaultToken());
        instance->setAPNSToken(Bytes{0xde, 0xad, 0xbe, 0xef}, kVODInstanceIDAPNSTokenTypeProd);
      },
      kMainWait));
  ASSERT_TRUE(pumpUntil(
      [&] { return !notices.objectsNamed(kVODInstanceIDDefaultDCMTokenNotification).empty(); }, kMainWait));
  EXPECT_TRUE(drainMain(kMainWait));
  std::vector<backend::RegistrationRequest> fetches;
  // Requests that delete a registration are left out, since the claim is about fetches: one
  // without the push token, then one with it.
  for (const auto& request : registrations()) {
    if (!request.item("delete")) fetches.push_back(request);
  }
  ASSERT_EQ(fetches.size(), 2u);
  EXPECT_FALSE(fetches[0].item("apns_token"));
  // The push token is sent as lower-case hex behind a prefix for its type. The bytes de ad be ef
  // with the production type give "p_deadbeef".
  EXPECT_EQ(fetches[1].item("apns_token"), "p_deadbeef");
  // The result of the first fetch was already outdated, so only the second one is announced.
  EXPECT_EQ(notices.objectsNamed(kVODInstanceIDDefaultDCMTokenNotification).size(), 1u);
  EXPECT_EQ(notices.objectsNamed(kVODInstanceIDAPNSTokenNotification),
            (std::vector<Value>{Value(Bytes{0xde, 0xad, 0xbe, 0xef})}));
  auto cached = instance->tokenManager()->cachedTokenInfoWithAuthorizedEntity(testing::kIIDTestSender, "*");
  ASSERT_TRUE(cached && cached->APNSInfo());
  EXPECT_FALSE(cached->APNSInfo()->isSandbox());
  // Neither the push-service token nor the whole registration token reaches the log.
  for (const std::string& line : logs.lines()) {
    EXPECT_EQ(line.find("deadbeef"), std::string::npos) << line;
    EXPECT_EQ(line.find(cached->token()), std::string::npos) << line;
    EXPECT_EQ(line.find("DeviceLogin"), std::string::npos) << line;
  }
}

TEST_F(VODInstanceIDDefaultTokenTest, TheProvisioningProfileDecidesTheUnknownType) {
  auto instance = VODInstanceID::instanceID();
  struct Case {
    bool simulator;
    std::string profile;
    bool sandbox;
  };
  const std::string plist = "<?xml version=\"1.0\"?><plist "
                            "version=\"1.0\"><dict><key>Entitlements</key><dict><key>aps-environment</key>"
                            "<string>%@</string></dict></dict></plist>";
  // In the first case the property list lies between bytes that are not text and must still be
  // found. The escape \x80 ends at the "g" because that is no hex digit; a letter from a to f
  // there would change the byte. The third case shows that a simulator is never a sandbox app, and
  // the last two that a profile without a property list counts as production.
  const Case cases[] = {
      {false, std::string("\x01\x80garbage") + format(plist, "development") + "\xff\xfe", true},
      {false, format(plist, "production"), false},
      {true, format(plist, "development"), false},
      {false, "no property list here", false},
      {false, "", false},
  };
  for (const Case& c : cases) {
    std::ofstream(bundle_ / "embedded.mobileprovision", std::ios::binary | std::ios::trunc) << c.profile;
    VODInstanceIDAppEnvironment environment;
    environment.isSimulator = [&] { return c.simulator; };
    // Held at false in every case, so that the result depends only on the simulator flag and the
    // profile.
    environment.isFromAppStore = [] { return false; };
    environment.bundlePath = [&] { return bundle_; };
    VODInstanceID::setAppEnvironmentForTesting(environment);
    EXPECT_EQ(instance->isSandboxApp(), c.sandbox) << c.profile;
  }
}

} // namespace
} // namespace vod
