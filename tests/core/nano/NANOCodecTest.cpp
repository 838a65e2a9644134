/*
 * Holds the nano codec to exact bytes on valid messages and to plain failure on bad ones. The
 * golden tests compare encodings with bytes worked out by hand, where a field's key is its tag
 * times 8 plus the wire type and a varint puts its low seven bits first. The decode, limit and
 * malformed-input tests feed in raw bytes, some made by the full library, which also serves as the
 * judge of what is valid. Most go through protoBuffer and initWithBuffer; a few call the per-type
 * encode and decode functions to check return codes, output pointers and the record itself.
 */
#include "core/nano/NANOCodec.h"

#include "clearlog.pb.h"
#include "core/nano/ClearlogMessages.h"
#include "core/nano/DiagnosticsMessages.h"
#include "tests/core/nano/NanoTestSupport.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <random>

namespace vod {
namespace {

using nanotest::bytesOf;
using nanotest::FailureCapture;
using Bytes = std::vector<uint8_t>;

// 0x10 is tag 2 as a varint. 137 is 128 + 9, so the low seven bits give 0x89 with the continuation
// bit and the rest gives 0x01. Unset fields add nothing.
TEST(NANOCodecGolden, LogSourceOnlyRequestIsThreeBytes) {
  auto request = CLRPBLogRequest::initWithMessageInfo();
  NANOSetInt32(request.get(), CLRPBLogRequest::log_source, 137);
  EXPECT_EQ(request->protoBuffer(), (Bytes{0x10, 0x89, 0x01}));
}

// The key 0x38 (tag 7, varint) is repeated before every element. A packed encoding would be 0x3A
// 0x02 0x0F 0x11, which the decoder accepts but the encoder does not write.
TEST(NANOCodecGolden, InstalledServicesAreUnpacked) {
  auto configuration = VODPBICoreConfiguration::initWithMessageInfo();
  NANOSetArray(configuration.get(), VODPBICoreConfiguration::sdk_service_installed, Array{15, 17});
  EXPECT_EQ(configuration->protoBuffer(), (Bytes{0x38, 0x0F, 0x38, 0x11}));
}

// log_event is tag 3 and its array is present but empty, so it must add no bytes. The value goes
// out under tag 5, whose key is 0x2A.
TEST(NANOCodecGolden, SerializedEventsWithoutLogEventWriteNoTag3) {
  auto request = CLRPBLogRequest::initWithMessageInfo();
  NANOSetArray(request.get(), CLRPBLogRequest::serialized_log_events, Array{Value(Bytes{0xAA, 0xBB})});
  EXPECT_EQ(request->protoBuffer(), (Bytes{0x2A, 0x02, 0xAA, 0xBB}));
}

TEST(NANOCodecGolden, EmptyMessagesEncodeToZeroBytes) {
  FailureCapture capture;
  std::vector<std::optional<Bytes>> encodings = {
      CLRPBClientInfo::initWithMessageInfo()->protoBuffer(),
      CLRPBIosClientInfo::initWithMessageInfo()->protoBuffer(),
      CLRPBLogEvent::initWithMessageInfo()->protoBuffer(),
      CLRPBLogRequest::initWithMessageInfo()->protoBuffer(),
      VODPBErrorInfo::initWithMessageInfo()->protoBuffer(),
      VODPBICoreConfiguration::initWithMessageInfo()->protoBuffer(),
  };
  for (const auto& encoding : encodings) {
    // An empty message encodes to a present but empty buffer; nullopt is kept for failure, so
    // callers must not treat the two alike.
    ASSERT_TRUE(encoding.has_value());
    EXPECT_TRUE(encoding->empty());
  }
  // Repeated fields emptied again write nothing either.
  auto event = CLRPBLogEvent::initWithMessageInfo();
  NANOSetArray(event.get(), CLRPBLogEvent::test_code, Array{1, 2});
  NANOSetArray(event.get(), CLRPBLogEvent::test_code, Array{});
  EXPECT_EQ(event->protoBuffer(), Bytes{});

  uint8_t* buffer = nullptr;
  // The temporary message lives until the end of this statement, so its record stays valid for the
  // call. A return of 0 means an empty encoding, not an error, which is kNANOEncodeFailed.
  EXPECT_EQ(CLRPBLogRequestEncode(CLRPBLogRequest::initWithMessageInfo()->messageInfo(), &buffer), 0u);
  // A buffer is handed over even for zero bytes, and the caller has to free it.
  EXPECT_NE(buffer, nullptr);
  std::free(buffer);
  EXPECT_TRUE(capture.empty());
}

TEST(NANOCodecGolden, ScalarWireForms) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<NANOMessageBase>()> build;
    Bytes expected;
  };
  const std::vector<Case> cases = {
      {"log_source is a signed varint",
       [] {
         auto m = CLRPBLogRequest::initWithMessageInfo();
         // The value is widened to 64 bits with its sign, so -1 becomes 64 one bits: nine bytes of
         // seven bits each and a tenth with the last bit.
         NANOSetInt32(m.get(), CLRPBLogRequest::log_source, -1);
         return m;
       },
       {0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"other enums are unsigned varints of the 32-bit value",
       [] {
         auto m = CLRPBLogRequest::initWithMessageInfo();
         // Here only 32 bits go out: four bytes carry 28 of them and 0x0F the remaining four. The
         // signed path would give ten value bytes, so the two kinds of enum cannot share an
         // encoder.
         NANOSetInt32(m.get(), CLRPBLogRequest::field_10, -1);
         return m;
       },
       {0x50, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {"int32 fields are signed varints",
       [] {
         auto m = VODPBErrorInfo::initWithMessageInfo();
         // The low seven bits of -100 are 0x1C, which becomes 0x9C with the continuation bit; the
         // remaining bits are all ones from the sign.
         NANOSetInt32(m.get(), VODPBErrorInfo::error_code, -100);
         return m;
       },
       {0x10, 0x9C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"field_15 is zigzag",
       [] {
         auto m = CLRPBLogEvent::initWithMessageInfo();
         // Zigzag maps 0, -1, 1, -2 to 0, 1, 2, 3, so small negative numbers stay short: -2 takes
         // one byte, 0x03.
         NANOSetInt64(m.get(), CLRPBLogEvent::field_15, -2);
         return m;
       },
       {0x78, 0x03}},
      {"bools are one byte",
       [] {
         auto m = VODPBErrorInfo::initWithMessageInfo();
         NANOSetBool(m.get(), VODPBErrorInfo::error_flag, true);
         return m;
       },
       {0x08, 0x01}},
      {"fields go out in tag order, nested messages length-prefixed",
       [] {
         auto error = VODPBErrorInfo::initWithMessageInfo();
         NANOSetString(error.get(), VODPBErrorInfo::error_domain, "d");
         auto m = VODPBICoreConfiguration::initWithMessageInfo();
         // Set first and stored at index 0, yet written last, because order follows the tag. Its
         // key is 16 * 8 = 128, which no longer fits seven bits and takes two bytes, 0x80 0x01.
         NANOSetInt32(m.get(), VODPBICoreConfiguration::field_16, 2); // tag 16, index 0
         NANOSetInt32(m.get(), VODPBICoreConfiguration::configuration_type, 1);
         NANOSetMessage(m.get(), VODPBICoreConfiguration::error_info, error.get());
         return m;
       },
       {0x08, 0x01, 0x7A, 0x03, 0x1A, 0x01, 'd', 0x80, 0x01, 0x02}},
      {"an empty string is its tag and length 0",
       [] {
         auto m = VODPBErrorInfo::initWithMessageInfo();
         NANOSetString(m.get(), VODPBErrorInfo::error_domain, "");
         return m;
       },
       {0x1A, 0x00}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.build()->protoBuffer(), c.expected) << c.name;
  }
}

TEST(NANOCodecDecode, AbsentNestedMessageStaysAbsent) {
  // client_type 3 only: no tag 4.
  auto client = CLRPBClientInfo::initWithBuffer(Bytes{0x08, 0x03});
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(NANOGetInt32(client.get(), CLRPBClientInfo::client_type), 3);
  // Decoding must not create an empty nested message for a tag that never came, or encoding the
  // result again would add a field the sender left out.
  EXPECT_FALSE(NANOHasField(client.get(), CLRPBClientInfo::ios_client_info));
  EXPECT_EQ(NANOGetMessage<CLRPBIosClientInfo>(client.get(), CLRPBClientInfo::ios_client_info), nullptr);
  EXPECT_FALSE(NANOHasField(client.get(), CLRPBClientInfo::field_6));
}

// The keys of the unknown fields take two bytes: 99 * 8 = 792 is 6 * 128 + 24, hence 0x98 0x06.
// Each wire type has its own way to find the end of a field, so a wrong skip would misread the
// known field that follows.
TEST(NANOCodecDecode, UnknownFieldsAreSkippedAndPackedRepeatedAccepted) {
  // tag 99 varint, tag 98 fixed64, tag 97 fixed32, tag 96 string (all unknown), then
  // sdk_service_installed packed [15, 17] and one unpacked 2.
  Bytes input = {0x98, 0x06, 0x05, 0x91, 0x06, 1,    2,    3,   4,   5,    6,    7,    8,    0x8D, 0x06,
                 1,    2,    3,    4,    0x82, 0x06, 0x02, 'x', 'y', 0x3A, 0x02, 0x0F, 0x11, 0x38, 0x02};
  auto configuration = VODPBICoreConfiguration::initWithBuffer(input);
  ASSERT_NE(configuration, nullptr);
  EXPECT_EQ(NANOGetArray(configuration.get(), VODPBICoreConfiguration::sdk_service_installed),
            (Array{15, 17, 2}));
  // Unknown fields are dropped and the packed elements come out unpacked, so decoding and encoding
  // again does not always reproduce the input.
  EXPECT_EQ(configuration->protoBuffer(), (Bytes{0x38, 0x0F, 0x38, 0x11, 0x38, 0x02}));
}

TEST(NANOCodecDecode, RepeatedSingularMessageMerges) {
  // error_info twice: first {code 5, domain "a"}, then {flag 1}; protocol buffers merge them.
  Bytes input = {0x7A, 0x05, 0x10, 0x05, 0x1A, 0x01, 'a', 0x7A, 0x02, 0x08, 0x01};
  auto configuration = VODPBICoreConfiguration::initWithBuffer(input);
  ASSERT_NE(configuration, nullptr);
  auto error = NANOGetMessage<VODPBErrorInfo>(configuration.get(), VODPBICoreConfiguration::error_info);
  ASSERT_NE(error, nullptr);
  // The flag comes from the second occurrence, the code and domain from the first. Starting a new
  // record for the second would lose the 5 and the "a".
  EXPECT_TRUE(NANOGetBool(error.get(), VODPBErrorInfo::error_flag));
  EXPECT_EQ(NANOGetInt32(error.get(), VODPBErrorInfo::error_code), 5);
  EXPECT_EQ(NANOGetString(error.get(), VODPBErrorInfo::error_domain), "a");
}

// The string has to be replaced, not extended: the result is "bc", not "abc". This is the opposite
// of nested messages, which merge.
TEST(NANOCodecDecode, LaterScalarAndStringOccurrencesWin) {
  Bytes input = {0x10, 0x01, 0x1A, 0x01, 'a', 0x10, 0x02, 0x1A, 0x02, 'b', 'c'};
  auto error = VODPBErrorInfo::initWithBuffer(input);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(NANOGetInt32(error.get(), VODPBErrorInfo::error_code), 2);
  EXPECT_EQ(NANOGetString(error.get(), VODPBErrorInfo::error_domain), "bc");
}

// A LogRequest holding one serialized_log_events value of `size` bytes.
Bytes requestWithValueOfSize(size_t size) {
  // The full library builds the input, so the size limit is met by the decoder alone and not by
  // the nano setters or encoder.
  vod::clearlog::LogRequest request;
  request.set_log_source(137);
  request.add_serialized_log_events(std::string(size, '\x5A'));
  std::string wire;
  EXPECT_TRUE(request.SerializeToString(&wire));
  return Bytes(wire.begin(), wire.end());
}

// The limit includes its own value, 1024 * 1024, and applies to a single value, not to the buffer:
// with the keys, the length and log_source, this input is 1048583 bytes long.
TEST(NANOCodecLimit, ValueOfExactlyOneMebibyteDecodes) {
  FailureCapture capture;
  Bytes wire = requestWithValueOfSize(1048576);
  auto request = CLRPBLogRequest::initWithBuffer(wire);
  ASSERT_NE(request, nullptr);
  auto events = NANOGetArray(request.get(), CLRPBLogRequest::serialized_log_events);
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].asData(), Bytes(1048576, 0x5A));
  EXPECT_EQ(request->protoBuffer(), wire);
  EXPECT_TRUE(capture.empty());
}

// One oversized value fails the whole message, not just its field. Two lines are printed: the size
// check gives the real cause, and the decoder then knows only that its callback failed.
TEST(NANOCodecLimit, ValueOneByteLargerFailsWithTheLine) {
  FailureCapture capture;
  EXPECT_EQ(CLRPBLogRequest::initWithBuffer(requestWithValueOfSize(1048577)), nullptr);
  EXPECT_TRUE(capture.printedLine("Unable to process proto stream. Buffer is too big. 1048577 > 1048576"));
  EXPECT_TRUE(capture.printedLine("<ERROR> LogRequest decoder failed: callback failed"));
}

TEST(NANOCodecLimit, SingularStringsAndNestedValuesAreCappedToo) {
  FailureCapture capture;
  vod::clearlog::LogRequest request;
  // The string sits two messages deep. The size in the expected line is that of the string itself,
  // not of the larger messages around it.
  request.mutable_client_info()->mutable_ios_client_info()->set_os_version(std::string(1048577, 'v'));
  std::string wire = request.SerializeAsString();
  EXPECT_EQ(CLRPBLogRequest::initWithBuffer(Bytes(wire.begin(), wire.end())), nullptr);
  EXPECT_TRUE(capture.printedLine("Unable to process proto stream. Buffer is too big. 1048577 > 1048576"));
}

// A LogRequest with every kind of field, from the full library.
std::string fullRequestWire() {
  vod::clearlog::LogRequest request;
  nanotest::fillReflection(&request, 1);
  return request.SerializeAsString();
}

TEST(NANOCodecHostileInput, EveryTruncationFailsCleanly) {
  FailureCapture capture;
  std::string wire = fullRequestWire();
  // The whole input has to decode first; otherwise the failures counted below could come from
  // something other than the cut.
  ASSERT_NE(CLRPBLogRequest::initWithBuffer(bytesOf(wire)), nullptr);
  int failures = 0;
  for (size_t length = 1; length < wire.size(); ++length) {
    Bytes prefix(wire.begin(), wire.begin() + static_cast<long>(length));
    auto decoded = CLRPBLogRequest::initWithBuffer(prefix);
    // A cut that lands exactly between two top-level fields is a valid shorter message.
    vod::clearlog::LogRequest reference;
    // The full library decides which cuts are valid, so the test needs no knowledge of where the
    // fields begin and end.
    bool valid = reference.ParseFromArray(prefix.data(), static_cast<int>(prefix.size()));
    EXPECT_EQ(decoded != nullptr, valid) << "length " << length;
    if (!decoded) ++failures;
  }
  // Guards the loop itself: if every prefix happened to be valid, the comparison would hold
  // without testing a single failure.
  EXPECT_GT(failures, 0);
}

TEST(NANOCodecHostileInput, MalformedInputsFail) {
  // A null reason means that only the failure is checked, not its text. In the last case the outer
  // length of 3 is right, but the inner field claims 5 bytes with 1 left, so the outer decoder can
  // report no more than a failed callback. The overlong varint has eleven bytes, while a 64-bit
  // value needs at most ten.
  struct Case {
    const char* name;
    Bytes input;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"zero tag", {0x00}, "zero tag"},
      {"zero tag after a field", {0x10, 0x01, 0x00, 0x00}, "zero tag"},
      {"wrong wire type for a scalar", {0x12, 0x01, 0x00}, "wrong wire type"},
      {"wrong wire type for a nested message", {0x0A, 0x00, 0x08, 0x01}, nullptr},
      {"length beyond the end", {0x2A, 0x05, 0x01}, "end-of-stream"},
      {"overlong varint",
       {0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       "varint overflow"},
      {"truncated varint", {0x10, 0x80}, nullptr},
      {"group wire type", {0x0B, 0x0C}, "invalid wire_type"},
      {"nested message cut short", {0x0A, 0x03, 0x22, 0x05, 0x0A}, "callback failed"},
  };
  for (const auto& c : cases) {
    FailureCapture capture;
    EXPECT_EQ(CLRPBLogRequest::initWithBuffer(c.input), nullptr) << c.name;
    if (c.reason) {
      EXPECT_TRUE(capture.printedLine(std::string("<ERROR> LogRequest decoder failed: ") + c.reason))
          << c.name << ": " << (capture.printed().empty() ? "" : capture.printed().back());
    }
  }
}

TEST(NANOCodecHostileInput, RandomBytesNeverCrash) {
  FailureCapture capture;
  // The fixed seed gives the same inputs on every run, so a failing round can be repeated.
  std::mt19937 random(20240611);
  std::string wire = fullRequestWire();
  for (int round = 0; round < 3000; ++round) {
    Bytes input;
    // Even rounds use up to 63 random bytes, which tend to fail early. Odd rounds damage a valid
    // message, which gets much further into the nested decoders.
    if (round % 2 == 0) {
      input.resize(random() % 64);
      for (auto& b : input) b = static_cast<uint8_t>(random());
    } else {
      // Flip a few bytes of a valid message.
      input.assign(wire.begin(), wire.end());
      // The mask lies between 1 and 255, never 0, so every flip changes its byte, though two flips
      // may hit the same one.
      for (int flips = 0; flips < 3; ++flips)
        input[random() % input.size()] ^= static_cast<uint8_t>(1 + random() % 255);
    }
    auto request = CLRPBLogRequest::initWithBuffer(input);
    // Decoding may succeed or fail here. What matters is that a successful decode leaves a record
    // the encoder accepts.
    if (request) {
      // Whatever decoded must encode again.
      EXPECT_TRUE(request->protoBuffer().has_value());
    }
    (void)VODPBICoreConfiguration::initWithBuffer(input);
    (void)CLRPBLogEvent::initWithBuffer(input);
  }
}

TEST(NANOCodecEncodeFailure, StringWithoutDataFailsAndProducesNothing) {
  FailureCapture capture;
  auto error = VODPBErrorInfo::initWithMessageInfo();
  NANOSetString(error.get(), VODPBErrorInfo::error_domain, std::string_view("\xFF\xFE", 2)); // not UTF-8
  // The setter does not refuse text that isn't UTF-8: the field becomes present with no data
  // behind it, and the problem surfaces when the message is encoded.
  EXPECT_TRUE(NANOHasField(error.get(), VODPBErrorInfo::error_domain));
  EXPECT_EQ(error->protoBuffer(), std::nullopt);

  // Starts as a non-null value so that the check below proves the failed call reset it. The caller
  // is left with nothing to free.
  uint8_t* buffer = reinterpret_cast<uint8_t*>(0x1);
  EXPECT_EQ(VODPBErrorInfoEncode(error->messageInfo(), &buffer), kNANOEncodeFailed);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_TRUE(capture.printedLine("<ERROR> ErrorInfo encoder failed: string data is NULL"));

  // The failure travels up through a message that contains it.
  auto configuration = VODPBICoreConfiguration::initWithMessageInfo();
  // The copy made here keeps the string without data, so the containing message cannot be encoded
  // either.
  NANOSetMessage(configuration.get(), VODPBICoreConfiguration::error_info, error.get());
  EXPECT_EQ(configuration->protoBuffer(), std::nullopt);
  EXPECT_EQ(VODPBICoreConfigurationEncode(configuration->messageInfo(), nullptr), kNANOEncodeFailed);
}

// A repeated field must have its NANOArray allocated even when it has no elements. The encoder
// treats a null slot as an error, not as an empty field.
TEST(NANOCodecEncodeFailure, MissingRepeatedArrayIsReported) {
  FailureCapture capture;
  auto event = CLRPBLogEvent::initWithMessageInfo();
  NANOMessageInfo* info = event->messageInfo();
  auto* array = static_cast<NANOArray*>(info->fields[CLRPBLogEvent::test_code]);
  info->fields[CLRPBLogEvent::test_code] = nullptr;
  EXPECT_EQ(event->protoBuffer(), std::nullopt);
  EXPECT_TRUE(capture.printedLine("<ERROR> LogEvent Encoder: 'test_code' should have been allocated"));
  // Puts the array back before the event is destroyed, so that the message again owns it and can
  // release it.
  info->fields[CLRPBLogEvent::test_code] = array;
}

TEST(NANOCodecDecode, NullRecordAndForeignRecordFail) {
  FailureCapture capture;
  // The same bytes decode in the first decode test, so the record is the one thing at fault in
  // both calls.
  Bytes input = {0x08, 0x03};
  EXPECT_FALSE(CLRPBClientInfoDecode(input.data(), input.size(), nullptr));
  EXPECT_TRUE(capture.printedLine("<ERROR> ClientInfo decoder failed: message_info is NULL"));
  auto request = CLRPBLogRequest::initWithMessageInfo();
  // A LogRequest record lays out its fields differently, so writing ClientInfo values into it
  // would corrupt it.
  EXPECT_FALSE(CLRPBClientInfoDecode(input.data(), input.size(), request->messageInfo()));
}

TEST(NANOCodecDecode, RepeatedStringsAreStoredOnceAcrossBothPasses) {
  auto request = CLRPBLogRequest::initWithMessageInfo();
  // The empty element in the middle must keep its place; it is written as 0x2A 0x00.
  NANOSetArray(request.get(), CLRPBLogRequest::serialized_log_events,
               Array{Value(Bytes{1}), Value(Bytes{}), Value(Bytes{2, 3})});
  NANOSetString(request.get(), CLRPBLogRequest::client_cookie, "cookie");
  auto wire = request->protoBuffer();
  ASSERT_TRUE(wire.has_value());
  auto decoded = CLRPBLogRequest::initWithBuffer(*wire);
  ASSERT_NE(decoded, nullptr);
  const auto* array =
      static_cast<const NANOArray*>(decoded->messageInfo()->fields[CLRPBLogRequest::serialized_log_events]);
  EXPECT_EQ(array->count, 3u);
  // The cursor has to stop exactly at the count: storing an element a second time would push it
  // past the end, and skipping one would leave it short. The accessors don't show it, so the test
  // reads the record directly.
  EXPECT_EQ(array->cursor, 3u);
  EXPECT_EQ(NANOGetArray(decoded.get(), CLRPBLogRequest::serialized_log_events),
            (Array{Value(Bytes{1}), Value(Bytes{}), Value(Bytes{2, 3})}));
  EXPECT_EQ(NANOGetString(decoded.get(), CLRPBLogRequest::client_cookie), "cookie");
}

} // namespace
} // namespace vod
