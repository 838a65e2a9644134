/*
 * Sends one check-in request as JSON and turns the reply into a new preferences object or an
 * error. The parameters come from the existing record, or zeros and an empty digest without one.
 * The request then goes either to the process-wide test block or to the HTTP layer, and both
 * answer through the same parsing step. Only the task of the latest HTTP request is kept, under
 * the instance's mutex, so that stopFetching can cancel it. The test block has a separate mutex
 * because all instances share it.
 */
#include "instance_id/VODInstanceIDCheckinService.h"

#include "instance_id/VODInstanceIDUtilities.h"
#include "platform/crypto/Crypto.h"
#include "platform/text/Json.h"
#include "platform/threads/DispatchQueue.h"

#include <charconv>
#include <limits>

namespace vod {
namespace {

std::mutex gTestBlockMutex;
VODInstanceIDCheckinService::TestBlock& testBlock() {
  // Never freed, so a service destroyed late during process exit can still clear the block.
  static auto* block = new VODInstanceIDCheckinService::TestBlock();
  return *block;
}

// Accepts only a complete decimal number in range: "42" gives 42, while an empty text, "42x" or an
// overflowing number gives 0, the same value that is sent when there is no record.
int64_t readInt64(const std::string& text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// The decimal text of an integer that fits int64; nullopt for anything else.
std::optional<std::string> exactInt64Text(const Value* value) {
  if (!value || !value->isInteger()) return std::nullopt;
  if (value->type() == Value::Type::UInt) {
    // A larger number could not be read back by readInt64, which would then send 0 in the next
    // request.
    if (value->asUInt64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return std::to_string(value->asUInt64());
  }
  return std::to_string(value->asInt64());
}

} // namespace

VODInstanceIDCheckinService::VODInstanceIDCheckinService()
    : queue_(DispatchQueue::serial("com.duzive.iid-checkin")) {}

VODInstanceIDCheckinService::~VODInstanceIDCheckinService() {
  // The block is shared, so destroying any one service clears it for all of them.
  setCheckinTestBlock(nullptr);
  stopFetching();
}

void VODInstanceIDCheckinService::setCheckinTestBlock(TestBlock block) {
  std::lock_guard lock(gTestBlockMutex);
  testBlock() = std::move(block);
}

void VODInstanceIDCheckinService::stopFetching() {
  std::shared_ptr<HttpTask> task;
  {
    std::lock_guard lock(mutex_);
    // Moving leaves task_ null, so a second call does nothing. The cancel happens after the lock
    // is released, so whatever it triggers can take the mutex.
    task = std::move(task_);
  }
  if (task) task->cancel();
}

Dictionary VODInstanceIDCheckinService::checkinParametersWithExistingCheckin(
    const std::shared_ptr<const VODInstanceIDCheckinPreferences>& existing) {
  int64_t lastCheckin = existing ? existing->lastCheckinTimestampMillis() : 0;
  std::string systemVersion = VODInstanceIDOperatingSystemVersion().value_or("");
  Dictionary iosbuild{{"model", Value(VODInstanceIDDeviceModel().value_or(""))},
                      {"os_version", Value("IOS_" + systemVersion)}};
  Dictionary checkin{{"iosbuild", Value(std::move(iosbuild))},
                     {"type", Value(int64_t{2})},
                     {"user_number", Value(int64_t{0})},
                     {"last_checkin_msec", Value(lastCheckin)}};
  Bytes random = randomBytes(4);
  // Joins four random bytes with the first as the highest: 01 02 03 04 gives 0x01020304, or
  // 16909060. Widening to int64 below keeps values from 2^31 upwards positive.
  uint32_t loggingId =
      (uint32_t{random[0]} << 24) | (uint32_t{random[1]} << 16) | (uint32_t{random[2]} << 8) | random[3];
  return Dictionary{
      {"checkin", Value(std::move(checkin))},
      {"fragment", Value(int64_t{0})},
      {"logging_id", Value(int64_t{loggingId})},
      {"locale", Value(VODInstanceIDCurrentLocale())},
      {"version", Value(int64_t{2})},
      {"digest", Value(existing ? existing->digest() : std::string())},
      {"timezone", Value(VODInstanceIDCurrentTimeZoneName())},
      {"user_serial_number", Value(int64_t{0})},
      {"id", Value(existing ? readInt64(existing->deviceID()) : int64_t{0})},
      {"security_token", Value(existing ? readInt64(existing->secretToken()) : int64_t{0})},
  };
}

void VODInstanceIDCheckinService::checkinWithExistingCheckin(
    const std::shared_ptr<const VODInstanceIDCheckinPreferences>& existing, Completion completion) {
  Dictionary parameters = checkinParametersWithExistingCheckin(existing);
  Result<std::string> body = writeJson(Value(parameters));
  {
    // The log gets a changed copy; the body was already written from the original with the real
    // token.
    Dictionary shown = parameters;
    shown.set("security_token", Value("<redacted>"));
    VOD_IID_LOG_DEBUG(7006, "Checkin parameters: %@", writeJson(Value(shown)).valueOr(""));
  }
  HttpRequest request;
  request.url = VODInstanceIDCheckinServer();
  request.method = "POST";
  request.headers.set("content-type", "application/json");
  std::string bodyText = body.valueOr("");
  request.bodyData = std::make_shared<const Bytes>(bodyText.begin(), bodyText.end());
  request.resourceTimeout = std::chrono::seconds(60);

  // Captures the completion but not the service, so a reply that arrives after the service is gone
  // can still be delivered.
  auto finished = [completion](HttpResult result) {
    auto [preferences, error] = parseCheckinResult(result);
    completion(std::move(preferences), std::move(error));
  };
  TestBlock block;
  {
    std::lock_guard lock(gTestBlockMutex);
    // Copied out so that the block runs without the mutex and may itself set another block.
    block = testBlock();
  }
  if (block) {
    VOD_IID_LOG_DEBUG(7005, "Test block set, will not hit the server");
    // The block decides when to call finished; it may do so before this method returns.
    block(request, finished);
    return;
  }
  HttpTaskOptions options;
  options.queue = queue_;
  // Limits the reply body to 1 MiB (1048576 bytes).
  options.maxResponseBodyBytes = size_t{1} << 20;
  Result<std::shared_ptr<HttpTask>> task = Http::start(std::move(request), options, finished);
  if (!task.ok()) {
    // Reported through the queue, as a reply would be, so the caller's completion does not run
    // inside this call.
    queue_->async([completion, error = task.error()] { completion(nullptr, error); });
    return;
  }
  std::lock_guard lock(mutex_);
  task_ = task.value();
}

// Checks in order: transport error, status, JSON shape, credentials. The first failure ends the
// parse with a null record, so a record is returned only without an error.
std::pair<std::shared_ptr<VODInstanceIDCheckinPreferences>, OptionalError>
VODInstanceIDCheckinService::parseCheckinResult(const HttpResult& result) {
  if (result.error) {
    VOD_IID_LOG_DEBUG(7000, "Device checkin HTTP fetch error. Error Code: %ld",
                      static_cast<long>(result.error->code));
    return {nullptr, result.error};
  }
  // No response at all counts as status 0 and is refused by the range check below.
  int status = result.response ? result.response->statusCode : 0;
  if (status < 200 || status > 299) {
    // A refusal (a wrong secret, a server failure) is not a check-in, whatever its body says.
    VOD_IID_LOG_DEBUG(7000, "Device checkin HTTP fetch error. Error Code: %ld", static_cast<long>(status));
    return {nullptr, VODInstanceIDError(kVODInstanceIDErrorCodeUnknown,
                                        Dictionary{{"statusCode", Value(int64_t{status})}})};
  }
  std::string_view text(reinterpret_cast<const char*>(result.body.data()), result.body.size());
  Result<Value> json = parseJson(text);
  if (!json.ok() || !json.value().isDictionary()) {
    // Text that is not JSON keeps the parser's own error; valid JSON of another kind, such as an
    // array, gets the unknown error.
    Error error = json.ok() ? VODInstanceIDError(kVODInstanceIDErrorCodeUnknown) : json.error();
    VOD_IID_LOG_DEBUG(7001, "Error serializing json object. Error Code: %ld", static_cast<long>(error.code));
    return {nullptr, error};
  }
  const Dictionary& reply = json.value().asDictionary();
  std::optional<std::string> deviceID = exactInt64Text(reply.find("device_id"));
  std::optional<std::string> secret = exactInt64Text(reply.find("security_token"));
  // Both must be JSON integers; a quoted "123" is refused as well, since no usable record can be
  // built from it.
  if (!deviceID || !secret) {
    return {nullptr, VODInstanceIDError(kVODInstanceIDErrorCodeInvalidRequest)};
  }
  int64_t now = VODInstanceIDCurrentTimestampInMilliseconds();
  // Stays 0 when the reply has no integer time, and the record is then already expired by
  // hasValidCheckinInfo.
  int64_t time = 0;
  if (const Value* t = reply.find("time_msec"); t && t->isInteger()) time = t->asInt64();
  if (time > now) {
    VOD_IID_LOG_DEBUG(7002, "Invalid last checkin timestamp in future.");
    // A future time would give a negative age and stretch the validity: a stamp 2 hours ahead
    // would last 26 hours from now instead of 24.
    time = now;
  }
  // A missing or non-string field becomes an empty string and does not fail the check-in.
  auto text_ = [&](const char* key) {
    const Value* v = reply.find(key);
    return v && v->isString() ? v->asString() : std::string();
  };
  std::string deviceDataVersion = text_("device_data_version_info");
  std::string digest = text_("digest");
  std::string versionInfo = text_("version_info");
  VOD_IID_LOG_DEBUG(7003, "Checkin successful with authId: %@, digest: %@, lastCheckinTimestamp: %lld",
                    *deviceID, digest, static_cast<long long>(time));
  Dictionary services;
  if (const Value* settings = reply.find("setting"); settings && settings->isArray()) {
    for (const Value& setting : settings->asArray()) {
      // A malformed entry is skipped on its own and the rest are kept. The name must be a string,
      // but the value may be of any type.
      if (!setting.isDictionary()) continue;
      const Value* name = setting.find("name");
      const Value* value = setting.find("value");
      if (name && value && name->isString()) services.set(name->asString(), *value);
    }
  }
  auto preferences = std::make_shared<VODInstanceIDCheckinPreferences>(*deviceID, *secret);
  // Uses the same keys as the stored property list, so a fresh record and one loaded from disk are
  // filled by the same code.
  preferences->updateWithCheckinPlistContents(Dictionary{
      {kVODInstanceIDDigestKey, Value(digest)},
      {kVODInstanceIDVersionInfoKey, Value(versionInfo)},
      {kVODInstanceIDLastCheckinTimestampKey, Value(time)},
      {kVODInstanceIDGServicesDataKey, Value(std::move(services))},
      {kVODInstanceIDDeviceDataVersionKey, Value(deviceDataVersion)},
  });
  return {preferences, std::nullopt};
}

} // namespace vod
