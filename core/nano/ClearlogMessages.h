// The log-upload messages: the upload request `LogRequest`, its client description `ClientInfo`
// with `IosClientInfo`, and its log records `LogEvent`.
//
// Each class is a nano message (NANOMessageBase.h) addressed through the accessors of
// NANOAccessors.h with the field indexes of its `Field` enumeration, e.g.
//   NANOSetInt32(request.get(), CLRPBLogRequest::log_source, 137);
// Fields documented as "not set" are carried (decoded, copied, encoded) but written by nothing in
// the system.
//
// Thread safety: none; a message is used by one thread at a time.
#pragma once

#include "core/nano/NANOAccessors.h"
#include "core/nano/NANOMessageBase.h"
#include "core/nano/NANOMessageFamily.h"

namespace vod {

extern const NANOMessageType kCLRPBClientInfoMessageType;
extern const NANOMessageType kCLRPBIosClientInfoMessageType;
extern const NANOMessageType kCLRPBLogEventMessageType;
extern const NANOMessageType kCLRPBLogRequestMessageType;

NANO_DECLARE_MESSAGE_FAMILY(CLRPBClientInfo)
NANO_DECLARE_MESSAGE_FAMILY(CLRPBIosClientInfo)
NANO_DECLARE_MESSAGE_FAMILY(CLRPBLogEvent)
NANO_DECLARE_MESSAGE_FAMILY(CLRPBLogRequest)

// "ClientInfo": the sending client.
class CLRPBClientInfo final : public NANOMessageOf<CLRPBClientInfo> {
 public:
  enum Field : int32_t {
    client_type = 0,     // tag 1, enum (unsigned varint); the uploader sets 3
    field_6 = 1,         // tag 6, string; not set
    field_7 = 2,         // tag 7, string; not set
    ios_client_info = 3, // tag 4, message IosClientInfo; platform facts
  };
  static const NANOMessageType& staticMessageType() { return kCLRPBClientInfoMessageType; }

 private:
  friend class NANOMessageOf<CLRPBClientInfo>;
  using NANOMessageOf::NANOMessageOf;
};

// "IosClientInfo": platform facts of the client; all fields are strings, index i has tag i + 1.
class CLRPBIosClientInfo final : public NANOMessageOf<CLRPBIosClientInfo> {
 public:
  enum Field : int32_t {
    field_1 = 0,            // not set
    install_identifier = 1, // the uploader's install identifier, when not empty
    field_3 = 2,            // not set
    os_version = 3,         // the operating-system version of the device
    application_build = 4,  // the uploader's application build (default "0")
    field_6 = 5,            // not set
    field_7 = 6,            // not set
    field_8 = 7,            // not set
  };
  static const NANOMessageType& staticMessageType() { return kCLRPBIosClientInfoMessageType; }

 private:
  friend class NANOMessageOf<CLRPBIosClientInfo>;
  using NANOMessageOf::NANOMessageOf;
};

// "LogEvent": one log record. Tags from 1000 up are an extension range nothing fills.
class CLRPBLogEvent final : public NANOMessageOf<CLRPBLogEvent> {
 public:
  enum Field : int32_t {
    event_time_ms = 0,   // tag 1, int64; wall-clock milliseconds since 1970
    event_uptime_ms = 1, // tag 17, int64; milliseconds since boot
    field_21 = 2,        // tag 21, int64; not set
    field_2 = 3,         // tag 2, string; not set
    field_11 = 4,        // tag 11, int32; not set
    field_12 = 5,        // tag 12, int32; not set
    field_10 = 6,        // tag 10, bool; not set
    field_4 = 7,         // tag 4, bytes; not set
    event_payload = 8,   // tag 6, bytes; the event's content
    field_8 = 9,         // tag 8, string; not set
    field_13 = 10,       // tag 13, string; not set
    field_14 = 11,       // tag 14, string; not set
    field_15 = 12,       // tag 15, sint64 (zigzag); not set; schema default 180000
    field_18 = 13,       // tag 18, bytes; not set
    field_24 = 14,       // tag 24, string; not set
    field_19 = 15,       // tag 19, enum (unsigned varint); not set
    test_code = 16,      // tag 20, repeated int32; not set
    field_22 = 17,       // tag 22, int64; not set
  };
  static const NANOMessageType& staticMessageType() { return kCLRPBLogEventMessageType; }

 private:
  friend class NANOMessageOf<CLRPBLogEvent>;
  using NANOMessageOf::NANOMessageOf;
};

// "LogRequest": one upload. Tags from 1000 up are an extension range nothing fills.
class CLRPBLogRequest final : public NANOMessageOf<CLRPBLogRequest> {
 public:
  enum Field : int32_t {
    request_time_ms = 0,       // tag 4, int64; wall-clock milliseconds at sending
    request_uptime_ms = 1,     // tag 8, int64; milliseconds since boot at sending
    client_info = 2,           // tag 1, message ClientInfo
    log_source = 3,            // tag 2, enum (signed varint); schema default -1
    field_6 = 4,               // tag 6, string; not set
    client_cookie = 5,         // tag 7, string
    log_event = 6,             // tag 3, repeated message LogEvent; not set by the uploader
    serialized_log_events = 7, // tag 5, repeated bytes; the stored log records
    field_10 = 8,              // tag 10, enum (unsigned varint); not set
  };
  static const NANOMessageType& staticMessageType() { return kCLRPBLogRequestMessageType; }

 private:
  friend class NANOMessageOf<CLRPBLogRequest>;
  using NANOMessageOf::NANOMessageOf;
};

} // namespace vod
