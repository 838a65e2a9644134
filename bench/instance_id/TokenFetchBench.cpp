// One registration-token fetch through the token manager (operation queue, signed form, reply
// parsing, keychain cache, main-queue handler) against a raw libcurl POST of the same signed body
// to the same local backend.
#include "backend/Backend.h"
#include "bench/support/RawCurlPost.h"
#include "instance_id/VODInstanceIDKeyPairStore.h"
#include "instance_id/VODInstanceIDTokenManager.h"
#include "platform/network/Http.h"
#include "platform/stores/Bundle.h"
#include "platform/stores/Sandbox.h"
#include "platform/text/Plist.h"
#include "platform/threads/RunLoop.h"

#include <benchmark/benchmark.h>
#include <fstream>

namespace {

using namespace vod;

struct TokenEnvironment {
  TokenEnvironment() : root(Sandbox::makeTemporaryRoot()), backend(options(root)) {
    Sandbox::setRoot(root);
    keychain = std::make_shared<FileKeychain>(Sandbox::keychains());
    bundle = root / "Tareas.app";
    std::filesystem::create_directories(bundle);
    Dictionary info{{"CFBundleIdentifier", Value("org.vod.tareas")},
                    {"CFBundleShortVersionString", Value("1.0")}};
    std::ofstream(bundle / "Info.plist") << writePlistXml(Value(info)).value();
    if (backend.start()) std::abort();
    use();
    VODInstanceIDBackupExcludedPlist::createApplicationSupportSubDirectory(
        kVODInstanceIDApplicationSupportSubDirectory);
    manager = VODInstanceIDTokenManager::create();
    bool done = false;
    manager->authService()->fetchCheckinInfoWithHandler([&](auto, OptionalError) { done = true; });
    RunLoop::main().runUntil([&] { return done; }, std::chrono::seconds(30));
    checkin = manager->authService()->checkinPreferences();
    if (!checkin) std::abort();
    // Made once the sandbox and its keychain are set, so that the keys stay inside them.
    keyPairs = std::make_unique<VODInstanceIDKeyPairStore>();
    keyPair = keyPairs->loadKeyPair().value();
    VODInstanceIDQueryItems items =
        VODInstanceIDTokenOperation::standardQueryItemsWithDeviceID(checkin->deviceID(), "*", 1);
    items.emplace_back("sender", "42");
    items.emplace_back("X-subtype", "42");
    for (auto& item : VODInstanceIDTokenOperation::queryItemsWithKeyPair(*keyPair)) items.push_back(item);
    body = VODInstanceIDFormBodyFromQueryItems(items);
    // A second manager whose keychain is in memory, to tell the exchange from the keychain file.
    memoryKeychain = std::make_shared<InMemoryKeychain>();
    VODInstanceIDCheckinStore(kVODInstanceIDCheckinPlistFileName,
                              kVODInstanceIDApplicationSupportSubDirectory, memoryKeychain)
        .saveCheckinPreferences(*checkin);
    VODInstanceIDTokenManager::Dependencies dependencies;
    dependencies.keychain = memoryKeychain;
    memoryManager = VODInstanceIDTokenManager::create(dependencies);
  }
  // Points the process-wide settings the calls read (sandbox, keychain, main bundle, trusted
  // authority, server) at this environment: again before each of its benchmarks, since the
  // check-in benchmarks' environment points them at its own backend, and repetitions run
  // interleaved.
  void use() {
    Sandbox::setRoot(root);
    Keychain::setShared(keychain);
    Bundle::setMainBundlePath(bundle);
    Http::setExtraTrustedCAFile(backend.caFile());
    VODInstanceIDSetServerURL(backend.clientConfig().backendURL());
  }
  static backend::BackendOptions options(const std::filesystem::path& root) {
    backend::BackendOptions o;
    o.dataDir = root / "backend";
    return o;
  }
  std::filesystem::path root;
  std::shared_ptr<FileKeychain> keychain;
  std::filesystem::path bundle;
  backend::Backend backend;
  std::shared_ptr<VODInstanceIDTokenManager> manager;
  std::shared_ptr<InMemoryKeychain> memoryKeychain;
  std::shared_ptr<VODInstanceIDTokenManager> memoryManager;
  std::unique_ptr<VODInstanceIDKeyPairStore> keyPairs;
  std::shared_ptr<const VODInstanceIDCheckinPreferences> checkin;
  std::shared_ptr<const VODInstanceIDKeyPair> keyPair;
  std::string body;
};

// The environment, made once, pointed at for the benchmark that asks (see TokenEnvironment::use).
TokenEnvironment& tokenEnvironment() {
  static TokenEnvironment* env = new TokenEnvironment();
  env->use();
  return *env;
}

void fetchTokens(benchmark::State& state, VODInstanceIDTokenManager& manager) {
  TokenEnvironment& env = tokenEnvironment();
  for (auto _ : state) {
    bool done = false;
    bool ok = false;
    manager.fetchNewTokenWithAuthorizedEntity("42", "*", env.keyPair, Dictionary{},
                                              [&](auto token, OptionalError) {
                                                ok = token.has_value();
                                                done = true;
                                              });
    RunLoop::main().runUntil([&] { return done; }, std::chrono::seconds(30));
    if (!ok) state.SkipWithError("fetch failed");
  }
}

void BM_TokenFetchThroughManager(benchmark::State& state) {
  fetchTokens(state, *tokenEnvironment().manager);
}
BENCHMARK(BM_TokenFetchThroughManager)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same with the token cached in an in-memory keychain: the exchange alone.
void BM_TokenFetchThroughManagerMemoryKeychain(benchmark::State& state) {
  fetchTokens(state, *tokenEnvironment().memoryManager);
}
BENCHMARK(BM_TokenFetchThroughManagerMemoryKeychain)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Baseline: the same signed body posted with one blocking libcurl call on a reused handle.
void BM_RawCurlTokenPost(benchmark::State& state) {
  TokenEnvironment& env = tokenEnvironment();
  bench::RawCurlPost raw(
      VODInstanceIDRegisterServer(), env.backend.caFile().string(),
      {"Content-Type: application/x-www-form-urlencoded",
       "Authorization: " + VODInstanceIDTokenOperation::HTTPAuthHeaderFromCheckin(*env.checkin),
       "app: org.vod.tareas", "Expect:"});
  for (auto _ : state) {
    if (raw.post(env.body) != 200) state.SkipWithError("bad status");
  }
}
BENCHMARK(BM_RawCurlTokenPost)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
