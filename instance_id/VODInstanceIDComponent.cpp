/*
 * Connects the shared VODInstanceID to the component table through a thin adapter. Registration
 * stores a hook, not an instance; the shared object is looked up each time the hook runs. Calls
 * then pass straight through the adapter, except that the check-in record is copied into a plain
 * value struct.
 */
#include "instance_id/VODInstanceIDComponent.h"

#include "core/VODInstanceIDInterop.h"
#include "instance_id/VODInstanceID.h"
#include "instance_id/VODInstanceIDCheckinPreferences.h"

namespace vod {
namespace {

// Forwards each operation to one VODInstanceID.
class InstanceIDInterop final : public VODInstanceIDInterop {
 public:
  explicit InstanceIDInterop(std::shared_ptr<VODInstanceID> instanceID)
      : instanceID_(std::move(instanceID)) {}

  // The interface takes plain bytes, so the "no token" case of VODInstanceID::setAPNSToken()
  // cannot be reached from here.
  void setAPNSToken(const Bytes& deviceToken, int64_t type) override {
    instanceID_->setAPNSToken(deviceToken, type);
  }
  std::optional<std::string> token() override { return instanceID_->token(); }
  void tokenWithAuthorizedEntity(const std::string& authorizedEntity, const std::string& scope,
                                 const Dictionary& options, TokenHandler handler) override {
    instanceID_->tokenWithAuthorizedEntity(authorizedEntity, scope, options, std::move(handler));
  }
  void deleteTokenWithAuthorizedEntity(const std::string& authorizedEntity, const std::string& scope,
                                       DeleteHandler handler) override {
    instanceID_->deleteTokenWithAuthorizedEntity(authorizedEntity, scope, std::move(handler));
  }
  std::optional<VODInstanceIDCheckinValues> cachedCheckinPreferences() override {
    std::shared_ptr<VODInstanceIDCheckinPreferences> preferences = instanceID_->cachedCheckinPreferences();
    if (!preferences) return std::nullopt;
    // A snapshot: the validity flag is worked out now and does not follow later changes to the
    // record.
    return VODInstanceIDCheckinValues{preferences->deviceID(), preferences->secretToken(),
                                      preferences->versionInfo(), preferences->digest(),
                                      preferences->hasValidCheckinInfo()};
  }

 private:
  const std::shared_ptr<VODInstanceID> instanceID_;
};

} // namespace

VODComponent VODInstanceIDComponent() {
  VODComponent component;
  component.instanceID = []() -> std::shared_ptr<VODInstanceIDInterop> {
    std::shared_ptr<VODInstanceID> instanceID = VODInstanceID::instanceID();
    if (!instanceID) return nullptr;
    // Each call makes a new adapter, so compare neither pointers nor identity; all of them hold
    // the same shared instance.
    return std::make_shared<InstanceIDInterop>(std::move(instanceID));
  };
  return component;
}

void VODInstanceIDRegisterComponent() {
  VODComponentRegistry::registerComponent(kVODComponentInstanceID, VODInstanceIDComponent());
}

} // namespace vod
