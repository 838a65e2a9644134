// The backend as a whole: start and restart, TLS as clients see it, the written client
// configuration.
#include "backend/Backend.h"

#include "backend/clientconfig/ClientConfig.h"
#include "backend/database/DatabaseService.h"
#include "backend/datafolder/DataFolder.h"
#include "backend/datafolder/Files.h"
#include "backend/push/PushGateway.h"
#include "backend/push/PushSocketService.h"
#include "tests/backend/BackendFixture.h"
#include "tests/support/LoopbackListener.h"

#include <fstream>
#include <map>
#include <netinet/in.h>
#include <plist/plist.h>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vod::backend::testing {
namespace {

// Reads the bytes unchanged, since the stream is binary. A file that cannot be opened gives an
// empty string and no error, so a caller that needs to tell missing from empty has to check for
// itself.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The string values of a property list file's top-level dictionary; empty when it does not parse.
std::map<std::string, std::string> readPlistStrings(const std::filesystem::path& path) {
  std::string xml = readFile(path);
  // Starts as null and stays null when the bytes do not parse, which is what the check below
  // relies on to return an empty map.
  plist_t root = nullptr;
  plist_from_memory(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  std::map<std::string, std::string> values;
  if (root == nullptr) return values;
  if (plist_get_node_type(root) == PLIST_DICT) {
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(root, &iter);
    while (true) {
      // Both are reset before each step because a null key is how libplist reports the end of the
      // dictionary. The key comes back as a copy that this loop frees, while the item still
      // belongs to the tree under root and must not be freed here.
      char* key = nullptr;
      plist_t item = nullptr;
      plist_dict_next_item(root, iter, &key, &item);
      if (key == nullptr) break;
      if (plist_get_node_type(item) == PLIST_STRING) {
        char* value = nullptr;
        plist_get_string_val(item, &value);
        values[key] = value;
        free(value);
      } else {
        // A value of another type keeps its key under a marker text. If it were dropped, a
        // comparison of the whole map would report a missing key and hide that the type is what
        // differs.
        values[key] = "<not a string>";
      }
      free(key);
    }
    free(iter);
  }
  // Frees the whole tree with its items. The strings were copied into the map by then, so the
  // result outlives it.
  plist_free(root);
  return values;
}

// Whether `port` lies outside the range the kernel hands to outgoing connections (and above the
// privileged ports).
bool outsideOutgoingRange(unsigned port) {
  unsigned low = 0;
  unsigned high = 0;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  // An unreadable range answers false, so a test expecting true fails instead of passing without
  // having checked anything.
  if (!(range >> low >> high)) return false;
  // Both ends of the kernel's range are inclusive, hence the strict comparisons. With a range of
  // 32768 to 60999, ports 32767 and 61000 are outside, 40000 is inside, and 80 is turned down as
  // privileged.
  return port >= 1024 && (port < low || port > high);
}

// A free loopback port that neither the kernel (for outgoing connections) nor any backend choosing a
// port to keep (keptPortCandidates(), next to that range) ever picks: only a program that asks for
// it by number takes it. 0 when none is found.
uint16_t portNoOneDraws() {
  unsigned low = 0;
  unsigned high = 0;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  if (!(range >> low >> high)) return 0;
  constexpr unsigned kCandidateSpan = 16384; // as keptPortCandidates() takes them
  // Inclusive first and last ports of the stretches to draw from, tried in the order they are
  // added. With a range of 32768 to 60999 the first condition fails (60999 + 16384 is past 65535),
  // the second adds 61000 to 65535 and the third adds 1024 to 16383.
  std::vector<std::pair<unsigned, unsigned>> spans;
  if (high + kCandidateSpan < 65535) spans.emplace_back(high + kCandidateSpan + 1, 65535);
  if (high < 65535 && low >= 2048) spans.emplace_back(high + 1, 65535); // candidates come from below
  // The condition also keeps the unsigned subtraction from wrapping: the smallest low that passes,
  // 18433, still gives 1024 to 2048.
  if (low > kCandidateSpan + 2048) spans.emplace_back(1024, low - kCandidateSpan - 1);
  // Seeded from the system, so test processes running side by side do not walk through the same
  // sequence of ports.
  std::mt19937 random(std::random_device{}());
  for (const auto& [first, last] : spans) {
    std::uniform_int_distribution<unsigned> pick(first, last);
    // Bounds the search in a crowded stretch: after 64 ports that could not be taken, the next
    // stretch gets its turn.
    for (int attempt = 0; attempt < 64; ++attempt) {
      uint16_t port = static_cast<uint16_t>(pick(random));
      // Listening on the port is the test for its being free. The socket is closed again before
      // returning, so the caller gets a number and no reservation, and a second call may return
      // the same number.
      int held = vod::testing::listenOnLoopback(port);
      if (held < 0) continue;
      ::close(held);
      return port;
    }
  }
  return 0;
}

TEST_F(BackendTest, ListensOnTwoEphemeralPortsAndAnswersOnBoth) {
  EXPECT_TRUE(backend_->isRunning());
  EXPECT_NE(backend_->httpPort(), 0);
  EXPECT_NE(backend_->httpsPort(), 0);
  EXPECT_NE(backend_->httpPort(), backend_->httpsPort());
  auto plain = get("/test/status/200");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  // The second argument sends the request to the HTTPS port with the fixture's TLS settings, so
  // this also needs the certificate to verify for localhost.
  auto secure = get("/test/status/200", true);
  ASSERT_TRUE(secure);
  EXPECT_EQ(secure->status, 200);
}

// Port and CA are the same in all cases and the host name alone varies, so a refusal can only come
// from the name. The last case contains "db.localhost" but ends in another domain: a check that
// looked for the local name anywhere in the host would wrongly accept it.
TEST_F(BackendTest, TlsHandshakeVerifiesForLocalHostNamesOnly) {
  struct Case {
    std::string host;
    bool succeeds;
  } cases[] = {
      {"localhost", true},
      {"vod-local.db.localhost", true},
      {"example.com", false},
      {"db.localhost.example.com", false},
  };
  for (const Case& c : cases) {
    TlsSettings settings{backend_->caFile().string(), c.host};
    // Collects the reason of a failed handshake for the message below; for the two foreign names a
    // failure is the expected outcome.
    std::string error;
    auto connection = TestConnection::open(backend_->httpsPort(), &settings, &error);
    EXPECT_EQ(connection != nullptr, c.succeeds) << c.host << ": " << error;
  }
}

TEST_F(BackendTest, TlsNeedsTheLocalCa) {
  TempDir other;
  Backend stranger(optionsFor(other.path()));
  // start() returns an optional error, so ASSERT_FALSE means that it succeeded. The same reading
  // applies to the other start(), write() and writeFileAtomically() calls in these tests.
  ASSERT_FALSE(stranger.start());
  // The host name is one the certificate covers, which leaves the CA of the other data folder as
  // the reason for the refusal.
  TlsSettings settings{stranger.caFile().string(), "localhost"};
  EXPECT_EQ(TestConnection::open(backend_->httpsPort(), &settings), nullptr);
}

TEST_F(BackendTest, TlsOlderThan12IsRefused) {
  // CA and host name are right here, so the protocol version is what the handshake fails on.
  TlsSettings settings{backend_->caFile().string(), "localhost", /*allowOnlyOldTls=*/true};
  EXPECT_EQ(TestConnection::open(backend_->httpsPort(), &settings), nullptr);
  // The server is still fine afterwards.
  auto response = get("/test/status/200", true);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
}

TEST_F(BackendTest, RestartReusesTheCaAndCertificateAndRewritesTheConfiguration) {
  std::filesystem::path tls = backend_->dataDir() / "tls";
  // Read before the restart, so the comparisons below are between the bytes of the first start and
  // those of the second. A new CA would make clients that trust the old one refuse the backend.
  std::string ca = readFile(tls / "ca.pem"), caKey = readFile(tls / "ca-key.pem");
  std::string server = readFile(tls / "server.pem"), serverKey = readFile(tls / "server-key.pem");
  // Has to come before the second backend starts, because a folder in use by a running backend is
  // refused. Once stopped, the port getter reports 0 while dataDir() is still used below.
  backend_->stop();
  EXPECT_FALSE(backend_->isRunning());
  EXPECT_EQ(backend_->httpPort(), 0);

  Backend again(optionsFor(backend_->dataDir()));
  ASSERT_FALSE(again.start());
  EXPECT_EQ(readFile(tls / "ca.pem"), ca);
  EXPECT_EQ(readFile(tls / "ca-key.pem"), caKey);
  EXPECT_EQ(readFile(tls / "server.pem"), server);
  EXPECT_EQ(readFile(tls / "server-key.pem"), serverKey);
  auto values = readPlistStrings(again.clientConfigFile());
  // Compared with the port of the backend now running, so a configuration file naming another port
  // would fail here.
  EXPECT_EQ(values["LocalBackendURL"], "https://localhost:" + std::to_string(again.httpsPort()));
  TlsSettings settings{again.caFile().string(), "localhost"};
  auto response = request(again.httpsPort(), &settings, "GET", "/test/status/200");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
}

TEST_F(BackendTest, DataFolderIsPrivate) {
  struct stat st {};
  ASSERT_EQ(::stat(backend_->dataDir().c_str(), &st), 0);
  // The mask includes the set-user-ID, set-group-ID and sticky bits besides the permissions, so
  // the mode must be exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((backend_->dataDir() / "tls" / "server-key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(BackendTest, ClientConfigurationPointsAtTheBackend) {
  auto values = readPlistStrings(backend_->clientConfigFile());
  std::string https = std::to_string(backend_->httpsPort());
  std::string http = std::to_string(backend_->httpPort());
  // Default values, matching the backend because the fixture leaves options.identity as it is.
  AppIdentity identity;
  std::map<std::string, std::string> expected = {
      {"API_KEY", identity.apiKey},
      {"CLIENT_ID", identity.clientId},
      {"DCM_SENDER_ID", identity.senderId},
      {"PROJECT_ID", identity.projectId},
      {"DUZIVE_APP_ID", identity.appId},
      {"DATABASE_URL", "https://vod-local.db.localhost:" + https},
      {"STORAGE_BUCKET", identity.storageBucket},
      {"BUNDLE_ID", identity.bundleId},
      {kCAFileKey, backend_->caFile().string()},
      {kBackendURLKey, "https://localhost:" + https},
      {kBackendHTTPURLKey, "http://localhost:" + http},
      {kLogURLKey, "https://localhost:" + https + "/log"},
      {kAccountHostKey, "accounts.localhost:" + https},
      {kSecureTokenHostKey, "securetoken.localhost:" + https},
      {kStorageHostKey, "storage.localhost:" + https},
      {kPushGatewayHostKey, "localhost:" + std::to_string(backend_->pushGateway().port())},
      {kPushSocketHostKey, "pushsocket.localhost:" + std::to_string(backend_->pushSocket().port())},
      {kPushSocketDomainKey, "pushsocket.localhost"},
      {kMeasurementHostKey, "measurement.localhost:" + https},
      {kIIDSenderKey, "duzive.com/iid"},
  };
  // Compares whole maps, so a missing key, an extra key and a value that is not a string fail as a
  // wrong value does. A new string key in the written configuration needs an entry in the expected
  // map as well.
  EXPECT_EQ(values, expected);
  EXPECT_EQ(backend_->clientConfig().databaseURL(), expected["DATABASE_URL"]);
  EXPECT_TRUE(std::filesystem::path(values[kCAFileKey]).is_absolute());
  EXPECT_TRUE(std::filesystem::exists(values[kCAFileKey]));

  // The app id has the form version:number:ios:hex the app validates.
  EXPECT_EQ(identity.appId.rfind("1:" + identity.senderId + ":ios:", 0), 0u);
}

TEST_F(BackendTest, ConfigurationCarriesAChosenIdentity) {
  TempDir other;
  BackendOptions options = optionsFor(other.path());
  options.identity.bundleId = "org.example.tasks";
  // The namespace becomes the first label of the database host: "tasks" gives tasks.db.localhost,
  // where the default configuration has vod-local.db.localhost.
  options.identity.databaseNamespace = "tasks";
  Backend custom(options);
  ASSERT_FALSE(custom.start());
  auto values = readPlistStrings(custom.clientConfigFile());
  EXPECT_EQ(values["BUNDLE_ID"], "org.example.tasks");
  EXPECT_EQ(values["DATABASE_URL"], "https://tasks.db.localhost:" + std::to_string(custom.httpsPort()));
}

TEST(BackendStartTest, BusyPortIsAnError) {
  TempDir first, second;
  Backend a(optionsFor(first.path()));
  ASSERT_FALSE(a.start());
  // A folder of its own, so the refusal comes from the taken port and not from the lock on the
  // data folder. The first backend keeps running until the end of the test and holds the port.
  BackendOptions options = optionsFor(second.path());
  options.httpPort = a.httpPort();
  Backend b(options);
  OptionalError error = b.start();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, kBackendErrorDomain);
  EXPECT_FALSE(b.isRunning());
  EXPECT_EQ(b.httpsPort(), 0);
}

TEST_F(BackendTest, ASecondBackendOnTheFolderIsRefusedWritesNothingAndTheFirstServesOn) {
  std::filesystem::path folder = backend_->dataDir();
  // Maps each path below the folder to its last write time, so comparing two listings shows
  // entries that were added, removed or written to in between.
  auto listing = [&] {
    std::map<std::string, std::filesystem::file_time_type> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      files[entry.path().string()] = entry.last_write_time();
    }
    return files;
  };
  auto before = listing();
  Backend second(optionsFor(folder));
  OptionalError error = second.start();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, kBackendErrorDomain);
  std::string message = error->localizedDescription();
  // Both backends live in the test process, so the process named as the holder is this one. It
  // also shows that the lock works between two backends of a single process.
  EXPECT_NE(message.find(folder.string() + " is in use by another local backend (process " +
                         std::to_string(::getpid()) + ")"),
            std::string::npos)
      << message;
  EXPECT_FALSE(second.isRunning());
  EXPECT_EQ(listing(), before);
  std::optional<ClientResponse> response = get("/test/echo");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);

  // The lock goes with the first backend.
  backend_->stop();
  // The same object that was refused above starts once the folder is free, so a failed start does
  // not use it up.
  EXPECT_FALSE(second.start());
}

TEST_F(BackendTest, ARestartTakesTheKeptPortsAndTheFolderFilesArePrivate) {
  uint16_t httpPort = backend_->httpPort();
  uint16_t httpsPort = backend_->httpsPort();
  backend_->stop();
  // No ports are set in these options, so the equal port numbers below must come from what the
  // folder keeps.
  BackendOptions options = optionsFor(backend_->dataDir());
  options.realtimeDatabase = true;
  Backend again(options);
  ASSERT_FALSE(again.start());
  EXPECT_EQ(again.httpPort(), httpPort);
  EXPECT_EQ(again.httpsPort(), httpsPort);
  EXPECT_EQ(again.clientConfig().httpsPort, httpsPort);
  // A first write, so that the database and its write-ahead log exist to be looked at. The modes
  // are read while the backend runs, since SQLite normally removes the log when the last
  // connection closes.
  ASSERT_FALSE(again.database().write("vod-local", "/x", Value(1)));
  for (const char* name :
       {"ports", "backend.lock", "database/realtime.sqlite", "database/realtime.sqlite-wal"}) {
    struct stat st {};
    std::filesystem::path file = backend_->dataDir() / name;
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

// Kept ports never come from the range the kernel hands to outgoing connections: a port from there,
// released at a stop, could be taken by any program's next connection before the restart.
TEST_F(BackendTest, KeptPortsComeFromOutsideTheRangeOfOutgoingConnections) {
  unsigned low = 0;
  unsigned high = 0;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  ASSERT_TRUE(range >> low >> high);
  // Without room below the outgoing range the candidates could not be expected there, so the test
  // stops with this message instead of blaming a port.
  ASSERT_GE(low, 2048u) << "this test expects room below the outgoing range";
  for (uint16_t port : {backend_->httpPort(), backend_->httpsPort(), backend_->clientConfig().pushGatewayPort,
                        backend_->clientConfig().pushSocketPort})
    EXPECT_TRUE(outsideOutgoingRange(port)) << port;
  // Looks at 200 candidates besides the four ports in use, which are just one draw from the
  // choice.
  for (uint16_t port : keptPortCandidates(200)) EXPECT_TRUE(outsideOutgoingRange(port)) << port;
}

// The push gateway's and the push socket's ports stay as the HTTP ones do: an app that read the
// client configuration before a restart dials the same ports after it, whether a new backend takes
// the folder or the same one starts again.
TEST_F(BackendTest, ARestartKeepsThePushPortsAndTheConfigurationNamesThem) {
  const uint16_t gatewayPort = backend_->pushGateway().port();
  const uint16_t socketPort = backend_->pushSocket().port();
  ASSERT_NE(gatewayPort, 0);
  ASSERT_NE(socketPort, 0);
  // The order matters: the first round leaves backend_ running, and the stop at the top of the
  // second releases the folder for the new backend.
  for (bool sameBackend : {true, false}) {
    SCOPED_TRACE(sameBackend ? "the same backend started again" : "a new backend on the folder");
    backend_->stop();
    std::unique_ptr<Backend> fresh;
    if (!sameBackend) fresh = std::make_unique<Backend>(optionsFor(backend_->dataDir()));
    Backend& again = sameBackend ? *backend_ : *fresh;
    OptionalError error = again.start();
    ASSERT_FALSE(error) << error->localizedDescription();
    // The number is checked in the running service, in the configuration held in memory and in the
    // written file, since an app learns it from the last.
    EXPECT_EQ(again.pushGateway().port(), gatewayPort);
    EXPECT_EQ(again.pushSocket().port(), socketPort);
    EXPECT_EQ(again.clientConfig().pushGatewayPort, gatewayPort);
    EXPECT_EQ(again.clientConfig().pushSocketPort, socketPort);
    auto values = readPlistStrings(again.clientConfigFile());
    EXPECT_EQ(values[kPushGatewayHostKey], "localhost:" + std::to_string(gatewayPort));
    EXPECT_EQ(values[kPushSocketHostKey], "pushsocket.localhost:" + std::to_string(socketPort));
  }
}

// A folder whose ports file a backend wrote before it kept the push socket's port: the HTTP ports
// stay, and the push socket's is chosen as on a first start and kept beside them from then on.
TEST_F(BackendTest, AnOldPortsFileKeepsItsPortsAndGainsThePushSocketPort) {
  const uint16_t httpPort = backend_->httpPort();
  const uint16_t httpsPort = backend_->httpsPort();
  backend_->stop();
  const std::filesystem::path ports = backend_->dataDir() / kPortsFileName;
  const std::string old =
      "http-port=" + std::to_string(httpPort) + "\nhttps-port=" + std::to_string(httpsPort) + "\n";
  // Replaces the ports file after the stop and before the next start, so the coming start finds
  // the two HTTP lines alone.
  ASSERT_FALSE(writeFileAtomically(ports, old, 0600));

  uint16_t socketPort = 0;
  {
    // Lives in its own block, so it is destroyed and gives up the folder and its ports before the
    // next backend starts on them.
    Backend upgraded(optionsFor(backend_->dataDir()));
    OptionalError error = upgraded.start();
    ASSERT_FALSE(error) << error->localizedDescription();
    EXPECT_EQ(upgraded.httpPort(), httpPort);
    EXPECT_EQ(upgraded.httpsPort(), httpsPort);
    socketPort = upgraded.pushSocket().port();
    EXPECT_TRUE(outsideOutgoingRange(socketPort)) << socketPort;
    // The old text must come back byte for byte with one line added after it.
    EXPECT_EQ(readFile(ports), old + "push-socket-port=" + std::to_string(socketPort) + "\n");
  }
  Backend again(optionsFor(backend_->dataDir()));
  OptionalError error = again.start();
  ASSERT_FALSE(error) << error->localizedDescription();
  EXPECT_EQ(again.httpPort(), httpPort);
  EXPECT_EQ(again.pushSocket().port(), socketPort);
}

// The kept push socket port is a wish, as the push gateway's is: when another program has taken it
// meanwhile, the push socket takes another free one, names it in the client configuration and keeps
// it for the next start.
TEST_F(BackendTest, AKeptPushSocketPortTakenMeanwhileGivesWayToAFreeOneThatIsKept) {
  const uint16_t kept = backend_->pushSocket().port();
  backend_->stop();
  uint16_t held = kept;
  // Can take the port only after the stop above, and stays open until start() has returned, so the
  // kept port is busy for the whole start.
  int squatter = vod::testing::listenOnLoopback(held);
  ASSERT_GE(squatter, 0);

  OptionalError error = backend_->start();
  ::close(squatter);
  ASSERT_FALSE(error) << error->localizedDescription();
  const uint16_t port = backend_->pushSocket().port();
  EXPECT_NE(port, 0);
  EXPECT_NE(port, kept);
  EXPECT_TRUE(outsideOutgoingRange(port)) << port;
  EXPECT_EQ(backend_->clientConfig().pushSocketPort, port);
  EXPECT_NE(
      readFile(backend_->dataDir() / kPortsFileName).find("push-socket-port=" + std::to_string(port) + "\n"),
      std::string::npos);
  // Shows that the new port is really served, with TLS that verifies against the fixture's CA, and
  // is not merely a number in the configuration.
  EXPECT_TRUE(TestConnection::open(port, &tls_));
}

// One bad line of the ports file gives way alone, with a warning naming it: the ports of the other
// lines stay, so the HTTP and HTTPS ports that running apps dial do not move.
TEST(KeptPortsFileTest, EachLineStandsAlone) {
  struct Case {
    const char* name;
    std::string text;
    KeptPorts ports;
    std::vector<std::string> warned; // a piece of each warning, in order
  };
  // A 0 in the expected ports stands for a port that is not kept. The bad values cover different
  // mistakes: 70000 is past 65535, "44x" begins with digits but is no number, and 0 and -1 lie
  // below the range. Blank lines and a missing final newline give no warning.
  const std::vector<Case> cases = {
      {"all good", "http-port=2001\nhttps-port=2002\npush-socket-port=2003\n", {2001, 2002, 2003}, {}},
      {"an old file without the push socket", "http-port=2001\nhttps-port=2002\n", {2001, 2002, 0}, {}},
      {"push socket port out of range",
       "http-port=2001\nhttps-port=2002\npush-socket-port=70000\n",
       {2001, 2002, 0},
       {"line 3 ", "\"push-socket-port=70000\"", "a port from 1 to 65535"}},
      {"https port not a number",
       "http-port=2001\nhttps-port=44x\npush-socket-port=2003\n",
       {2001, 0, 2003},
       {"line 2 ", "\"https-port=44x\""}},
      {"http port zero", "http-port=0\nhttps-port=2002\n", {0, 2002, 0}, {"line 1 ", "\"http-port=0\""}},
      {"a line without a value",
       "http-port=2001\ngarbage\nhttps-port=2002\n",
       {2001, 2002, 0},
       {"line 2 ", "\"garbage\""}},
      {"an unknown name",
       "http-port=2001\nhttps-port=2002\nftp-port=21\n",
       {2001, 2002, 0},
       {"line 3 ", "\"ftp-port=21\""}},
      {"two bad lines, each named",
       "http-port=-1\nhttps-port=2002\npush-socket-port=\n",
       {0, 2002, 0},
       {"line 1 ", "line 3 "}},
      {"no final newline, blank lines", "\nhttp-port=2001\n\nhttps-port=2002", {2001, 2002, 0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_FALSE(writeFileAtomically(dir.path() / kPortsFileName, c.text, 0600));
    KeptPortsRead read = readKeptPorts(dir.path());
    EXPECT_EQ(read.ports.httpPort, c.ports.httpPort);
    EXPECT_EQ(read.ports.httpsPort, c.ports.httpsPort);
    EXPECT_EQ(read.ports.pushSocketPort, c.ports.pushSocketPort);
    // Joined into one text because several expected pieces may come from a single warning, such as
    // its line number and the quoted line.
    std::string all;
    for (const std::string& warning : read.warnings) {
      EXPECT_NE(warning.find((dir.path() / kPortsFileName).string()), std::string::npos) << warning;
      all += warning + "\n";
    }
    EXPECT_EQ(read.warnings.empty(), c.warned.empty()) << all;
    size_t from = 0;
    for (const std::string& piece : c.warned) {
      size_t at = all.find(piece, from);
      EXPECT_NE(at, std::string::npos) << piece << " in " << all;
      if (at != std::string::npos) from = at;
    }
  }
  // A folder without a ports file is an ordinary first start: no ports and no warning.
  TempDir none;
  KeptPortsRead read = readKeptPorts(none.path());
  EXPECT_EQ(read.ports.httpPort, 0);
  EXPECT_TRUE(read.warnings.empty());
}

// The good lines keep their ports. They name ports no other backend of a suite running beside this
// one draws when it chooses its own (between this stop and the start, one could take a port of the
// last start).
TEST_F(BackendTest, ABadPushSocketPortInThePortsFileMovesOnlyThePushSocket) {
  backend_->stop();
  const uint16_t httpPort = portNoOneDraws();
  // The two draws know nothing of each other and may give the same number, so the second is
  // repeated until it differs. A first draw of 0 ends the loop, leaving the assertions to report
  // that no port was found.
  uint16_t httpsPort = portNoOneDraws();
  while (httpsPort == httpPort && httpPort != 0) httpsPort = portNoOneDraws();
  ASSERT_NE(httpPort, 0);
  ASSERT_NE(httpsPort, 0);
  const std::filesystem::path ports = backend_->dataDir() / kPortsFileName;
  ASSERT_FALSE(writeFileAtomically(ports,
                                   "http-port=" + std::to_string(httpPort) + "\nhttps-port=" +
                                       std::to_string(httpsPort) + "\npush-socket-port=70000\n",
                                   0600));
  Backend again(optionsFor(backend_->dataDir()));
  OptionalError error = again.start();
  ASSERT_FALSE(error) << error->localizedDescription();
  EXPECT_EQ(again.httpPort(), httpPort);
  EXPECT_EQ(again.httpsPort(), httpsPort);
  EXPECT_EQ(again.clientConfig().httpsPort, httpsPort);
  // Chosen afresh, as 70000 does not fit a port, and under the same rule as on a first start:
  // outside the outgoing range.
  const uint16_t socketPort = again.pushSocket().port();
  EXPECT_NE(socketPort, 0);
  EXPECT_TRUE(outsideOutgoingRange(socketPort)) << socketPort;
  // The file is whole again for the next start.
  EXPECT_EQ(readFile(ports), "http-port=" + std::to_string(httpPort) +
                                 "\nhttps-port=" + std::to_string(httpsPort) +
                                 "\npush-socket-port=" + std::to_string(socketPort) + "\n");
}

TEST_F(BackendTest, ATakenKeptPortIsAnErrorNamingThePortAndTheOption) {
  uint16_t httpsPort = backend_->httpsPort();
  backend_->stop();
  TempDir other;
  BackendOptions taker = optionsFor(other.path());
  // Another backend, in its own folder, asks for the kept port by number and holds it while the
  // first folder is started again.
  taker.httpsPort = httpsPort;
  Backend occupant(taker);
  ASSERT_FALSE(occupant.start());
  Backend again(optionsFor(backend_->dataDir()));
  OptionalError error = again.start();
  // Unlike the push socket's port, a taken HTTPS port does not give way to a free one: start()
  // fails. The message has to give the number, the option that sets another port and the fact that
  // the port was a kept one.
  ASSERT_TRUE(error);
  std::string message = error->localizedDescription();
  EXPECT_NE(message.find("port " + std::to_string(httpsPort)), std::string::npos) << message;
  EXPECT_NE(message.find("--https-port"), std::string::npos) << message;
  EXPECT_NE(message.find("kept in"), std::string::npos) << message;
}

TEST(BackendStartTest, MissingDataFolderOptionIsAnError) {
  Backend backend(BackendOptions{});
  // Here a true result is the error itself: options without a data folder must not start.
  EXPECT_TRUE(backend.start());
}

TEST(BackendStartTest, DataFolderThatIsAFileIsAnError) {
  TempDir temp;
  { std::ofstream(temp.path() / "file") << "x"; }
  // The path exists but is a regular file, closed by the block above before the backend looks at
  // it.
  Backend backend(optionsFor(temp.path() / "file"));
  EXPECT_TRUE(backend.start());
}

} // namespace
} // namespace vod::backend::testing
