// The measurement service: batch upload at "POST /a" and the per-app configuration at
// "GET /config/app/{app id}", on the measurement host named in the client configuration.
//
// Upload: the request must carry "Content-Type: application/x-www-form-urlencoded" (else 415),
// "Content-Encoding: gzip" (else 415) and a decimal "Content-Length" (else 411). The router has
// already inflated the body; more than kMaxInflatedBytes inflated is answered 413, a body that is
// not a `MeasurementBatch` (or one without bundles, or with fields a batch does not have) 400.
// Every bundle of an accepted batch is stored in SQLite (<data dir>/measurement/bundles.sqlite, one
// transaction, bound parameters only) before the answer, 204. Nothing is stored for a refused
// request. Bundles that break the wire contract (protocol_version not 1, empty app_id, end before
// start, an event without the origin parameter "_o") are still stored, and flagged for tests.
//
// Configuration: <data dir>/measurement/configs.json is a JSON object whose keys are app IDs and
// whose values are `MeasurementConfig` messages as JSON objects (keys: field names or their
// lowerCamelCase forms; 64-bit numbers also as decimal strings; every entry must be valid). The app ID is the
// one path segment after "/config/app/", percent-decoded. A known ID is answered 200 with the
// encoded message and "Last-Modified" (the fixture's modification time); a request whose
// "If-Modified-Since" equals that value is answered 304; an unknown ID (or no fixture) 404; a
// fixture that cannot be read 500.
//
// Test controls: scripted replies for the next requests of either route (a status, a delay, a
// dropped connection, a replaced body), the most recent requests received with their headers and
// flagged violations (RecentRecords.h), and the stored bundles.
//
// Threading: safe for concurrent use.
#pragma once

#include "backend/http/Http.h"
#include "backend/http/RecentRecords.h"
#include "platform/text/Error.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vod::backend {

class Router;

class MeasurementService {
 public:
  static constexpr size_t kMaxInflatedBytes = size_t{16} << 20;
  static constexpr const char* kConfigFixtureName = "configs.json";

  // A reply a test chooses for one request instead of the normal one.
  struct ScriptedReply {
    // The status to answer. On the upload route a status other than 200 and 204 refuses the batch
    // (nothing stored); 200 or 204 stores it as usual. 0: the normal status.
    int status = 0;
    std::chrono::milliseconds delay{0}; // answer this late (a "too slow" server)
    bool drop = false;                  // close the connection without answering; nothing stored
    std::optional<std::string> body{};  // configuration route: this body instead of the fixture's
  };

  struct ReceivedRequest {
    std::string method;
    std::string target;
    HeaderList headers;
    int status = 0; // the status answered; 0 when the connection was dropped
  };

  struct StoredBundle {
    int64_t rowId = 0;
    std::string appId;
    std::string bytes; // the bundle, encoded
  };

  MeasurementService();
  ~MeasurementService();
  MeasurementService(const MeasurementService&) = delete;
  MeasurementService& operator=(const MeasurementService&) = delete;

  // Opens (creating when missing) the bundle store in `dataDir`; the fixture is read from there.
  OptionalError open(const std::filesystem::path& dataDir);
  void close();
  // Registers "POST /a" and "GET /config/app/". The service must outlive the router's use of it.
  void registerRoutes(Router& router);
  HttpResponse handleUpload(const HttpRequest& request);
  HttpResponse handleConfig(const HttpRequest& request);

  // The fixture file; writable by tests (read on every request).
  std::filesystem::path configFixtureFile() const;

  // Test controls.
  void scriptUploads(std::vector<ScriptedReply> replies);
  void scriptConfigs(std::vector<ScriptedReply> replies);
  std::vector<ReceivedRequest> received() const;
  // Waits until at least `count` upload requests were answered (or dropped); false on timeout.
  bool waitForUploads(size_t count, std::chrono::milliseconds timeout) const;
  std::vector<StoredBundle> storedBundles() const;
  std::vector<std::string> violations() const;
  // Forgets the received requests, the violations and the scripts (not the stored bundles).
  void clear();

 private:
  struct Store;
  HttpResponse finish(ReceivedRequest request, HttpResponse response, bool upload);
  std::optional<ScriptedReply> nextScripted(std::deque<ScriptedReply>& script);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::unique_ptr<Store> store_;
  std::filesystem::path folder_;
  std::deque<ScriptedReply> uploadScript_;
  std::deque<ScriptedReply> configScript_;
  RecentRecords<ReceivedRequest> received_;
  size_t uploadsAnswered_ = 0;
  std::vector<std::string> violations_;
};

} // namespace vod::backend
