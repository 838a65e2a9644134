// The realtime database against clients that make it work for what it refuses: a write the rules
// refuse is refused before its data is read; a message past the bound is refused without being
// buffered, and the program's memory stays bounded; a client that never reads is dropped, and while
// it holds a push, the listens of the same value share it yet each gets its own; what a client puts
// in its connection's address reaches the log escaped.
#include "backend/http/WebSocketEndpoint.h"
#include "platform/text/Json.h"
#include "tests/backend/BackendProcess.h"
#include "tests/backend/DatabaseFixture.h"
#include "tests/support/PeakResident.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vod::testing {
namespace {

namespace net = boost::asio;
using RawWebSocket = boost::beast::websocket::stream<net::ip::tcp::socket>;

// A websocket to the database at `port` for a client that will read (next to) nothing: its
// receive buffer is 4 KiB, so the server's writes to it soon wait. Texts go as text frames.
std::unique_ptr<RawWebSocket> openNonReader(net::io_context& io, uint16_t port) {
  auto socket = std::make_unique<RawWebSocket>(io);
  socket->next_layer().open(net::ip::tcp::v4());
  socket->next_layer().set_option(net::socket_base::receive_buffer_size(4096));
  socket->next_layer().connect({net::ip::make_address("127.0.0.1"), port});
  socket->handshake("localhost", std::string("/.ws?v=5&ns=") + kNamespace);
  socket->text(true);
  return socket;
}

// The session id of the handshake, the one message such a client reads.
std::string readSession(RawWebSocket& socket) {
  boost::beast::flat_buffer buffer;
  socket.read(buffer);
  return parse(boost::beast::buffers_to_string(buffer.data()))["d"]["d"]["s"].asString();
}

// The lines of `log` that tell of a connection dropped as a slow reader, each on a line of its own.
std::string slowReaderLines(const std::vector<std::string>& log) {
  std::string lines;
  for (const std::string& line : log)
    if (line.find("does not read") != std::string::npos) lines += "\n" + line;
  return lines;
}

// A value of `mebibytes` children of 1 MiB each ("c0", "c1", ...).
Value mebibyteChildren(size_t mebibytes) {
  Dictionary children;
  for (size_t i = 0; i < mebibytes; ++i) children.set("c" + std::to_string(i), std::string(1u << 20, 'v'));
  return Value(std::move(children));
}

// A value nested `levels` objects deep.
Value deepValue(int levels) {
  Value value(1);
  for (int i = 0; i < levels; ++i) value = Value(Dictionary{{"k", std::move(value)}});
  return value;
}

class DatabaseRefusalTest : public DatabaseTest {
 protected:
  void configure(backend::BackendOptions& options) override { options.appRules = true; }
};

// Without a sign-in the app's rules grant no write: the answer is "permission_denied" however wrong
// the data is, as the data is never read.
TEST_F(DatabaseRefusalTest, WritesWithoutSignInAreRefusedBeforeTheirDataIsRead) {
  Value badServerValue = parse(R"({"a":{".sv":"increment"}})");
  struct Case {
    const char* name;
    const char* action;
    Value body;
  } cases[] = {
      {"put of an unknown server value", "p", Dictionary{{"p", "/tasks/global/x"}, {"d", badServerValue}}},
      {"put nested too deep", "p", Dictionary{{"p", "/tasks/global/x"}, {"d", deepValue(40)}}},
      {"merge of an unknown server value", "m",
       Dictionary{{"p", "/tasks"}, {"d", Dictionary{{"global/x", badServerValue}}}}},
      {"merge nested too deep", "m", Dictionary{{"p", "/levels"}, {"d", Dictionary{{"x", deepValue(40)}}}}},
      {"on-disconnect put of an unknown server value", "o",
       Dictionary{{"p", "/us3r1nf0/x"}, {"d", badServerValue}}},
      {"on-disconnect merge nested too deep", "om",
       Dictionary{{"p", "/us3r1nf0"}, {"d", Dictionary{{"x", deepValue(40)}}}}},
  };
  auto client = connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value reply = client->call(c.action, c.body);
    EXPECT_EQ(status(reply), Value("permission_denied")) << reply.description();
  }
  // Signed in, the same data is read, and refused for what it is.
  ASSERT_EQ(status(client->call("auth", Dictionary{{"cred", db().mintIdToken("ana")}})), Value("ok"));
  EXPECT_EQ(status(client->call("p", cases[0].body)), Value("invalid_request"));
  EXPECT_EQ(status(client->call("p", cases[1].body)), Value("invalid_request"));
}

// Sixty times the bound, sent without a sign-in to the program as it ships: the connection is
// closed when the frame's header arrives (or, in counted pieces, once sixteen times the bound has
// been read and let go, after the request's "too_big" answer), another client is answered after it,
// and the program's peak resident size stays far below what holding the message would take.
TEST(DatabaseMemoryTest, AMessageFarPastTheBoundLeavesTheProgramSmallAndServing) {
  struct Case {
    const char* name;
    bool counted; // sent as counted pieces of 16384 characters instead of one frame
  } cases[] = {{"one frame", false}, {"counted pieces", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatabaseTempDir dir;
    BackendProcess program(dir.path() / "data");
    ASSERT_GT(program.port(), 0);
    DatabaseClient bystander(program.port(), kNamespace);
    bystander.handshake();
    {
      DatabaseClient attacker(program.port(), kNamespace);
      attacker.handshake();
      std::string text = R"({"t":"d","d":{"r":1,"a":"p","b":{"p":"/tasks/global/x","d":")" +
                         std::string(size_t{60} << 20, 'x') + "\"}}}";
      if (c.counted) {
        constexpr size_t kPiece = 16384;
        attacker.sendFrame(std::to_string((text.size() + kPiece - 1) / kPiece));
        for (size_t at = 0; at < text.size(); at += kPiece) attacker.sendFrame(text.substr(at, kPiece));
      } else {
        attacker.sendFrame(std::move(text));
      }
      EXPECT_TRUE(attacker.waitClosed());
    }
    EXPECT_EQ(status(bystander.call("s", Dictionary{{"c", Dictionary{}}})), Value("ok"));
    std::optional<size_t> peak = program.peakResidentBytes();
    ASSERT_TRUE(peak);
    // Under a sanitizer the shadow memory, not the message, would make the size.
    if (kResidentSizeMeasuresTheWork) {
      EXPECT_LT(*peak, size_t{200} << 20);
    }
  }
}

// Many clients listen to a large value (each of its parts at most a message) and never read, to the
// program as it ships: while the value is written again and again, and when they only ask for it
// once and nothing more is sent to anyone. Each may leave up to its own bound unread, but all of
// them together no more than the total of all connections once they are seen not to read; and what
// goes to all of them is held once, not once each. So the program's peak resident size stays
// within 100 MiB of where it started (one copy per listener would take 512 MiB for the 16 MiB
// value); the writer is served throughout.
TEST(DatabaseMemoryTest, ManyListenersThatNeverReadLeaveThePeakResidentSizeNearWhereItStarted) {
  struct Case {
    const char* name;
    int parts;       // of 900 KiB each
    int writesAfter; // of the whole value, once the listeners are in
  } cases[] = {{"a value of 5 MiB written four times more", 6, 4},
               {"a value of 16 MiB asked for once", 18, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatabaseTempDir dir;
    BackendProcess program(dir.path() / "data");
    ASSERT_GT(program.port(), 0);
    std::string token = program.devToken();
    ASSERT_FALSE(token.empty());
    DatabaseClient writer(program.port(), kNamespace);
    writer.handshake();
    ASSERT_EQ(status(writer.call("auth", Dictionary{{"cred", token}})), Value("ok"));
    auto writeParts = [&](char fill) {
      for (int part = 0; part < c.parts; ++part) {
        Value reply = writer.call("p", Dictionary{{"p", "/scratch/big/" + std::to_string(part)},
                                                  {"d", std::string(900u << 10, fill)}});
        ASSERT_EQ(status(reply), Value("ok")) << fill << part << ": " << writeJson(reply).valueOr("");
      }
    };
    writeParts('a');
    std::optional<size_t> before = program.peakResidentBytes();
    ASSERT_TRUE(before);

    constexpr int kListeners = 32;
    net::io_context io;
    std::vector<std::unique_ptr<RawWebSocket>> listeners;
    for (int i = 0; i < kListeners; ++i) {
      auto listener = openNonReader(io, program.port());
      listener->write(net::buffer(R"({"t":"d","d":{"r":1,"a":"auth","b":{"cred":")" + token + "\"}}}"));
      listener->write(
          net::buffer(std::string(R"({"t":"d","d":{"r":2,"a":"q","b":{"p":"/scratch/big","h":""}}})")));
      listeners.push_back(std::move(listener));
      // From here on it reads nothing.
    }
    for (int i = 0; i < c.writesAfter; ++i) writeParts(static_cast<char>('b' + i));
    EXPECT_EQ(status(writer.call("s", Dictionary{{"c", Dictionary{}}})), Value("ok"));
    // Long enough for every listener's answer to be built and the listener judged.
    std::this_thread::sleep_for(2 * backend::WebSocketBehaviour::kStalledReadTime);
    EXPECT_EQ(status(writer.call("s", Dictionary{{"c", Dictionary{}}})), Value("ok"));
    std::optional<size_t> peak = program.peakResidentBytes();
    ASSERT_TRUE(peak);
    if (kResidentSizeMeasuresTheWork) {
      EXPECT_LT(*peak, *before + (size_t{100} << 20))
          << "from " << (*before >> 20) << " MiB to " << (*peak >> 20) << " MiB";
    }
  }
}

class DatabaseSlowReaderTest : public DatabaseTest {
 protected:
  void configure(backend::BackendOptions& options) override { options.maxDatabaseQueuedBytes = 2u << 20; }
};

// A client that listens and then never reads is dropped once what waits for it passes the bound;
// the writer and its data are not touched.
TEST_F(DatabaseSlowReaderTest, AClientThatNeverReadsIsDroppedAtTheQueueBound) {
  openRules();
  net::io_context io;
  std::unique_ptr<RawWebSocket> reader = openNonReader(io, port());
  std::string session = readSession(*reader);
  reader->write(net::buffer(std::string(R"({"t":"d","d":{"r":1,"a":"q","b":{"p":"/big","h":""}}})")));
  ASSERT_TRUE(db().waitForSessions(1, kDatabaseWait));
  // From here on the reader reads nothing.

  auto writer = connect();
  std::string chunk(512u << 10, 'x');
  bool dropped = false;
  for (int i = 0; i < 64 && !dropped; ++i) {
    ASSERT_EQ(status(writer->call("p", Dictionary{{"p", "/big/" + std::to_string(i)}, {"d", chunk}})),
              Value("ok"));
    dropped = !db().holding(session).has_value();
  }
  EXPECT_TRUE(db().waitForSessionEnd(session, kDatabaseWait));
  EXPECT_EQ(writer->call("s", Dictionary{{"c", Dictionary{}}})["s"], Value("ok"));
  EXPECT_EQ(db().read(kNamespace, "/big/0"), Value(chunk));
}

constexpr std::chrono::seconds kLargeValueWait{180};

// The bound on what a client leaves unread judges a client that does not read, not the size of one
// message: a value far larger than the bound (16 MiB here, as the program ships) reaches a client
// that reads it at full speed, and the client stays connected.
TEST_F(DatabaseTest, AValueFarLargerThanTheQueueBoundIsReadWhole) {
  openRules();
  for (size_t mebibytes : {20, 40}) {
    SCOPED_TRACE(std::to_string(mebibytes) + " MiB");
    std::string path = "/big" + std::to_string(mebibytes);
    const Value value = mebibyteChildren(mebibytes);
    ASSERT_FALSE(db().write(kNamespace, path, value));
    auto reader = connect();
    // A value this large takes a while to write, send and parse on a busy or sanitized machine:
    // the wait is for it to come, not a measure of how fast it comes.
    std::vector<Value> messages =
        reader->untilReply(reader->send("q", Dictionary{{"p", path}, {"h", ""}}), kLargeValueWait);
    ASSERT_EQ(messages.size(), 2u) << (reader->waitClosed(std::chrono::milliseconds(0))
                                           ? "the reader's connection ended before the reply"
                                           : "no reply came, and the reader is still connected")
                                   << slowReaderLines(logLines());
    ASSERT_EQ(status(messages[1]["d"]["b"]), Value("ok"));
    EXPECT_TRUE(pushBody(messages[0], "d")["d"] == value);
    // Still connected and answered.
    EXPECT_EQ(status(reader->call("s", Dictionary{{"c", Dictionary{}}})), Value("ok"));
  }
}

// Listens of one value on several connections are sent one push made once (while a client that
// never reads still holds it), yet each gets it as its own listen names it: with its own tag or
// none, and always the value as it is now, never one made before a write.
TEST_F(DatabaseTest, ListensOfOneValueEachGetItUnderTheirOwnTagAndAsItIsNow) {
  struct Listener {
    const char* name;
    std::optional<int64_t> tag; // listens ordered by key (the whole location) under this tag
  } listeners[] = {
      {"untagged", std::nullopt}, {"tagged 4", 4}, {"untagged again", std::nullopt}, {"tagged 5", 5}};
  // Larger than the kernel's buffers take for a client that does not read, so that the push to it
  // is still being sent when the others listen.
  auto valueOf = [](char fill, std::string b = {}) {
    return Value(
        Dictionary{{"a", std::string(5u << 20, fill)}, {"b", b.empty() ? std::string(100, fill) : b}});
  };
  auto expectPush = [](const Value& message, const Listener& listener, const Value& value) {
    const Value& body = pushBody(message, "d");
    EXPECT_EQ(body["p"], Value("/shared"));
    EXPECT_TRUE(body["d"] == value);
    EXPECT_EQ(body["t"], listener.tag ? Value(*listener.tag) : Value());
  };
  openRules();
  ASSERT_FALSE(db().write(kNamespace, "/shared", valueOf('a')));
  net::io_context io;
  std::unique_ptr<RawWebSocket> stalled = openNonReader(io, port());
  readSession(*stalled);
  stalled->write(net::buffer(std::string(R"({"t":"d","d":{"r":1,"a":"q","b":{"p":"/shared","h":""}}})")));
  // From here on it reads nothing.
  std::vector<std::unique_ptr<DatabaseClient>> clients;
  auto listen = [&](const Listener& listener, const Value& value) {
    SCOPED_TRACE(listener.name);
    clients.push_back(connect());
    Dictionary body{{"p", "/shared"}, {"h", ""}};
    if (listener.tag) {
      body.set("q", Dictionary{{"i", ".key"}});
      body.set("t", *listener.tag);
    }
    std::vector<Value> pushes;
    ASSERT_EQ(status(clients.back()->call("q", body, &pushes)), Value("ok"));
    ASSERT_EQ(pushes.size(), 1u);
    expectPush(pushes[0], listener, value);
  };
  for (const Listener& listener : listeners) listen(listener, valueOf('a'));

  // The whole location written again, then a part of it.
  ASSERT_FALSE(db().write(kNamespace, "/shared", valueOf('b')));
  ASSERT_FALSE(db().write(kNamespace, "/shared/b", Value("c")));
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(listeners[i].name);
    std::optional<Value> whole = clients[i]->next();
    ASSERT_TRUE(whole);
    expectPush(*whole, listeners[i], valueOf('b'));
    std::optional<Value> part = clients[i]->next();
    ASSERT_TRUE(part);
    EXPECT_EQ(pushBody(*part, "d")["p"], Value("/shared/b"));
    EXPECT_EQ(pushBody(*part, "d")["d"], Value("c"));
    EXPECT_EQ(pushBody(*part, "d")["t"], listeners[i].tag ? Value(*listeners[i].tag) : Value());
  }
  // A listen after the writes gets the value as it is now.
  const Value now = valueOf('b', "c");
  listen(listeners[0], now);
  listen(listeners[1], now);
}

class DatabaseQueueTotalTest : public DatabaseTest {
 protected:
  void configure(backend::BackendOptions& options) override {
    options.maxDatabaseQueuedBytes = 2u << 20;
    options.maxDatabaseQueuedBytesTotal = 8u << 20;
  }
};

// The total of what all connections leave unread judges readers that stop, not the size of what
// they read: a value larger than the total reaches several clients that read it at once, each
// staying connected, while a client beside them that asked for it and reads nothing is dropped once
// it is seen not to read, although nothing more is sent to anyone.
TEST_F(DatabaseQueueTotalTest, SeveralReadersOfAValueLargerThanTheTotalGetItAndAStalledOneIsDropped) {
  openRules();
  // Larger than the total by more than what the kernel's socket buffers take of it.
  const Value value = mebibyteChildren(16);
  ASSERT_FALSE(db().write(kNamespace, "/big", value));

  net::io_context io;
  std::unique_ptr<RawWebSocket> stalled = openNonReader(io, port());
  std::string stalledSession = readSession(*stalled);
  stalled->write(net::buffer(std::string(R"({"t":"d","d":{"r":1,"a":"q","b":{"p":"/big","h":""}}})")));
  // From here on it reads nothing.

  constexpr int kReaders = 4;
  std::vector<std::unique_ptr<DatabaseClient>> readers;
  std::vector<int64_t> requests;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(connect());
    requests.push_back(readers.back()->send("q", Dictionary{{"p", "/big"}, {"h", ""}}));
  }
  for (int i = 0; i < kReaders; ++i) {
    SCOPED_TRACE("reader " + std::to_string(i));
    std::vector<Value> messages = readers[i]->untilReply(requests[i]);
    // The connection ended (the log tells when it was dropped as a slow reader), or no reply came.
    ASSERT_EQ(messages.size(), 2u) << (readers[i]->waitClosed(std::chrono::milliseconds(0))
                                           ? "the reader's connection ended before the reply"
                                           : "no reply came, and the reader is still connected")
                                   << slowReaderLines(logLines());
    EXPECT_TRUE(pushBody(messages[0], "d")["d"] == value);
    EXPECT_EQ(status(messages[1]["d"]["b"]), Value("ok"));
    EXPECT_EQ(status(readers[i]->call("s", Dictionary{{"c", Dictionary{}}})), Value("ok"));
  }
  EXPECT_TRUE(db().waitForSessionEnd(stalledSession, kDatabaseWait));
  for (auto& reader : readers)
    EXPECT_EQ(status(reader->call("s", Dictionary{{"c", Dictionary{}}})), Value("ok"));
}

// A client that reads, however slowly or with pauses (a device on a busy machine or a slow network,
// a reader scheduled late or not for a while), gets a value larger than the total whole and stays
// connected, while a client beside it that reads nothing is dropped. Its receive buffer is small,
// so that it, not the kernel, takes what is written.
TEST_F(DatabaseQueueTotalTest, AReaderThatIsSlowOrPausesGetsAValueLargerThanTheTotal) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    size_t bytesPerSecond; // the pace it reads at; 0: as fast as it can
    size_t slowFor;        // bytes read at that pace, then as fast as it can (0: all of them)
    size_t pauseAfter;     // bytes read before it pauses once (0: it pauses before reading any)
    std::chrono::milliseconds pause;
  } cases[] = {
      {"reads at a quarter of the value a second", 4u << 20, 0, 0, std::chrono::milliseconds(0)},
      // As a reader the machine scarcely schedules while the value begins.
      {"reads its first 128 KiB at 64 KiB a second", 64u << 10, 128u << 10, 0, std::chrono::milliseconds(0)},
      {"pauses for 600 ms part-way", 0, 0, 2u << 20, std::chrono::milliseconds(600)},
      {"pauses for 2 s part-way", 0, 0, 2u << 20, std::chrono::milliseconds(2000)},
      // Its buffers are full as the value begins: to the server it has taken nothing yet.
      {"reads nothing for 600 ms as the value begins", 0, 0, 0, std::chrono::milliseconds(600)},
      {"reads nothing for 2 s as the value begins", 0, 0, 0, std::chrono::milliseconds(2000)},
  };
  openRules();
  const Value value = mebibyteChildren(16);
  ASSERT_FALSE(db().write(kNamespace, "/big", value));
  const std::string query = R"({"t":"d","d":{"r":1,"a":"q","b":{"p":"/big","h":""}}})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    std::unique_ptr<RawWebSocket> stalled = openNonReader(io, port());
    std::string stalledSession = readSession(*stalled);
    stalled->write(net::buffer(query));
    // From here on it reads nothing.

    auto reader = std::make_unique<RawWebSocket>(io);
    reader->next_layer().open(net::ip::tcp::v4());
    reader->next_layer().set_option(net::socket_base::receive_buffer_size(64 << 10));
    reader->next_layer().connect({net::ip::make_address("127.0.0.1"), port()});
    reader->handshake("localhost", std::string("/.ws?v=5&ns=") + kNamespace);
    reader->text(true);
    const std::string readerSession = readSession(*reader);
    reader->write(net::buffer(query));
    if (c.pauseAfter == 0 && c.pause.count() > 0) std::this_thread::sleep_for(c.pause);

    // The pushed value comes as a count of pieces and the pieces, then the reply.
    std::string pushed;
    std::optional<Value> reply;
    size_t pieces = 0;
    size_t read = 0;
    bool paused = false;
    const Clock::time_point began = Clock::now();
    try {
      while (!reply) {
        boost::beast::flat_buffer buffer;
        reader->read(buffer);
        std::string text = boost::beast::buffers_to_string(buffer.data());
        read += text.size();
        if (pieces > 0) {
          pushed += text;
          --pieces;
        } else if (!text.empty() && text.front() != '{') {
          pieces = std::stoul(text);
        } else {
          Value message = parse(text);
          if (isReply(message)) reply = message;
        }
        if (c.bytesPerSecond > 0 && (c.slowFor == 0 || read <= c.slowFor))
          std::this_thread::sleep_until(began + std::chrono::microseconds(read * 1000000 / c.bytesPerSecond));
        if (!paused && c.pauseAfter > 0 && read >= c.pauseAfter) {
          paused = true;
          std::this_thread::sleep_for(c.pause);
        }
      }
    } catch (const boost::system::system_error& error) {
      // The connection closes before its end is logged: the log is read once it is.
      db().waitForSessionEnd(readerSession, kDatabaseWait);
      ADD_FAILURE() << "the reader was dropped after " << read << " bytes: " << error.what()
                    << slowReaderLines(logLines());
      continue;
    }
    EXPECT_EQ(status((*reply)["d"]["b"]), Value("ok"));
    EXPECT_TRUE(pushBody(parse(pushed), "d")["d"] == value);
    EXPECT_TRUE(db().waitForSessionEnd(stalledSession, kDatabaseWait));
  }
}

class DatabaseLateWriteTest : public DatabaseQueueTotalTest {
 protected:
  void configure(backend::BackendOptions& options) override {
    DatabaseQueueTotalTest::configure(options);
    // Long past the time the client takes to read the handshake and ask for the value.
    options.databaseFirstWriteDoneDelay = std::chrono::seconds(3);
  }
};

// The server's network thread that wrote the handshake is scheduled late: the client has read it
// and asks for a value larger than the total before the write's completion runs. The value is the
// next message to be written, not one left unread behind the handshake, and reaches the client.
TEST_F(DatabaseLateWriteTest, AValueAskedForBeforeTheHandshakeWriteCompletesReachesTheReader) {
  openRules();
  const Value value = mebibyteChildren(16);
  ASSERT_FALSE(db().write(kNamespace, "/big", value));

  net::io_context io;
  RawWebSocket reader(io);
  reader.next_layer().connect({net::ip::make_address("127.0.0.1"), port()});
  reader.handshake("localhost", std::string("/.ws?v=5&ns=") + kNamespace);
  reader.text(true);
  const std::string readerSession = readSession(reader);
  reader.write(net::buffer(std::string(R"({"t":"d","d":{"r":1,"a":"q","b":{"p":"/big","h":""}}})")));

  // The pushed value comes as a count of pieces and the pieces, then the reply.
  std::string pushed;
  std::optional<Value> reply;
  size_t pieces = 0;
  size_t read = 0;
  try {
    while (!reply) {
      boost::beast::flat_buffer buffer;
      reader.read(buffer);
      std::string text = boost::beast::buffers_to_string(buffer.data());
      read += text.size();
      if (pieces > 0) {
        pushed += text;
        --pieces;
      } else if (!text.empty() && text.front() != '{') {
        pieces = std::stoul(text);
      } else if (Value message = parse(text); isReply(message)) {
        reply = message;
      }
    }
  } catch (const boost::system::system_error& error) {
    db().waitForSessionEnd(readerSession, kDatabaseWait);
    FAIL() << "the reader was dropped after " << read << " bytes: " << error.what()
           << slowReaderLines(logLines());
  }
  EXPECT_EQ(status((*reply)["d"]["b"]), Value("ok"));
  EXPECT_TRUE(pushBody(parse(pushed), "d")["d"] == value);
}

// The last session id a client names is its own text: a line break in it cannot start a log line.
TEST_F(DatabaseRefusalTest, TheLastSessionReachesTheLogEscaped) {
  DatabaseClient client(port(), std::string(kNamespace) + "&ls=abc%0Asession%20x%20ended%3A%20forged");
  client.handshake();
  EXPECT_EQ(status(client.call("s", Dictionary{{"c", Dictionary{}}})), Value("ok"));
  bool named = false;
  for (const std::string& line : logLines()) {
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    named = named || line.find(R"((last session "abc\nsession x ended: forged"))") != std::string::npos;
  }
  EXPECT_TRUE(named);
}

} // namespace
} // namespace vod::testing
