/*
 * Tests reading a bundle's Info.plist, finding its resources without leaving its folder, and
 * choosing localizations and the main bundle. The fixture writes a real bundle into a temporary
 * root and makes it the main one; since that setting is static, it is cleared again after each
 * test.
 */
#include "platform/stores/Bundle.h"

#include "platform/stores/Sandbox.h"
#include "platform/text/Plist.h"
#include "tests/support/ScopedEnvironment.h"

#include <fstream>
#include <gtest/gtest.h>

namespace vod {
namespace {

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = Sandbox::makeTemporaryRoot();
    bundle_ = base_ / "App.bundle";
    std::filesystem::create_directories(bundle_ / "sub");
    Dictionary info;
    info.set("CFBundleIdentifier", Value("com.example.tasks"));
    info.set("RivudizaScreenReportingEnabled", Value(false));
    auto bin = writePlistBinary(Value(info));
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before a bundle reads it.
    std::ofstream(bundle_ / "Info.plist", std::ios::binary)
        .write(reinterpret_cast<const char*>(bin.value().data()),
               static_cast<std::streamsize>(bin.value().size()));
    std::ofstream(bundle_ / "DuziveService-Info.plist") << "x";
    std::ofstream(bundle_ / "README") << "x";
    std::ofstream(bundle_ / "sub" / "inner.txt") << "x";
    // Lies next to the bundle, not in it, as the target for the lookups that try to climb out.
    std::ofstream(base_ / "secret.plist") << "outside";
    // The link's own name is harmless and its location is inside the bundle; only its target is
    // outside.
    std::filesystem::create_symlink(base_ / "secret.plist", bundle_ / "link.plist");
    Bundle::setMainBundlePath(bundle_);
  }
  void TearDown() override {
    Bundle::setMainBundlePath({});
    std::filesystem::remove_all(base_);
  }
  std::filesystem::path base_;
  std::filesystem::path bundle_;
};

TEST_F(BundleTest, ReadsInfoDictionary) {
  auto main = Bundle::main();
  EXPECT_EQ(main->bundlePath(), bundle_);
  EXPECT_EQ(main->bundleIdentifier(), "com.example.tasks");
  EXPECT_EQ(main->objectForInfoDictionaryKey("RivudizaScreenReportingEnabled"), Value(false));
  EXPECT_TRUE(main->objectForInfoDictionaryKey("Missing").isNull());
  // The two keys that SetUp wrote.
  EXPECT_EQ(main->infoDictionary().size(), 2u);
  EXPECT_EQ(Bundle::main(), main);
}

TEST_F(BundleTest, FindsResources) {
  auto main = Bundle::main();
  EXPECT_EQ(main->pathForResource("DuziveService-Info", "plist"), bundle_ / "DuziveService-Info.plist");
  // The type may be given with or without its leading dot.
  EXPECT_EQ(main->pathForResource("DuziveService-Info", ".plist"), bundle_ / "DuziveService-Info.plist");
  EXPECT_EQ(main->pathForResource("README", ""), bundle_ / "README");
  EXPECT_TRUE(main->pathForResource("Missing", "plist").empty());
  EXPECT_TRUE(main->pathForResource("sub", "").empty()); // a folder is not a resource
}

// Simple joining would turn "../secret" with "plist" into the file beside the bundle. "sub/inner"
// is refused although that file exists inside the bundle, so a name cannot reach into subfolders
// either.
TEST_F(BundleTest, NeverResolvesOutsideTheBundle) {
  auto main = Bundle::main();
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"../secret", "plist"}, {"..", ""},      {"sub/inner", "txt"},    {"/etc/passwd", ""},
      {"secret", "../plist"}, {"x", "/plist"}, {"..\\secret", "plist"}, {"link", "plist"},
      {"", "plist"},          {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(main->pathForResource(c.name, c.type).empty()) << c.name << "." << c.type;
  }
  // The explicit length of 8 keeps the NUL and the "x" after "README". Code that stopped at the
  // NUL would find the real README file.
  EXPECT_TRUE(main->pathForResource(std::string_view("README\0x", 8), "").empty());
}

TEST_F(BundleTest, MissingInfoPlistGivesEmptyDictionary) {
  // The root folder exists but holds no Info.plist.
  Bundle bundle(base_);
  EXPECT_TRUE(bundle.infoDictionary().empty());
  EXPECT_EQ(bundle.bundleIdentifier(), "");
}

TEST_F(BundleTest, PreferredLocalizationsFollowTheUsersLanguages) {
  Dictionary info{{"CFBundleDevelopmentRegion", Value("en")},
                  {"CFBundleLocalizations", Value(Array{Value("en"), Value("es"), Value("pt-BR")})}};
  auto bin = writePlistBinary(Value(info));
  std::ofstream(bundle_ / "Info.plist", std::ios::binary)
      .write(reinterpret_cast<const char*>(bin.value().data()),
             static_cast<std::streamsize>(bin.value().size()));
  // Built after the new Info.plist has replaced the one from SetUp, so it reads these
  // localizations.
  Bundle bundle(bundle_);
  struct Case {
    std::vector<std::string> languages;
    std::string first;
  };
  // For {"fr", "es-ES"}, French matches nothing declared, then "es-ES" is reduced to its base
  // language and matches "es".
  const Case cases[] = {
      {{"es_MX.UTF-8"}, "es"}, // same base language
      {{"pt-BR"}, "pt-BR"},    // exact
      {{"fr", "es-ES"}, "es"}, // the first language with a fit wins
      {{"fr"}, "en"},          // no fit: the development region
      {{}, "en"},
  };
  for (const Case& c : cases) {
    auto preferred = bundle.preferredLocalizationsForLanguages(c.languages);
    // All three declared localizations come back even when one or none fits; the languages decide
    // which one is first.
    ASSERT_EQ(preferred.size(), 3u);
    EXPECT_EQ(preferred.front(), c.first);
  }
  // A bundle that declares no localization prefers none.
  EXPECT_TRUE(Bundle(base_).preferredLocalizationsForLanguages({"es"}).empty());
}

TEST(BundleMainTest, EnvironmentAndExecutableFolder) {
  Bundle::setMainBundlePath({});
  {
    // The folder does not exist, and the path is still reported as given. The block ends the
    // variable's scope before the next case.
    testing::ScopedEnvironment bundle("VOD_BUNDLE", "/nonexistent-bundle-folder");
    EXPECT_EQ(Bundle::main()->bundlePath(), "/nonexistent-bundle-folder");
  }
  // Cleared once more so that main() is worked out again without the variable, which leaves the
  // folder of the running executable.
  Bundle::setMainBundlePath({});
  EXPECT_EQ(Bundle::main()->bundlePath(), std::filesystem::canonical("/proc/self/exe").parent_path());
}

} // namespace
} // namespace vod
