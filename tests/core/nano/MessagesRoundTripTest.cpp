/*
 * Checks that the nano message classes and the full protocol buffers library agree on the wire
 * format in both directions. The fill helpers walk a type's field table and recurse into nested
 * messages; roundTrip encodes the result, decodes and copies it, and has the full library parse
 * the same bytes. decodesFullLibraryOutput starts from a message the full library filled instead.
 * Both templates open a FailureCapture first and expect it empty at the end, so a reported failure
 * counts even when the values match. The last test carries one encoded message inside another's
 * bytes field.
 */
#include "clearlog.pb.h"
#include "core/nano/ClearlogMessages.h"
#include "core/nano/DiagnosticsMessages.h"
#include "tests/core/nano/NanoTestSupport.h"

#include <gtest/gtest.h>

namespace vod {
namespace {

using nanotest::FailureCapture;
using Bytes = std::vector<uint8_t>;

// Sets every field of `message` through the accessors, distinct values per field; nested messages
// are filled the same way. Returns the nested messages' factories' results to keep them alive.
void fillAll(NANOMessageBase* message, int seed);

template <class T> std::shared_ptr<T> filled(int seed) {
  auto message = T::initWithMessageInfo();
  fillAll(message.get(), seed);
  return message;
}

// Types are compared by address, so a field table must point at the shared type objects
// themselves. A type without a line here falls through to VODPBICoreConfiguration, so a newly
// nested message type needs its own line.
std::shared_ptr<NANOMessageBase> filledOfType(const NANOMessageType& type, int seed) {
  if (&type == &kCLRPBClientInfoMessageType) return filled<CLRPBClientInfo>(seed);
  if (&type == &kCLRPBIosClientInfoMessageType) return filled<CLRPBIosClientInfo>(seed);
  if (&type == &kCLRPBLogEventMessageType) return filled<CLRPBLogEvent>(seed);
  if (&type == &kCLRPBLogRequestMessageType) return filled<CLRPBLogRequest>(seed);
  if (&type == &kVODPBErrorInfoMessageType) return filled<VODPBErrorInfo>(seed);
  return filled<VODPBICoreConfiguration>(seed);
}

// The flags choose the setter. Repeated is tested first because a repeated field also carries the
// flag of its element kind. The recursion has no depth limit and ends only because nesting does,
// so a type that contained itself would never finish.
void fillAll(NANOMessageBase* message, int seed) {
  const NANOMessageType& type = message->messageType();
  for (int32_t i = 0; i < type.fieldCount; ++i) {
    int32_t flags = type.fields[i].flags;
    // Field 3 with seed 1 gets 1003, and field 3 of a message nested in it gets 2003, so a value
    // that lands in the wrong field or level shows up.
    int32_t n = seed * 1000 + i;
    if (flags & kNANOFlagRepeated) {
      if (flags & kNANOFlagMessage) {
        // Different seeds make the two elements differ, so swapped or duplicated elements are
        // noticed.
        std::vector<std::shared_ptr<NANOMessageBase>> elements = {
            filledOfType(*type.fields[i].messageType, seed + 1),
            filledOfType(*type.fields[i].messageType, seed + 2)};
        NANOSetArray(message, i, elements);
      } else if (flags & kNANOFlagBytes) {
        // The leading zero byte would end a C string early, and the empty second element must
        // still count as an element.
        NANOSetArray(message, i, Array{Value(Bytes{0x00, static_cast<uint8_t>(n)}), Value(Bytes{})});
      } else {
        // Zero is included because a repeated field has to write it like any other element.
        NANOSetArray(message, i, Array{n, -n, 0});
      }
    } else if (flags & kNANOFlagBool) {
      NANOSetBool(message, i, true);
    } else if (flags & (kNANOFlagInt32 | kNANOFlagEnum)) {
      NANOSetInt32(message, i, n % 2 ? -n : n);
    } else if (flags & kNANOFlagInt64) {
      // The magnitude is above 2^45, so a value cut down to 32 bits anywhere on the way would not
      // match.
      NANOSetInt64(message, i, (n % 2 ? -1 : 1) * ((int64_t{1} << 45) + n));
    } else if (flags & kNANOFlagString) {
      // The second letter takes two bytes in UTF-8: "välue 1003" is 10 characters but 11 bytes,
      // which exposes a length counted in characters.
      NANOSetString(message, i, "v\xC3\xA4lue " + std::to_string(n));
    } else if (flags & kNANOFlagBytes) {
      Bytes bytes = {0xFF, 0x00, static_cast<uint8_t>(n)};
      NANOSetBytes(message, i, bytes);
    } else if (flags & kNANOFlagMessage) {
      // The setter stores a copy, so the nested message may go away at the end of this branch.
      auto nested = filledOfType(*type.fields[i].messageType, seed + 1);
      NANOSetMessage(message, i, nested.get());
    } else {
      // A field kind with no branch fails by name here instead of staying unset and untested.
      ADD_FAILURE() << "unhandled field " << type.fields[i].name;
    }
  }
}

template <class T, class Proto> void roundTrip() {
  FailureCapture capture;
  auto original = filled<T>(1);
  const NANOMessageType& type = T::staticMessageType();
  for (int32_t i = 0; i < type.fieldCount; ++i) {
    EXPECT_TRUE(NANOHasField(original.get(), i)) << type.name << " field " << i;
  }
  auto wire = original->protoBuffer();
  ASSERT_TRUE(wire.has_value()) << type.name;
  ASSERT_FALSE(wire->empty());

  // The runtime reads back what it wrote, and writes it again byte for byte.
  auto decoded = T::initWithBuffer(*wire);
  ASSERT_NE(decoded, nullptr) << type.name;
  EXPECT_EQ(decoded->protoBuffer(), wire) << type.name;

  // A deep copy encodes the same.
  auto copy = T::initWithMessageInfo(decoded->messageInfo());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->protoBuffer(), wire);

  // The full library reads the same field values, and its own encoding decodes to them too.
  Proto proto;
  ASSERT_TRUE(proto.ParseFromArray(wire->data(), static_cast<int>(wire->size()))) << type.name;
  // The full library does not reject a tag it doesn't know but files it here, so a wrong tag
  // number would otherwise parse without complaint. Nested messages keep their own unknown fields,
  // which this line does not look at.
  EXPECT_TRUE(proto.unknown_fields().empty()) << type.name;
  nanotest::expectSameAsReflection(type, decoded->messageInfo(), proto);
  std::string theirs = proto.SerializeAsString();
  auto fromTheirs = T::initWithBuffer(nanotest::bytesOf(theirs));
  // Values are compared from here on, not bytes, because two valid encodings of one message may
  // differ.
  ASSERT_NE(fromTheirs, nullptr);
  nanotest::expectSameAsReflection(type, fromTheirs->messageInfo(), proto);
  EXPECT_TRUE(capture.empty()) << (capture.printed().empty() ? "" : capture.printed().front());
}

TEST(MessagesRoundTrip, ClientInfo) {
  roundTrip<CLRPBClientInfo, clearlog::ClientInfo>();
}
TEST(MessagesRoundTrip, IosClientInfo) {
  roundTrip<CLRPBIosClientInfo, clearlog::IosClientInfo>();
}
TEST(MessagesRoundTrip, LogEvent) {
  roundTrip<CLRPBLogEvent, clearlog::LogEvent>();
}
TEST(MessagesRoundTrip, LogRequest) {
  roundTrip<CLRPBLogRequest, clearlog::LogRequest>();
}
TEST(MessagesRoundTrip, ErrorInfo) {
  roundTrip<VODPBErrorInfo, clearlog::ErrorInfo>();
}
TEST(MessagesRoundTrip, ICoreConfiguration) {
  roundTrip<VODPBICoreConfiguration, clearlog::ICoreConfiguration>();
}

template <class T, class Proto> void decodesFullLibraryOutput() {
  FailureCapture capture;
  Proto proto;
  nanotest::fillReflection(&proto, 3);
  std::string wire = proto.SerializeAsString();
  auto decoded = T::initWithBuffer(nanotest::bytesOf(wire));
  ASSERT_NE(decoded, nullptr);
  nanotest::expectSameAsReflection(T::staticMessageType(), decoded->messageInfo(), proto);
  // Re-encoded, the full library reads back an equal message.
  auto ours = decoded->protoBuffer();
  ASSERT_TRUE(ours.has_value());
  Proto reread;
  ASSERT_TRUE(reread.ParseFromArray(ours->data(), static_cast<int>(ours->size())));
  // Both strings come from the full library's serializer, so equality here doesn't depend on how
  // the nano encoder lays out its bytes.
  EXPECT_EQ(reread.SerializeAsString(), wire);
  EXPECT_TRUE(capture.empty());
}

TEST(MessagesFromFullLibrary, ClientInfo) {
  decodesFullLibraryOutput<CLRPBClientInfo, clearlog::ClientInfo>();
}
TEST(MessagesFromFullLibrary, LogEvent) {
  decodesFullLibraryOutput<CLRPBLogEvent, clearlog::LogEvent>();
}
TEST(MessagesFromFullLibrary, LogRequest) {
  decodesFullLibraryOutput<CLRPBLogRequest, clearlog::LogRequest>();
}
TEST(MessagesFromFullLibrary, ICoreConfiguration) {
  decodesFullLibraryOutput<VODPBICoreConfiguration, clearlog::ICoreConfiguration>();
}

TEST(MessagesFromFullLibrary, DiagnosticsReportInsideAnEvent) {
  // The shape the diagnostics reporter builds: a report as the payload of an event.
  auto error = VODPBErrorInfo::initWithMessageInfo();
  NANOSetBool(error.get(), VODPBErrorInfo::error_flag, true);
  NANOSetInt32(error.get(), VODPBErrorInfo::error_code, -100);
  NANOSetString(error.get(), VODPBErrorInfo::error_domain, "com.rivudiza.core");
  auto report = VODPBICoreConfiguration::initWithMessageInfo();
  NANOSetInt32(report.get(), VODPBICoreConfiguration::configuration_type, kConfigurationTypeCore);
  NANOSetArray(report.get(), VODPBICoreConfiguration::sdk_service_installed,
               Array{kServiceTypeMessaging, kServiceTypeMeasurement, kServiceTypeDatabase, kServiceTypeAuth,
                     kServiceTypeStorage});
  NANOSetMessage(report.get(), VODPBICoreConfiguration::error_info, error.get());
  // The report must be complete before this call: the event takes plain bytes, so later changes to
  // the report would not reach it.
  auto payload = report->protoBuffer();
  ASSERT_TRUE(payload.has_value());
  auto event = CLRPBLogEvent::initWithMessageInfo();
  NANOSetBytes(event.get(), CLRPBLogEvent::event_payload, *payload);
  auto eventWire = event->protoBuffer();
  ASSERT_TRUE(eventWire.has_value());

  clearlog::LogEvent parsedEvent;
  ASSERT_TRUE(parsedEvent.ParseFromArray(eventWire->data(), static_cast<int>(eventWire->size())));
  clearlog::ICoreConfiguration parsedReport;
  // The event's parser treats the payload as opaque bytes, so the report needs a second parse of
  // its own.
  ASSERT_TRUE(parsedReport.ParseFromString(parsedEvent.event_payload()));
  EXPECT_EQ(parsedReport.configuration_type(), 1u);
  ASSERT_EQ(parsedReport.sdk_service_installed_size(), 5);
  // Messaging was first in the array and its number is 17, so this checks the order as well as the
  // value.
  EXPECT_EQ(parsedReport.sdk_service_installed(0), 17u);
  EXPECT_EQ(parsedReport.error_info().error_code(), -100);
  EXPECT_EQ(parsedReport.error_info().error_domain(), "com.rivudiza.core");
  EXPECT_TRUE(parsedReport.error_info().error_flag());
}

} // namespace
} // namespace vod
