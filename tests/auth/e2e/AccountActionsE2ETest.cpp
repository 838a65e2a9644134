// Account actions of the authentication client against the local backend's account service, as a
// user walks them: e-mail verification and the action codes its mail and the reset mail carry,
// changing the e-mail, turning an anonymous user into an e-mail account, and deleting the app.
#include "auth/VODAuth.h"
#include "auth/VODAuthKeychain.h"
#include "auth/VODUser.h"
#include "auth/rpc/VODActionCodeSettings.h"
#include "auth/rpc/VODAuthCredential.h"
#include "auth/rpc/VODAuthGlobalWorkQueue.h"
#include "backend/Backend.h"
#include "backend/accounts/AccountService.h"
#include "core/VODApp.h"
#include "core/VODOptions.h"
#include "platform/network/Http.h"
#include "platform/network/SocketStream.h"
#include "platform/stores/Keychain.h"
#include "platform/stores/Sandbox.h"
#include "platform/text/KeyedArchiver.h"
#include "platform/threads/NotificationCenter.h"
#include "tests/support/MainLoop.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace vod {
namespace {

using testing::drainMain;
using testing::pumpUntil;

// The upper limit for one wait, which keeps a lost completion from hanging the run.
constexpr std::chrono::seconds kWait{30};

class AccountActionsE2ETest : public ::testing::Test {
 protected:
  // The order matters. The sandbox root comes first because the backend's data lies under it; the
  // backend must be running before its certificate is trusted; and the app comes last because it
  // is configured from a file the backend provides.
  void SetUp() override {
    root_ = Sandbox::makeTemporaryRoot();
    Sandbox::setRoot(root_);
    Keychain::setShared(nullptr);
    backend::BackendOptions options;
    options.dataDir = root_ / "backend";
    options.accounts = true;
    // The cost is given as a power of two, so 10 means 2^10 = 1024.
    options.passwordHashCost.log2N = 10;
    backend_ = std::make_unique<backend::Backend>(options);
    // start returns an error, so an empty value means the backend is up.
    ASSERT_FALSE(backend_->start());
    // HTTP requests and socket streams each have their own setting for the extra authority. Both
    // are given the backend's file here, and both are cleared in TearDown so later tests do not
    // inherit it.
    Http::setExtraTrustedCAFile(backend_->caFile());
    setExtraTrustedCAFile(backend_->caFile().string());
    makeApp();
  }

  // Takes things down in reverse: the app goes while the backend still runs, settle lets its
  // queued work finish, and only then does the backend stop. The process-wide settings are reset
  // after that, and the files are removed last.
  void TearDown() override {
    auth_.reset();
    // The app may be null if the setup stopped early, or already deleted by the test itself;
    // looking up the name avoids deleting it twice.
    if (app_ && VODApp::appNamed(appName_)) app_->deleteApp(nullptr);
    app_.reset();
    settle();
    backend_->stop();
    Http::setExtraTrustedCAFile({});
    setExtraTrustedCAFile("");
    Keychain::setShared(nullptr);
    Sandbox::setRoot({});
    // The overload with an error code reports a failed removal instead of throwing out of the
    // teardown.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // A registered app of the backend's client configuration, and its auth instance.
  void makeApp() {
    auto options = VODOptions::initWithContentsOfFile(backend_->clientConfigFile());
    VODApp::configureWithName(appName_, options);
    app_ = VODApp::appNamed(appName_);
    // A fatal assertion ends only the function it stands in: the auth instance is then not
    // created, but the caller carries on.
    ASSERT_TRUE(app_);
    auth_ = VODAuth::authWithApp(app_);
    settle();
  }

  void settle() {
    // The empty block returns once the work queued before it is done. Draining the main queue next
    // delivers the callbacks that work posted there. Work those callbacks queue in turn is not
    // waited for.
    VODAuthGlobalWorkQueue()->sync([] {});
    drainMain(kWait);
  }

  // Waits for an error-only completion; the error it gave.
  OptionalError waitError(const std::function<void(VODAuth::ErrorCallback)>& start) {
    bool called = false;
    OptionalError result;
    start([&](OptionalError error) {
      result = std::move(error);
      called = true;
    });
    // GoogleTest's fatal assertions need a void function, so this is an EXPECT. After a timeout
    // the returned error is empty, like that of a success, but the test is already marked as
    // failed.
    EXPECT_TRUE(pumpUntil([&] { return called; }, kWait));
    return result;
  }
  std::pair<std::shared_ptr<VODUser>, OptionalError>
  waitUser(const std::function<void(VODAuth::UserCallback)>& start) {
    bool called = false;
    std::pair<std::shared_ptr<VODUser>, OptionalError> result;
    start([&](std::shared_ptr<VODUser> user, OptionalError error) {
      result = {std::move(user), std::move(error)};
      called = true;
    });
    // As in waitError, a timeout marks the test as failed and returns an empty pair, so callers
    // check the user before they use it.
    EXPECT_TRUE(pumpUntil([&] { return called; }, kWait));
    return result;
  }
  std::pair<std::shared_ptr<const VODActionCodeInfo>, OptionalError> check(const std::string& code) {
    bool called = false;
    std::pair<std::shared_ptr<const VODActionCodeInfo>, OptionalError> result;
    auth_->checkActionCode(code, [&](std::shared_ptr<const VODActionCodeInfo> info, OptionalError error) {
      result = {std::move(info), std::move(error)};
      called = true;
    });
    EXPECT_TRUE(pumpUntil([&] { return called; }, kWait));
    return result;
  }

  std::shared_ptr<VODUser> signUp(const std::string& email, const std::string& password = "clave123") {
    auto [user, error] = waitUser([&](auto done) { auth_->createUserWithEmail(email, password, done); });
    // The message is evaluated only when the check fails, so the empty error of a success is not
    // dereferenced.
    EXPECT_FALSE(error) << error->description();
    return user;
  }
  OptionalError signIn(const std::string& email, const std::string& password = "clave123") {
    // Keeps only the error: empty means signed in, and the user is then read from currentUser.
    return waitUser([&](auto done) { auth_->signInWithEmail(email, password, done); }).second;
  }

  // The code of the newest mail of the outbox to `email` whose link is of `mode`.
  std::string mailedCode(const std::string& email, const std::string& mode) {
    std::string found;
    std::filesystem::file_time_type newest;
    for (const auto& entry : std::filesystem::directory_iterator(backend_->accounts().outboxDirectory())) {
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      std::string message = text.str();
      // Both must appear in the same message, which tells the verification mail of an address from
      // its reset mail.
      if (message.find(email) == std::string::npos || message.find("mode=" + mode) == std::string::npos)
        continue;
      size_t at = message.find("oobCode=");
      if (at == std::string::npos) continue;
      // The first match is taken whatever its time; after that only a strictly older file is
      // skipped, so of two with equal times the one visited later wins.
      if (!found.empty() && entry.last_write_time() < newest) continue;
      newest = entry.last_write_time();
      // "oobCode=" has 8 characters. In "oobCode=abc123&x" it starts at 0, the "&" is at 14, and
      // the length is 14 - 0 - 8 = 6, which gives "abc123". If no terminator follows, the length
      // is huge and substr stops at the end of the text.
      found = message.substr(at + 8, message.find_first_of("&\r\n ", at + 8) - at - 8);
    }
    // Empty when no mail matches; the tests assert that it is not before they use the code.
    return found;
  }
  size_t outboxSize() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(backend_->accounts().outboxDirectory()))
      ++count;
    return count;
  }

  // The user saved in the keychain for the app, as the next launch reads it.
  std::shared_ptr<VODUser> savedUser() {
    // There is a service name only while the app exists, so a deleted app gives null here. A new
    // keychain object is used for the read, so the result is what was stored and not what the auth
    // instance has in memory.
    auto service = VODAuth::keychainServiceNameForAppName(appName_);
    if (!service) return nullptr;
    VODAuthKeychain keychain(*service);
    auto data = keychain.dataForKey(auth_->userKey());
    if (!data.ok() || !data.value()) return nullptr;
    auto coder = KeyedUnarchiver::forReadingFromData(*data.value());
    if (!coder.ok()) return nullptr;
    return coder.value()->decodeObjectOfClass<VODUser>(auth_->userKey());
  }

  std::string appName_ = "account-actions";
  std::filesystem::path root_;
  std::unique_ptr<backend::Backend> backend_;
  std::shared_ptr<VODApp> app_;
  std::shared_ptr<VODAuth> auth_;
};

TEST_F(AccountActionsE2ETest, TheVerificationMailsCodeIsCheckedAppliedOnceAndTheUserReadsVerified) {
  auto user = signUp("lia@example.com");
  ASSERT_TRUE(user);
  EXPECT_FALSE(user->isEmailVerified());
  // Counted before the request, since the sign-up is free to have left mail of its own; the check
  // is then for exactly one more.
  size_t mails = outboxSize();
  ASSERT_FALSE(waitError([&](auto done) { user->sendEmailVerificationWithCompletion(done); }));
  EXPECT_EQ(outboxSize(), mails + 1);
  std::string code = mailedCode("lia@example.com", "verifyEmail");
  ASSERT_FALSE(code.empty());

  // Checking tells what the code is for and does not spend it.
  auto [info, checkError] = check(code);
  ASSERT_FALSE(checkError) << checkError->description();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->operation(), VODActionCodeOperation::VerifyEmail);
  EXPECT_EQ(info->dataForKey(0), std::optional<std::string>("lia@example.com"));

  ASSERT_FALSE(waitError([&](auto done) { auth_->applyActionCode(code, done); }));
  EXPECT_TRUE(backend_->accounts().callCount("setAccountInfo") >= 1);
  // A reload brings the server's verified flag into the user and the saved user.
  ASSERT_FALSE(waitError([&](auto done) { user->reloadWithCompletion(done); }));
  EXPECT_TRUE(user->isEmailVerified());
  auto saved = savedUser();
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->isEmailVerified());

  // A spent code and a made-up one are invalid action codes.
  for (const std::string& spent : {code, std::string("inventado")}) {
    OptionalError again = waitError([&](auto done) { auth_->applyActionCode(spent, done); });
    ASSERT_TRUE(again) << spent;
    EXPECT_EQ(again->code, 17030) << spent;
    // Checking refuses such a code as well as applying it, and gives no info beside the error.
    auto [none, checkAgain] = check(spent);
    EXPECT_FALSE(none) << spent;
    ASSERT_TRUE(checkAgain) << spent;
    EXPECT_EQ(checkAgain->code, 17030) << spent;
  }
}

TEST_F(AccountActionsE2ETest, AResetCodeIsCheckedAndVerifiedWithoutBeingSpent) {
  ASSERT_TRUE(signUp("rosa@example.com"));
  ASSERT_FALSE(waitError(
      [&](auto done) { auth_->sendPasswordResetWithEmail(std::string("rosa@example.com"), done); }));
  std::string code = mailedCode("rosa@example.com", "resetPassword");
  ASSERT_FALSE(code.empty());

  auto [info, error] = check(code);
  ASSERT_FALSE(error) << error->description();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->operation(), VODActionCodeOperation::PasswordReset);
  EXPECT_EQ(info->dataForKey(0), std::optional<std::string>("rosa@example.com"));
  // A reset has only the account's address, under key 0, and nothing under key 1.
  EXPECT_EQ(info->dataForKey(1), std::nullopt);

  bool verified = false;
  std::optional<std::string> email;
  OptionalError verifyError;
  auth_->verifyPasswordResetCode(code, [&](std::optional<std::string> e, OptionalError err) {
    email = std::move(e);
    verifyError = std::move(err);
    verified = true;
  });
  ASSERT_TRUE(pumpUntil([&] { return verified; }, kWait));
  ASSERT_FALSE(verifyError) << verifyError->description();
  EXPECT_EQ(email, std::optional<std::string>("rosa@example.com"));

  // Neither spent it: the reset still goes through with it, once.
  ASSERT_FALSE(waitError([&](auto done) { auth_->confirmPasswordResetWithCode(code, "nueva123", done); }));
  // No error means the sign-in worked, so the new password is in force.
  EXPECT_FALSE(signIn("rosa@example.com", "nueva123"));
  // Uses a different password from the first reset, so the refusal comes from the spent code and
  // not from a repeated password.
  OptionalError spent =
      waitError([&](auto done) { auth_->confirmPasswordResetWithCode(code, "otra1234", done); });
  ASSERT_TRUE(spent);
  EXPECT_EQ(spent->code, 17030);
}

TEST_F(AccountActionsE2ETest, ChangingTheEmailMovesTheSignInAndIsSavedAndATakenAddressIsRefused) {
  // This account exists only to occupy the address that the change below is refused for. It is
  // signed out before the second sign-up.
  ASSERT_TRUE(signUp("otra@example.com"));
  ASSERT_FALSE(auth_->signOut());
  auto user = signUp("ines@example.com");
  ASSERT_TRUE(user);
  // A copy of the id, compared at the end with that of the user who signs in again with the new
  // address.
  std::string uid = *user->uid();
  // A verification mail sent to the old address.
  ASSERT_FALSE(waitError([&](auto done) { user->sendEmailVerificationWithCompletion(done); }));
  std::string oldCode = mailedCode("ines@example.com", "verifyEmail");
  ASSERT_FALSE(oldCode.empty());

  // An address another account has: 17007, nothing changes.
  OptionalError taken = waitError([&](auto done) { user->updateEmail("otra@example.com", done); });
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->code, 17007);
  EXPECT_EQ(user->email(), std::optional<std::string>("ines@example.com"));
  // Not an address: 17008.
  OptionalError invalid = waitError([&](auto done) { user->updateEmail("sin-arroba", done); });
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->code, 17008);

  ASSERT_FALSE(waitError([&](auto done) { user->updateEmail("ines.nueva@example.com", done); }));
  EXPECT_EQ(user->email(), std::optional<std::string>("ines.nueva@example.com"));
  // Changing the address keeps the same user object signed in.
  EXPECT_EQ(auth_->currentUser(), user);
  auto saved = savedUser();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->email(), std::optional<std::string>("ines.nueva@example.com"));
  // The new address starts out unverified in the saved user too.
  EXPECT_FALSE(saved->isEmailVerified());

  // The mail sent to the old address no longer verifies anything.
  OptionalError stale = waitError([&](auto done) { auth_->applyActionCode(oldCode, done); });
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->code, 17030);

  // The password stays; the new address signs in to the same account, the old one to none.
  ASSERT_FALSE(auth_->signOut());
  OptionalError old = signIn("ines@example.com");
  ASSERT_TRUE(old);
  // The old address now belongs to no account, so the error is about the missing account, although
  // the password is right for the new address.
  EXPECT_EQ(old->code, 17011);
  ASSERT_FALSE(signIn("ines.nueva@example.com"));
  EXPECT_EQ(auth_->currentUser()->uid(), std::optional<std::string>(uid));
}

TEST_F(AccountActionsE2ETest, AnAnonymousUserLinkedWithAnEmailKeepsItsIdAndSignsInWithIt) {
  auto [anonymous, error] = waitUser([&](auto done) { auth_->signInAnonymouslyWithCompletion(done); });
  ASSERT_FALSE(error) << error->description();
  ASSERT_TRUE(anonymous);
  EXPECT_TRUE(anonymous->isAnonymous());
  EXPECT_FALSE(anonymous->hasEmailPasswordCredential());
  std::string uid = *anonymous->uid();

  auto credential = VODEmailAuthProvider::credentialWithEmail("ana.anonima@example.com", "clave123");
  auto [linked, linkError] = waitUser([&](auto done) { anonymous->linkWithCredential(credential, done); });
  ASSERT_FALSE(linkError) << linkError->description();
  // Compares pointers: linking changes the user in place. From here on the variable named
  // anonymous refers to the e-mail user, which is why the second link below can be tried on it.
  ASSERT_EQ(linked, anonymous);
  EXPECT_FALSE(linked->isAnonymous());
  EXPECT_TRUE(linked->hasEmailPasswordCredential());
  EXPECT_EQ(linked->uid(), std::optional<std::string>(uid));
  EXPECT_EQ(linked->email(), std::optional<std::string>("ana.anonima@example.com"));
  std::vector<std::string> providers;
  for (const auto& info : linked->providerData()) providers.push_back(info->providerID());
  EXPECT_EQ(providers, std::vector<std::string>{"password"});
  auto saved = savedUser();
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->isAnonymous());
  EXPECT_EQ(saved->email(), std::optional<std::string>("ana.anonima@example.com"));

  // Linking an e-mail again is refused at once, with nothing sent.
  int updates = backend_->accounts().callCount("setAccountInfo");
  auto again = waitUser([&](auto done) {
    // Another address than the linked one, so the refusal rests on the user having an e-mail
    // password at all, not on a repeated address.
    anonymous->linkWithCredential(VODEmailAuthProvider::credentialWithEmail("otra@example.com", "clave123"),
                                  done);
  });
  ASSERT_TRUE(again.second);
  EXPECT_EQ(again.second->code, 17015);
  EXPECT_EQ(backend_->accounts().callCount("setAccountInfo"), updates);

  // The account is an e-mail account now: signing in with it gives the same id.
  ASSERT_FALSE(auth_->signOut());
  ASSERT_FALSE(signIn("ana.anonima@example.com"));
  EXPECT_EQ(auth_->currentUser()->uid(), std::optional<std::string>(uid));
  EXPECT_FALSE(auth_->currentUser()->isAnonymous());
}

TEST_F(AccountActionsE2ETest, DeletingTheAppForgetsItsSavedUserAndAnnouncesItWithoutASender) {
  ASSERT_TRUE(signUp("eli@example.com"));
  ASSERT_TRUE(savedUser());
  // The key and the service name are read before the deletion, because afterwards the app's name
  // gives no service and the keychain could not be looked into.
  std::string userKey = auth_->userKey();
  std::string service = *VODAuth::keychainServiceNameForAppName(appName_);

  // Atomic, so the count holds whichever thread the notification is delivered on.
  std::atomic<int> withoutSender{0};
  // Counts only announcements without a sender; a change announced by an auth instance as the
  // sender is passed over.
  auto observer = NotificationCenter::defaultCenter().addObserver(
      kVODAuthStateDidChangeNotification, nullptr, nullptr, [&](const Notification& notification) {
        if (!notification.sender) ++withoutSender;
      });
  int listenerCalls = 0;
  auto handle =
      auth_->addAuthStateDidChangeListener([&](VODAuth&, std::shared_ptr<VODUser>) { ++listenerCalls; });
  // Waiting for this first call sets the baseline: any further call would come from the deletion.
  ASSERT_TRUE(pumpUntil([&] { return listenerCalls == 1; }, kWait)); // the call made on adding
  settle();

  bool deleted = false;
  app_->deleteApp([&](bool ok) { deleted = ok; });
  // Checked with no wait in between: the completion is expected to have run by the time deleteApp
  // returns.
  EXPECT_TRUE(deleted);
  ASSERT_TRUE(pumpUntil([&] { return withoutSender.load() == 1; }, kWait));
  settle();
  // The observer's block refers to a local counter, so it is removed before the test ends; the
  // teardown deletes another app and could announce that too.
  NotificationCenter::defaultCenter().removeObserver(observer);
  EXPECT_EQ(listenerCalls, 1); // the instance's listeners hear only their instance
  auth_->removeAuthStateDidChangeListener(handle);
  EXPECT_FALSE(VODAuth::keychainServiceNameForAppName(appName_));
  auto left = VODAuthKeychain(service).dataForKey(userKey);
  // The read itself succeeds and holds no value: a missing item is not an error, so the two checks
  // tell a forgotten user from a failed read.
  ASSERT_TRUE(left.ok());
  EXPECT_FALSE(left.value());

  // The next launch of that app restores nobody.
  auth_.reset();
  app_.reset();
  // Registers an app under the same name with the same keychain and sandbox still in place, so a
  // user left behind by the deletion would be restored here.
  makeApp();
  EXPECT_FALSE(auth_->currentUser());
}

} // namespace
} // namespace vod
