/*
 * Turns a password into one self-describing scrypt text and checks passwords against such texts.
 * Both ways run through derive(), which checks the cost and key length before the library spends
 * time or memory on them. Hashing draws a new salt, while checking takes salt, cost and key length
 * from the stored text.
 */
#include "backend/accounts/PasswordHash.h"

#include "platform/crypto/Crypto.h"
#include "platform/text/Strings.h"

#include <charconv>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace vod::backend {
namespace {

constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;
constexpr const char* kPrefix = "$scrypt$";

bool validCost(const ScryptCost& cost) {
  return cost.log2N >= 1 && cost.log2N <= 20 && cost.r >= 1 && cost.r <= 32 && cost.p >= 1 && cost.p <= 16;
}

std::optional<Bytes> derive(std::string_view password, const Bytes& salt, const ScryptCost& cost,
                            size_t length) {
  if (!validCost(cost) || length == 0 || length > 64) return std::nullopt;
  // The default cost (15, 8, 1) gives N = 32768 and a memory bound of 1024 * 32771 + 1048576 =
  // 34606080 bytes; the library fails when its need exceeds the bound.
  uint64_t n = uint64_t{1} << cost.log2N;
  // The library's own need is 128 * r * (N + p); leave room for its bookkeeping.
  uint64_t maxMemory = 128 * static_cast<uint64_t>(cost.r) * (n + cost.p + 2) + (1u << 20);
  Bytes key(length);
  if (EVP_PBE_scrypt(password.data(), password.size(), salt.data(), salt.size(), n,
                     static_cast<uint64_t>(cost.r), static_cast<uint64_t>(cost.p), maxMemory, key.data(),
                     key.size()) != 1) {
    return std::nullopt;
  }
  return key;
}

// The whole text must be one number: "15x" fails because parsing stops before its end. "-1"
// parses, and validCost() refuses it later.
bool parseInt(std::string_view text, int& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

} // namespace

std::optional<std::string> hashPassword(std::string_view password, const ScryptCost& cost) {
  Bytes salt = randomBytes(kSaltBytes);
  std::optional<Bytes> key = derive(password, salt, cost, kKeyBytes);
  if (!key) return std::nullopt;
  // Unpadded, the 16 salt bytes take 22 characters and the 32 key bytes 43; web-safe base64 has no
  // '$', so verifyPassword() can split on it.
  return std::string(kPrefix) + "ln=" + std::to_string(cost.log2N) + ",r=" + std::to_string(cost.r) +
         ",p=" + std::to_string(cost.p) + "$" + webSafeBase64Encode(salt, false) + "$" +
         webSafeBase64Encode(*key, false);
}

bool verifyPassword(std::string_view password, std::string_view stored) {
  if (!startsWith(stored, kPrefix)) return false;
  std::vector<std::string> parts = split(stored.substr(std::string_view(kPrefix).size()), '$');
  if (parts.size() != 3) return false;
  std::vector<std::string> params = split(parts[0], ',');
  if (params.size() != 3 || !startsWith(params[0], "ln=") || !startsWith(params[1], "r=") ||
      !startsWith(params[2], "p=")) {
    return false;
  }
  ScryptCost cost;
  if (!parseInt(std::string_view(params[0]).substr(3), cost.log2N) ||
      !parseInt(std::string_view(params[1]).substr(2), cost.r) ||
      !parseInt(std::string_view(params[2]).substr(2), cost.p)) {
    return false;
  }
  std::optional<Bytes> salt = webSafeBase64Decode(parts[1]);
  std::optional<Bytes> expected = webSafeBase64Decode(parts[2]);
  if (!salt || !expected || salt->empty() || expected->empty()) return false;
  // Deriving as many bytes as the stored key has keeps the comparison below within both buffers.
  std::optional<Bytes> key = derive(password, *salt, cost, expected->size());
  return key && CRYPTO_memcmp(key->data(), expected->data(), expected->size()) == 0;
}

} // namespace vod::backend
