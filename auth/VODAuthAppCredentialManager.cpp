/*
 * Keeps one app credential and the receipts still waiting for their secret, in memory and as one
 * keychain archive. didStartVerificationWithReceipt records a receipt with its callback and starts
 * a timer; canFinishVerificationWithReceipt turns the receipt into the credential. Both the finish
 * and the timer go through callBackWithReceipt, which takes the callback out so that it runs at
 * most once. Callbacks are not archived, so a receipt restored from the keychain can still be
 * finished but has nobody to tell.
 */
#include "auth/VODAuthAppCredentialManager.h"

#include "auth/VODAuthDispatcher.h"
#include "auth/VODAuthKeychain.h"
#include "auth/rpc/VODAuthGlobalWorkQueue.h"
#include "platform/text/KeyedArchiver.h"
#include "platform/threads/DispatchQueue.h"

#include <algorithm>
#include <cstdio>

namespace vod {
namespace {

// The archived form of an app credential ("receipt", then "secret").
struct AppCredentialArchive : KeyedArchivable {
  static constexpr const char* kArchiveClassName = "VODAuthAppCredential";
  explicit AppCredentialArchive(std::shared_ptr<const VODAuthAppCredential> credential)
      : credential(std::move(credential)) {}
  std::string archiveClassName() const override { return kArchiveClassName; }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    coder.encodeValue(Value(credential->receipt()), "receipt");
    coder.encodeValue(credential->secret() ? Value(*credential->secret()) : Value(), "secret");
  }
  // Null without a receipt.
  static std::shared_ptr<AppCredentialArchive> initWithCoder(KeyedUnarchiver& coder) {
    std::optional<std::string> receipt = coder.decodeString("receipt");
    if (!receipt) return nullptr;
    return std::make_shared<AppCredentialArchive>(
        std::make_shared<const VODAuthAppCredential>(*receipt, coder.decodeString("secret")));
  }
  std::shared_ptr<const VODAuthAppCredential> credential;
};

// Both keys are part of the saved form: after a rename, data already in the keychain is no longer
// found.
constexpr const char* kFullCredentialKey = "full_credential";
constexpr const char* kPendingReceiptsKey = "pending_receipts";

} // namespace

std::string VODAuthAPNSToken::string() const {
  std::string text;
  text.reserve(data_.size() * 2);
  // Two digits and the terminating zero; the bytes 0x0A 0xFF give "0AFF".
  char digits[3];
  for (uint8_t byte : data_) {
    std::snprintf(digits, sizeof digits, "%02X", byte);
    text += digits;
  }
  return text;
}

VODAuthAppCredentialManager::VODAuthAppCredentialManager(std::shared_ptr<VODAuthStorage> keychain)
    : keychain_(std::move(keychain)) {
  if (!keychain_) return;
  Result<std::optional<Bytes>> data = keychain_->dataForKey(kVODAuthAppCredentialsKey);
  // Nothing saved, a failed read and an unreadable archive all leave the manager empty, without an
  // error.
  if (!data.ok() || !data.value()) return;
  Result<std::shared_ptr<KeyedUnarchiver>> coder = KeyedUnarchiver::forReadingFromData(*data.value());
  if (!coder.ok()) return;
  if (auto archive = coder.value()->decodeObjectOfClass<AppCredentialArchive>(kFullCredentialKey))
    credential_ = archive->credential;
  if (std::optional<Value> receipts = coder.value()->decodeValue(kPendingReceiptsKey);
      receipts && receipts->isArray()) {
    for (const Value& receipt : receipts->asArray())
      if (receipt.isString()) pendingReceipts_.push_back(receipt.asString());
  }
}

void VODAuthAppCredentialManager::didStartVerificationWithReceipt(const std::string& receipt, double timeout,
                                                                  Callback callback) {
  // Taken out before the size check, so a receipt started again pushes out no other. With a
  // maximum of 3, a b c and a new d give b c d; b again then gives c d b. The maximum must be at
  // least 1, because erasing from an empty vector is undefined.
  pendingReceipts_.erase(std::remove(pendingReceipts_.begin(), pendingReceipts_.end(), receipt),
                         pendingReceipts_.end());
  if (pendingReceipts_.size() >= maximumNumberOfPendingReceipts())
    pendingReceipts_.erase(pendingReceipts_.begin());
  pendingReceipts_.push_back(receipt);
  callbacksByReceipt_[receipt] = std::move(callback);
  saveData();
  std::weak_ptr<VODAuthAppCredentialManager> weak = weak_from_this();
  // The timer is not cancelled by a finish; it then finds no callback for the receipt and does
  // nothing.
  VODAuthDispatcher::sharedInstance().dispatchAfterDelay(timeout, VODAuthGlobalWorkQueue(), [weak, receipt] {
    if (auto manager = weak.lock()) manager->callBackWithReceipt(receipt);
  });
}

bool VODAuthAppCredentialManager::canFinishVerificationWithReceipt(const std::string& receipt,
                                                                   const std::string& secret) {
  // A time-out does not remove the receipt, so a late secret is still accepted and saved, with no
  // callback left to run.
  auto found = std::find(pendingReceipts_.begin(), pendingReceipts_.end(), receipt);
  if (found == pendingReceipts_.end()) return false;
  pendingReceipts_.erase(found);
  // Set before callBackWithReceipt, which hands out credential_.
  credential_ = std::make_shared<const VODAuthAppCredential>(receipt, secret);
  saveData();
  callBackWithReceipt(receipt);
  return true;
}

void VODAuthAppCredentialManager::clearCredential() {
  credential_.reset();
  saveData();
}

void VODAuthAppCredentialManager::callBackWithReceipt(const std::string& receipt) {
  auto found = callbacksByReceipt_.find(receipt);
  if (found == callbacksByReceipt_.end()) return;
  Callback callback = std::move(found->second);
  callbacksByReceipt_.erase(found);
  // On a time-out this may be the credential of an earlier receipt; with none held, the caller
  // gets its own receipt without a secret.
  std::shared_ptr<const VODAuthAppCredential> credential =
      credential_ ? credential_ : std::make_shared<const VODAuthAppCredential>(receipt, std::nullopt);
  if (callback) callback(credential);
}

void VODAuthAppCredentialManager::saveData() {
  if (!keychain_) return;
  KeyedArchiver archiver;
  // Left out after clearCredential, so the next start restores none, while the pending receipts
  // are still written.
  if (credential_) archiver.encodeObject(AppCredentialArchive(credential_), kFullCredentialKey);
  Array receipts;
  for (const std::string& receipt : pendingReceipts_) receipts.push_back(Value(receipt));
  archiver.encodeValue(Value(std::move(receipts)), kPendingReceiptsKey);
  Result<Bytes> archive = archiver.finishEncoding();
  // A failure is dropped: memory keeps the current state, and the next save writes all of it
  // again.
  if (archive.ok()) (void)keychain_->setData(archive.value(), kVODAuthAppCredentialsKey);
}

} // namespace vod
