/*
 * Checks the measurement service's two HTTP routes: uploads of bundle batches to /a and per-app
 * configuration under /config/app/. The small writers below build the protocol-buffer bytes by
 * hand, nested from parameter to event to bundle to batch, and the tests compare them with what
 * the service stores or serves. Uploads travel through the running backend, after which the tests
 * read its stored bundles, contract violations and request records. Configuration comes from a
 * JSON fixture file that tests rewrite while the backend runs. Scripted replies override either
 * route for as many requests as the script has entries.
 */
#include "backend/measurement/MeasurementService.h"

#include "tests/backend/BackendFixture.h"

#include <chrono>
#include <fstream>

namespace vod::backend::testing {
namespace {

using namespace std::chrono_literals;
constexpr auto kMeasurementWait = 60s;

// A protocol-buffer writer of its own, so that what the service decodes and stores is checked
// against bytes made without the library it decodes with. Fields are written in number order, the
// order the library writes them back in.
std::string varint(uint64_t value) {
  std::string out;
  // The loop runs at least once, so zero still gives one byte.
  do {
    // Seven bits go out at a time, lowest first, with the top bit set while more follow. For 300
    // the low bits are 0x2c, sent as 0xac, and the remaining 2 ends it: ac 02.
    uint8_t byte = value & 0x7f;
    value >>= 7;
    out.push_back(static_cast<char>(value ? byte | 0x80 : byte));
  } while (value);
  return out;
}
// The tag is the field number shifted by three with wire type 0 in the low bits, so number(1, 7)
// gives 08 07. A negative value must be cast to uint64_t first.
std::string number(int field, uint64_t value) {
  return varint(static_cast<uint64_t>(field) << 3) + varint(value);
}
// Wire type 2 means length-delimited, which serves strings and nested messages alike. For example,
// bytes(2, "x") gives 12 01 78.
std::string bytes(int field, std::string_view value) {
  return varint(static_cast<uint64_t>(field) << 3 | 2) + varint(value.size()) + std::string(value);
}

std::string param(std::string_view name, std::string_view value) {
  return bytes(1, name) + bytes(2, value);
}
// Parameters are repeated field 1, so they come before the name and time. Without withOrigin the
// "_o" parameter is missing, which the service reports as a violation.
std::string event(std::string_view name, int64_t millis, bool withOrigin = true) {
  std::string out;
  if (withOrigin) out += bytes(1, param("_o", "app"));
  out += bytes(1, param("item", "pan"));
  return out + bytes(2, name) + number(3, static_cast<uint64_t>(millis));
}
// The defaults describe a bundle that breaks no rule, so a test overrides just the field it is
// about.
struct BundleFields {
  uint64_t protocolVersion = 1;
  int64_t start = 1000;
  int64_t end = 2000;
  std::string appId = "1:1:ios:ab";
  bool eventOrigin = true;
};
// eventOrigin reaches the first event alone; the second keeps its "_o". That is why the violation
// expected for such a bundle names event 0.
std::string bundle(const BundleFields& f) {
  return number(1, f.protocolVersion) + bytes(2, event("compra", f.start, f.eventOrigin)) +
         bytes(2, event("vista", f.end)) + number(5, static_cast<uint64_t>(f.start)) +
         number(6, static_cast<uint64_t>(f.end)) + bytes(14, f.appId);
}
// Each bundle becomes one entry of repeated field 1. No bundles give an empty string, which the
// service refuses as a batch.
std::string batch(const std::vector<std::string>& bundles) {
  std::string out;
  for (const std::string& b : bundles) out += bytes(1, b);
  return out;
}

const std::vector<std::string> kUploadHeaders = {"Content-Type: application/x-www-form-urlencoded",
                                                 "Content-Encoding: gzip"};

class MeasurementServiceTest : public BackendTest {
 protected:
  MeasurementService& service() { return backend_->measurement(); }
  // Unlike the headers, compression is set by a flag of its own, so a test can claim gzip and send
  // raw bytes.
  std::optional<ClientResponse> upload(std::string_view body,
                                       const std::vector<std::string>& headers = kUploadHeaders,
                                       bool gzipped = true) {
    return request(backend_->httpsPort(), &tls_, "POST", "/a", gzipped ? gzip(body) : std::string(body),
                   headers);
  }
  std::optional<ClientResponse> config(std::string_view target,
                                       const std::vector<std::string>& headers = {}) {
    return request(backend_->httpsPort(), &tls_, "GET", target, {}, headers);
  }
  // Truncating replaces the earlier fixture whole. The stream closes on return, which flushes the
  // text before the next request makes the service read it.
  void writeFixture(std::string_view json) {
    std::ofstream out(service().configFixtureFile(), std::ios::binary | std::ios::trunc);
    out << json;
  }
};

TEST_F(MeasurementServiceTest, StoresEveryBundleOfABatchBeforeAnswering204) {
  std::string first = bundle({});
  std::string second = bundle({.start = 3000, .end = 4000, .appId = "1:2:ios:cd"});
  auto response = upload(batch({first, second}));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 204);
  EXPECT_EQ(response->body, "");

  std::vector<MeasurementService::StoredBundle> stored = service().storedBundles();
  ASSERT_EQ(stored.size(), 2u);
  // Compares raw bytes, so this holds only while the writers emit fields in the order the library
  // does.
  EXPECT_EQ(stored[0].bytes, first);
  EXPECT_EQ(stored[0].appId, "1:1:ios:ab");
  EXPECT_EQ(stored[1].bytes, second);
  EXPECT_EQ(stored[1].appId, "1:2:ios:cd");
  EXPECT_TRUE(service().violations().empty());

  std::vector<MeasurementService::ReceivedRequest> received = service().received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].status, 204);
  // Names are matched with exact case, and a missing header gives an empty string.
  auto header = [&](std::string_view name) {
    for (const auto& [key, value] : received[0].headers)
      if (key == name) return value;
    return std::string();
  };
  EXPECT_EQ(header("Content-Encoding"), "gzip");
  // The recorded length is that of the compressed body as sent, not of the inflated bundles.
  EXPECT_EQ(header("Content-Length"), std::to_string(gzip(batch({first, second})).size()));
}

TEST_F(MeasurementServiceTest, StoredBundlesSurviveARestart) {
  std::string one = bundle({});
  ASSERT_EQ(upload(batch({one}))->status, 204);
  // The first backend must let go of the data directory before a second one starts on it.
  backend_->stop();
  Backend again(optionsFor(temp_.path() / "data"));
  // start() returns something that tests true on failure, so false means it is running.
  ASSERT_FALSE(again.start());
  std::vector<MeasurementService::StoredBundle> stored = again.measurement().storedBundles();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].bytes, one);
}

TEST_F(MeasurementServiceTest, RefusesBadRequestsWithoutStoringAnything) {
  // A valid batch, so in the 415 cases the headers alone are at fault.
  std::string good = batch({bundle({})});
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> headers;
    bool gzipped;
    int status;
  };
  // "corrupt gzip" goes out uncompressed under a gzip header, so inflating fails. "foreign
  // message" is well-formed protocol buffer data with fields 2 and 3 but no field 1, hence no
  // bundle. The last body is one byte over the limit; its zeros compress to far less, so the limit
  // must be applied to the inflated size.
  const std::vector<Case> cases = {
      {"no content type", good, {"Content-Encoding: gzip"}, true, 415},
      {"json content type", good, {"Content-Type: application/json", "Content-Encoding: gzip"}, true, 415},
      {"not gzip-encoded", good, {"Content-Type: application/x-www-form-urlencoded"}, false, 415},
      {"corrupt gzip", "\x1f\x8b\x08\x00garbage", kUploadHeaders, false, 400},
      {"garbled bytes", std::string("\xff\xff\xff\xff\x0f\x12", 6), kUploadHeaders, true, 400},
      {"foreign body", "{\"events\":[{\"name\":\"compra\"}]}", kUploadHeaders, true, 400},
      {"empty batch", "", kUploadHeaders, true, 400},
      {"foreign message", number(2, 5) + bytes(3, "x"), kUploadHeaders, true, 400},
      {"over 16 MiB inflated", std::string(MeasurementService::kMaxInflatedBytes + 1, '\0'), kUploadHeaders,
       true, 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = upload(c.body, c.headers, c.gzipped);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
  }
  EXPECT_TRUE(service().storedBundles().empty());
  EXPECT_TRUE(service().violations().empty());
}

TEST_F(MeasurementServiceTest, RequiresADecimalContentLength) {
  // Calls the handler directly because request() adds a correct Content-Length of its own.
  HttpRequest request;
  request.method = "POST";
  request.path = request.target = "/a";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Content-Encoding", "gzip"}};
  request.body = batch({bundle({})}); // as the router hands it over: inflated
  EXPECT_EQ(service().handleUpload(request).status, 411);
  // Starts with digits, so a parser that stops at the first other character would wrongly accept
  // it as 12.
  request.headers.emplace_back("Content-Length", "12x");
  EXPECT_EQ(service().handleUpload(request).status, 411);
  EXPECT_TRUE(service().storedBundles().empty());
}

TEST_F(MeasurementServiceTest, FlagsBundlesThatBreakTheWireContract) {
  // Each bundle breaks one rule, in the order of the messages expected below. Violations are
  // recorded, not refused: the answer is still 204 and all four bundles are stored.
  auto response = upload(batch({bundle({.protocolVersion = 2}), bundle({.appId = ""}),
                                bundle({.start = 5000, .end = 4000}), bundle({.eventOrigin = false})}));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 204);
  EXPECT_EQ(service().storedBundles().size(), 4u);
  EXPECT_EQ(service().violations(),
            (std::vector<std::string>{"bundle 0: protocol_version is 2, not 1", "bundle 1: app_id is empty",
                                      "bundle 2: end_timestamp_millis is before start_timestamp_millis",
                                      "bundle 3: event 0 (compra) has no \"_o\""}));
}

TEST_F(MeasurementServiceTest, ScriptedRepliesDecideWhatIsStored) {
  using Reply = MeasurementService::ScriptedReply;
  // Each upload takes the next reply in order. Error statuses and the drop store nothing, whereas
  // the 200 and the delayed reply, which keeps the default 204, store one bundle each.
  service().scriptUploads({Reply{.status = 503}, Reply{.status = 429}, Reply{.status = 500},
                           Reply{.drop = true}, Reply{.status = 200}, Reply{.delay = 50ms}});
  std::string body = batch({bundle({})});
  for (int expected : {503, 429, 500}) {
    auto response = upload(body);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, expected);
  }
  EXPECT_FALSE(upload(body)); // dropped
  EXPECT_TRUE(service().storedBundles().empty());
  EXPECT_EQ(upload(body)->status, 200);
  EXPECT_EQ(upload(body)->status, 204); // late, but answered
  EXPECT_EQ(service().storedBundles().size(), 2u);
  ASSERT_TRUE(service().waitForUploads(6, kMeasurementWait));
  std::vector<int> statuses;
  for (const auto& r : service().received()) statuses.push_back(r.status);
  // The dropped upload is recorded too, with status 0 because no answer was sent.
  EXPECT_EQ(statuses, (std::vector<int>{503, 429, 500, 0, 200, 204}));
}

// The second app has no version or settings, so its configuration must encode to the app id field
// alone.
constexpr const char* kFixture = R"({
  "1:1:ios:ab": {"version": 7, "dmp_app_id": "1:1:ios:ab",
                 "settings": [{"name": "measurement.upload.interval", "value": "600"}]},
  "1:2:ios:cd": {"dmp_app_id": "1:2:ios:cd"}
})";

TEST_F(MeasurementServiceTest, ServesTheConfigurationOfAnAppWithLastModified) {
  writeFixture(kFixture);
  // %3A is an escaped colon: the path is decoded before the app is looked up, and the query does
  // not affect the match.
  auto response = config("/config/app/1%3A1%3Aios%3Aab?app_instance_id=abc&platform=ios&dmp_version=1");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, number(1, 7) + bytes(2, "1:1:ios:ab") +
                                bytes(4, bytes(1, "measurement.upload.interval") + bytes(2, "600")));
  std::optional<std::string> lastModified = response->header("Last-Modified");
  ASSERT_TRUE(lastModified);
  // HTTP dates have a fixed width of 29 characters, so the last three, from offset 26, are the
  // zone.
  EXPECT_EQ(lastModified->size(), 29u); // "Sun, 13 Dec 2026 05:40:00 GMT"
  EXPECT_EQ(lastModified->substr(26), "GMT");

  // Sends back the date just received; the fixture has not changed since, so the answer is 304
  // with no body but the same Last-Modified.
  auto unchanged = config("/config/app/1:1:ios:ab", {"If-Modified-Since: " + *lastModified});
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->status, 304);
  EXPECT_EQ(unchanged->body, "");
  EXPECT_EQ(unchanged->header("Last-Modified"), lastModified);

  auto older = config("/config/app/1:1:ios:ab", {"If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT"});
  ASSERT_TRUE(older);
  EXPECT_EQ(older->status, 200);
  EXPECT_EQ(config("/config/app/1:2:ios:cd")->body, bytes(2, "1:2:ios:cd"));
}

TEST_F(MeasurementServiceTest, AnswersUnknownAppsAndBrokenFixtures) {
  EXPECT_EQ(config("/config/app/1:1:ios:ab")->status, 404); // no fixture yet
  writeFixture(kFixture);
  // An unknown app, an empty id and an extra path segment are all 404; the 500s below are for a
  // fixture that cannot be used.
  for (const char* target : {"/config/app/1:9:ios:ff", "/config/app/", "/config/app/1:1:ios:ab/more"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(config(target)->status, 404);
  }
  writeFixture("{\"1:1:ios:ab\": {\"no_such_field\": 1}}");
  EXPECT_EQ(config("/config/app/1:1:ios:ab")->status, 500);
  writeFixture("not json");
  EXPECT_EQ(config("/config/app/1:1:ios:ab")->status, 500);
  // A bad entry of another app spoils the whole fixture; wrong types and out-of-range numbers are bad.
  for (const char* broken :
       {R"({"1:1:ios:ab": {}, "1:2:ios:cd": {"version": true}})",
        R"({"1:1:ios:ab": {"field_3": 2147483648}})", R"({"1:1:ios:ab": {"settings": {}}})",
        R"({"1:1:ios:ab": {"version": "7x"}})", R"({"1:1:ios:ab": 1})"}) {
    // 2147483648 is one more than a signed 32-bit field can hold. The other entries give a boolean
    // or "7x" as a number, an object where a list belongs, and a number where an app's object
    // belongs.
    SCOPED_TRACE(broken);
    writeFixture(broken);
    EXPECT_EQ(config("/config/app/1:1:ios:ab")->status, 500);
  }
}

TEST_F(MeasurementServiceTest, FixtureKeysMayBeJsonNamesAndLongNumbersStrings) {
  // Mixes both spellings, dmpAppId and is_blacklisted, in one entry. The version "7" must encode
  // to the same bytes as the plain number 7.
  writeFixture(R"({"1:1:ios:ab": {"version": "7", "dmpAppId": "1:1:ios:ab",
                                  "eventConfig": [{"name": "_e", "is_blacklisted": true}]}})");
  auto response = config("/config/app/1:1:ios:ab");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, number(1, 7) + bytes(2, "1:1:ios:ab") + bytes(5, bytes(1, "_e") + number(2, 1)));
}

TEST_F(MeasurementServiceTest, ScriptedConfigurationReplies) {
  using Reply = MeasurementService::ScriptedReply;
  writeFixture(kFixture);
  std::string garbled("\x0a\xff\xff", 3);
  // A scripted body is sent exactly as given, without the fixture. That reply sets no status and
  // gets 200, the default here, where uploads default to 204.
  service().scriptConfigs({Reply{.status = 503}, Reply{.body = garbled}, Reply{.drop = true}});
  EXPECT_EQ(config("/config/app/1:1:ios:ab")->status, 503);
  auto response = config("/config/app/1:1:ios:ab");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, garbled);
  EXPECT_FALSE(config("/config/app/1:1:ios:ab"));
  EXPECT_EQ(config("/config/app/1:1:ios:ab")->status, 200); // the script ran out
  // Scripted and dropped requests are recorded along with the one served from the fixture, so all
  // four count.
  ASSERT_EQ(service().received().size(), 4u);
  EXPECT_EQ(service().received()[0].target, "/config/app/1:1:ios:ab");
}

} // namespace
} // namespace vod::backend::testing
