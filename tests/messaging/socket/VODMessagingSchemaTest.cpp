// The push socket's messages against bytes written by hand from the field tables, so that the
// numbers, types and labels the server sees are checked independently of the schema file.
#include "messaging/socket/VODMessagingDtalk.h"
#include "messaging/socket/VODMessagingUtilities.h"

#include <gtest/gtest.h>
#include <initializer_list>
#include <string>

namespace vod {
namespace {

// Takes ints because values such as 0xff would be a narrowing error in a braced list of signed
// char. Building the string byte by byte also keeps 0x00, where a plain C string would end.
std::string bytes(std::initializer_list<int> list) {
  std::string result;
  for (int byte : list) result.push_back(static_cast<char>(byte));
  return result;
}

// Each key is the field number times 8 plus the wire type. Here 0x10 0x01 is field 2, the type
// SET; 0x1a 0x00 is field 3, the empty id; 0x3a 0x04 opens field 7, a four-byte extension holding
// id 13 and empty data; 0x50 0x03 is field 10, the last stream id 3.
TEST(VODMessagingSchemaTest, StreamAcknowledgementIsTheHandWrittenBytes) {
  DtalkIqStanza ack;
  ack.set_type(mobiledtalk::IqStanza::SET);
  // Setting an empty string still marks the field as present, which puts 0x1a 0x00 on the wire.
  // Left unset, the required id would make the stanza incomplete.
  ack.set_id("");
  ack.mutable_extension()->set_id(kVODMessagingExtensionStreamAck);
  ack.mutable_extension()->set_data("");
  VODMessagingSetLastStreamIdOfProto(ack, 3);
  const std::string golden = bytes({0x10, 0x01, 0x1a, 0x00, 0x3a, 0x04, 0x08, 0x0d, 0x12, 0x00, 0x50, 0x03});
  EXPECT_EQ(ack.SerializeAsString(), golden);

  DtalkIqStanza read;
  ASSERT_TRUE(read.ParseFromString(golden));
  EXPECT_EQ(VODMessagingLastStreamIdOfProto(read), 3);
  EXPECT_EQ(read.extension().id(), 13);
  EXPECT_EQ(VODMessagingPersistentIdOfProto(read), std::nullopt);
}

TEST(VODMessagingSchemaTest, SelectiveAckTravelsInsideTheExtensionData) {
  DtalkSelectiveAck selective;
  selective.add_id("a");
  selective.add_id("b");
  const std::string golden = bytes({0x0a, 0x01, 0x61, 0x0a, 0x01, 0x62});
  EXPECT_EQ(selective.SerializeAsString(), golden);

  // Read as the connection does: the extension's data merged into an empty SelectiveAck.
  DtalkIqStanza stanza;
  // The extension's length 0x0a covers two bytes for its id 12, two for the data's key and length,
  // and the six bytes of golden. A change to golden's size means changing both 0x0a and 0x06.
  std::string wire = bytes({0x10, 0x01, 0x1a, 0x01, 0x78, 0x3a, 0x0a, 0x08, 0x0c, 0x12, 0x06}) + golden;
  ASSERT_TRUE(stanza.ParseFromString(wire));
  ASSERT_EQ(stanza.extension().id(), kVODMessagingExtensionSelectiveAck);
  DtalkSelectiveAck merged;
  ASSERT_TRUE(merged.MergeFromString(stanza.extension().data()));
  ASSERT_EQ(merged.id_size(), 2);
  EXPECT_EQ(merged.id(0), "a");
  EXPECT_EQ(merged.id(1), "b");
}

// A message with nothing set serializes to no bytes, so an empty body is a valid message here and
// must not be taken for a failed read.
TEST(VODMessagingSchemaTest, CloseAndEmptyPingAreZeroBytes) {
  EXPECT_EQ(DtalkClose().SerializeAsString(), "");
  EXPECT_EQ(DtalkHeartbeatPing().SerializeAsString(), "");
  EXPECT_TRUE(DtalkClose().ParseFromString(""));
  EXPECT_TRUE(DtalkHeartbeatAck().ParseFromString(""));
}

// From field 16 on, the key no longer fits in one varint byte: 16 * 8 = 128 is written 0x80 0x01.
// The same coding gives 300 as 0xac 0x02 (44 + 2 * 128) and the nested key of field 204, 1632, as
// 0xe0 0x0c (96 + 12 * 128).
TEST(VODMessagingSchemaTest, LoginRequestFieldsAreTheHandWrittenBytes) {
  DtalkLoginRequest login;
  login.set_id("a");
  login.set_domain("d");
  login.set_user("u");
  login.set_resource("r");
  login.set_auth_token("t");
  login.set_device_id("x");
  login.set_last_rmq_id(1);
  // The returned pointer belongs to login, so the setting is filled in place and must not be
  // deleted.
  DtalkSetting* setting = login.add_setting();
  setting->set_name("n");
  setting->set_value("v");
  login.add_received_persistent_id("p");
  login.set_use_rmq2(true);
  login.set_account_id(5);
  login.set_auth_service(mobiledtalk::LoginRequest::DEVICE_ID);
  login.set_network_type(1);
  login.set_dcm_start_time_ms(300);
  DtalkClientEvent* event = login.add_client_event();
  event->set_type(mobiledtalk::ClientEvent::FAILED_CONNECTION);
  event->set_error_code(7);
  const std::string golden = bytes({
      0x0a, 0x01, 0x61,                               // 1 id "a"
      0x12, 0x01, 0x64,                               // 2 domain "d"
      0x1a, 0x01, 0x75,                               // 3 user "u"
      0x22, 0x01, 0x72,                               // 4 resource "r"
      0x2a, 0x01, 0x74,                               // 5 authToken "t"
      0x32, 0x01, 0x78,                               // 6 deviceId "x"
      0x38, 0x01,                                     // 7 lastRmqId 1
      0x42, 0x06, 0x0a, 0x01, 0x6e, 0x12, 0x01, 0x76, // 8 setting {name "n", value "v"}
      0x52, 0x01, 0x70,                               // 10 receivedPersistentId "p"
      0x70, 0x01,                                     // 14 useRmq2 true
      0x78, 0x05,                                     // 15 accountId 5
      0x80, 0x01, 0x02,                               // 16 authService DeviceId
      0x88, 0x01, 0x01,                               // 17 networkType 1
      0xa8, 0x01, 0xac, 0x02,                         // 21 dcmStartTimeMs 300
      0xb2, 0x01, 0x05, 0x08, 0x02, 0xe0, 0x0c, 0x07, // 22 clientEvent {type 2, 204 errorCode 7}
  });
  // The comparison is exact, so the golden rows have to stay in ascending field number, the order
  // in which the fields are written.
  EXPECT_EQ(login.SerializeAsString(), golden);
  DtalkLoginRequest read;
  ASSERT_TRUE(read.ParseFromString(golden));
  EXPECT_EQ(read.auth_service(), mobiledtalk::LoginRequest::DEVICE_ID);
  EXPECT_EQ(read.client_event(0).error_code(), 7);
}

// This goes from bytes to message first, so a wrong number or type in the schema shows up in a
// getter. The getters matter: an unrecognised field would be kept as unknown and could still
// reappear in the final serialization.
TEST(VODMessagingSchemaTest, DataMessageStanzaFieldsAreTheHandWrittenBytes) {
  const std::string golden = bytes({
      0x08, 0x07,                                     // 1 rmqId 7
      0x1a, 0x01, 0x66,                               // 3 from "f"
      0x2a, 0x01, 0x63,                               // 5 category "c"
      0x3a, 0x06, 0x0a, 0x01, 0x6b, 0x12, 0x01, 0x76, // 7 appData {key "k", value "v"}
      0x4a, 0x01, 0x39,                               // 9 persistentId "9"
      0x58, 0x04,                                     // 11 lastStreamIdReceived 4
      0x88, 0x01, 0x3c,                               // 17 ttl 60
      0xaa, 0x01, 0x02, 0x00, 0xff,                   // 21 rawData 00 ff
      0xc0, 0x01, 0x01,                               // 24 immediateAck true
  });
  DtalkDataMessageStanza stanza;
  ASSERT_TRUE(stanza.ParseFromString(golden));
  EXPECT_EQ(stanza.rmq_id(), 7);
  EXPECT_EQ(stanza.from(), "f");
  EXPECT_EQ(stanza.category(), "c");
  ASSERT_EQ(stanza.app_data_size(), 1);
  EXPECT_EQ(stanza.app_data(0).key(), "k");
  EXPECT_EQ(stanza.app_data(0).value(), "v");
  EXPECT_EQ(VODMessagingPersistentIdOfProto(stanza), "9");
  EXPECT_EQ(VODMessagingLastStreamIdOfProto(stanza), 4);
  EXPECT_EQ(stanza.ttl(), 60);
  // Both sides are strings with a length, so the zero byte in front of 0xff is compared too.
  EXPECT_EQ(stanza.raw_data(), bytes({0x00, 0xff}));
  EXPECT_TRUE(stanza.immediate_ack());
  EXPECT_EQ(stanza.SerializeAsString(), golden);
}

// A message missing a required field is incomplete: it does not parse.
TEST(VODMessagingSchemaTest, MissingRequiredFieldDoesNotParse) {
  // The three messages carry exactly their required fields and nothing else. Taking any one away
  // must therefore make the message incomplete, and a field newly made required needs a value here
  // and a row below.
  DtalkLoginRequest login;
  login.set_id("a");
  login.set_domain("d");
  login.set_user("u");
  login.set_resource("r");
  login.set_auth_token("t");
  DtalkDataMessageStanza data;
  data.set_from("f");
  data.set_category("c");
  DtalkIqStanza iq;
  iq.set_type(mobiledtalk::IqStanza::RESULT);
  iq.set_id("1");

  struct Case {
    const char* field;
    DtalkMessage* message;
  };
  const Case cases[] = {
      {"id", &login},  {"domain", &login},  {"user", &login}, {"resource", &login}, {"auth_token", &login},
      {"from", &data}, {"category", &data}, {"type", &iq},    {"id", &iq},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message->GetTypeName()) + "." + c.field);
    std::unique_ptr<DtalkMessage> incomplete(c.message->New());
    // Rows share their message, so the field is cleared on a copy; otherwise a later row would
    // fail to parse because of an earlier row's missing field.
    incomplete->CopyFrom(*c.message);
    const auto* field = incomplete->GetDescriptor()->FindFieldByName(c.field);
    // The lookup yields null for a name the schema lacks, and ClearField must not be given that.
    ASSERT_NE(field, nullptr);
    // Shows that the refusal below is due to the cleared field alone. Reading a message back from
    // its own bytes leaves it as it was for the next rows.
    ASSERT_TRUE(c.message->ParseFromString(c.message->SerializeAsString())); // complete: parses
    incomplete->GetReflection()->ClearField(incomplete.get(), field);
    std::unique_ptr<DtalkMessage> read(c.message->New());
    // The partial form writes a message without checking its required fields, so it is the parser
    // that has to notice the gap.
    EXPECT_FALSE(read->ParseFromString(incomplete->SerializePartialAsString()));
  }
}

// Each enumeration accepts exactly its listed values; an IqStanza whose required type is outside
// them is incomplete.
TEST(VODMessagingSchemaTest, EnumerationValueOutsideTheListIsNotAccepted) {
  // The bytes are type 4 and an empty id. The unlisted 4 is set aside as an unknown field, which
  // leaves the required type unset and fails the parse; 3 is the listed ERROR.
  DtalkIqStanza iq;
  EXPECT_FALSE(iq.ParseFromString(bytes({0x10, 0x04, 0x1a, 0x00})));
  EXPECT_TRUE(iq.ParseFromString(bytes({0x10, 0x03, 0x1a, 0x00})));
  EXPECT_EQ(iq.type(), mobiledtalk::IqStanza::ERROR);

  DtalkClientEvent event;
  // The type is not required in this message, so the same unlisted value lets the parse succeed
  // and only leaves the field unset.
  ASSERT_TRUE(event.ParseFromString(bytes({0x08, 0x04})));
  EXPECT_FALSE(event.has_type());
}

// Expected values are addresses of the default instances, so the lookup must return those very
// objects, and null for a tag without a message, negative ones included.
TEST(VODMessagingSchemaTest, TagTable) {
  struct Case {
    int8_t tag;
    const DtalkMessage* expected;
  };
  const Case cases[] = {
      {0, &DtalkHeartbeatPing::default_instance()},
      {1, &DtalkHeartbeatAck::default_instance()},
      {2, &DtalkLoginRequest::default_instance()},
      {3, &DtalkLoginResponse::default_instance()},
      {4, &DtalkClose::default_instance()},
      {5, nullptr},
      {6, nullptr},
      {7, &DtalkIqStanza::default_instance()},
      {8, &DtalkDataMessageStanza::default_instance()},
      {9, nullptr},
      {127, nullptr},
      {-1, nullptr},
      {-128, nullptr},
  };
  for (const Case& c : cases) {
    // An int8_t would be printed as a character, so it is widened to show as a number.
    SCOPED_TRACE(static_cast<int>(c.tag));
    const DtalkMessage* message = VODMessagingClassForTag(c.tag);
    EXPECT_EQ(message, c.expected);
    if (!message) continue;
    // A fresh object has another address than the default instance, so the way back to the tag
    // must depend on the message's type.
    std::unique_ptr<DtalkMessage> made(message->New());
    EXPECT_EQ(VODMessagingTagForProto(*made), c.tag);
  }
  // These kinds travel only inside other messages and have no tag. Their -1 leads to null in the
  // table above, so it cannot select a class by accident.
  EXPECT_EQ(VODMessagingTagForProto(DtalkSetting()), -1);
  EXPECT_EQ(VODMessagingTagForProto(DtalkSelectiveAck()), -1);
}

// A login response has a last stream id field of its own, yet the helpers leave it alone: reading
// gives -1 although 9 is stored, and setting 4 changes nothing.
TEST(VODMessagingSchemaTest, LastStreamIdOnlyOnTheFourKinds) {
  DtalkLoginResponse response;
  response.set_last_stream_id_received(9);
  EXPECT_EQ(VODMessagingLastStreamIdOfProto(response), -1);
  VODMessagingSetLastStreamIdOfProto(response, 4);
  EXPECT_EQ(response.last_stream_id_received(), 9);

  DtalkHeartbeatPing ping;
  DtalkHeartbeatAck pong;
  DtalkIqStanza iq;
  DtalkDataMessageStanza data;
  for (DtalkMessage* message : std::initializer_list<DtalkMessage*>{&ping, &pong, &iq, &data}) {
    SCOPED_TRACE(message->GetTypeName());
    EXPECT_EQ(VODMessagingLastStreamIdOfProto(*message), -1);
    // Zero is a real stream id, distinct from the -1 of an unset field, so the getter has to test
    // presence and not the value.
    VODMessagingSetLastStreamIdOfProto(*message, 0);
    EXPECT_EQ(VODMessagingLastStreamIdOfProto(*message), 0);
  }
}

// An empty id that was set reads back as "", not as std::nullopt, so callers can tell it from one
// that is absent.
TEST(VODMessagingSchemaTest, PersistentIdIsNulloptUnlessSet) {
  DtalkDataMessageStanza data;
  EXPECT_EQ(VODMessagingPersistentIdOfProto(data), std::nullopt);
  VODMessagingSetPersistentIdOfProto(data, "");
  EXPECT_EQ(VODMessagingPersistentIdOfProto(data), "");
  VODMessagingSetPersistentIdOfProto(data, "12");
  EXPECT_EQ(data.persistent_id(), "12");

  DtalkIqStanza iq;
  VODMessagingSetPersistentIdOfProto(iq, "5");
  EXPECT_EQ(VODMessagingPersistentIdOfProto(iq), "5");

  DtalkHeartbeatPing ping;
  // A ping cannot hold a persistent id, so the call does nothing; the size of 0 shows that it left
  // no trace in the message.
  VODMessagingSetPersistentIdOfProto(ping, "5");
  EXPECT_EQ(VODMessagingPersistentIdOfProto(ping), std::nullopt);
  EXPECT_EQ(ping.ByteSizeLong(), 0u);
}

} // namespace
} // namespace vod
