// Inside the HTTP client (Http.h): the one thread that runs every transfer with the transfer
// library's multi interface. Only platform's own HTTP sources include this.
#pragma once

#include "platform/network/HttpTransfer.h"

#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <openssl/ssl.h>
#include <thread>
#include <vector>

namespace vod::detail {

// Runs every transfer on one thread of its own (the HTTP thread); submit(), wake() and the
// accessors may be called from any thread.
class Engine {
 public:
  // The process's one engine, started at the first call.
  static Engine& shared();

  void submit(std::shared_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(std::move(transfer));
    }
    ++active_;
    curl_multi_wakeup(multi_);
  }

  void wake() { curl_multi_wakeup(multi_); }
  bool onHttpThread() const { return std::this_thread::get_id() == thread_.load(); }

  void setExtraCAFile(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    extraCAFile_ = path;
    ++caGeneration_;
  }
  std::filesystem::path extraCAFile() {
    std::lock_guard lock(mutex_);
    return extraCAFile_;
  }
  size_t activeCount() const { return active_.load(); }

 private:
  Engine();

  void run();
  void startHop(const std::shared_ptr<Transfer>& t);
  void finishHop(Transfer& t);
  // A transfer handle: an idle one when there is one (its buffers already allocated), else a new
  // one. giveBackHandle() resets a finished one's options and keeps it for the next transfer.
  CURL* takeHandle();
  void giveBackHandle(CURL* easy);
  void handleDone(const std::shared_ptr<Transfer>& t, CURLcode code);
  void complete(const std::shared_ptr<Transfer>& t, std::optional<HttpResponse> response,
                OptionalError error);
  void failWith(const std::shared_ptr<Transfer>& t, int64_t code, std::string_view description,
                std::string_view detail);
  bool followRedirect(const std::shared_ptr<Transfer>& t);
  HttpResponse currentResponse(const Transfer& t) const;

  static size_t onHeader(char* data, size_t size, size_t count, void* user);
  static size_t onBody(char* data, size_t size, size_t count, void* user);
  static size_t onRead(char* data, size_t size, size_t count, void* user);
  static int onProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                        curl_off_t ulnow);
  void reportProgress(Transfer& t, const HttpProgress& progress);
  static int onSeek(void* user, curl_off_t offset, int origin);
  static CURLcode onSslContext(CURL* easy, void* sslContext, void* user);
  CURLcode applyTrustStore(SSL_CTX* context);

  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::deque<std::shared_ptr<Transfer>> pending_;
  std::filesystem::path extraCAFile_;
  uint64_t caGeneration_ = 0;
  std::atomic<size_t> active_{0};
  std::atomic<std::thread::id> thread_{};

  // HTTP thread only.
  std::map<CURL*, std::shared_ptr<Transfer>> running_;
  static constexpr size_t kMaxIdleHandles = 8;
  std::vector<CURL*> idleHandles_;
  X509_STORE* store_ = nullptr;
  uint64_t storeGeneration_ = 0;
  bool storeLoaded_ = false;
  std::string storeError_;
};

} // namespace vod::detail
