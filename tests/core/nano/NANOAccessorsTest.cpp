/*
 * Fixes how the nano field accessors behave on good, mismatched and missing input. They address a
 * field by its index in the message, not its tag, and a refused call logs a line and returns a
 * default instead of throwing. Results are checked through the getters, through the encoded bytes
 * and through a FailureCapture, which must exist before the call it is to observe. Later tests go
 * below the accessors to the message records and the functions that allocate, copy and free them,
 * and the last one checks the service name lookup.
 */
#include "core/nano/ClearlogMessages.h"
#include "core/nano/DiagnosticsMessages.h"
#include "tests/core/nano/NanoTestSupport.h"

#include <gtest/gtest.h>

namespace vod {
namespace {

using nanotest::FailureCapture;
using Bytes = std::vector<uint8_t>;

// Presence says nothing about the contents of a repeated field: it reports present with no
// elements and reads as an empty array, not as nullopt. A singular field is absent until it is
// set.
TEST(NANOAccessors, RepeatedFieldsAlwaysReportPresent) {
  auto event = CLRPBLogEvent::initWithMessageInfo();
  EXPECT_TRUE(NANOHasField(event.get(), CLRPBLogEvent::test_code));
  EXPECT_FALSE(NANOHasField(event.get(), CLRPBLogEvent::event_time_ms));
  EXPECT_EQ(NANOGetArray(event.get(), CLRPBLogEvent::test_code), Array{});
}

TEST(NANOAccessors, ScalarsReadBackAndOverwrite) {
  FailureCapture capture;
  auto configuration = VODPBICoreConfiguration::initWithMessageInfo();
  NANOSetBool(configuration.get(), VODPBICoreConfiguration::from_app_store, true);
  EXPECT_TRUE(NANOGetBool(configuration.get(), VODPBICoreConfiguration::from_app_store));
  NANOSetBool(configuration.get(), VODPBICoreConfiguration::from_app_store, false);
  EXPECT_FALSE(NANOGetBool(configuration.get(), VODPBICoreConfiguration::from_app_store));
  // A stored false is still a set field. Since an unset field also reads as a zero value,
  // NANOHasField is the way to tell the two apart.
  EXPECT_TRUE(NANOHasField(configuration.get(), VODPBICoreConfiguration::from_app_store));

  NANOSetInt32(configuration.get(), VODPBICoreConfiguration::linked_framework_count, -1);
  EXPECT_EQ(NANOGetInt32(configuration.get(), VODPBICoreConfiguration::linked_framework_count), -1);
  NANOSetInt32(configuration.get(), VODPBICoreConfiguration::sdk_name, 17); // enum
  EXPECT_EQ(NANOGetInt32(configuration.get(), VODPBICoreConfiguration::sdk_name), 17);

  auto event = CLRPBLogEvent::initWithMessageInfo();
  // The value needs more than 32 bits (2^32 is 4294967296), so it would not survive a narrower
  // slot.
  NANOSetInt64(event.get(), CLRPBLogEvent::event_time_ms, 1718000000123);
  EXPECT_EQ(NANOGetInt64(event.get(), CLRPBLogEvent::event_time_ms), 1718000000123);
  // Reading a field that was never set gives 0 and is not a failure, as the empty capture below
  // confirms.
  EXPECT_EQ(NANOGetInt64(event.get(), CLRPBLogEvent::event_uptime_ms), 0);
  EXPECT_TRUE(capture.empty());
}

TEST(NANOAccessors, TypeMismatchesLogAndLeaveTheRecordAlone) {
  auto error = VODPBErrorInfo::initWithMessageInfo();
  // Gives the record a known value, so the checks after the loop can tell whether a refused call
  // wrote anything.
  NANOSetInt32(error.get(), VODPBErrorInfo::error_code, 7);
  // The calls are stored as lambdas so that each runs inside the loop, under its own capture.
  // Getter cases also check the default they return: 0, false, nullptr or nullopt. The field ID in
  // the expected line is the zero-based index, so error_code appears as 1 although its tag is 2.
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"GetInt64 on int32", [&] { EXPECT_EQ(NANOGetInt64(error.get(), VODPBErrorInfo::error_code), 0); },
       "<Nano/Failure> Field type isn't a scalar INT64. Message: ErrorInfo, field ID: 1"},
      {"SetBool on int32", [&] { NANOSetBool(error.get(), VODPBErrorInfo::error_code, true); },
       "<Nano/Failure> Field type isn't a scalar BOOL. Message: ErrorInfo, field ID: 1"},
      {"GetDouble on bool", [&] { EXPECT_EQ(NANOGetDouble(error.get(), VODPBErrorInfo::error_flag), 0.0); },
       "<Nano/Failure> Field type isn't a scalar DOUBLE. Message: ErrorInfo, field ID: 0"},
      {"SetString on int32", [&] { NANOSetString(error.get(), VODPBErrorInfo::error_code, "x"); },
       "<Nano/Failure> Field type isn't a scalar STRING. Message: ErrorInfo, field ID: 1"},
      {"GetMessage on string",
       [&] { EXPECT_EQ(NANOGetMessage<VODPBErrorInfo>(error.get(), VODPBErrorInfo::error_domain), nullptr); },
       "<Nano/Failure> Field type isn't a scalar MESSAGE. Message: ErrorInfo, field ID: 2"},
      {"GetArray on singular",
       [&] { EXPECT_EQ(NANOGetArray(error.get(), VODPBErrorInfo::error_code), std::nullopt); },
       "<Nano/Failure> Field type isn't REPEATED. Message: ErrorInfo, field ID: 1"},
      {"SetArray on singular", [&] { NANOSetArray(error.get(), VODPBErrorInfo::error_code, Array{1}); },
       "<Nano/Failure> Field type isn't REPEATED. Message: ErrorInfo, field ID: 1"},
      {"SetBytes on string", [&] { NANOSetBytes(error.get(), VODPBErrorInfo::error_domain, Bytes{1}); },
       "<Nano/Failure> Field type isn't a scalar BYTES. Message: ErrorInfo, field ID: 2"},
      {"index out of range", [&] { EXPECT_EQ(NANOGetInt32(error.get(), 3), 0); },
       "<Nano/Failure> Field index is out of range. Message: ErrorInfo, field ID: 3"},
      {"negative index", [&] { EXPECT_FALSE(NANOHasField(error.get(), -1)); },
       "<Nano/Failure> Field index is out of range. Message: ErrorInfo, field ID: -1"},
      {"no message", [&] { EXPECT_FALSE(NANOGetBool(nullptr, 0)); },
       "ProtocolBuffer message hasn't been initialized. GetBool can't be performed"},
      {"no message for HasField", [&] { EXPECT_FALSE(NANOHasField(nullptr, 0)); },
       "ProtocolBuffer message hasn't been initialized. HasField operation can't be performed. Message name "
       "(null)"},
  };
  for (const auto& c : cases) {
    // A fresh capture per case makes the comparison with a one-element list mean that this call
    // logged exactly one line, with nothing left over from the case before.
    FailureCapture capture;
    c.call();
    EXPECT_EQ(capture.logged(), std::vector<std::string>{c.line}) << c.name;
  }
  EXPECT_EQ(NANOGetInt32(error.get(), VODPBErrorInfo::error_code), 7);
  EXPECT_FALSE(NANOHasField(error.get(), VODPBErrorInfo::error_domain));
  // 0x10 is tag 2 with the varint wire type (2 * 8 + 0) and 0x07 is the original value. No other
  // field follows, so none of the refused setters left anything behind.
  EXPECT_EQ(error->protoBuffer(), (Bytes{0x10, 0x07}));
}

TEST(NANOAccessors, StringsAndBytes) {
  auto error = VODPBErrorInfo::initWithMessageInfo();
  NANOSetString(error.get(), VODPBErrorInfo::error_domain, "com.rivudiza.core");
  EXPECT_EQ(NANOGetString(error.get(), VODPBErrorInfo::error_domain), "com.rivudiza.core");
  // Two bytes replace seventeen here, so a setter that kept the old length or tail would be
  // caught.
  NANOSetString(error.get(), VODPBErrorInfo::error_domain, "\xC3\xA9");
  EXPECT_EQ(NANOGetString(error.get(), VODPBErrorInfo::error_domain), "\xC3\xA9");
  // nullopt clears a string field: it becomes absent and reads back as nullopt, not as an empty
  // string.
  NANOSetString(error.get(), VODPBErrorInfo::error_domain, std::nullopt);
  EXPECT_FALSE(NANOHasField(error.get(), VODPBErrorInfo::error_domain));
  EXPECT_EQ(NANOGetString(error.get(), VODPBErrorInfo::error_domain), std::nullopt);

  auto event = CLRPBLogEvent::initWithMessageInfo();
  Bytes payload = {0x00, 0x01, 0xFF};
  NANOSetBytes(event.get(), CLRPBLogEvent::event_payload, payload);
  // 0x32 is tag 6 with the length-delimited wire type (6 * 8 + 2), followed by length 3 and the
  // data. The leading zero byte must not end the value.
  EXPECT_EQ(event->protoBuffer(), (Bytes{0x32, 0x03, 0x00, 0x01, 0xFF}));
  NANOSetBytes(event.get(), CLRPBLogEvent::event_payload, Bytes{});
  // Empty bytes are a present value and still write a tag and a length of 0. Passing nullopt, as
  // below, is what removes the field.
  EXPECT_EQ(event->protoBuffer(), (Bytes{0x32, 0x00}));
  NANOSetBytes(event.get(), CLRPBLogEvent::event_payload, std::nullopt);
  EXPECT_FALSE(NANOHasField(event.get(), CLRPBLogEvent::event_payload));
}

// A failed NANOSetArray does not restore the old contents. The field held 1 and 2, the new array
// fails at its second element, and afterwards neither the old values nor the valid 3 remain.
// Callers that need the old elements must keep them themselves.
TEST(NANOAccessors, FailedSetArrayLeavesTheFieldEmpty) {
  FailureCapture capture;
  auto configuration = VODPBICoreConfiguration::initWithMessageInfo();
  NANOSetArray(configuration.get(), VODPBICoreConfiguration::sdk_service_enabled, Array{1, 2});
  NANOSetArray(configuration.get(), VODPBICoreConfiguration::sdk_service_enabled, Array{3, "four"});
  EXPECT_EQ(capture.logged(), std::vector<std::string>{
                                  "<ERROR> Invalid object type. Enum fields expect NSNumber. Type: String"});
  EXPECT_EQ(NANOGetArray(configuration.get(), VODPBICoreConfiguration::sdk_service_enabled), Array{});
  // The emptied field writes no tag at all, so a half-stored array cannot reach the wire.
  EXPECT_EQ(configuration->protoBuffer(), Bytes{});
}

// The field's type decides what an element may be, and the message in the log names both the
// expected kind and the kind that was given. The last case passes messages of the wrong class,
// which the compiler accepts, so that mismatch is found only at run time.
TEST(NANOAccessors, SetArrayElementChecksByFieldType) {
  struct Case {
    std::function<void(FailureCapture&)> call;
    const char* line;
  };
  auto request = CLRPBLogRequest::initWithMessageInfo();
  auto event = CLRPBLogEvent::initWithMessageInfo();
  // An empty but valid message, so its class is the one thing wrong with it in the last case.
  auto client = CLRPBClientInfo::initWithMessageInfo();
  const std::vector<Case> cases = {
      {[&](FailureCapture&) { NANOSetArray(event.get(), CLRPBLogEvent::test_code, Array{Value(Bytes{1})}); },
       "<ERROR> Invalid object type. Int32 fields expect NSNumber. Type: Data"},
      {[&](FailureCapture&) {
         NANOSetArray(request.get(), CLRPBLogRequest::serialized_log_events, Array{"text"});
       },
       "<ERROR> Invalid object type. Bytes fields expect NSData. Type: String"},
      {[&](FailureCapture&) { NANOSetArray(request.get(), CLRPBLogRequest::log_event, Array{1}); },
       "<ERROR> Invalid object type. Message fields expect NANOMessageBase. Type: Int"},
      {[&](FailureCapture&) {
         NANOSetArray(request.get(), CLRPBLogRequest::log_event,
                      std::vector<std::shared_ptr<CLRPBClientInfo>>{client});
       },
       "<ERROR> Invalid object type. Message fields expect NANOMessageBase. Type: ClientInfo"},
  };
  for (const auto& c : cases) {
    FailureCapture capture;
    c.call(capture);
    EXPECT_EQ(capture.logged(), std::vector<std::string>{c.line});
  }
  // These are checked after the loop because the cases share the two messages: no refused element
  // may have been stored by any of them.
  EXPECT_EQ(request->protoBuffer(), Bytes{});
  EXPECT_EQ(event->protoBuffer(), Bytes{});
}

// Ownership is simple for callers: the setter stores a copy and the getter returns another, so
// neither the source nor the result shares data with the message. To change a nested message, get
// it, edit it and set it again.
TEST(NANOAccessors, MessagesAreCopiedInAndOut) {
  auto ios = CLRPBIosClientInfo::initWithMessageInfo();
  NANOSetString(ios.get(), CLRPBIosClientInfo::application_build, "0");
  auto client = CLRPBClientInfo::initWithMessageInfo();
  NANOSetMessage(client.get(), CLRPBClientInfo::ios_client_info, ios.get());
  // Changing the original afterwards does not reach the stored copy.
  NANOSetString(ios.get(), CLRPBIosClientInfo::application_build, "changed");
  auto stored = NANOGetMessage<CLRPBIosClientInfo>(client.get(), CLRPBClientInfo::ios_client_info);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(NANOGetString(stored.get(), CLRPBIosClientInfo::application_build), "0");
  // Nor does changing what the getter returned.
  NANOSetString(stored.get(), CLRPBIosClientInfo::application_build, "other");
  // 0x22 is tag 4, length 3; inside it 0x2A is tag 5, length 1, then '0'. Neither "changed" nor
  // "other" reached the stored message.
  EXPECT_EQ(client->protoBuffer(), (Bytes{0x22, 0x03, 0x2A, 0x01, '0'}));

  // The wrong message type is refused; nullptr clears.
  FailureCapture capture;
  auto error = VODPBErrorInfo::initWithMessageInfo();
  // The logged field ID 3 is the index of ios_client_info, whose tag is 4.
  NANOSetMessage(client.get(), CLRPBClientInfo::ios_client_info, error.get());
  EXPECT_EQ(capture.logged(),
            std::vector<std::string>{"<Nano/Failure> A message of type ErrorInfo can't be set here. Message: "
                                     "ClientInfo, field ID: 3"});
  // A refused message leaves the old one in place, unlike a failed NANOSetArray, which empties its
  // field.
  EXPECT_TRUE(NANOHasField(client.get(), CLRPBClientInfo::ios_client_info));
  NANOSetMessage(client.get(), CLRPBClientInfo::ios_client_info, nullptr);
  EXPECT_FALSE(NANOHasField(client.get(), CLRPBClientInfo::ios_client_info));
}

TEST(NANOAccessors, RepeatedMessages) {
  auto first = CLRPBLogEvent::initWithMessageInfo();
  NANOSetInt64(first.get(), CLRPBLogEvent::event_time_ms, 1);
  auto second = CLRPBLogEvent::initWithMessageInfo();
  NANOSetInt64(second.get(), CLRPBLogEvent::event_time_ms, 2);
  auto request = CLRPBLogRequest::initWithMessageInfo();
  NANOSetArray(request.get(), CLRPBLogRequest::log_event,
               std::vector<std::shared_ptr<CLRPBLogEvent>>{first, second});
  auto events = NANOGetArray<CLRPBLogEvent>(request.get(), CLRPBLogRequest::log_event);
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ(NANOGetInt64((*events)[0].get(), CLRPBLogEvent::event_time_ms), 1);
  EXPECT_EQ(NANOGetInt64((*events)[1].get(), CLRPBLogEvent::event_time_ms), 2);
  // Every element carries its own key and length: 0x1A is tag 3, length-delimited, then 2 bytes
  // holding tag 1 and the time. The elements go out in array order.
  EXPECT_EQ(request->protoBuffer(), (Bytes{0x1A, 0x02, 0x08, 0x01, 0x1A, 0x02, 0x08, 0x02}));
  // Elements asked for as another class give nothing.
  EXPECT_EQ(NANOGetArray<CLRPBClientInfo>(request.get(), CLRPBLogRequest::log_event)->size(), 0u);
  // Clearing a repeated field removes its elements, but the field goes on reporting present and
  // still yields an array, so the size is what tells whether it was cleared.
  NANOClearField(request.get(), CLRPBLogRequest::log_event);
  EXPECT_TRUE(NANOHasField(request.get(), CLRPBLogRequest::log_event));
  EXPECT_EQ(NANOGetArray<CLRPBLogEvent>(request.get(), CLRPBLogRequest::log_event)->size(), 0u);
}

TEST(NANOMessageObjects, InitWithMessageInfoChecksTheType) {
  auto request = CLRPBLogRequest::initWithMessageInfo();
  // A record of another type gives nullptr rather than a message whose fields would be read with
  // the wrong layout.
  EXPECT_EQ(CLRPBLogEvent::initWithMessageInfo(request->messageInfo()), nullptr);
  auto copy = CLRPBLogRequest::initWithMessageInfo(request->messageInfo());
  ASSERT_NE(copy, nullptr);
  // The copy owns a record of its own; sharing one would leave two messages responsible for the
  // same memory.
  EXPECT_NE(copy->messageInfo(), request->messageInfo());
  // EXPECT_EQ on C strings compares addresses, so both messages must return the very same name
  // string. EXPECT_STREQ on the next line compares the text.
  EXPECT_EQ(copy->messageID(), request->messageID());
  EXPECT_STREQ(copy->messageID(), "LogRequest");
  EXPECT_EQ(copy->messageInfo()->messageName, copy->messageID());
  // A message hands out the record functions of its own type, so code holding just a message can
  // reach the matching ones.
  EXPECT_EQ(copy->initMessageInfoFn(), &CLRPBLogRequestInitMessageInfo);
  EXPECT_EQ(copy->deallocMessageFieldFn(), &CLRPBLogRequestDeallocMessageField);
  EXPECT_EQ(copy->copyMessageInfoFn(), &CLRPBLogRequestCopyMessageInfo);
}

TEST(NANOMessageObjects, RecordFunctions) {
  FailureCapture capture;
  auto client = CLRPBClientInfo::initWithMessageInfo();
  // Index 4 is not a field of ClientInfo. The function reports it and returns false without
  // touching the record.
  EXPECT_FALSE(CLRPBClientInfoDeallocMessageField(client->messageInfo(), 4));
  EXPECT_TRUE(capture.printedLine("<ERROR> ClientInfo: Cannot deallocate field 4: Unknown field"));
  EXPECT_FALSE(CLRPBClientInfoFreeMessageInfo(nullptr));
  EXPECT_FALSE(CLRPBClientInfoInitMessageInfo(nullptr));

  // Each of these calls gets a null destination and must come back after printing its complaint.
  // The lines go to the printed output, not to the log that the accessor tests read.
  NANOStoreBool(nullptr, true);
  NANOStoreUInt32(nullptr, 1);
  NANOStoreUInt64(nullptr, 1);
  NANOStoreFloat(nullptr, 1);
  NANOStoreDouble(nullptr, 1);
  NANOStoreString(nullptr, nullptr, 0);
  NANOFreeArray(nullptr);
  NANOFreeString(nullptr);
  for (const char* line : {"<ERROR> Unable to set bool. Destination pointer is NULL",
                           "<ERROR> Unable to set uint32. Destination pointer is NULL",
                           "<ERROR> Unable to set uint64. Destination pointer is NULL",
                           "<ERROR> Unable to set float. Destination pointer is NULL",
                           "<ERROR> Unable to set double. Destination pointer is NULL",
                           "<ERROR> Unable to set string. Destination array is NULL",
                           "<ERROR> Unable to initialize the array. Array pointer is NULL",
                           "<ERROR> Unable to dealloc string field. String struct is NULL"}) {
    EXPECT_TRUE(capture.printedLine(line)) << line;
  }

  // An empty slot makes NANOStoreString allocate the NANOArray itself and put its address here,
  // which is why the call takes a pointer to the slot.
  void* slot = nullptr;
  ASSERT_TRUE(NANOStoreString(&slot, reinterpret_cast<const uint8_t*>("abc"), 3));
  auto* array = static_cast<NANOArray*>(slot);
  // The count covers the 3 bytes of text and leaves out the terminator, although one is stored:
  // data[3] below is a fourth byte.
  EXPECT_EQ(array->count, 3u);
  EXPECT_EQ(static_cast<const char*>(array->data)[3], '\0');
  // Frees the characters and resets the data pointer but leaves the NANOArray itself allocated, so
  // the caller still has to release the struct with std::free.
  NANOFreeString(array);
  EXPECT_EQ(array->data, nullptr);
  std::free(array);
}

// The lookup is exact and case-sensitive: "Auth" gives 14 but "auth" gives 0. Unknown and empty
// names also give 0, so 0 means no match. These numbers go into the reports as they are, so
// changing one changes the wire data.
TEST(ServiceTypeTable, ServiceStringsSelectTheirNumbers) {
  const std::vector<std::pair<std::string, int32_t>> expected = {
      {"AdUnits", 2},       {"SignIn", 5},   {"Analytics", 9},  {"Crash", 13},       {"Auth", 14},
      {"Database", 15},     {"Storage", 16}, {"Messaging", 17}, {"Measurement", 18}, {"RemoteConfig", 19},
      {"DynamicLinks", 20}, {"Invites", 21}, {"AuthUI", 22},    {"Unknown", 0},      {"", 0},
      {"auth", 0},
  };
  for (const auto& [string, value] : expected) {
    EXPECT_EQ(serviceTypeForServiceString(string), value) << string;
  }
}

} // namespace
} // namespace vod
