// Salted scrypt password hashes: what matches, what never does.
#include "backend/accounts/PasswordHash.h"

#include <gtest/gtest.h>

namespace vod::backend {
namespace {

TEST(PasswordHashTest, MatchesOnlyItsPasswordAndKeepsItsCost) {
  ScryptCost cheap;
  // N is 2^8 = 256 here, which keeps the many hash runs of this test quick. The cost is written
  // into the stored text.
  cheap.log2N = 8;
  std::optional<std::string> stored = hashPassword("contraseña", cheap);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->rfind("$scrypt$ln=8,r=8,p=1$", 0), 0u);
  EXPECT_NE(*stored, *hashPassword("contraseña", cheap)); // a fresh salt every time
  EXPECT_TRUE(verifyPassword("contraseña", *stored));

  std::string other = *stored;
  other[other.size() - 2] = other[other.size() - 2] == 'A' ? 'B' : 'A';
  // The offsets follow the stored layout: "$scrypt$" is 8 characters, so substr(8) keeps all after
  // the scheme, and find('$', 9) finds the dollar that ends the cost, at 20. Only the part named
  // by the case changes.
  struct Case {
    const char* name;
    std::string password;
    std::string stored;
  } refused[] = {
      {"wrong password", "contrasena", *stored},
      {"empty password", "", *stored},
      {"altered key", "contraseña", other},
      {"empty stored text", "contraseña", ""},
      {"another scheme", "contraseña", "$pbkdf2$" + stored->substr(8)},
      {"cost out of range", "contraseña",
       "$scrypt$ln=40,r=8,p=1$" + stored->substr(stored->find('$', 9) + 1)},
      {"missing key", "contraseña", stored->substr(0, stored->rfind('$'))},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(verifyPassword(c.password, c.stored));
  }
  ScryptCost invalid;
  // A cost outside the allowed range gives no hash at all, not one with a corrected cost.
  invalid.log2N = 0;
  EXPECT_FALSE(hashPassword("contraseña", invalid));
}

} // namespace
} // namespace vod::backend
