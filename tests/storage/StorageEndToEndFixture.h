// The local backend in-process with accounts on, a default app configured from the client
// configuration it wrote, its storage on a serial callback queue with quick retries, a second queue to
// switch to, and helpers that record a task's callbacks (and the queue each ran on) and wait for one
// completion.
#pragma once

#include "backend/Backend.h"
#include "backend/storage/StorageService.h"
#include "platform/network/FetcherService.h"
#include "platform/network/Http.h"
#include "platform/stores/Sandbox.h"
#include "platform/text/Strings.h"
#include "platform/threads/LogSink.h"
#include "storage/VODStorageErrors.h"
#include "storage/VODStorageMetadata.h"
#include "storage/VODStorageTask.h"
#include "tests/storage/StorageTestSupport.h"

#include <curl/curl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace vod::testing {

using MetadataResult = std::pair<std::optional<VODStorageMetadata>, OptionalError>;

class VODStorageEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogSink::startCapture();
    root_ = Sandbox::makeTemporaryRoot();
    backend::BackendOptions options;
    options.dataDir = root_ / "backend";
    options.accounts = true;
    options.passwordHashCost.log2N = 10;
    backend_ = std::make_unique<backend::Backend>(options);
    OptionalError error = backend_->start();
    ASSERT_FALSE(error) << error->description();
    Http::setExtraTrustedCAFile(backend_->caFile());

    // The app is configured from the client configuration the backend wrote.
    VODApp::resetApps();
    VODOptions::resetDefaultOptions();
    VODComponentRegistry::resetForTesting();
    VODStorageUtils::setStorageHost(backend_->clientConfig().storageHost());
    VODApp::configureWithOptions(VODOptions::initWithContentsOfFile(backend_->clientConfigFile()));
    app_ = VODApp::defaultApp();
    ASSERT_TRUE(app_);
    storage_ = VODStorage::storage();
    ASSERT_EQ(storage_->storageBucket(), backend_->clientConfig().identity.storageBucket);
    storage_->setCallbackQueue(queue_);
    storage_->fetcherServiceForApp()->setMinRetryInterval(std::chrono::milliseconds(10));
    token_ = backend_->issueDeveloperToken("user-1");
  }
  void TearDown() override {
    if (storage_) {
      storage_->setCallbackQueue(nullptr);
      storage_->fetcherServiceForApp()->setMinRetryInterval(std::chrono::seconds(1));
    }
    storage_.reset();
    app_.reset();
    VODApp::resetApps();
    VODComponentRegistry::resetForTesting();
    backend_.reset();
    Http::setExtraTrustedCAFile({});
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    LogSink::stopCapture();
  }

  void signIn() {
    std::string token = token_;
    app_->setGetTokenImplementation([token](bool, VODApp::TokenCallback callback) {
      DispatchQueue::global()->async([token, callback] { callback(token, std::nullopt); });
    });
  }
  const std::string& bucket() const { return storage_->storageBucket(); }
  backend::StorageObject seed(const std::string& name, std::string_view bytes = "photo bytes") {
    auto seeded = backend_->storage().seedObject(bucket(), name, bytes,
                                                 Dictionary{{"contentType", Value("image/jpeg")}});
    EXPECT_TRUE(std::holds_alternative<backend::StorageObject>(seeded));
    return std::get<backend::StorageObject>(seeded);
  }

  MetadataResult metadataOf(const VODStorageReference& ref) {
    Outcome<MetadataResult> outcome;
    auto queue = queue_;
    ref.metadataWithCompletion(
        [&outcome, queue](std::optional<VODStorageMetadata> metadata, OptionalError error) {
          outcome.set({std::move(metadata), std::move(error)}, queue->isCurrent());
        });
    EXPECT_TRUE(outcome.wait());
    settle();
    EXPECT_EQ(outcome.calls(), 1);
    EXPECT_TRUE(outcome.onQueue());
    return outcome.value();
  }
  OptionalError deleteOf(const VODStorageReference& ref) {
    Outcome<OptionalError> outcome;
    auto queue = queue_;
    ref.deleteWithCompletion(
        [&outcome, queue](OptionalError error) { outcome.set(std::move(error), queue->isCurrent()); });
    EXPECT_TRUE(outcome.wait());
    settle();
    EXPECT_EQ(outcome.calls(), 1);
    EXPECT_TRUE(outcome.onQueue());
    return outcome.value();
  }
  // Lets late (wrong) second completions show up before they are counted.
  void settle() {
    waitUntil([] { return Http::activeTransferCount() == 0; }, std::chrono::seconds(10));
    queue_->sync([] {});
  }

  // Every callback a task gave, in order: its kind ("status N" or "completion") and the queue it
  // ran on ("first": `queue_`, "second": `other_`, else "elsewhere"); the statuses (by number) and
  // the progress it reported; its completions and the last one's result (a download's without
  // metadata).
  struct Recorder {
    std::mutex mutex;
    std::vector<std::string> kinds;
    std::vector<std::string> queues;
    std::vector<std::string> statuses;
    std::vector<int64_t> completed;
    int completions = 0;
    MetadataResult result;

    // Whether every completion ran on the first queue. REQUIRES: `mutex` held.
    bool onQueue() const {
      for (size_t i = 0; i < kinds.size(); ++i)
        if (kinds[i] == "completion" && queues[i] != "first") return false;
      return true;
    }
  };
  // Records every status `task` reports on `recorder`.
  template <typename Task>
  void observe(const std::shared_ptr<Task>& task, const std::shared_ptr<Recorder>& recorder) {
    for (auto status :
         {VODStorageTaskStatus::Progress, VODStorageTaskStatus::Success, VODStorageTaskStatus::Failure,
          VODStorageTaskStatus::Pause, VODStorageTaskStatus::Resume}) {
      task->observeStatus(status, [recorder, where = where()](const VODStorageTaskSnapshot& snapshot) {
        std::string number = std::to_string(static_cast<int>(snapshot.status()));
        std::string queue = where();
        std::lock_guard lock(recorder->mutex);
        recorder->kinds.push_back("status " + number);
        recorder->queues.push_back(std::move(queue));
        recorder->statuses.push_back(std::move(number));
        if (snapshot.status() == VODStorageTaskStatus::Progress)
          recorder->completed.push_back(snapshot.progress().completedUnitCount);
      });
    }
  }
  // A completion that records on `recorder`.
  std::function<void(std::optional<VODStorageMetadata>, OptionalError)>
  completion(const std::shared_ptr<Recorder>& recorder) const {
    return [recorder, where = where()](std::optional<VODStorageMetadata> metadata, OptionalError error) {
      std::string queue = where();
      std::lock_guard lock(recorder->mutex);
      recorder->kinds.push_back("completion");
      recorder->queues.push_back(std::move(queue));
      ++recorder->completions;
      recorder->result = {std::move(metadata), std::move(error)};
    };
  }
  // Waits for the first completion on `recorder`; then lets late callbacks show up.
  bool waitForCompletion(const std::shared_ptr<Recorder>& recorder) {
    bool done = waitUntil(
        [&] {
          std::lock_guard lock(recorder->mutex);
          return recorder->completions > 0;
        },
        std::chrono::seconds(60));
    settle();
    other_->sync([] {});
    return done;
  }
  // Names the queue the caller runs on, as a Recorder does. It holds the queues itself: a late
  // callback may outlive the test.
  std::function<std::string()> where() const {
    return [first = queue_, second = other_] {
      if (first->isCurrent()) return std::string("first");
      if (second->isCurrent()) return std::string("second");
      return std::string("elsewhere");
    };
  }

  std::filesystem::path root_;
  std::unique_ptr<backend::Backend> backend_;
  std::shared_ptr<VODApp> app_;
  std::shared_ptr<VODStorage> storage_;
  std::string token_;
  std::shared_ptr<DispatchQueue> queue_ = DispatchQueue::serial("test.storage.e2e");
  std::shared_ptr<DispatchQueue> other_ = DispatchQueue::serial("test.storage.e2e.other");
};

// The value of `name` among the headers of the last request the service saw.
inline std::optional<std::string> lastHeader(backend::StorageService& service, std::string_view name) {
  std::vector<backend::StorageSeenRequest> seen = service.requests();
  if (seen.empty()) return std::nullopt;
  for (const auto& [key, value] : seen.back().headers) {
    if (equalsIgnoringAsciiCase(key, name)) return value;
  }
  return std::nullopt;
}

inline size_t appendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A GET with raw libcurl, without any user; the status and the body.
inline std::pair<long, std::string> rawGet(const std::string& url, const std::filesystem::path& ca) {
  CURL* easy = curl_easy_init();
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  long status = 0;
  if (curl_easy_perform(easy) == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  return {status, body};
}

} // namespace vod::testing
