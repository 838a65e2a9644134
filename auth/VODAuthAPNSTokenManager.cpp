/*
 * Gathers everyone who waits for the push token in one shared list and answers them together.
 * getTokenWithCallback opens the list and starts the registration and the timer; setToken with a
 * token, cancelWithError and the timer all end in callBackWithToken, which empties it. The list
 * object identifies the wait, so a timer can tell its own wait from a later one. For a token of
 * undetermined type, setToken asks isProductionApp, which may read the embedded provisioning
 * profile, and keeps the answer for the process.
 */
#include "auth/VODAuthAPNSTokenManager.h"

#include "auth/VODAuthDispatcher.h"
#include "auth/rpc/VODAuthGlobalWorkQueue.h"
#include "core/VODAppEnvironmentUtil.h"
#include "core/VODLogger.h"
#include "platform/stores/Bundle.h"
#include "platform/text/Plist.h"
#include "platform/threads/DispatchQueue.h"

#include <atomic>
#include <fstream>
#include <iterator>

namespace vod {
namespace {

// The type detected for this process: 0 until the first token of undetermined type arrives.
std::atomic<int64_t> gDetectedType{0};

constexpr const char* kReadError = "Error while reading embedded mobileprovision %@";

} // namespace

// timeout_ tests the member because the parameter has been moved from by then; this relies on
// registration_ being declared before timeout_.
VODAuthAPNSTokenManager::VODAuthAPNSTokenManager(Registration registration)
    : registration_(std::move(registration)), timeout_(registration_ ? 5.0 : 30.0) {}

VODAuthAPNSTokenManager::~VODAuthAPNSTokenManager() = default;

void VODAuthAPNSTokenManager::getTokenWithCallback(Callback callback) {
  if (token_) {
    callback(token_, std::nullopt);
    return;
  }
  // A caller that joins gets only the time left: with 5 s, one that comes after 3 s waits at most
  // about 2 s more.
  if (pendingCallbacks_) {
    pendingCallbacks_->push_back(std::move(callback));
    return;
  }
  auto waiting = std::make_shared<std::vector<Callback>>();
  waiting->push_back(std::move(callback));
  pendingCallbacks_ = waiting;
  // The block holds its own copy, so the manager need not be alive when the main queue reaches it.
  Registration registration = registration_;
  DispatchQueue::main()->async([registration] {
    if (registration) registration();
  });
  // The manager must be owned by a shared_ptr, otherwise the lock fails and the wait never times
  // out. Example: a wait is cancelled at 2 s and a new one starts at 4 s; the first timer fires at
  // 5 s and finds its own list gone.
  std::weak_ptr<VODAuthAPNSTokenManager> weak = weak_from_this();
  std::weak_ptr<std::vector<Callback>> wait = waiting;
  VODAuthDispatcher::sharedInstance().dispatchAfterDelay(timeout_, VODAuthGlobalWorkQueue(), [weak, wait] {
    auto manager = weak.lock();
    auto sameWait = wait.lock();
    // Only the wait this timer was started for: one that already ended, or a newer one, is left alone.
    if (manager && sameWait && manager->pendingCallbacks_ == sameWait)
      manager->callBackWithToken(nullptr, std::nullopt);
  });
}

void VODAuthAPNSTokenManager::setToken(std::shared_ptr<const VODAuthAPNSToken> token) {
  if (!token) {
    token_.reset();
    return;
  }
  if (token->type() == VODAuthAPNSTokenType::Unknown) {
    if (gDetectedType.load() == 0) {
      gDetectedType = static_cast<int64_t>(isProductionApp() ? VODAuthAPNSTokenType::Production
                                                             : VODAuthAPNSTokenType::Sandbox);
    }
    token = std::make_shared<const VODAuthAPNSToken>(token->data(),
                                                     static_cast<VODAuthAPNSTokenType>(gDetectedType.load()));
  }
  // Stored before the callbacks run, so one that asks again gets the token at once.
  token_ = token;
  callBackWithToken(token, std::nullopt);
}

void VODAuthAPNSTokenManager::cancelWithError(const Error& error) {
  callBackWithToken(nullptr, error);
}

void VODAuthAPNSTokenManager::callBackWithToken(std::shared_ptr<const VODAuthAPNSToken> token,
                                                OptionalError error) {
  if (!pendingCallbacks_) return;
  // Detached first: a callback that asks again after a failure opens a new wait instead of growing
  // the vector under this loop.
  std::shared_ptr<std::vector<Callback>> callbacks = std::move(pendingCallbacks_);
  pendingCallbacks_.reset();
  for (const Callback& callback : *callbacks)
    if (callback) callback(token, error);
}

void VODAuthAPNSTokenManager::resetDetectedTypeForTesting() {
  gDetectedType = 0;
}

bool VODAuthAPNSTokenManager::isProductionApp() {
  if (VODAppEnvironmentUtil::isSimulator()) {
    VODLoggerLogInfo(kVODLoggerServiceAuth, "I-AUT000006", "Assuming prod APNs token type on simulator.");
    return true;
  }
  if (VODAppEnvironmentUtil::isFromAppStore()) return true;
  return isProductionAppWithProfileAt(Bundle::main()->bundlePath() / "embedded.mobileprovision");
}

bool VODAuthAPNSTokenManager::isProductionAppWithProfileAt(const std::filesystem::path& profile) {
  std::ifstream in(profile, std::ios::binary);
  std::string bytes;
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // Reading through the buffer iterators leaves the stream state alone, so !in still means that
  // the open failed.
  if (!in || bytes.empty()) {
    std::string why =
        !in ? "The file \"" + profile.filename().string() + "\" couldn't be opened." : "The file is empty.";
    VODLoggerLogInfo(kVODLoggerServiceAuth, "I-AUT000007", kReadError, why);
    return true;
  }
  // The signed envelope around the property list is binary: every byte that is zero or has the top
  // bit set becomes "." so that what is left reads as ASCII text.
  for (char& byte : bytes) {
    // As signed values, 0x80 to 0xFF are negative: 0xE2 is -30 and is replaced, 0x41 is 65 and is
    // kept.
    if (static_cast<signed char>(byte) <= 0) byte = '.';
  }
  size_t start = bytes.find("<plist");
  if (start == std::string::npos || start == 0) return true;
  size_t end = bytes.find("</plist>", start);
  // The closing tag is cut off and added back, so text without one is still tried. With start 100
  // and end 900 this gives 800 characters plus the 8 of the tag.
  std::string plistText =
      bytes.substr(start, end == std::string::npos ? std::string::npos : end - start) + "</plist>";
  Result<Value> parsed = readPlist(std::string_view(plistText));
  if (!parsed.ok() || !parsed.value().isDictionary()) {
    std::string why =
        parsed.ok() ? "The property list is not a dictionary." : parsed.error().localizedDescription();
    VODLoggerLogInfo(kVODLoggerServiceAuth, "I-AUT000010", "Error while converting assumed plist to dict %@",
                     why);
    return true;
  }
  const Dictionary& dictionary = parsed.value().asDictionary();
  // Only logged; the push environment below decides.
  if (dictionary.find("ProvisionedDevices")) {
    VODLoggerLogInfo(kVODLoggerServiceAuth, "I-AUT000011",
                     "Provisioning profile has specifically provisioned devices, most likely a Dev profile.");
  }
  // Stays empty when either entry is missing or has another type, which counts as production.
  std::string environment;
  if (const Value* entitlements = dictionary.find("Entitlements");
      entitlements && entitlements->isDictionary()) {
    if (const Value* aps = entitlements->asDictionary().find("aps-environment"); aps && aps->isString())
      environment = aps->asString();
  }
  VODLoggerLogDebug(kVODLoggerServiceAuth, "I-AUT000012", "APNS Environment in profile: %@", environment);
  if (environment.empty()) {
    VODLoggerLogInfo(
        kVODLoggerServiceAuth, "I-AUT000013",
        "No aps-environment set. If testing on a device APNS is not correctly configured. Please "
        "recheck your provisioning profiles.");
    return true;
  }
  // An exact match: any other text, even "Development", counts as production.
  return environment != "development";
}

} // namespace vod
