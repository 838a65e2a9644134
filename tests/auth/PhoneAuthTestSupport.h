// The phone verification suites' fixture: an auth object per client id (the human-check page's
// scheme comes from it) and a recorder of the verification callback.
#pragma once

#include "auth/VODPhoneAuthProvider.h"
#include "tests/auth/AuthTestSupport.h"

#include <optional>
#include <string>

namespace vod::testing {

class PhoneAuthTest : public AuthTest {
 protected:
  std::shared_ptr<VODAuth> authWithClientID(const std::string& clientID) {
    auto options =
        VODOptions::initWithDuziveAppID(std::string("1:123456789012:ios:abcdef"), std::string("com.vod.test"),
                                        std::string("123456789012"), std::string("test-api-key"), clientID,
                                        std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    auto app = VODApp::initInstanceWithName("phone-" + std::to_string(++appCounter()), *options);
    apps_.push_back(app);
    auto auth = VODAuth::authWithApp(app);
    auths_.push_back(auth);
    settle();
    return auth;
  }

  struct Verified {
    bool called = false;
    std::optional<std::string> verificationID;
    OptionalError error;
  };
  static VODPhoneAuthProvider::VerificationCallback record(Verified& outcome) {
    return [&outcome](std::optional<std::string> id, OptionalError error) {
      outcome.verificationID = std::move(id);
      outcome.error = std::move(error);
      outcome.called = true;
    };
  }
};

} // namespace vod::testing
