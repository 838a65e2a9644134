// Rights under the task app's rules that must not outlive the data that grants them, walked with
// two or more clients of the realtime database: on-disconnect operations are judged again when
// they run, listens are judged again when the data their rules read changes, and a priority is
// judged as the record's children are.
#include "database/model/FSnapshotUtilities.h"
#include "platform/text/Json.h"
#include "tests/backend/DatabaseFixture.h"

#include <gtest/gtest.h>

namespace vod::testing {
namespace {

// Users: boss 0, admin 1, mgr 5, ana and luis 10. Task T: mgr gave it to ana.
const char* kTree = R"({
  "us3r1nf0": {
    "boss": {"Correo": "b@t.mx", "Nombre": "Bea", "Type": "Director", "TypeID": 0},
    "admin": {"Correo": "a@t.mx", "Nombre": "Alba", "Type": "Administrador", "TypeID": 1},
    "mgr": {"Correo": "m@t.mx", "Nombre": "Mario", "Type": "Gerente", "TypeID": 5},
    "ana": {"Correo": "ana@t.mx", "Nombre": "Ana", "Type": "Vendedor", "TypeID": 10,
            "notificationTokens": {"tokA": "true"}},
    "luis": {"Correo": "l@t.mx", "Nombre": "Luis", "Type": "Vendedor", "TypeID": 10}
  },
  "levels": {"L1": {"Level": "Gerente", "LevelID": 5, "ID": "L1", "TimeStamp": 1}},
  "tasks": {
    "global": {"T": {"Owner": "mgr", "User": "ana", "ID": "T", "Status": 0, "Title": "Contar", "TimeStamp": 1}},
    "by-owner": {"mgr": {"T": {"Owner": "mgr", "User": "ana", "ID": "T", "Status": 0, "Title": "Contar", "TimeStamp": 1}}},
    "by-user": {"ana": {"T": {"Owner": "mgr", "User": "ana", "ID": "T", "Status": 0, "Title": "Contar", "TimeStamp": 1}}}
  }
})";

const char* kAdminRecord = R"({"Correo": "a@t.mx", "Nombre": "Alba", "Type": "Administrador", "TypeID": 1})";
const char* kTaskRecord =
    R"({"Owner": "mgr", "User": "ana", "ID": "T", "Status": 0, "Title": "Contar", "TimeStamp": 1})";

class DatabaseAppRightsE2ETest : public DatabaseTest {
 protected:
  void configure(backend::BackendOptions& options) override { options.appRules = true; }
  void SetUp() override {
    DatabaseTest::SetUp();
    ASSERT_FALSE(db().write(kNamespace, "/", parse(kTree)));
  }

  // A client signed in as `uid`; its session id in `session` when given.
  std::unique_ptr<DatabaseClient> signedIn(const std::string& uid, std::string* session = nullptr) {
    auto client = std::make_unique<DatabaseClient>(port(), kNamespace);
    Value handshake = client->handshake();
    if (session) *session = handshake["s"].asString();
    Value reply = client->call("auth", Dictionary{{"cred", db().mintIdToken(uid)}});
    EXPECT_EQ(status(reply), Value("ok")) << uid;
    return client;
  }

  // A merge at the root by `uid`: {relative path: JSON value}.
  Value change(const std::string& uid, const std::vector<std::pair<std::string, std::string>>& sets) {
    Dictionary children;
    for (const auto& [path, json] : sets) children.set(path, parse(json));
    return signedIn(uid)->call("m", Dictionary{{"p", "/"}, {"d", std::move(children)}});
  }

  bool logged(const std::string& text) {
    for (const std::string& line : logLines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // The pushes `client` receives up to the reply of a statistics request: everything queued for it
  // before that request.
  std::vector<Value> pushesSoFar(DatabaseClient& client) {
    std::vector<Value> pushes;
    EXPECT_EQ(status(client.call("s", Dictionary{{"c", Dictionary{}}}, &pushes)), Value("ok"));
    return pushes;
  }
};

// An operation granted when it was registered (it changed nothing then) runs only if the rules
// still grant it, to the same user, on the data of the moment the connection ends.
TEST_F(DatabaseAppRightsE2ETest, OnDisconnectOperationsAreJudgedWhenTheyRun) {
  struct Case {
    const char* name;
    const char* actor;
    const char* action;
    const char* path;
    std::string data;
    const char* changer; // nullptr: nothing changes meanwhile
    std::vector<std::pair<std::string, std::string>> change;
    const char* checked;
    std::string expected;
    bool dropped;
  } cases[] = {
      {"a seller puts an administrator's record back after the demotion",
       "luis",
       "o",
       "/us3r1nf0/admin",
       kAdminRecord,
       "boss",
       {{"us3r1nf0/admin/Type", R"("Vendedor")"}, {"us3r1nf0/admin/TypeID", "10"}},
       "/us3r1nf0/admin/TypeID",
       "10",
       true},
      {"a demoted administrator restores the own level",
       "admin",
       "o",
       "/us3r1nf0/admin",
       kAdminRecord,
       "boss",
       {{"us3r1nf0/admin/Type", R"("Vendedor")"}, {"us3r1nf0/admin/TypeID", "10"}},
       "/us3r1nf0/admin/TypeID",
       "10",
       true},
      {"an assignee brings back a task its owner removed",
       "ana",
       "o",
       "/tasks/global/T",
       kTaskRecord,
       "mgr",
       {{"tasks/global/T", "null"}, {"tasks/by-owner/mgr/T", "null"}, {"tasks/by-user/ana/T", "null"}},
       "/tasks/global/T",
       "null",
       true},
      {"a seller removes a level made after the registration",
       "luis",
       "o",
       "/levels/L2",
       "null",
       "admin",
       {{"levels/L2", R"({"Level": "Jefe", "LevelID": 3, "ID": "L2", "TimeStamp": {".sv": "timestamp"}})"}},
       "/levels/L2/ID",
       R"("L2")",
       true},
      {"a seller's own device token removed, still granted",
       "ana",
       "om",
       "/us3r1nf0/ana/notificationTokens",
       R"({"tokA": null})",
       nullptr,
       {},
       "/us3r1nf0/ana/notificationTokens",
       "null",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(db().write(kNamespace, "/", parse(kTree)));
    std::string session;
    auto actor = signedIn(c.actor, &session);
    ASSERT_EQ(status(actor->call(c.action, Dictionary{{"p", c.path}, {"d", parse(c.data)}})), Value("ok"));
    if (c.changer) {
      ASSERT_EQ(status(change(c.changer, c.change)), Value("ok"));
    }
    actor->drop();
    ASSERT_TRUE(db().waitForSessionEnd(session, kDatabaseWait));
    EXPECT_EQ(db().read(kNamespace, c.checked), parse(c.expected));
    EXPECT_EQ(logged("session " + session + ": on-disconnect"), c.dropped);
  }
}

// A listen the rules grant on the data is revoked ("c") as soon as a write takes that away, before
// any data written after it goes out; a change that leaves it readable revokes nothing.
TEST_F(DatabaseAppRightsE2ETest, ListensAreJudgedAgainWhenTheirDataChanges) {
  const std::string newTask = R"({"Owner": "mgr", "User": "luis", "ID": "T2", "Status": 0, "Title": "Pesar",)"
                              R"( "TimeStamp": {".sv": "timestamp"}})";
  struct Case {
    const char* name;
    const char* listener;
    const char* path;
    const char* changer;
    std::vector<std::pair<std::string, std::string>> change;
    bool revoked;
  } cases[] = {
      {"an administrator demoted while listening to every task",
       "admin",
       "/tasks/global",
       "boss",
       {{"us3r1nf0/admin/Type", R"("Vendedor")"}, {"us3r1nf0/admin/TypeID", "10"}},
       true},
      {"an administrator whose level another administrator does not lower",
       "admin",
       "/tasks/global",
       "boss",
       {{"us3r1nf0/admin/Type", R"("Director")"}, {"us3r1nf0/admin/TypeID", "0"}},
       false},
      {"an assignee whose task is removed",
       "ana",
       "/tasks/global/T",
       "mgr",
       {{"tasks/global/T", "null"}, {"tasks/by-owner/mgr/T", "null"}, {"tasks/by-user/ana/T", "null"}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(db().write(kNamespace, "/", parse(kTree)));
    auto listener = signedIn(c.listener);
    ASSERT_EQ(status(listener->call("q", Dictionary{{"p", c.path}, {"h", ""}})), Value("ok"));
    ASSERT_EQ(status(change(c.changer, c.change)), Value("ok"));
    ASSERT_EQ(status(change("mgr", {{"tasks/global/T2", newTask},
                                    {"tasks/by-owner/mgr/T2", newTask},
                                    {"tasks/by-user/luis/T2", newTask}})),
              Value("ok"));
    std::vector<Value> pushes = pushesSoFar(*listener);
    bool revoked = false;
    bool newTaskSeen = false;
    for (const Value& push : pushes) {
      if (pushBody(push, "c")["p"] == Value(c.path)) revoked = true;
      std::string text = writeJson(push).value();
      // Nothing of the task made after the revocation reaches a revoked listen.
      if (text.find("Pesar") != std::string::npos) newTaskSeen = true;
    }
    EXPECT_EQ(revoked, c.revoked);
    EXPECT_EQ(db().listenCount(kNamespace, c.path, std::nullopt), c.revoked ? 0u : 1u);
    if (c.revoked) {
      EXPECT_FALSE(newTaskSeen);
    }
    if (!c.revoked && std::string(c.path) == "/tasks/global") {
      EXPECT_TRUE(newTaskSeen);
    }
  }
}

// A priority is refused where no rule grants it; the other users' listens see nothing of it.
TEST_F(DatabaseAppRightsE2ETest, PrioritiesAreJudgedAsChildren) {
  const std::string big(256u << 10, 'p');
  struct Case {
    const char* name;
    const char* writer;
    const char* path;
  } cases[] = {
      {"a seller on another user's record", "luis", "/us3r1nf0/admin/.priority"},
      {"a seller on the own record", "ana", "/us3r1nf0/ana/.priority"},
      {"an administrator on a seller's record", "admin", "/us3r1nf0/ana/.priority"},
      {"a seller on a field of the own record", "ana", "/us3r1nf0/ana/Nombre/.priority"},
      {"an administrator on a level", "admin", "/levels/L1/.priority"},
  };
  auto watcher = signedIn("mgr");
  ASSERT_EQ(status(watcher->call("q", Dictionary{{"p", "/us3r1nf0"}, {"h", ""}})), Value("ok"));
  pushesSoFar(*watcher);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto writer = signedIn(c.writer);
    EXPECT_EQ(status(writer->call("p", Dictionary{{"p", c.path}, {"d", big}})), Value("permission_denied"));
    EXPECT_TRUE(pushesSoFar(*watcher).empty());
  }
  EXPECT_TRUE(db().root(kNamespace)->isEqual(*FSnapshotUtilities::nodeFromJson(kTree)));
}

} // namespace
} // namespace vod::testing
