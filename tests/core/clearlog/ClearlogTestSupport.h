// Shared pieces of the clearlog tests: a scripted network, a fresh sandbox per test, and decoding
// of what was posted with the full protocol-buffer library (an implementation independent of the
// client's own codec).
#pragma once

#include "clearlog.pb.h"
#include "core/VODLogger.h"
#include "core/clearlog/VODClearlogLogger.h"
#include "core/clearlog/VODClearlogNetwork.h"
#include "platform/stores/Sandbox.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/LogSink.h"
#include "tests/support/WaitUntil.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vod::testing {

inline constexpr std::chrono::seconds kWait{30};

// A network whose posts wait until the test answers them, or are answered at once from a script.
class FakeClearlogNetwork final : public VODClearlogNetwork,
                                  public std::enable_shared_from_this<FakeClearlogNetwork> {
 public:
  struct Post {
    std::string url;
    std::vector<uint8_t> payload;
  };

  bool isNetworkConnected() override {
    std::lock_guard lock(mutex_);
    return connected_;
  }
  void setReachabilityDelegate(std::function<void()> block) override {
    std::lock_guard lock(mutex_);
    reachability_ = std::move(block);
  }
  bool hasUploadInProgress() override {
    std::lock_guard lock(mutex_);
    return inProgress_ > 0;
  }
  void postURL(const std::string& url, std::vector<uint8_t> payload, std::shared_ptr<DispatchQueue> queue,
               bool usingBackgroundSession, PostCompletion completion) override {
    std::unique_lock lock(mutex_);
    ++inProgress_;
    posts_.push_back(Post{url, std::move(payload)});
    waiting_.push_back(Waiting{std::move(queue), std::move(completion)});
    bool answerNow = !script_.empty();
    std::optional<int64_t> status;
    if (answerNow) {
      status = script_.front();
      script_.pop_front();
    }
    changed_.notify_all();
    lock.unlock();
    if (answerNow) answer(*status);
  }

  // Answers the oldest waiting post with `status` (0: a transfer error without response). The
  // completion runs on the post's queue; the post stops counting as in progress just before.
  void answer(int64_t status) {
    Waiting waiting;
    {
      std::lock_guard lock(mutex_);
      ASSERT_FALSE(waiting_.empty()) << "no post to answer";
      waiting = std::move(waiting_.front());
      waiting_.pop_front();
    }
    waiting.queue->async([self = shared_from_this(), status, completion = std::move(waiting.completion)] {
      {
        std::lock_guard lock(self->mutex_);
        --self->inProgress_;
      }
      if (status == 0) {
        completion(std::nullopt, Error("NSURLErrorDomain", -1004));
      } else {
        completion(status, std::nullopt);
      }
    });
  }
  // Answers the next posts with these statuses as soon as they arrive.
  void script(std::initializer_list<int64_t> statuses) {
    std::lock_guard lock(mutex_);
    script_.insert(script_.end(), statuses);
  }
  void setConnected(bool connected) {
    std::lock_guard lock(mutex_);
    connected_ = connected;
  }
  // Calls the reachability block as the network would on a change; false when none is set.
  bool fireReachability() {
    std::function<void()> block;
    {
      std::lock_guard lock(mutex_);
      block = reachability_;
    }
    if (!block) return false;
    block();
    return true;
  }
  bool hasReachabilityDelegate() {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(reachability_);
  }

  bool waitForPosts(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return posts_.size() >= count; });
  }
  std::vector<Post> posts() {
    std::lock_guard lock(mutex_);
    return posts_;
  }
  size_t postCount() {
    std::lock_guard lock(mutex_);
    return posts_.size();
  }

 private:
  struct Waiting {
    std::shared_ptr<DispatchQueue> queue;
    PostCompletion completion;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  bool connected_ = true;
  std::function<void()> reachability_;
  int inProgress_ = 0;
  std::vector<Post> posts_;
  std::deque<Waiting> waiting_;
  std::deque<int64_t> script_;
};

// Drops the test's reference to `logger` and waits until its queued steps have let go of it too:
// a logger still alive would clear the shared network's reachability block as it ends, or write
// into the next test's sandbox.
inline bool releaseLogger(std::shared_ptr<VODClearlogLogger>& logger) {
  std::weak_ptr<VODClearlogLogger> released = logger;
  logger.reset();
  return waitUntil([&] { return released.expired(); }, kWait);
}

// A one-shot signal for completion blocks.
class Signal {
 public:
  void set() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  bool wait(int count = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// The records of a store file or of `serialized_log_events`: each a varint length and the bytes.
inline std::vector<std::string> splitRecords(const std::string& bytes) {
  std::vector<std::string> records;
  size_t position = 0;
  while (position < bytes.size()) {
    uint64_t length = 0;
    int shift = 0;
    while (true) {
      if (position >= bytes.size()) {
        ADD_FAILURE() << "truncated length prefix";
        return records;
      }
      auto byte = static_cast<uint8_t>(bytes[position++]);
      length |= uint64_t{byte & 0x7Fu} << shift;
      shift += 7;
      if ((byte & 0x80) == 0) break;
    }
    if (length > bytes.size() - position) {
      ADD_FAILURE() << "record longer than the rest";
      return records;
    }
    records.push_back(bytes.substr(position, length));
    position += length;
  }
  return records;
}

inline std::string readFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every regular file below `directory`, sorted.
inline std::vector<std::filesystem::path> filesBelow(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  if (!std::filesystem::exists(directory, error)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

inline clearlog::LogRequest decodeRequest(const std::vector<uint8_t>& payload) {
  clearlog::LogRequest request;
  EXPECT_TRUE(request.ParseFromArray(payload.data(), static_cast<int>(payload.size())));
  return request;
}

// The events of a request's single stored file.
inline std::vector<clearlog::LogEvent> eventsOf(const clearlog::LogRequest& request) {
  std::vector<clearlog::LogEvent> events;
  EXPECT_EQ(request.serialized_log_events_size(), 1);
  if (request.serialized_log_events_size() != 1) return events;
  for (const std::string& record : splitRecords(request.serialized_log_events(0))) {
    clearlog::LogEvent event;
    EXPECT_TRUE(event.ParseFromString(record));
    events.push_back(event);
  }
  return events;
}

// A fresh sandbox root with captured log lines, removed afterwards.
class ClearlogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = Sandbox::makeTemporaryRoot();
    Sandbox::setRoot(root_);
    LogSink::startCapture();
  }
  void TearDown() override {
    VODLoggerFlushForTesting();
    VODLoggerResetForTesting();
    LogSink::stopCapture();
    Sandbox::setRoot({});
    std::filesystem::remove_all(root_);
  }

  size_t countLogCode(std::string_view code) {
    VODLoggerFlushForTesting();
    std::string tag = "[" + std::string(code) + "]";
    size_t n = 0;
    for (const auto& line : LogSink::captured()) {
      if (line.text.find(tag) != std::string::npos) ++n;
    }
    return n;
  }

  std::filesystem::path root_;
};

} // namespace vod::testing
