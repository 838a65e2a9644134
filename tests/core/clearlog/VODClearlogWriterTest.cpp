/*
 * Checks how clearlog events reach disk: as length-prefixed records in a newly created private
 * file, under a folder named after an escaped account name. The writer tests build events, store
 * them through a writer on a path below the fixture's root, then read the file back and compare it
 * with the events encoded a second time. Replacing the write function simulates interrupted,
 * partial and failing writes. That function is shared by all writers, so it has to be restored
 * after a test. The last test covers choosing and reusing writers per log source.
 */
#include "core/clearlog/VODClearlogWriter.h"

#include "core/clearlog/VODClearlogAccountData.h"
#include "core/nano/ClearlogMessages.h"
#include "platform/threads/Clock.h"
#include "tests/core/clearlog/ClearlogTestSupport.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace vod::testing {
namespace {

std::shared_ptr<CLRPBLogEvent> eventWithPayload(size_t size, int64_t time = 1) {
  auto event = CLRPBLogEvent::initWithMessageInfo();
  NANOSetInt64(event.get(), CLRPBLogEvent::event_time_ms, time);
  std::vector<uint8_t> payload(size, 0xAB);
  NANOSetBytes(event.get(), CLRPBLogEvent::event_payload, std::span<const uint8_t>(payload));
  return event;
}

// Encodes the event independently of the writer, giving the bytes a stored record must match once
// its length prefix is removed.
std::string encoded(const CLRPBLogEvent& event) {
  auto bytes = event.protoBuffer();
  EXPECT_TRUE(bytes.has_value());
  return std::string(bytes->begin(), bytes->end());
}

class VODClearlogWriterTest : public ClearlogFixture {
 protected:
  // The replacement functions capture locals of the test body by reference, so one left installed
  // would refer to dead variables when a later test writes.
  void TearDown() override {
    VODClearlogWriter::setWriteFunctionForTesting(nullptr);
    ClearlogFixture::TearDown();
  }
  std::filesystem::path logPath() { return root_ / "logs" / "acct" / "137" / "1000"; }
};

TEST_F(VODClearlogWriterTest, RecordsAreVarintLengthThenBytesAndTheFileIsPrivate) {
  VODClearlogWriter writer(logPath());
  ASSERT_GE(writer.fd(), 0);
  auto small = eventWithPayload(3);
  auto large = eventWithPayload(300); // a length needing a two-byte varint
  ASSERT_TRUE(writer.writeLogEvent(*small));
  ASSERT_TRUE(writer.writeLogEvent(*large));
  writer.close();
  EXPECT_EQ(writer.fd(), -1);

  std::string file = readFileBytes(logPath());
  // The writer's count includes the length prefixes, not only the encoded events.
  EXPECT_EQ(writer.numBytes(), file.size());
  std::vector<std::string> records = splitRecords(file);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], encoded(*small));
  EXPECT_EQ(records[1], encoded(*large));
  // The second record's prefix: 0x80 | low bits, then the high bits.
  size_t largeSize = encoded(*large).size();
  // The small event encodes to fewer than 128 bytes, so its prefix takes one byte and the second
  // record starts right after prefix and body.
  size_t secondStart = 1 + encoded(*small).size();
  // For example, a length of 310 is 2 * 128 + 54, stored as 0xB6 (0x80 | 54) followed by 0x02.
  EXPECT_EQ(static_cast<uint8_t>(file[secondStart]), static_cast<uint8_t>(0x80 | (largeSize & 0x7F)));
  EXPECT_EQ(static_cast<uint8_t>(file[secondStart + 1]), static_cast<uint8_t>(largeSize >> 7));

  struct stat info {};
  ASSERT_EQ(::stat(logPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(logPath().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_FALSE(writer.writeLogEvent(*small)) << "a closed writer writes nothing";
}

TEST_F(VODClearlogWriterTest, ShortAndInterruptedWritesAreContinued) {
  int calls = 0;
  VODClearlogWriter::setWriteFunctionForTesting([&](int fd, const void* bytes, size_t count, off_t offset) {
    ++calls;
    // Calls 1, 4, 7 and so on fail with EINTR before writing anything; the two calls after each
    // failure make progress.
    if (calls % 3 == 1) {
      errno = EINTR;
      return ssize_t{-1};
    }
    return ::pwrite(fd, bytes, std::min<size_t>(count, 7), offset); // at most 7 bytes per call
  });
  VODClearlogWriter writer(logPath());
  auto first = eventWithPayload(40);
  auto second = eventWithPayload(200);
  ASSERT_TRUE(writer.writeLogEvent(*first));
  ASSERT_TRUE(writer.writeLogEvent(*second));
  // The payloads alone hold 240 bytes, which at 7 per call takes at least 35 successful writes, so
  // passing 10 proves the writer kept retrying.
  EXPECT_GT(calls, 10);
  std::vector<std::string> records = splitRecords(readFileBytes(logPath()));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], encoded(*first));
  EXPECT_EQ(records[1], encoded(*second));
}

TEST_F(VODClearlogWriterTest, AFailedWriteLeavesNoPartOfTheRecord) {
  VODClearlogWriter writer(logPath());
  auto first = eventWithPayload(20);
  ASSERT_TRUE(writer.writeLogEvent(*first));
  uint64_t before = writer.numBytes();

  // The disk fills up after a few bytes of the next record.
  VODClearlogWriter::setWriteFunctionForTesting([&](int fd, const void* bytes, size_t count, off_t offset) {
    // With 30 bytes already stored, the limit is offset 35: a write at 30 is cut to 5 bytes and
    // the next one, at 35, gets ENOSPC. Checking this first also keeps the unsigned subtraction
    // below from wrapping around.
    if (static_cast<uint64_t>(offset) >= before + 5) {
      errno = ENOSPC;
      return ssize_t{-1};
    }
    return ::pwrite(fd, bytes, std::min<size_t>(count, before + 5 - offset), offset);
  });
  EXPECT_FALSE(writer.writeLogEvent(*eventWithPayload(100)));
  // Both the count and the file return to their earlier size, so the five bytes that did reach the
  // disk are gone and the first record still parses.
  EXPECT_EQ(writer.numBytes(), before);
  std::string file = readFileBytes(logPath());
  EXPECT_EQ(file.size(), before);
  EXPECT_EQ(splitRecords(file), std::vector<std::string>{encoded(*first)});

  // A write that makes no progress at all is a failure too, not an endless loop.
  VODClearlogWriter::setWriteFunctionForTesting([](int, const void*, size_t, off_t) { return ssize_t{0}; });
  EXPECT_FALSE(writer.writeLogEvent(*first));
  EXPECT_EQ(readFileBytes(logPath()).size(), before);
}

TEST_F(VODClearlogWriterTest, AnEventThatCannotBeEncodedIsNotStored) {
  VODClearlogWriter writer(logPath());
  auto event = eventWithPayload(5);
  NANOSetString(event.get(), CLRPBLogEvent::field_2, std::string("\xff\xfe", 2)); // not UTF-8
  ASSERT_FALSE(event->protoBuffer().has_value());
  EXPECT_FALSE(writer.writeLogEvent(*event));
  EXPECT_EQ(writer.numBytes(), 0u);
  EXPECT_EQ(readFileBytes(logPath()).size(), 0u);
}

TEST_F(VODClearlogWriterTest, AFileThatExistsIsNotOpenedAgain) {
  std::filesystem::create_directories(logPath().parent_path());
  // The temporary stream closes at the end of this statement, so the text is on file before the
  // writer tries the path.
  std::ofstream(logPath()) << "earlier";
  VODClearlogWriter writer(logPath());
  EXPECT_LT(writer.fd(), 0);
  EXPECT_FALSE(writer.writeLogEvent(*eventWithPayload(1)));
  EXPECT_EQ(readFileBytes(logPath()), "earlier");
  EXPECT_EQ(countLogCode("I-COR000016"), 1u);
}

TEST_F(VODClearlogWriterTest, AParentThatCannotBeMadeIsReported) {
  std::filesystem::create_directories(root_ / "logs");
  // A regular file in place of the account folder makes creating the folders below it impossible.
  // Both the folder failure and the open failure that follows are logged.
  std::ofstream(root_ / "logs" / "acct") << "a file where a folder should be";
  VODClearlogWriter writer(logPath());
  EXPECT_LT(writer.fd(), 0);
  EXPECT_EQ(countLogCode("I-COR000015"), 1u);
  EXPECT_EQ(countLogCode("I-COR000016"), 1u);
}

struct EscapeCase {
  std::string account;
  std::string folder;
};

TEST(VODClearlogAccountNames, EscapingKeepsEveryNameOnePlainComponent) {
  // Escaping the percent sign itself keeps the mapping reversible: "100%" becomes "100%25" and
  // turns back into the same name. Non-ASCII text is escaped byte by byte, and the explicit length
  // 3 keeps the NUL inside the last name.
  const EscapeCase cases[] = {
      {"nursery", "nursery"}, {"a b", "a%20b"},
      {"/", "%2F"},           {".", "%2E"},
      {"..", "%2E%2E"},       {"../../etc", "%2E%2E%2F%2E%2E%2Fetc"},
      {"100%", "100%25"},     {"x-y_z~", "x-y_z~"},
      {"\xc3\xa9", "%C3%A9"}, {std::string("a\0b", 3), "a%00b"},
  };
  for (const auto& c : cases) {
    std::optional<std::string> folder = VODClearlogEscapeAccountName(c.account);
    ASSERT_TRUE(folder.has_value()) << c.account;
    EXPECT_EQ(*folder, c.folder);
    // A path's filename equals the whole string only when it holds no separator, so the name
    // cannot reach into another folder.
    EXPECT_EQ(std::filesystem::path(*folder).filename().string(), *folder);
    EXPECT_EQ(VODClearlogUnescapeAccountName(*folder), c.account);
  }
  EXPECT_FALSE(VODClearlogEscapeAccountName("").has_value());
  // Rejected are a percent sign with no digits, with one digit, and with a character that is not
  // hexadecimal in either position.
  for (const char* bad : {"%", "%2", "%G0", "a%2x"})
    EXPECT_FALSE(VODClearlogUnescapeAccountName(bad).has_value()) << bad;
}

TEST_F(VODClearlogWriterTest, FilesOfOneMillisecondGetDistinctLaterNames) {
  // The clock stands still at 1600000000.123 seconds, which gives the name 1600000000123 in
  // milliseconds. Later writers must therefore step past names already taken instead of relying on
  // time moving on.
  ScopedFakeClock clock(1'600'000'000.123);
  std::filesystem::path directory = root_ / "logs" / "acct" / "137";
  EXPECT_EQ(VODClearlogAccountData::filenameWithCurrentTimeInDirectory(directory),
            directory / "1600000000123");

  VODClearlogAccountData account(root_ / "logs" / "acct");
  auto first = account.writerForLogSource(137);
  EXPECT_EQ(account.writerForLogSource(137), first) << "the open writer is reused";
  // Removing one writer and flushing them all both close the file. The test still holds the
  // pointers, so the negative descriptors checked below come from closing and not from
  // destruction.
  account.removeWriterForLogSource(137);
  auto second = account.writerForLogSource(137);
  account.flushWriters();
  auto third = account.writerForLogSource(137);
  EXPECT_EQ(first->path(), directory / "1600000000123");
  EXPECT_EQ(second->path(), directory / "1600000000124");
  EXPECT_EQ(third->path(), directory / "1600000000125");
  EXPECT_GE(third->fd(), 0);
  EXPECT_LT(first->fd(), 0);
  EXPECT_LT(second->fd(), 0);
}

} // namespace
} // namespace vod::testing
