// The fixture of messaging's end-to-end suites against the local backend in-process: instance
// identity's backend fixture, a fresh component registry and messaging instance, a shared
// application, and the app environment of a store build on a device whose bundle is the fixture's.
// Each suite registers the components and configures messaging as its road needs.
#pragma once

#include "core/VODComponentRegistry.h"
#include "core/VODOptions.h"
#include "instance_id/VODInstanceID.h"
#include "messaging/VODMessaging.h"
#include "platform/application/Application.h"
#include "platform/threads/NotificationCenter.h"
#include "tests/instance_id/IIDBackendFixture.h"

#include <memory>
#include <optional>

namespace vod::testing {

class MessagingBackendTest : public IIDBackendTest {
 protected:
  void SetUp() override {
    IIDBackendTest::SetUp();
    VODComponentRegistry::resetForTesting();
    VODMessaging::resetSharedInstanceForTesting();
    application_ = std::make_shared<Application>(NotificationCenter::defaultCenter());
    Application::setSharedForTesting(application_);
    VODInstanceIDAppEnvironment environment;
    environment.isSimulator = [] { return false; };
    environment.isFromAppStore = [] { return true; };
    environment.bundlePath = [this] { return bundle_; };
    VODInstanceID::setAppEnvironmentForTesting(environment);
  }
  void TearDown() override {
    VODMessaging::resetSharedInstanceForTesting();
    VODInstanceID::setAppEnvironmentForTesting(std::nullopt);
    VODComponentRegistry::resetForTesting();
    Application::setSharedForTesting(nullptr);
    IIDBackendTest::TearDown();
  }

  std::shared_ptr<VODOptions> options_ =
      VODOptions::initWithDuziveAppID("1:123456789012:ios:0a1b2c3d4e5f6789", kIIDTestSender);
  std::shared_ptr<Application> application_;
};

} // namespace vod::testing
