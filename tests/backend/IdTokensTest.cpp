// The backend's ID token key: made once, kept private, reused; tokens verify only with it.
#include "backend/accounts/IdTokens.h"

#include "tests/backend/DatabaseFixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace vod::testing {
namespace {

using backend::IdTokenSigner;

// Returns null after recording a failure, because a gtest ASSERT cannot be used in a function that
// returns a value. Callers must ASSERT_TRUE the result before they use it.
std::shared_ptr<IdTokenSigner> openSigner(const std::filesystem::path& dir) {
  auto opened = IdTokenSigner::open(dir);
  if (auto* error = std::get_if<Error>(&opened)) {
    ADD_FAILURE() << error->localizedDescription();
    return nullptr;
  }
  return std::get<std::shared_ptr<IdTokenSigner>>(opened);
}

TEST(IdTokensTest, TheKeyIsPrivateAndReused) {
  DatabaseTempDir dir;
  auto first = openSigner(dir.path());
  ASSERT_TRUE(first);
  struct stat info {};
  ASSERT_EQ(stat((dir.path() / "keys" / "id-token-key.pem").c_str(), &info), 0);
  // st_mode also holds the file type, so the mask leaves just the permission bits to compare.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir.path() / "keys").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  auto second = openSigner(dir.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(first->keyId(), second->keyId());
  // The extra claims hold a "sub" of their own, which must lose to the user id "u1". Expiry is
  // issue time plus lifetime: 1000 + 3600 = 4600.
  std::string token =
      first->mintIdToken("u1", "proj", 1000, 3600, Dictionary{{"email", "a@b.c"}, {"sub", "ignored"}});
  Result<Dictionary> claims = second->verify(token, "proj", 2000);
  ASSERT_TRUE(claims.ok()) << claims.error().localizedDescription();
  EXPECT_EQ(*claims.value().find("sub"), Value("u1"));
  EXPECT_EQ(*claims.value().find("email"), Value("a@b.c"));
  EXPECT_EQ(*claims.value().find("exp"), Value(4600));

  // The time equals "exp" exactly, so a token is already expired in that second, not one later.
  Result<Dictionary> expired = second->verify(token, "proj", 4600);
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error().code, backend::kIdTokenExpired);
  EXPECT_EQ(second->verify(token, "other", 2000).error().code, backend::kIdTokenInvalid);

  DatabaseTempDir otherDir;
  auto other = openSigner(otherDir.path());
  ASSERT_TRUE(other);
  EXPECT_NE(other->keyId(), first->keyId());
  // Project and time are those that passed above, so the different key is the one cause left for
  // the refusal.
  EXPECT_EQ(other->verify(token, "proj", 2000).error().code, backend::kIdTokenInvalid);
}

TEST(IdTokensTest, AnUnreadableKeyIsAnErrorNotReplaced) {
  DatabaseTempDir dir;
  std::filesystem::create_directories(dir.path() / "keys");
  // Replacing the mode gives exactly 0700 whatever the umask, the same mode the test above expects
  // of this directory.
  std::filesystem::permissions(dir.path() / "keys", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  {
    std::FILE* file = std::fopen((dir.path() / "keys" / "id-token-key.pem").c_str(), "w");
    ASSERT_TRUE(file);
    std::fputs("not a key", file);
    std::fclose(file);
  }
  EXPECT_TRUE(std::holds_alternative<Error>(IdTokenSigner::open(dir.path())));
}

} // namespace
} // namespace vod::testing
