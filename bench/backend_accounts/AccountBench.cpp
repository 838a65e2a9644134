// The account service's two costly checks, each beside the raw library call doing the same job:
//  - ID token verification (the signer's checks, then the full verifier with the account lookup)
//    against a bare EVP_DigestVerify (RS256) of the same signed bytes;
//  - password verification against one EVP_PBE_scrypt of the same password at the same cost.
#include "backend/Backend.h"
#include "backend/accounts/AccountService.h"
#include "backend/accounts/PasswordHash.h"
#include "platform/crypto/Crypto.h"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdexcept>
#include <stdlib.h>

namespace {

using namespace vod;

// Starts one backend on a fresh temporary directory and uses it to time token checks, while the
// password benchmarks need no backend. The first token benchmark to call accounts() builds the
// instance, and later ones reuse its backend and its single issued token, so startup and signing
// stay outside the timed loops. start() yields a truthy value on failure, and setup problems throw
// rather than leave a half-made fixture to be measured.
class BenchAccounts {
 public:
  BenchAccounts() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vod-account-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    backend::BackendOptions options;
    options.dataDir = dir_ / "data";
    options.accounts = true;
    backend_ = std::make_unique<backend::Backend>(options);
    if (backend_->start()) throw std::runtime_error("the backend did not start");
    token_ = backend_->issueDeveloperToken("bench-user");
    if (token_.empty()) throw std::runtime_error("no token");
  }
  ~BenchAccounts() {
    // The backend goes first, because its data directory lies under dir_. The error_code overload
    // keeps a failed removal from throwing out of the destructor.
    backend_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  backend::Backend& get() { return *backend_; }
  const std::string& token() const { return token_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<backend::Backend> backend_;
  std::string token_;
};

BenchAccounts& accounts() {
  static BenchAccounts instance;
  return instance;
}

void BM_VerifyIdToken_Signer(benchmark::State& state) {
  auto signer = accounts().get().accounts().tokenSigner();
  const std::string& projectId = accounts().get().clientConfig().identity.projectId;
  // Read once, so each iteration judges the token at the same instant, however long the run lasts,
  // and the clock call is not timed.
  int64_t now = accounts().get().accounts().nowSeconds();
  for (auto _ : state) {
    auto claims = signer->verify(accounts().token(), projectId, now);
    if (!claims.ok()) state.SkipWithError("token refused");
    benchmark::DoNotOptimize(claims);
  }
}
BENCHMARK(BM_VerifyIdToken_Signer);

void BM_VerifyIdToken_WithAccount(benchmark::State& state) {
  backend::AccountService& service = accounts().get().accounts();
  int64_t now = service.nowSeconds();
  for (auto _ : state) {
    auto claims = service.verifyIdToken(accounts().token(), now);
    if (!claims.ok()) state.SkipWithError("token refused");
    benchmark::DoNotOptimize(claims);
  }
}
BENCHMARK(BM_VerifyIdToken_WithAccount);

// Baseline: the RSA signature check alone, on the same bytes, with the same key.
void BM_VerifyIdToken_Baseline_EVP_DigestVerify(benchmark::State& state) {
  const std::string& token = accounts().token();
  // The signed bytes are what precedes the last dot, and the signature is what follows it:
  // "aaa.bbb.ccc" gives the input "aaa.bbb" and the signature text "ccc", which is then decoded to
  // raw bytes.
  std::string input = token.substr(0, token.rfind('.'));
  Bytes signature = *webSafeBase64Decode(token.substr(token.rfind('.') + 1));
  std::string pem = accounts().get().accounts().tokenSigner()->publicKeyPem();
  // The BIO reads pem in place without copying it, so pem must outlive it. The parsed key stands
  // alone, which lets the BIO be freed before the loop.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  for (auto _ : state) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // Both calls are compared with 1, since OpenSSL also reports errors with other values, some
    // negative, that would count as true. A failed init skips the verification.
    int ok = EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
             EVP_DigestVerify(context, signature.data(), signature.size(),
                              reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    EVP_MD_CTX_free(context);
    if (!ok) state.SkipWithError("signature refused");
    benchmark::DoNotOptimize(ok);
  }
  EVP_PKEY_free(key);
}
BENCHMARK(BM_VerifyIdToken_Baseline_EVP_DigestVerify);

constexpr const char* kPassword = "una contraseña corriente";

void BM_VerifyPassword(benchmark::State& state) {
  backend::ScryptCost cost; // the default cost of the service
  // Hashed once before timing, so the loop pays for verification alone.
  std::string stored = *backend::hashPassword(kPassword, cost);
  for (auto _ : state) {
    bool ok = backend::verifyPassword(kPassword, stored);
    if (!ok) state.SkipWithError("password refused");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_VerifyPassword)->Unit(benchmark::kMillisecond);

// Baseline: one scrypt derivation at the same cost, salt and key length.
void BM_VerifyPassword_Baseline_EVP_PBE_scrypt(benchmark::State& state) {
  backend::ScryptCost cost;
  Bytes salt = randomBytes(16);
  // The cost is kept as an exponent: a log2N of 14 would give n = 16384. The 64-bit one keeps the
  // shift from being done in int.
  uint64_t n = uint64_t{1} << cost.log2N;
  // OpenSSL refuses to derive when its working memory, 128 * r * (n + p + 2) bytes, exceeds this
  // limit, so 1 MiB is added as headroom. With n = 16384, r = 8 and p = 1 that is 16780288 +
  // 1048576 = 17828864.
  uint64_t maxMemory = 128 * static_cast<uint64_t>(cost.r) * (n + cost.p + 2) + (1u << 20);
  unsigned char key[32];
  std::string password = kPassword;
  for (auto _ : state) {
    int ok = EVP_PBE_scrypt(password.data(), password.size(), salt.data(), salt.size(), n, cost.r, cost.p,
                            maxMemory, key, sizeof key);
    if (ok != 1) state.SkipWithError("scrypt failed");
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_VerifyPassword_Baseline_EVP_PBE_scrypt)->Unit(benchmark::kMillisecond);

} // namespace
