// Credentials and provider factories: provider ids, what each fills into a verify-assertion
// request, and the initializers that must not be called.
#include "auth/rpc/VODAuthCredential.h"
#include "auth/rpc/VODAuthExceptionUtils.h"
#include "auth/rpc/VODSignInRPCs.h"

#include <gtest/gtest.h>

namespace vod {
namespace {

// Builds credentials through the provider factories, lets them write into a verify-assertion
// request and compares the tokens that land there. One test walks a table of providers, one
// overrides a provider id held in shared configuration and then ends the override, and one makes
// calls that must raise and checks both the exception's name and its reason. fill() carries a
// credential into a request, for the table as well as for the e-mail credential that refuses.
struct Filled {
  std::optional<std::string> accessToken, IDToken, secret;
};

// The request is created under the credential's own provider id and passed by reference, so
// whatever the credential writes can be read back from the three optional fields. An exception
// from the prepare step passes straight through, which the e-mail case further down depends on.
Filled fill(const VODAuthCredential& credential) {
  VODVerifyAssertionRequest request(credential.provider(),
                                    std::make_shared<VODAuthRequestConfiguration>("k"));
  credential.prepareVerifyAssertionRequest(request);
  return Filled{request.providerAccessToken, request.providerIDToken, request.providerOAuthTokenSecret};
}

TEST(VODCredentialTest, EachProviderFillsItsOwnTokens) {
  struct Case {
    std::shared_ptr<const VODAuthCredential> credential;
    std::string provider;
    Filled filled;
  };
  std::vector<Case> cases{
      {VODFacebookAuthProvider::credentialWithAccessToken("fb"),
       "facebook.com",
       {"fb", std::nullopt, std::nullopt}},
      {VODGitHubAuthProvider::credentialWithToken("gh"), "github.com", {"gh", std::nullopt, std::nullopt}},
      {VODDuziveAuthProvider::credentialWithIDToken("idt", "at"), "duzive.com", {"at", "idt", std::nullopt}},
      {VODTwitterAuthProvider::credentialWithToken("tw", "sec"), "twitter.com", {"tw", std::nullopt, "sec"}},
      {VODOAuthProvider::credentialWithProviderID("example.localhost", std::string("only-access")),
       "example.localhost",
       {"only-access", std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.credential->provider(), c.provider);
    Filled filled = fill(*c.credential);
    EXPECT_EQ(filled.accessToken, c.filled.accessToken) << c.provider;
    EXPECT_EQ(filled.IDToken, c.filled.IDToken) << c.provider;
    EXPECT_EQ(filled.secret, c.filled.secret) << c.provider;
    // One token is enough for this check: the last row has an access token and no ID token, and
    // still passes.
    EXPECT_NO_THROW(VODAuthCheckCredential(*c.credential));
  }
  EXPECT_EQ(VODEmailAuthProvider::credentialWithEmail("a@b.c", "pw")->provider(), "password");
}

TEST(VODCredentialTest, ProviderIDsComeFromConfiguration) {
  VODAuthProviderIDs::setGitHub("code.localhost");
  EXPECT_EQ(VODGitHubAuthProvider::credentialWithToken("gh")->provider(), "code.localhost");
  // The id is set without a provider object and outlives the test body, so an override left in
  // place would reach later tests in the same process. After this call a new credential carries
  // "github.com" again.
  VODAuthProviderIDs::setGitHub("");
  EXPECT_EQ(VODGitHubAuthProvider::credentialWithToken("gh")->provider(), "github.com");
}

TEST(VODCredentialTest, WhatMustNotBeCalledRaises) {
  // A call that returns normally is recorded as a failure without ending the test, so the
  // remaining calls are still tried.
  auto expect = [](const std::function<void()>& call, const std::string& name, const std::string& reason) {
    try {
      call();
      ADD_FAILURE() << "no exception: " << reason;
    } catch (const Exception& exception) {
      EXPECT_EQ(exception.name(), name);
      EXPECT_EQ(exception.reason(), reason);
    }
  };
  const std::string notMeant = "This class is not meant to be initialized.";
  expect([] { VODEmailAuthProvider(); }, "Attempt to call unavailable initializer.", notMeant);
  expect([] { VODFacebookAuthProvider(); }, kVODMethodNotImplementedException, notMeant);
  expect([] { VODGitHubAuthProvider(); }, kVODMethodNotImplementedException, notMeant);
  expect([] { VODDuziveAuthProvider(); }, kVODMethodNotImplementedException, notMeant);
  expect([] { VODTwitterAuthProvider(); }, kVODMethodNotImplementedException, notMeant);
  expect([] { VODAuthCredential(); }, "Attempt to call unavailable initializer.",
         "This class is an abstract base class. It's init method should not be called directly.");
  expect([] { fill(*VODEmailAuthProvider::credentialWithEmail("a@b.c", "pw")); },
         kVODMethodNotImplementedException,
         "Attempt to call prepareVerifyAssertionRequest: on a VODEmailPasswordAuthCredential.");
  // With both tokens absent the factory itself succeeds; it is the separate check that raises.
  expect(
      [] {
        VODAuthCheckCredential(
            *VODOAuthProvider::credentialWithProviderID("x.localhost", std::nullopt, std::nullopt));
      },
      kInvalidArgumentException, "Either IDToken or accessToken must be supplied.");
}

} // namespace
} // namespace vod
