// Every message code in the source names one message: a code written with two different texts is
// a fault (one of them would mislead whoever looks the code up). The table is read from the source
// itself, so a new line with a reused code fails here.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace vod {
namespace {

// Codes that one message family gives several texts on purpose: the database reports a failed write
// ("%@ at %@ failed: %@") and a failed listener ("Listener at %@ failed: %@") under one code.
const std::set<std::string> kCodesWithSeveralTexts = {"I-RDB038012"};

// The folders that hold the system's sources (tests and tools' fixtures aside).
const char* const kSourceFolders[] = {"platform", "core",    "database",    "backend",   "tools",    "app",
                                      "auth",     "storage", "instance_id", "messaging", "analytics"};

struct Use {
  std::string text;
  std::string where;
};

// The concatenated text of the string literals in `literals` ("a" "b" -> ab).
std::string joinLiterals(const std::string& literals) {
  static const std::regex literal(R"lit("((?:[^"\\]|\\.)*)")lit");
  std::string text;
  for (auto it = std::sregex_iterator(literals.begin(), literals.end(), literal);
       it != std::sregex_iterator(); ++it)
    text += (*it)[1].str();
  return text;
}

std::map<std::string, std::vector<Use>> scanSources() {
  // A code literal followed by its message: one or more string literals, possibly inside format(.
  static const std::regex use(
      R"lit("(I-[A-Z]{3}[0-9]{6})"\s*,\s*(?:format\(\s*)?((?:"(?:[^"\\]|\\.)*"\s*)+))lit");
  std::map<std::string, std::vector<Use>> uses;
  const std::filesystem::path root = VOD_SOURCE_DIR;
  for (const char* folder : kSourceFolders) {
    std::error_code ec;
    if (!std::filesystem::is_directory(root / folder, ec)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / folder)) {
      const std::string extension = entry.path().extension().string();
      if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
      std::ifstream in(entry.path());
      std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (auto it = std::sregex_iterator(source.begin(), source.end(), use); it != std::sregex_iterator();
           ++it) {
        size_t line =
            1 + static_cast<size_t>(std::count(source.begin(), source.begin() + it->position(), '\n'));
        uses[(*it)[1].str()].push_back(
            Use{joinLiterals((*it)[2].str()),
                std::filesystem::relative(entry.path(), root).string() + ":" + std::to_string(line)});
      }
    }
  }
  return uses;
}

TEST(LogCodeTableTest, EveryCodeNamesOneMessage) {
  std::map<std::string, std::vector<Use>> uses = scanSources();
  ASSERT_GT(uses.size(), 100u) << "the scan found the source's message codes";
  ASSERT_TRUE(uses.count("I-RDB076002")) << "the scan reads the database's codes";
  for (const auto& [code, list] : uses) {
    if (kCodesWithSeveralTexts.count(code)) continue;
    for (const Use& other : list) {
      EXPECT_EQ(other.text, list.front().text)
          << code << " names two messages: at " << list.front().where << " and at " << other.where;
    }
  }
}

} // namespace
} // namespace vod
