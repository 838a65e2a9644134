/*
 * Accepts messages from app servers and hands them to connected devices, one copy per registration
 * token. Both handlers check the path, HTTPS and the sender's authorization before they read the
 * JSON body, then look up who owns the token. handleSend() delivers to one token or to a topic's
 * subscribers, and on request also queues a copy at the push gateway; handleIIDCommand() sends a
 * fixed set of commands over the socket only. The service keeps no state of its own beyond
 * references to its four collaborators.
 */
#include "backend/push/MessageSendService.h"

#include "backend/clientconfig/ClientConfig.h"
#include "backend/devices/RegistrationService.h"
#include "backend/devices/TopicService.h"
#include "backend/http/Router.h"
#include "backend/push/PushGateway.h"
#include "backend/push/PushSocketService.h"
#include "platform/text/Json.h"

#include <array>
#include <optional>
#include <string_view>
#include <variant>

namespace vod::backend {

namespace {

constexpr size_t kMaxDataBytes = 4096;
// Top-level fields a caller may not set. They are refused, not ignored, because the service fills
// in values such as the sender and the app itself.
constexpr std::array<std::string_view, 5> kReservedFields{"from", "category", "persistentId", "persistent_id",
                                                          "fromTrustedServer"};
// Keys refused inside "data". handleSend() adds "dcm.duplex" itself, and the other two sit beside
// the app's own keys in the gateway payload, where a caller's value would replace them.
constexpr std::array<std::string_view, 3> kReservedDataKeys{"from", "dcm.message_id", "dcm.duplex"};
constexpr std::array<std::string_view, 4> kIIDCommands{"RST", "RST_FULL", "SYNC", "PING"};

HttpResponse jsonError(int status, std::string_view error) {
  return HttpResponse::json(status,
                            writeJson(Value(Dictionary{{"error", Value(std::string(error))}})).value());
}

template <size_t N> bool contains(const std::array<std::string_view, N>& list, std::string_view name) {
  for (std::string_view entry : list)
    if (entry == name) return true;
  return false;
}

// The body as an object, or the error to answer.
std::variant<Dictionary, HttpResponse> readBody(const HttpRequest& request) {
  Result<Value> body = parseJson(request.body);
  // Valid JSON that is not an object, such as an array, gets the same error as malformed text.
  if (!body.ok() || !body.value().isDictionary()) return jsonError(400, "InvalidJson");
  return body.value().asDictionary();
}

// Returns nullopt both for a missing key and for a wrong type; only the latter sets `*bad`. The
// flag is never cleared here, so the caller starts it at false and can share it between several
// calls.
std::optional<bool> optionalBool(const Dictionary& fields, std::string_view key, bool* bad) {
  const Value* value = fields.find(std::string(key));
  if (!value) return std::nullopt;
  if (!value->isBool()) {
    *bad = true;
    return std::nullopt;
  }
  return value->asBool();
}

} // namespace

// Keeps references only, so all four objects must outlive this service.
MessageSendService::MessageSendService(PushGateway& gateway, PushSocketService& socket,
                                       RegistrationService& registration, TopicService& topics)
    : gateway_(gateway), socket_(socket), registration_(registration), topics_(topics) {}

void MessageSendService::registerRoutes(Router& router) {
  router.addRoute("POST", "/send", [this](const HttpRequest& request) { return handleSend(request); });
  router.addRoute("POST", "/iid-command",
                  [this](const HttpRequest& request) { return handleIIDCommand(request); });
}

HttpResponse MessageSendService::handleSend(const HttpRequest& request) {
  if (request.path != "/send") return jsonError(404, "NotFound");
  if (!request.secure) return jsonError(403, "HttpsRequired");
  // Comes before the body is parsed, so an unauthorized caller gets 401 whatever the body holds.
  if (!gateway_.authorizesSender(request)) return jsonError(401, "Unauthorized");
  auto body = readBody(request);
  if (auto* error = std::get_if<HttpResponse>(&body)) return *error;
  // Refers into `body`, which must stay alive until the handler returns.
  const Dictionary& fields = std::get<Dictionary>(body);
  for (const auto& [key, value] : fields)
    if (contains(kReservedFields, key)) return jsonError(400, "ReservedField");

  const Value* to = fields.find("to");
  if (!to || !to->isString() || to->asString().empty()) return jsonError(400, "MissingRegistration");
  PushSocketDataMessage message;
  size_t dataBytes = 0;
  if (const Value* data = fields.find("data")) {
    if (!data->isDictionary()) return jsonError(400, "InvalidData");
    for (const auto& [key, value] : data->asDictionary()) {
      if (contains(kReservedDataKeys, key)) return jsonError(400, "ReservedField");
      if (key.empty() || !value.isString()) return jsonError(400, "InvalidData");
      // Counts bytes of keys and values together: {"k": "hello"} adds 6. A total of exactly 4096
      // is still accepted.
      dataBytes += key.size() + value.asString().size();
      message.appData.emplace_back(key, value.asString());
    }
  }
  if (dataBytes > kMaxDataBytes) return jsonError(413, "MessageTooBig");
  if (const Value* collapseKey = fields.find("collapse_key")) {
    if (!collapseKey->isString()) return jsonError(400, "InvalidData");
    message.collapseKey = collapseKey->asString();
  }
  // The collapse key travels with the message and is kept with it: it counts toward the size.
  if (dataBytes + message.collapseKey.size() > kMaxDataBytes) return jsonError(413, "MessageTooBig");
  // Both flags are read before the check, so one test covers a wrong type in either.
  bool bad = false;
  message.immediateAck = optionalBool(fields, "immediateAck", &bad).value_or(false);
  bool duplex = optionalBool(fields, "duplex", &bad).value_or(false);
  if (bad) return jsonError(400, "InvalidData");
  // Added after the size checks, so this entry does not count toward the caller's limit.
  if (duplex) message.appData.emplace_back("dcm.duplex", "1");

  // One message for one kept token: the service names its sender and app, never the caller.
  auto sendTo = [&](const std::string& token, const std::string* topic) -> std::optional<std::string> {
    std::optional<std::pair<int64_t, std::string>> owner = registration_.tokenOwner(token);
    std::optional<std::string> sender = registration_.tokenSender(token);
    // A token needs both an owner and a sender; nullopt tells the caller that nothing was sent.
    if (!owner || !sender) return std::nullopt;
    // Each recipient gets its own copy, since sender and app differ from token to token while the
    // data is shared.
    PushSocketDataMessage copy = message;
    copy.from = topic ? *topic : *sender;
    copy.category = owner->second;
    // Must precede the gateway step: the ID returned here goes into that payload as
    // "dcm.message_id", so both copies carry the same one.
    std::string persistentId = socket_.sendDataMessage(owner->first, copy);
    if (duplex && registration_.pushTokenFor(token)) {
      // An "aps" with content-available 1 and no alert is Apple's form of a background
      // notification, which shows nothing to the user by itself.
      Dictionary payload{{"aps", Value(Dictionary{{"content-available", Value(1)}})},
                         {"dcm.message_id", Value(persistentId)},
                         {"from", Value(copy.from)}};
      for (const auto& [key, value] : copy.appData) payload.set(key, Value(value));
      // The direct channel carries the message all the same when the gateway cannot.
      gateway_.queueNotification(token, Value(std::move(payload)));
    }
    return persistentId;
  };

  const std::string& recipient = to->asString();
  if (recipient.starts_with("/topics/")) {
    if (!TopicService::isValidTopic(recipient)) return jsonError(400, "InvalidTopic");
    // Counts only the tokens that were sent to: with three subscribers, one of them no longer
    // registered, the answer is 2. A topic without subscribers is answered 200 with 0.
    int64_t recipients = 0;
    for (const std::string& token : topics_.subscribers(recipient))
      if (sendTo(token, &recipient)) ++recipients;
    return HttpResponse::json(200, writeJson(Value(Dictionary{{"recipients", Value(recipients)}})).value());
  }
  std::optional<std::string> persistentId = sendTo(recipient, nullptr);
  if (!persistentId) return jsonError(404, "NotRegistered");
  return HttpResponse::json(200, writeJson(Value(Dictionary{{"message_id", Value(*persistentId)}})).value());
}

HttpResponse MessageSendService::handleIIDCommand(const HttpRequest& request) {
  if (request.path != "/iid-command") return jsonError(404, "NotFound");
  if (!request.secure) return jsonError(403, "HttpsRequired");
  if (!gateway_.authorizesSender(request)) return jsonError(401, "Unauthorized");
  auto body = readBody(request);
  if (auto* error = std::get_if<HttpResponse>(&body)) return *error;
  const Dictionary& fields = std::get<Dictionary>(body);
  const Value* to = fields.find("to");
  const Value* command = fields.find("CMD");
  if (!to || !to->isString() || to->asString().empty()) return jsonError(400, "MissingRegistration");
  // The match is exact, including case, so "sync" is refused.
  if (!command || !command->isString() || !contains(kIIDCommands, command->asString()))
    return jsonError(400, "InvalidCommand");
  std::optional<std::pair<int64_t, std::string>> owner = registration_.tokenOwner(to->asString());
  if (!owner) return jsonError(404, "NotRegistered");
  PushSocketDataMessage message;
  // A fixed sender stands in for the token's own, so unlike in handleSend() tokenSender() is not
  // consulted.
  message.from = kIIDSenderValue;
  message.category = owner->second;
  // Callers of /send cannot set this, as the field is in kReservedFields.
  message.fromTrustedServer = true;
  message.appData.emplace_back("CMD", command->asString());
  std::string persistentId = socket_.sendDataMessage(owner->first, message);
  return HttpResponse::json(200, writeJson(Value(Dictionary{{"message_id", Value(persistentId)}})).value());
}

} // namespace vod::backend
