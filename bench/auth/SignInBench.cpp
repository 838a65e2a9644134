// The authentication main road against the fake account service (in memory, behind the real RPC
// pipeline): a cached ID token fetch against a bare round trip through the work queue and the main
// queue (what any answer of the client costs), and a whole e-mail sign-in (verifyPassword, the
// account read, the keychain save and the announcement) against its verifyPassword call alone.
#include "auth/VODAuth.h"
#include "auth/VODUser.h"
#include "auth/rpc/VODAuthGlobalWorkQueue.h"
#include "core/VODApp.h"
#include "core/VODOptions.h"
#include "platform/stores/Keychain.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/RunLoop.h"
#include "tests/auth/FakeAccountService.h"

#include <benchmark/benchmark.h>
#include <future>

namespace {

using namespace vod;

constexpr std::chrono::seconds kWait{30};

struct Setup {
  Setup() {
    Keychain::setShared(std::make_shared<InMemoryKeychain>());
    fake = testing::FakeAccountService::install();
    VODIdentityServiceRequest::setHost("accounts.fake.localhost");
    VODSecureTokenRequest::setHost("securetoken.fake.localhost");
    fake->addAccount(std::string("bench@example.com"), std::string("secret1"));
    auto options = VODOptions::initWithDuziveAppID(std::string("1:123456789012:ios:abcdef"),
                                                   std::string("com.vod.bench"), std::string("123456789012"),
                                                   std::string("bench-key"), std::nullopt, std::nullopt,
                                                   std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    app = VODApp::initInstanceWithName("auth-bench", *options);
    auth = VODAuth::authWithApp(app);
  }
  ~Setup() {
    auth.reset();
    app.reset();
    VODAuthGlobalWorkQueue()->sync([] {});
    VODAuthBackend::setDefaultBackendImplementationWithRPCIssuer(nullptr);
    Keychain::setShared(nullptr);
  }
  bool signIn() {
    bool done = false;
    bool ok = false;
    auth->signInWithEmail("bench@example.com", "secret1", [&](std::shared_ptr<VODUser> user, OptionalError) {
      ok = user != nullptr;
      done = true;
    });
    RunLoop::main().runUntil([&] { return done; }, kWait);
    return ok;
  }
  std::shared_ptr<testing::FakeAccountService> fake;
  std::shared_ptr<VODApp> app;
  std::shared_ptr<VODAuth> auth;
};

void BM_CachedGetIDToken(benchmark::State& state) {
  Setup setup;
  if (!setup.signIn()) state.SkipWithError("sign-in failed");
  std::shared_ptr<VODUser> user = setup.auth->currentUser();
  for (auto _ : state) {
    bool done = false;
    user->getIDTokenForcingRefresh(false,
                                   [&done](std::optional<std::string>, OptionalError) { done = true; });
    RunLoop::main().runUntil([&done] { return done; }, kWait);
  }
}
BENCHMARK(BM_CachedGetIDToken)->Unit(benchmark::kMicrosecond);

// Baseline: a task on the work queue that answers on the main queue.
void BM_WorkQueueRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    bool done = false;
    VODAuthGlobalWorkQueue()->async([&done] { DispatchQueue::main()->async([&done] { done = true; }); });
    RunLoop::main().runUntil([&done] { return done; }, kWait);
  }
}
BENCHMARK(BM_WorkQueueRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_FullSignIn(benchmark::State& state) {
  Setup setup;
  for (auto _ : state) {
    if (!setup.signIn()) state.SkipWithError("sign-in failed");
  }
}
BENCHMARK(BM_FullSignIn)->Unit(benchmark::kMicrosecond);

// Baseline: the sign-in's verifyPassword call alone.
void BM_VerifyPasswordAlone(benchmark::State& state) {
  Setup setup;
  auto configuration = setup.auth->requestConfiguration();
  for (auto _ : state) {
    std::promise<bool> answered;
    VODAuthBackend::verifyPassword(
        std::make_shared<VODVerifyPasswordRequest>("bench@example.com", "secret1", configuration),
        [&answered](std::shared_ptr<const VODVerifyPasswordResponse> response, OptionalError) {
          answered.set_value(response != nullptr);
        });
    if (!answered.get_future().get()) state.SkipWithError("verifyPassword failed");
  }
}
BENCHMARK(BM_VerifyPasswordAlone)->Unit(benchmark::kMicrosecond);

} // namespace
