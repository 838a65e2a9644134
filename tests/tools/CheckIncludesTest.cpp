// scripts/check-includes over small repositories of the test's own: what it lets through, what it
// refuses, and that a refusal names the file, the line and the rule's section.
#include "tests/tools/CliTestSupport.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace vod::testing {
namespace {

// A lower folder and a higher one, each with its plan.
const std::vector<std::pair<std::string, std::string>> kBase = {
    {"low/INCLUDES", "# the bottom floor\n"
                     "[low]\n"
                     "ours: low\n"
                     "headers: std zlib.h openssl/*  # trailing comment\n"
                     "[low/inner]\n"
                     "ours: low/inner low\n"
                     "headers: std sys/*.h\n"},
    {"high/INCLUDES", "[high]\n"
                      "ours: high low\n"
                      "headers: std generated.pb.h\n"},
    {"low/Low.h", "#include <vector>\n#include <zlib.h>\n#include <openssl/evp.h>\n"},
    {"low/Low.cpp", "#include \"low/Low.h\"\n#include \"Low.h\"\n  #  include <string>\n"},
    {"low/inner/Inner.cpp", "#include \"low/Low.h\"\n#include \"../Low.h\"\n#include <sys/stat.h>\n"},
    {"low/inner/Inner.h", "#include <cstdint>\n"},
    {"high/High.h", "#include <map>\n"},
    {"high/High.cpp", "#include \"low/Low.h\"\n#include \"generated.pb.h\"\n#include <map>\n"},
};

// One file laid over kBase, with the verdict that follows. A path already in kBase swaps that
// file's text, so a case can bring in a whole new plan. `said` is read only when `passes` is
// false.
struct Case {
  const char* name;
  std::pair<std::string, std::string> file; // added to kBase (or replacing one of its files)
  bool passes;
  const char* said; // a text the refusal must hold
};

const Case kCases[] = {
    {"the plan as it stands", {"high/Other.h", "#include \"high/High.h\"\n"}, true, ""},
    {"a lower folder including a higher one",
     {"low/Up.cpp", "#include <vector>\n#include \"high/High.h\"\n"},
     false,
     "low/Up.cpp:2: includes \"high/High.h\", which [low] of low/INCLUDES does not allow"},
    {"a folder reaching into a deeper one it does not name",
     {"low/Deep.cpp", "#include \"low/inner/Inner.h\"\n"},
     false,
     "low/Deep.cpp:1: includes \"low/inner/Inner.h\""},
    {"a system header outside the plan",
     {"high/Os.cpp", "#include <sys/mman.h>\n"},
     false,
     "high/Os.cpp:1: includes <sys/mman.h>, which [high] of high/INCLUDES does not allow"},
    {"a pattern's folder is not a prefix of any name",
     {"low/inner/Net.cpp", "#include <sysx/a.h>\n"},
     false,
     "includes <sysx/a.h>"},
    {"a generated header the plan does not name",
     {"low/Gen.cpp", "#include \"generated.pb.h\"\n"},
     false,
     "includes \"generated.pb.h\""},
    {"a standard header where the plan has no std",
     {"high/INCLUDES", "[high]\nours: high low\nheaders: generated.pb.h\n"},
     false,
     "high/High.cpp:3: includes <map>"},
    {"a folder no plan holds",
     {"other/Stray.cpp", "#include <vector>\n"},
     false,
     "other/Stray.cpp: no include plan holds this file"},
    {"a rule the checker does not know",
     {"high/INCLUDES", "[high]\nours: high low\nheader: std\n"},
     false,
     "high/INCLUDES:3: unknown rule \"header\""},
    {"a folder the plan names that has no section",
     {"high/INCLUDES", "[high]\nours: high low lowest\nheaders: std generated.pb.h\n"},
     false,
     "[high] names lowest in ours, which is no section"},
    {"a section outside the plan's folder",
     {"high/INCLUDES", "[low]\nours: low\n"},
     false,
     "high/INCLUDES:1: section [low] lies outside high/"},
};

// CliTest brings the private folder_ and the children's environment, the parameter interface
// brings the Case; each case is a test with a folder of its own.
class CheckIncludesTest : public CliTest, public ::testing::WithParamInterface<Case> {
 protected:
  // Builds a git repository from `files`, runs the script inside it and hands back status and
  // output. Call it once a test: copy_file throws when its target already exists.
  Finished check(const std::vector<std::pair<std::string, std::string>>& files) {
    auto repo = folder_ / "repo";
    std::filesystem::create_directories(repo / "scripts");
    std::filesystem::copy_file(std::filesystem::path(VOD_SOURCE_DIR) / "scripts" / "check-includes",
                               repo / "scripts" / "check-includes");
    // Parent folders come first, since opening a stream for writing creates none.
    for (const auto& [path, text] : files) {
      std::filesystem::create_directories((repo / path).parent_path());
      std::ofstream(repo / path, std::ios::trunc) << text;
    }
    // An untracked file is not the repository's: it is never judged.
    std::ofstream(repo / "low" / "Untracked.cpp") << "#include \"high/High.h\"\n";
    // `args` is taken by value because the common front is inserted into it. env finds git on the
    // PATH that environment() passes on, and HOME in the test's folder keeps the person's own git
    // settings out.
    auto git = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"/usr/bin/env", "git", "-C", repo.string()});
      ChildProcess child(args, environment());
      // A git that had to be killed gives nullopt, which is not equal to 0, so a hang fails here
      // as well.
      EXPECT_EQ(child.waitWithin(kHangGuard), 0) << child.err();
    };
    git({"init", "-q"});
    std::vector<std::string> add{"add"};
    // Each path is added by name, not the whole folder at once; that is what leaves Untracked.cpp
    // and the copied script out of the index.
    for (const auto& [path, text] : files) add.push_back(path);
    git(add);
    // Handing the script to bash means the copy needs no execute permission.
    ChildProcess run({"/bin/bash", (repo / "scripts" / "check-includes").string()}, environment());
    auto status = run.waitWithin(kHangGuard);
    return Finished{status, run.out(), run.err()};
  }
};

TEST_P(CheckIncludesTest, JudgesEveryTrackedIncludeByItsFoldersPlan) {
  const Case& c = GetParam();
  // A copy, because kBase is const and shared by all the cases.
  auto files = kBase;
  bool replaced = false;
  // high/INCLUDES matches a base entry and takes over its text; low/Up.cpp matches none and is
  // appended below.
  for (auto& file : files)
    if (file.first == c.file.first) file.second = c.file.second, replaced = true;
  if (!replaced) files.push_back(c.file);
  Finished result = check(files);
  if (c.passes) {
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("follow the plan"), std::string::npos) << result.out;
  } else {
    EXPECT_EQ(result.status, 1) << result.out;
    // Looked for anywhere in the output, so further refusals drawn by the same file do no harm.
    EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("outside the plan"), std::string::npos) << result.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckIncludesTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // gtest takes only letters, digits and underscores in a test name, so
                           // the rest is dropped: "a folder no plan holds" becomes
                           // afoldernoplanholds. Two case names must still differ after that.
                           std::string name;
                           for (const char* c = info.param.name; *c; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

} // namespace
} // namespace vod::testing
