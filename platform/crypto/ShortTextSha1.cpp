/*
 * Computes SHA-1 with contexts kept per thread, for callers that hash many short texts. Each
 * thread initialises one context once and copies that state for every text, which replaces a fresh
 * initialisation per digest.
 */
#include "platform/crypto/ShortTextSha1.h"

#include "platform/text/Error.h"

#include <openssl/evp.h>

namespace vod {
namespace {

class Sha1Contexts {
 public:
  Sha1Contexts() : initial_(EVP_MD_CTX_new()), working_(EVP_MD_CTX_new()) {
    // A failed initialisation leaves initial_ null, so the constructor does not throw; digest()
    // reports it on each call instead.
    if (initial_ && EVP_DigestInit_ex2(initial_, algorithm(), nullptr) != 1) {
      EVP_MD_CTX_free(initial_);
      initial_ = nullptr;
    }
  }
  ~Sha1Contexts() {
    EVP_MD_CTX_free(initial_);
    EVP_MD_CTX_free(working_);
  }
  Sha1Contexts(const Sha1Contexts&) = delete;
  Sha1Contexts& operator=(const Sha1Contexts&) = delete;

  void digest(std::string_view text, uint8_t (&out)[20]) {
    unsigned int length = 0;
    // Only working_ is updated and finalised, so initial_ stays at the start state for the next
    // text. The copy overwrites whatever an earlier call left behind.
    if (initial_ == nullptr || working_ == nullptr || EVP_MD_CTX_copy_ex(working_, initial_) != 1 ||
        EVP_DigestUpdate(working_, text.data(), text.size()) != 1 ||
        EVP_DigestFinal_ex(working_, out, &length) != 1 || length != sizeof out) {
      throw Exception(kInternalInconsistencyException, "Digest failed");
    }
  }

 private:
  static const EVP_MD* algorithm() {
    static const EVP_MD* const md = [] {
      const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
      return fetched ? fetched : EVP_sha1();
    }();
    return md;
  }

  EVP_MD_CTX* initial_;
  EVP_MD_CTX* working_;
};

} // namespace

void shortTextSha1(std::string_view text, uint8_t (&out)[20]) {
  thread_local Sha1Contexts contexts;
  contexts.digest(text, out);
}

} // namespace vod
