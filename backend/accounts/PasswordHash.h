// Password hashes of the local account service: salted scrypt (OpenSSL's EVP_PBE_scrypt).
//
// A stored hash is one text, "$scrypt$ln=<log2 N>,r=<r>,p=<p>$<salt>$<key>" (salt and key in
// unpadded web-safe base64), so that a hash keeps verifying after the cost setting changes. Every
// hash has its own 16 random bytes of salt; two users with one password store different hashes.
// verifyPassword() compares in constant time.
//
// Threading: plain functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vod::backend {

struct ScryptCost {
  int log2N = 15; // N = 2^log2N; 1..20
  int r = 8;
  int p = 1;
};

// The stored form of `password` hashed with a fresh salt at `cost`, or nullopt when the cost is out
// of range or the library fails.
std::optional<std::string> hashPassword(std::string_view password, const ScryptCost& cost);

// True when `password` matches `stored`. A malformed stored text never matches.
bool verifyPassword(std::string_view password, std::string_view stored);

} // namespace vod::backend
