// The pieces of phone verification that prove the request comes from this app on a real device:
// VODAuthAPNSToken (the device's push token, its environment and its hexadecimal text) and
// VODAuthAppCredentialManager (the receipts that await their silent push, at most 32, the
// callbacks waiting for them, and the last complete credential, all but the callbacks saved in
// the keychain under "app_credentials").
//
// Archive of the saved state: a keyed archive with "full_credential" (a "VODAuthAppCredential"
// object with "receipt" and "secret", absent when there is none) and "pending_receipts" (an array
// of strings, oldest first).
//
// Threading: the manager lives on the authentication work queue (its time-outs fire there, through
// VODAuthDispatcher, and keep it alive while pending when it is held by a shared_ptr); every member
// must be called there. VODAuthAPNSToken is immutable.
#pragma once

#include "auth/rpc/VODAuthCredential.h"
#include "platform/text/Value.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vod {

class VODAuthStorage;

enum class VODAuthAPNSTokenType : int64_t { Unknown = 0, Sandbox = 1, Production = 2 };

class VODAuthAPNSToken {
 public:
  VODAuthAPNSToken(Bytes data, VODAuthAPNSTokenType type) : data_(std::move(data)), type_(type) {}
  const Bytes& data() const { return data_; }
  VODAuthAPNSTokenType type() const { return type_; }
  // Upper-case hexadecimal, two digits per byte, no separators ("" for no bytes).
  std::string string() const;

 private:
  const Bytes data_;
  const VODAuthAPNSTokenType type_;
};

inline constexpr const char* kVODAuthAppCredentialsKey = "app_credentials";

class VODAuthAppCredentialManager : public std::enable_shared_from_this<VODAuthAppCredentialManager> {
 public:
  using Callback = std::function<void(std::shared_ptr<const VODAuthAppCredential> credential)>;

  // Loads the saved state from `keychain` (none: nothing is loaded or saved). Unreadable or foreign
  // data leaves no credential and no pending receipts.
  explicit VODAuthAppCredentialManager(std::shared_ptr<VODAuthStorage> keychain);
  VODAuthAppCredentialManager(const VODAuthAppCredentialManager&) = delete;
  VODAuthAppCredentialManager& operator=(const VODAuthAppCredentialManager&) = delete;

  // Remembers `receipt` (moved to the end if it was pending; the oldest goes past 32) and calls
  // `callback` once: with the credential its push completes, or after `timeout` seconds with a
  // credential of the receipt and no secret.
  void didStartVerificationWithReceipt(const std::string& receipt, double timeout, Callback callback);
  // A silent push's receipt and secret: true when the receipt was pending (it becomes the
  // credential, saved, and its waiting callback, if any, is called); false, changing nothing,
  // otherwise.
  bool canFinishVerificationWithReceipt(const std::string& receipt, const std::string& secret);
  void clearCredential();

  std::shared_ptr<const VODAuthAppCredential> credential() const { return credential_; }
  const std::vector<std::string>& pendingReceipts() const { return pendingReceipts_; }
  static constexpr size_t maximumNumberOfPendingReceipts() { return 32; }

 private:
  void callBackWithReceipt(const std::string& receipt);
  void saveData();

  const std::shared_ptr<VODAuthStorage> keychain_;
  std::vector<std::string> pendingReceipts_;
  std::map<std::string, Callback> callbacksByReceipt_;
  std::shared_ptr<const VODAuthAppCredential> credential_;
};

} // namespace vod
