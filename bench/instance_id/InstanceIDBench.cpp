// Instance identity's key work and check-in, each beside the bare library doing the same job:
// RSA-2048 generation, one signature over 300 bytes and the instance ID against bare EVP calls,
// and one check-in exchange with the local backend against a raw libcurl POST of the same body.
#include "backend/Backend.h"
#include "bench/support/RawCurlPost.h"
#include "instance_id/VODInstanceIDCheckinService.h"
#include "instance_id/VODInstanceIDKeyPair.h"
#include "instance_id/VODInstanceIDUtilities.h"
#include "platform/network/Http.h"
#include "platform/stores/Sandbox.h"
#include "platform/text/Json.h"

#include <benchmark/benchmark.h>
#include <condition_variable>
#include <mutex>
#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace {

using namespace vod;

EVP_PKEY* rawGenerate() {
  return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
}

void BM_KeyPairGenerate(benchmark::State& state) {
  InMemoryKeychain keychain;
  for (auto _ : state) {
    auto pair = VODInstanceIDKeyPair::generateRSA2048KeyPairWithPrivateTag(keychain, "k", "p");
    if (!pair.ok()) state.SkipWithError("generation failed");
    VODInstanceIDKeyPair::deleteKeyPairWithPrivateTag(keychain, "k", "p");
  }
}
BENCHMARK(BM_KeyPairGenerate)->Unit(benchmark::kMillisecond);

// Baseline: the bare key generation.
void BM_RawEvpGenerate(benchmark::State& state) {
  for (auto _ : state) {
    EVP_PKEY* key = rawGenerate();
    if (!key) state.SkipWithError("generation failed");
    EVP_PKEY_free(key);
  }
}
BENCHMARK(BM_RawEvpGenerate)->Unit(benchmark::kMillisecond);

const Bytes& text300() {
  static const Bytes text(300, 'x');
  return text;
}

void BM_SignData(benchmark::State& state) {
  static auto key = RsaKey::generate(2048);
  for (auto _ : state) benchmark::DoNotOptimize(VODInstanceIDSignData(*key, text300()));
}
BENCHMARK(BM_SignData)->Unit(benchmark::kMicrosecond);

// Baseline: one EVP_DigestSign with SHA-256 on a reused key.
void BM_RawEvpSign(benchmark::State& state) {
  static EVP_PKEY* key = rawGenerate();
  unsigned char signature[512];
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t length = sizeof signature;
    if (EVP_DigestSignInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, key, nullptr) != 1 ||
        EVP_DigestSign(ctx, signature, &length, text300().data(), text300().size()) != 1) {
      state.SkipWithError("sign failed");
    }
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(signature);
  }
}
BENCHMARK(BM_RawEvpSign)->Unit(benchmark::kMicrosecond);

void BM_InstanceID(benchmark::State& state) {
  static auto key = RsaKey::generate(2048);
  static VODInstanceIDKeyPair pair(key, key->publicKey(), key->publicKeyData(), key->privateKeyData());
  for (auto _ : state) benchmark::DoNotOptimize(VODInstanceIDKeyPair::appIdentityWithKeyPair(pair));
}
BENCHMARK(BM_InstanceID);

// Baseline: EVP SHA-1 of the same key bytes, the nibble set, EVP base64 of 8 bytes.
void BM_RawEvpInstanceID(benchmark::State& state) {
  static auto key = RsaKey::generate(2048);
  static const Bytes der = key->publicKeyData();
  for (auto _ : state) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha1(), nullptr);
    digest[0] = static_cast<unsigned char>(0x70 | (digest[0] & 0x0F));
    unsigned char text[16];
    EVP_EncodeBlock(text, digest, 8);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_RawEvpInstanceID);

struct Environment {
  Environment() : root(Sandbox::makeTemporaryRoot()), backend(options(root)) {
    Sandbox::setRoot(root);
    if (backend.start()) std::abort();
    use();
    // One known device, so that each exchange is the steady re-check-in.
    service = std::make_unique<VODInstanceIDCheckinService>();
    existing = checkin(nullptr);
    if (!existing) std::abort();
    body =
        writeJson(Value(VODInstanceIDCheckinService::checkinParametersWithExistingCheckin(existing))).value();
  }
  // Points the process-wide settings the calls read (sandbox, trusted authority, server) at this
  // environment's backend: again before each of its benchmarks, since the token benchmarks'
  // environment points them at its own when made, and repetitions run interleaved.
  void use() {
    Sandbox::setRoot(root);
    Http::setExtraTrustedCAFile(backend.caFile());
    VODInstanceIDSetServerURL(backend.clientConfig().backendURL());
  }
  static backend::BackendOptions options(const std::filesystem::path& root) {
    backend::BackendOptions o;
    o.dataDir = root / "backend";
    return o;
  }
  std::shared_ptr<VODInstanceIDCheckinPreferences>
  checkin(const std::shared_ptr<const VODInstanceIDCheckinPreferences>& from) {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::shared_ptr<VODInstanceIDCheckinPreferences> result;
    service->checkinWithExistingCheckin(from, [&](auto record, OptionalError) {
      std::lock_guard lock(mutex);
      result = record;
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; });
    return result;
  }
  std::filesystem::path root;
  backend::Backend backend;
  std::unique_ptr<VODInstanceIDCheckinService> service;
  std::shared_ptr<VODInstanceIDCheckinPreferences> existing;
  std::string body;
};

// The environment, made once, pointed at for the benchmark that asks (see Environment::use).
Environment& environment() {
  static Environment* env = new Environment();
  env->use();
  return *env;
}

void BM_Checkin(benchmark::State& state) {
  Environment& env = environment();
  for (auto _ : state) {
    if (!env.checkin(env.existing)) state.SkipWithError("check-in failed");
  }
}
BENCHMARK(BM_Checkin)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Baseline: the same body posted with one blocking libcurl call on a reused handle.
void BM_RawCurlCheckinPost(benchmark::State& state) {
  Environment& env = environment();
  std::string url = VODInstanceIDCheckinServer();
  bench::RawCurlPost curl(url, env.backend.caFile().string(), {"content-type: application/json", "Expect:"});
  for (auto _ : state) {
    if (curl.post(env.body) != 200) state.SkipWithError("curl failed");
  }
}
BENCHMARK(BM_RawCurlCheckinPost)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
