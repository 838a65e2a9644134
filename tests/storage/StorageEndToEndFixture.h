// The local backend in-process with accounts on, a default app configured from the client
// configuration it wrote, its storage on a serial callback queue with quick retries, and helpers
// that wait for one completion.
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
#include "tests/storage/StorageTestSupport.h"

#include <curl/curl.h>
#include <regex>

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

  std::filesystem::path root_;
  std::unique_ptr<backend::Backend> backend_;
  std::shared_ptr<VODApp> app_;
  std::shared_ptr<VODStorage> storage_;
  std::string token_;
  std::shared_ptr<DispatchQueue> queue_ = DispatchQueue::serial("test.storage.e2e");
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
