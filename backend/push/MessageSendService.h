// Sending to devices over the push socket, "POST /send" and "POST /iid-command": the stand-in of the
// service an app's own server calls to reach the direct channel of its installs.
//
// Both need HTTPS (plain HTTP: 403 {"error":"HttpsRequired"}, the key must not travel in the clear)
// and "Authorization: key=<server key>", the push gateway's key (PushGateway.h), else 401
// {"error":"Unauthorized"}, and a JSON object body, else 400 "InvalidJson". Errors are answered as
// {"error": "<name>"}.
//
// "/send": {"to": a registration token or "/topics/<name>", "data": an object of string values,
// optional "collapse_key" (string), "immediateAck" (bool) and "duplex" (bool)}. The service sets
// what says where a message comes from: "from" (the sender the token was fetched for; for a topic
// the topic itself), "category" (the app the token was given to) and the persistent id. A body that
// names "from", "category", "persistentId", "persistent_id" or "fromTrustedServer", or data keys
// "from", "dcm.message_id" or "dcm.duplex", is refused (400 "ReservedField"); data of another type
// is 400 "InvalidData", more than 4096 bytes of keys, values and the collapse key together 413
// "MessageTooBig".
//   To a token: 404 "NotRegistered" unless the registration service still keeps it; else the
//   message is queued for the token's device and the answer is {"message_id": "<persistent id>"}.
//   To a topic (400 "InvalidTopic" unless it has the topic form): every subscribed token still kept
//   gets a message of its own; the answer is {"recipients": <count>}.
//   "duplex" marks each message ("dcm.duplex" = "1") and queues it, with its persistent id as
//   "dcm.message_id", on the push gateway too, as a silent notification ({"aps":
//   {"content-available": 1}} and the data) when the token has a push token and the notification
//   fits the gateway's limit: the app takes it from whichever road brings it first and drops the
//   other copy.
//
// "/iid-command": {"to": a registration token, "CMD": "RST", "RST_FULL", "SYNC" or "PING"} (else 400
// "InvalidCommand"): a message from the instance-identity sender (kIIDSenderValue, written into the
// client configuration), marked as the server's own (fromTrustedServer), with the data {"CMD": ...}.
// Only this route sets that mark or that sender.
//
// Threading: safe for concurrent use (the services it calls are).
#pragma once

#include "backend/http/Http.h"

namespace vod::backend {

class PushGateway;
class PushSocketService;
class RegistrationService;
class Router;
class TopicService;

class MessageSendService {
 public:
  // The services must outlive this one.
  MessageSendService(PushGateway& gateway, PushSocketService& socket, RegistrationService& registration,
                     TopicService& topics);
  MessageSendService(const MessageSendService&) = delete;
  MessageSendService& operator=(const MessageSendService&) = delete;

  void registerRoutes(Router& router);
  HttpResponse handleSend(const HttpRequest& request);
  HttpResponse handleIIDCommand(const HttpRequest& request);

 private:
  PushGateway& gateway_;
  PushSocketService& socket_;
  RegistrationService& registration_;
  TopicService& topics_;
};

} // namespace vod::backend
