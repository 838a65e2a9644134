/*
 * Turns an app and a bucket URL into a storage object and ties it to the fetcher service that
 * carries its requests. The factories without an app or URL argument funnel into storageForAppURL,
 * which checks the URL and makes the object; the constructor then looks up the service in a
 * process-wide registry keyed by app name and bucket. Services outlive the storages that use them,
 * so a later storage with the same key finds the same service, with its authorizer renewed if the
 * app object has changed.
 */
#include "storage/VODStorage.h"

#include "core/VODApp.h"
#include "core/VODOptions.h"
#include "platform/text/Error.h"
#include "platform/threads/DispatchQueue.h"
#include "storage/VODStoragePath.h"
#include "storage/VODStorageTokenAuthorizer.h"

#include <cstdio>
#include <map>
#include <mutex>

namespace vod {

namespace {

struct Registry {
  std::mutex mutex;
  // app name -> bucket -> service; services live for the life of the process
  std::map<std::string, std::map<std::string, std::shared_ptr<FetcherService>>> services;
};

// Made on first use and never deleted, so code still running while the process exits finds the
// mutex and the map intact.
Registry& registry() {
  static auto* shared = new Registry();
  return *shared;
}

} // namespace

std::shared_ptr<VODStorage> VODStorage::storage() {
  return storageForApp(VODApp::defaultApp());
}

std::shared_ptr<VODStorage> VODStorage::storageForApp(const std::shared_ptr<VODApp>& app) {
  // A null app is treated like an app with no bucket set: nullopt travels on and storageForAppURL
  // raises.
  std::optional<std::string> bucket = app ? app->options()->storageBucket() : std::nullopt;
  std::optional<std::string> url;
  if (bucket) url = bucket->empty() ? std::string() : "ds://" + *bucket;
  return storageForAppURL(app, url);
}

std::shared_ptr<VODStorage> VODStorage::storageWithURL(const std::optional<std::string>& url) {
  return storageForAppURL(VODApp::defaultApp(), url);
}

std::shared_ptr<VODStorage> VODStorage::storageForAppURL(const std::shared_ptr<VODApp>& app,
                                                         const std::optional<std::string>& url) {
  if (!url) {
    throw Exception(kInvalidArgumentException,
                    "No default Storage bucket found. Did you configure Rivudiza Storage properly?");
  }
  std::string bucket;
  if (!url->empty()) {
    std::optional<VODStoragePath> path;
    // The parser's own exception is replaced, so the caller sees one kind and text whatever was
    // wrong with the URL.
    try {
      path = VODStoragePath::pathFromDSURI(*url);
    } catch (const Exception&) {
      throw Exception(kInternalInconsistencyException, "URI must be in the form of ds://<bucket>/");
    }
    // An object that is present but empty passes; one such as "a.png" raises, since a storage
    // stands for a whole bucket.
    if (path->object() && !path->object()->empty()) {
      throw Exception(kInternalInconsistencyException, "Storage bucket cannot be initialized with a path");
    }
    bucket = path->bucket();
  }
  return std::make_shared<VODStorage>(Private{}, app, std::move(bucket));
}

// The service lookup reads the members, not the parameters, which have been moved from by then.
// This works because app_ and storageBucket_ are declared before fetcherService_ in the class;
// keep that order.
VODStorage::VODStorage(Private, std::shared_ptr<VODApp> app, std::string bucket)
    : app_(std::move(app)), storageBucket_(std::move(bucket)),
      fetcherService_(fetcherServiceForApp(app_, storageBucket_)) {}

const FetcherService::RetryBlock& VODStorage::retryBlock() {
  static const auto* block = new FetcherService::RetryBlock(
      [](bool suggestedWillRetry, const Error& error, const FetcherService::RetryResponse& response) {
        // With no connection, a suggestion of false is turned into true. Each path calls
        // `response` once and no more.
        if (!suggestedWillRetry && error.code == kURLErrorNotConnectedToInternet) {
          response(true);
          return;
        }
        response(suggestedWillRetry);
      });
  return *block;
}

std::shared_ptr<FetcherService> VODStorage::fetcherServiceForApp(const std::shared_ptr<VODApp>& app,
                                                                 const std::string& bucket) {
  Registry& shared = registry();
  // Held until the service is fully set up, so two threads asking for the same key cannot make two
  // services or see one without its authorizer.
  std::lock_guard lock(shared.mutex);
  auto& buckets = shared.services[app ? app->name() : std::string()];
  // A reference into the map: assigning to it below is what registers the new service.
  std::shared_ptr<FetcherService>& service = buckets[bucket];
  if (!service) {
    service = FetcherService::create();
    service->setRetryEnabled(true);
    service->setRetryBlock(retryBlock());
    service->setAuthorizer(std::make_shared<VODStorageTokenAuthorizer>(app, service));
  } else if (auto authorizer = std::dynamic_pointer_cast<VODStorageTokenAuthorizer>(service->authorizer());
             !authorizer || authorizer->app() != app) {
    // The app of this name was deleted and configured again: requests must carry the new app's
    // identity and its user's token, not those of the app that is gone.
    service->setAuthorizer(std::make_shared<VODStorageTokenAuthorizer>(app, service));
  }
  return service;
}

void VODStorage::setDTMHTTPFetcherLoggingEnabled(bool enabled) {
  Fetcher::setLoggingEnabled(enabled);
}

std::shared_ptr<DispatchQueue> VODStorage::callbackQueue() const {
  return fetcherService_->callbackQueue();
}

void VODStorage::setCallbackQueue(std::shared_ptr<DispatchQueue> queue) {
  fetcherService_->setCallbackQueue(std::move(queue));
}

// shared_from_this needs the storage to be owned by a shared_ptr, which the factories and copy()
// see to.
VODStorageReference VODStorage::reference() {
  return VODStorageReference(shared_from_this(), VODStoragePath(storageBucket_, std::nullopt));
}

VODStorageReference VODStorage::referenceForURL(std::string_view string) {
  VODStoragePath path = VODStoragePath::pathFromString(string);
  // The comparison is exact. A storage with an empty bucket accepts a location in any bucket, and
  // the reference then keeps the parsed bucket, not the storage's.
  if (!storageBucket_.empty() && path.bucket() != storageBucket_) {
    throw Exception(kInvalidArgumentException,
                    "Provided bucket: " + path.bucket() +
                        " does not match the Storage bucket of the current instance: " + storageBucket_);
  }
  return VODStorageReference(shared_from_this(), path);
}

VODStorageReference VODStorage::referenceWithPath(std::string_view path) {
  return reference().child(path);
}

void VODStorage::enableBackgroundTasks(bool) {
  throw Exception(kGenericException, "enableBackgroundTasks not implemented");
}

std::vector<std::shared_ptr<VODStorageTask>> VODStorage::uploadTasks() const {
  throw Exception(kGenericException, "getUploadTasks not implemented");
}

std::vector<std::shared_ptr<VODStorageTask>> VODStorage::downloadTasks() const {
  throw Exception(kGenericException, "getDownloadTasks not implemented");
}

bool VODStorage::isEqualToVODStorage(const VODStorage& other) const {
  return app_ == other.app_;
}

// Taken from the same pointer that isEqualToVODStorage compares, so equal storages hash alike,
// even those of different buckets.
size_t VODStorage::hash() const {
  return std::hash<const void*>()(app_.get());
}

// Retry times set on this storage are not carried over; the copy starts with the defaults of 600,
// 600 and 120 seconds.
std::shared_ptr<VODStorage> VODStorage::copy() const {
  return std::make_shared<VODStorage>(Private{}, app_, storageBucket_);
}

std::string VODStorage::description() const {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return std::string("VODStorage ") + address + ": " + (app_ ? app_->description() : std::string("(null)"));
}

} // namespace vod
