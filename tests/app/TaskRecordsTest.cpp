/*
 * Checks how a stored task record becomes a row for the app, and which device tokens may serve as
 * a database key. The tests share one valid record, change a field or two of a copy, and pass it
 * to readTaskRow with the key it was stored under. Texts that are only shown may be absent, but a
 * wrong key, ID, owner, user or status gives no row and a printed reason. The token checks stand
 * apart and use no record.
 */
#include "app/TaskRecords.h"

#include "tests/support/CoutCapture.h"

#include <gtest/gtest.h>

namespace vod::app {
namespace {

using vod::testing::CoutCapture;

const std::string kTask = "-Ntask00000000000001";

// Returns a new dictionary at each call, so a test can change its copy freely. TimeStamp is in
// milliseconds: 1520240820 seconds is 09:07 UTC on 5 March 2018, as in Date.
Dictionary record() {
  return Dictionary{{"Owner", Value("olga0001")},
                    {"OwnerName", Value("Olga")},
                    {"User", Value("ana00001")},
                    {"Asigned", Value("Ana")},
                    {"Title", Value("Inventario")},
                    {"Date", Value("Mon Mar 05 2018 09:07")},
                    {"Updated", Value("Tue Mar 06 2018 10:00")},
                    {"ID", Value(kTask)},
                    {"Status", Value(0)},
                    {"TimeStamp", Value(1520240820000)}};
}

TEST(TaskRecordsTest, ReadsARowFromAWellFormedRecord) {
  auto task = readTaskRow(kTask, record());
  ASSERT_TRUE(task);
  EXPECT_EQ(task->status, 0);
  EXPECT_EQ(task->timeStamp, 1520240820000);
  const Tareas& row = *task->row;
  EXPECT_EQ(row.titulo, "Inventario");
  EXPECT_EQ(row.nombre, "Ana");
  EXPECT_EQ(row.fecha, "Mon Mar 05 2018 09:07");
  EXPECT_EQ(row.act, "Tue Mar 06 2018 10:00");
  EXPECT_EQ(row.id, kTask);
  EXPECT_EQ(row.owner, "olga0001");
  EXPECT_EQ(row.usuario, "ana00001");
  EXPECT_EQ(row.ownerName, "Olga");
  // Nothing in record() supplies this text, so it stays empty and the row is still read.
  EXPECT_EQ(row.correo, "");
}

TEST(TaskRecordsTest, MissingShownTextsReadAsEmpty) {
  Dictionary bare = record();
  bare.erase("Title");
  // A number where a text is expected reads as empty, just as a missing field does.
  bare.set("Asigned", Value(7));
  bare.erase("TimeStamp");
  auto task = readTaskRow(kTask, bare);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->row->titulo, "");
  EXPECT_EQ(task->row->nombre, "");
  EXPECT_EQ(task->timeStamp, 0);
}

TEST(TaskRecordsTest, SkipsRecordsThatCouldSteerAPathWithOneLogLine) {
  struct Case {
    const char* why;
    std::string key;
    std::function<void(Dictionary&)> change;
  };
  // In the last case ID is changed along with the key, so the two agree and only the key's form
  // can cause the refusal.
  const std::vector<Case> cases = {
      {"ID names another task", kTask, [](Dictionary& r) { r.set("ID", Value("-Ntask00000000000002")); }},
      {"ID missing", kTask, [](Dictionary& r) { r.erase("ID"); }},
      {"owner with a dot", kTask, [](Dictionary& r) { r.set("Owner", Value("o.wner")); }},
      {"owner empty", kTask, [](Dictionary& r) { r.set("Owner", Value("")); }},
      {"user with a slash", kTask, [](Dictionary& r) { r.set("User", Value("a/../b")); }},
      {"user a number", kTask, [](Dictionary& r) { r.set("User", Value(12)); }},
      {"status text", kTask, [](Dictionary& r) { r.set("Status", Value("0")); }},
      {"status missing", kTask, [](Dictionary& r) { r.erase("Status"); }},
      {"key not an id", "a-b", [](Dictionary& r) { r.set("ID", Value("a-b")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Starting from a valid record leaves the case's own change as the sole cause of a refusal.
    Dictionary changed = record();
    c.change(changed);
    CoutCapture printed;
    EXPECT_FALSE(readTaskRow(c.key, changed));
    std::string text = printed.text();
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("Skipping record " + c.key + ": ", 0), 0u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }
  CoutCapture printed;
  // The whole record is a text here, not a dictionary.
  EXPECT_FALSE(readTaskRow(kTask, Value("true")));
  EXPECT_FALSE(printed.text().empty());
}

TEST(TaskRecordsTest, TokenKeysRefuseWhatWouldNameAnotherLocation) {
  struct Case {
    std::string token;
    bool safe;
  };
  // The last two cases fix the length limit: 768 characters pass, 769 do not.
  const std::vector<Case> cases = {
      {"kid1:APA91bH-x_y", true},
      {"|ID|kid|SYNC|:tok", true},
      {"", false},
      {"a/b", false},
      {"a.b", false},
      {"a#b", false},
      {"a$b", false},
      {"a[b", false},
      {"a]b", false},
      {std::string("a\nb"), false},
      {std::string(768, 'k'), true},
      {std::string(769, 'k'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isSafeTokenSegment(c.token), c.safe) << c.token;
  }
}

} // namespace
} // namespace vod::app
