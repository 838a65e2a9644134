// The task app's access rules judged directly on data trees: reads, whole-request writes and the
// storage rules of task photos, each a table of who, what and the verdict.
#include "backend/database/AppRules.h"

#include "database/model/FSnapshotUtilities.h"
#include "platform/text/Json.h"

#include <gtest/gtest.h>

namespace vod::backend {
namespace {

// The request time handed to the rules. The records stamped 5000 in the tables match it, so
// changing it means changing them too; a level stamped 4 is refused.
constexpr int64_t kNow = 5000;

FNodePtr node(const std::string& json) {
  return FSnapshotUtilities::nodeFromJson(json);
}

// Users: boss 0, admin 1, mgr 5, ana and luis 10. Task T: mgr gave it to ana; comments C0, C1; photo P1 by
// ana.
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
    "global": {"T": {"Owner": "mgr", "User": "ana", "ID": "T", "Status": 0, "Title": "Contar", "Updated": "u", "TimeStamp": 1}},
    "by-owner": {"mgr": {"T": {"Owner": "mgr", "User": "ana", "ID": "T", "Status": 0, "Title": "Contar", "Updated": "u", "TimeStamp": 1}}},
    "by-user": {"ana": {"T": {"Owner": "mgr", "User": "ana", "ID": "T", "Status": 0, "Title": "Contar", "Updated": "u", "TimeStamp": 1}}}
  },
  "comments": {"T": {"C0": {"Comment": "ya", "Author": "Mario", "Date": "d", "Foto": 0, "TimeStamp": 1},
                     "C1": {"Comment": "hola", "Author": "Ana", "Date": "d", "Foto": 0, "TimeStamp": 1}}},
  "fotos": {"T": {"C1": {"P1": {"Owner": "Ana", "OwnerID": "ana", "FotoID": "P1", "Date": "d", "TimeStamp": 1}}}}
})";

// Builds a task record as JSON. The texts are pasted in without escaping, so they must not contain
// quotes or backslashes. The default title equals the one in kTree, so a changed status is not at
// the same time a changed title; a row that tests a retitle passes another.
std::string task(const std::string& owner, const std::string& user, const std::string& id, int status,
                 int64_t stamp, const std::string& title = "Contar") {
  return R"({"Owner":")" + owner + R"(","User":")" + user + R"(","ID":")" + id + R"(","Status":)" +
         std::to_string(status) + R"(,"Title":")" + title + R"(","Updated":"v","TimeStamp":)" +
         std::to_string(stamp) + "}";
}

// One request by one user: its sets are applied together and get a single verdict. An unset uid
// means that nobody is signed in.
struct Write {
  const char* name;
  std::optional<std::string> uid;
  std::vector<std::pair<std::string, std::string>> sets; // path, JSON value ("null" removes)
  bool allowed;
};

class AppRulesTest : public ::testing::Test {
 protected:
  // Builds the tree as it would be after the whole request, then asks for one verdict on the trees
  // before and after and the list of written paths. updateChild returns the changed tree and
  // before_ is not reassigned, so each row of a table starts from the same data. A later set works
  // on the result of the earlier ones.
  bool judge(const Write& write) {
    FNodePtr after = before_;
    std::vector<FPath> paths;
    for (const auto& [path, json] : write.sets) {
      after = after->updateChild(FPath(path), node(json));
      paths.emplace_back(path);
    }
    return rules_.canWrite(DatabaseWrite{write.uid, before_, after, paths, kNow});
  }

  FNodePtr before_ = node(kTree);
  // The uid named here passes where other users do not: the tables let it read the root and write
  // a location no rule names.
  AppDatabaseRules rules_{std::string("operator")};
};

// Many rows contrast with a neighbour. ana and mgr may read task T as its User and Owner, luis may
// not, and mgr may not read the list above it, which admin may. A grant covers what lies below, as
// /us3r1nf0 does for a single Nombre, but does not reach up: admin is refused the root.
TEST_F(AppRulesTest, ReadsAreGrantedFromAboveAndJudgedOnTheData) {
  struct Case {
    std::optional<std::string> uid;
    const char* path;
    bool allowed;
  } cases[] = {
      {"ana", "/us3r1nf0", true},
      {"ana", "/us3r1nf0/admin/Nombre", true},
      {std::nullopt, "/us3r1nf0", false},
      {"luis", "/levels", true},
      {"admin", "/tasks/global", true},
      {"mgr", "/tasks/global", false},
      {"ana", "/tasks/global/T", true},
      {"mgr", "/tasks/global/T/Title", true},
      {"luis", "/tasks/global/T", false},
      {"mgr", "/tasks/by-owner/mgr", true},
      {"ana", "/tasks/by-owner/mgr", false},
      {"ana", "/tasks/by-user/ana/T", true},
      {"ana", "/tasks", false},
      {"luis", "/comments/T", false},
      {"ana", "/comments/T/C1", true},
      {"mgr", "/fotos/T", true},
      {"admin", "/notificaciones", false},
      {"admin", "/", false},
      {"operator", "/", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rules_.canRead(FPath(c.path), c.uid, *before_), c.allowed)
        << c.uid.value_or("(none)") << " " << c.path;
  }
}

TEST_F(AppRulesTest, UserRecordsAndLevels) {
  const std::string seller = R"({"Correo":"n@t.mx","Nombre":"Nora","Type":"Vendedor","TypeID":10})";
  // A smaller TypeID ranks higher. admin, at 1, may move ana from 10 to 5 but not to 0, and may
  // change neither boss, who is at 0, nor its own rank. Replacing ana's whole record would also
  // drop her notificationTokens, so it is refused where the change of Type and TypeID by path
  // passes. A level needs an ID equal to its key, a numeric LevelID other than 0 and a TimeStamp
  // equal to the request time. In the row with the new top key the level text is unchanged, so the
  // refusal is due to /other.
  std::vector<Write> cases = {
      {"sign-up writes the own record", "nora", {{"/us3r1nf0/nora", seller}}, true},
      {"sign-up as a manager",
       "nora",
       {{"/us3r1nf0/nora", R"({"Correo":"n","Nombre":"N","Type":"Vendedor","TypeID":5})"}},
       false},
      {"sign-up with an extra field",
       "nora",
       {{"/us3r1nf0/nora", R"({"Correo":"n","Nombre":"N","Type":"Vendedor","TypeID":10,"x":1})"}},
       false},
      {"someone else's record", "luis", {{"/us3r1nf0/nora", seller}}, false},
      {"not signed in", std::nullopt, {{"/us3r1nf0/nora", seller}}, false},
      {"admin gives Ana 5",
       "admin",
       {{"/us3r1nf0/ana/Type", R"("Gerente")"}, {"/us3r1nf0/ana/TypeID", "5"}},
       true},
      {"admin gives Ana 0", "admin", {{"/us3r1nf0/ana/TypeID", "0"}}, false},
      {"admin raises own rank", "admin", {{"/us3r1nf0/admin/TypeID", "0"}}, false},
      {"admin changes the boss", "admin", {{"/us3r1nf0/boss/TypeID", "3"}}, false},
      {"manager changes a level", "mgr", {{"/us3r1nf0/ana/TypeID", "6"}}, false},
      {"seller raises own rank", "ana", {{"/us3r1nf0/ana/TypeID", "1"}}, false},
      {"admin renames Ana", "admin", {{"/us3r1nf0/ana/Nombre", R"("Anita")"}}, false},
      {"admin replaces Ana's whole record, dropping her tokens",
       "admin",
       {{"/us3r1nf0/ana", R"({"Correo":"ana@t.mx","Nombre":"Ana","Type":"Gerente","TypeID":5})"}},
       false},
      {"admin removes a record", "admin", {{"/us3r1nf0/luis", "null"}}, false},
      {"Ana adds a device token", "ana", {{"/us3r1nf0/ana/notificationTokens/tokB", R"("true")"}}, true},
      {"Ana removes a device token", "ana", {{"/us3r1nf0/ana/notificationTokens/tokA", "null"}}, true},
      {"a token that is not \"true\"", "ana", {{"/us3r1nf0/ana/notificationTokens/tokB", R"("yes")"}}, false},
      {"a token on another's record",
       "admin",
       {{"/us3r1nf0/ana/notificationTokens/tokB", R"("true")"}},
       false},
      {"admin saves a level",
       "admin",
       {{"/levels/L2", R"({"Level":"Jefe","LevelID":3,"ID":"L2","TimeStamp":5000})"}},
       true},
      {"admin saves LevelID 0",
       "admin",
       {{"/levels/L2", R"({"Level":"Jefe","LevelID":0,"ID":"L2","TimeStamp":5000})"}},
       false},
      {"a level whose ID is not its key",
       "admin",
       {{"/levels/L2", R"({"Level":"Jefe","LevelID":3,"ID":"L9","TimeStamp":5000})"}},
       false},
      {"a level stamped by the client",
       "admin",
       {{"/levels/L2", R"({"Level":"Jefe","LevelID":3,"ID":"L2","TimeStamp":4})"}},
       false},
      {"a level number in text",
       "admin",
       {{"/levels/L2", R"({"Level":"Jefe","LevelID":"3","ID":"L2","TimeStamp":5000})"}},
       false},
      {"a seller's level",
       "ana",
       {{"/levels/L2", R"({"Level":"Jefe","LevelID":10,"ID":"L2","TimeStamp":5000})"}},
       false},
      {"admin removes a level", "admin", {{"/levels/L1", "null"}}, false},
      {"a location no rule names", "admin", {{"/other/x", "1"}}, false},
      {"the whole tree", "admin", {{"/", kTree}}, true}, // unchanged: nothing to judge
      {"the whole tree with a new top key",
       "admin",
       {{"/other", "1"}, {"/levels/L1/Level", R"("Gerente")"}},
       false},
      {"the operator", "operator", {{"/other/x", "1"}}, true},
  };
  // Each row is judged against the untouched kTree, so rows do not build on one another and can be
  // reordered.
  for (const Write& write : cases) EXPECT_EQ(judge(write), write.allowed) << write.name;
}

TEST_F(AppRulesTest, TasksCommentsPhotosAndMarkers) {
  // Puts one record at the three places a task is kept. The owner and user in the paths are given
  // apart from the record, so a row can make them disagree: paths for luis with a record owned by
  // mgr are refused as a copy under the wrong owner.
  auto three = [](const std::string& owner, const std::string& user, const std::string& id,
                  const std::string& record) {
    return std::vector<std::pair<std::string, std::string>>{{"/tasks/global/" + id, record},
                                                            {"/tasks/by-owner/" + owner + "/" + id, record},
                                                            {"/tasks/by-user/" + user + "/" + id, record}};
  };
  // Removes the three copies of T in one request, with its comments on demand. The copies have to
  // go together: the row where mgr removes just the global one is refused.
  auto removal = [&](bool withComments) {
    auto sets = three("mgr", "ana", "T", "null");
    if (withComments) sets.emplace_back("/comments/T", "null");
    return sets;
  };
  // mgr at rank 5 may task ana at 10, but not admin at 1; ana may not task luis, who has her own
  // rank. A task starts at status 0 and its assignee may take it to 1, while 2 is refused; a
  // comment starts with Foto 0, which may become 1 but not 2. In the marker paths that are
  // granted, the second segment is the writer and the first the other party of the task: under
  // /oncomments/mgr/ana/T it is ana who writes.
  std::vector<Write> cases = {
      {"a manager tasks a seller", "mgr", three("mgr", "ana", "T2", task("mgr", "ana", "T2", 0, kNow)), true},
      {"the global copy alone", "mgr", {{"/tasks/global/T2", task("mgr", "ana", "T2", 0, kNow)}}, false},
      {"a manager tasks an admin", "mgr", three("mgr", "admin", "T2", task("mgr", "admin", "T2", 0, kNow)),
       false},
      {"a seller creates a task", "ana", three("ana", "luis", "T2", task("ana", "luis", "T2", 0, kNow)),
       false},
      {"a task in another's name", "mgr", three("admin", "ana", "T2", task("admin", "ana", "T2", 0, kNow)),
       false},
      {"a task created finished", "mgr", three("mgr", "ana", "T2", task("mgr", "ana", "T2", 1, kNow)), false},
      {"a task whose ID is not its key", "mgr", three("mgr", "ana", "T2", task("mgr", "ana", "T9", 0, kNow)),
       false},
      {"a copy under the wrong owner", "mgr", three("luis", "ana", "T2", task("mgr", "ana", "T2", 0, kNow)),
       false},
      {"the assignee finishes", "ana", three("mgr", "ana", "T", task("mgr", "ana", "T", 1, kNow)), true},
      {"the assignee retitles", "ana", three("mgr", "ana", "T", task("mgr", "ana", "T", 0, kNow, "Otro")),
       false},
      {"an outsider finishes", "luis", three("mgr", "ana", "T", task("mgr", "ana", "T", 1, kNow)), false},
      {"status 2", "ana", three("mgr", "ana", "T", task("mgr", "ana", "T", 2, kNow)), false},
      {"the owner removes copies and comments in one update", "mgr", removal(true), true},
      {"the assignee removes", "ana", removal(false), false},
      {"the owner removes the global copy alone", "mgr", {{"/tasks/global/T", "null"}}, false},
      {"a comment by the assignee",
       "ana",
       {{"/comments/T/C2", R"({"Comment":"x","Author":"Ana","Date":"d","Foto":0,"TimeStamp":5000})"}},
       true},
      {"a comment born with a photo",
       "ana",
       {{"/comments/T/C2", R"({"Comment":"x","Author":"Ana","Date":"d","Foto":1,"TimeStamp":5000})"}},
       false},
      {"an outsider's comment",
       "luis",
       {{"/comments/T/C2", R"({"Comment":"x","Author":"L","Date":"d","Foto":0,"TimeStamp":5000})"}},
       false},
      {"Foto set to 1", "mgr", {{"/comments/T/C1/Foto", "1"}}, true},
      {"Foto set to 2", "mgr", {{"/comments/T/C1/Foto", "2"}}, false},
      {"a comment's text changed", "ana", {{"/comments/T/C1/Comment", R"("otro")"}}, false},
      {"the assignee removes the comments", "ana", {{"/comments/T", "null"}}, false},
      {"one comment removed", "mgr", {{"/comments/T/C1", "null"}}, false},
      {"a photo record by a party",
       "ana",
       {{"/fotos/T/C1/P2", R"({"Owner":"Ana","OwnerID":"ana","FotoID":"P2"})"}},
       true},
      {"a photo record whose FotoID is not its key",
       "ana",
       {{"/fotos/T/C1/P2", R"({"Owner":"Ana","OwnerID":"ana","FotoID":"P9"})"}},
       false},
      {"a photo record in another's name",
       "mgr",
       {{"/fotos/T/C1/P2", R"({"Owner":"Ana","OwnerID":"ana","FotoID":"P2"})"}},
       false},
      {"a photo record under a comment the task does not have",
       "ana",
       {{"/fotos/T/C9/P2", R"({"Owner":"Ana","OwnerID":"ana","FotoID":"P2"})"}},
       false},
      {"another party removes a photo record", "mgr", {{"/fotos/T/C1/P1", "null"}}, false},
      {"its uploader removes a photo record", "ana", {{"/fotos/T/C1/P1", "null"}}, true},
      {"the new-task marker by the owner", "mgr", {{"/notificaciones/ana/mgr/T", R"("true")"}}, true},
      {"the new-task marker by the assignee", "ana", {{"/notificaciones/ana/mgr/T", R"("true")"}}, false},
      {"a marker that is not \"true\"", "mgr", {{"/notificaciones/ana/mgr/T", R"("x")"}}, false},
      {"a comment marker by the assignee", "ana", {{"/oncomments/mgr/ana/T/M1", R"("true")"}}, true},
      {"a comment marker by the owner", "mgr", {{"/oncomments/ana/mgr/T/M1", R"("true")"}}, true},
      {"a comment marker for an outsider", "mgr", {{"/oncomments/luis/mgr/T/M1", R"("true")"}}, false},
      {"a finish marker by the assignee", "ana", {{"/onfinish/mgr/ana/T", R"("true")"}}, true},
      {"a finish marker by an outsider", "luis", {{"/onfinish/mgr/luis/T", R"("true")"}}, false},
  };
  for (const Write& write : cases) EXPECT_EQ(judge(write), write.allowed) << write.name;
}

TEST(AppStorageRules, PhotosOfTasks) {
  FNodePtr root = FSnapshotUtilities::nodeFromJson(kTree);
  AppStorageRules rules([root] { return root; });
  using Operation = StorageRuleSet::Operation;
  // Object names follow tasks/task/comment/photo.jpg. P1 has a record in kTree with ana as its
  // OwnerID and P3 has none, so P1 serves the rows on existing photos and P3 those on new ones.
  // Even ana may not overwrite or update P1; she may delete it, and mgr, the other party, may not.
  // Another extension, a missing comment segment or another top folder is refused as well.
  struct Case {
    Operation operation;
    std::optional<std::string> uid;
    const char* name;
    bool allowed;
  } cases[] = {
      {Operation::kRead, "ana", "tasks/T/C1/P1.jpg", true},
      {Operation::kRead, "luis", "tasks/T/C1/P1.jpg", false},
      {Operation::kRead, std::nullopt, "tasks/T/C1/P1.jpg", false},
      {Operation::kCreate, "mgr", "tasks/T/C1/P3.jpg", true},
      {Operation::kCreate, "luis", "tasks/T/C1/P3.jpg", false},
      {Operation::kOverwrite, "ana", "tasks/T/C1/P1.jpg", false},
      {Operation::kUpdate, "ana", "tasks/T/C1/P1.jpg", false},
      {Operation::kDelete, "mgr", "tasks/T/C1/P1.jpg", false},
      {Operation::kDelete, "ana", "tasks/T/C1/P1.jpg", true},
      {Operation::kCreate, "ana", "tasks/T/C1/P3.png", false},
      {Operation::kCreate, "ana", "tasks/T/P3.jpg", false},
      {Operation::kCreate, "ana", "other/T/C1/P3.jpg", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rules.allows(c.operation, c.name, c.uid), c.allowed)
        << static_cast<int>(c.operation) << " " << c.name;
  }
  // The opening bytes of a JPEG file. They count toward the size, so the accepted case adds 4
  // bytes less than the limit: 4 + (max - 4) = max. With max - 3 the total is max + 1 and is
  // refused, although the start is right.
  std::string jpeg = "\xFF\xD8\xFF\xE0";
  EXPECT_TRUE(rules.acceptsBytes("tasks/T/C1/P3.jpg", jpeg + std::string(kAppPhotoMaxBytes - 4, 'x'), true));
  EXPECT_FALSE(rules.acceptsBytes("tasks/T/C1/P3.jpg", jpeg + std::string(kAppPhotoMaxBytes - 3, 'x'), true));
  // The limit holds with the last argument false too. In that mode a lone FF byte, not yet a full
  // JPEG opening, is accepted.
  EXPECT_FALSE(rules.acceptsBytes("tasks/T/C1/P3.jpg", std::string(kAppPhotoMaxBytes + 1, 'x'), false));
  EXPECT_TRUE(rules.acceptsBytes("tasks/T/C1/P3.jpg", "\xFF", false));
  // The opening of a GIF under a .jpg name: the content has to fit, not the extension alone.
  EXPECT_FALSE(rules.acceptsBytes("tasks/T/C1/P3.jpg", "GIF89a", true));
}

// An object no record names (its record refused, or never written) may be deleted by the user whose
// upload stored it, and by nobody else; once a record names its owner, only that owner.
TEST(AppStorageRules, AnObjectNoRecordNamesIsItsUploadersToDelete) {
  FNodePtr root = FSnapshotUtilities::nodeFromJson(kTree);
  AppStorageRules rules([root] { return root; });
  // Here uid is the user asking and uploader the one said to have stored the object. P3.jpg has no
  // record in kTree, so uploader decides; P1.jpg has one for ana, so she may delete it with
  // uploader empty, and mgr may not even as its uploader. An empty uploader matches nobody.
  struct Case {
    const char* name;
    std::optional<std::string> uid;
    const char* object;
    std::string uploader;
    bool allowed;
  } cases[] = {
      {"its uploader, no record", "ana", "tasks/T/C1/P3.jpg", "ana", true},
      {"another party, no record", "mgr", "tasks/T/C1/P3.jpg", "ana", false},
      {"no one known as its uploader", "ana", "tasks/T/C1/P3.jpg", "", false},
      {"nobody signed in", std::nullopt, "tasks/T/C1/P3.jpg", "ana", false},
      {"the record's owner", "ana", "tasks/T/C1/P1.jpg", "", true},
      {"its uploader, a record naming another", "mgr", "tasks/T/C1/P1.jpg", "mgr", false},
      {"not a photo", "ana", "other/T/C1/P3.jpg", "ana", false},
  };
  for (const Case& c : cases) EXPECT_EQ(rules.allowsDelete(c.object, c.uid, c.uploader), c.allowed) << c.name;
}

// Every user reads the whole list of users, so a record cannot grow without bound: its texts, its
// device tokens' keys and their number are bounded. A user at the bound may still remove tokens,
// rewrite one, or trade an old one for a new one.
TEST_F(AppRulesTest, AUserRecordStaysWithinItsBound) {
  // Sets count tokens in one request, with consecutive keys from the given start: tokens(0, 2)
  // writes t0 and t1. None of them is tokA, so on kTree each adds one to the token ana already
  // has.
  auto tokens = [](size_t from, size_t count) {
    std::vector<std::pair<std::string, std::string>> sets;
    for (size_t i = from; i < from + count; ++i)
      sets.emplace_back("/us3r1nf0/ana/notificationTokens/t" + std::to_string(i), R"("true")");
    return sets;
  };
  // Swaps the value of one field for a run of x and leaves the rest of the record alone. For
  // Nombre the key text is 10 characters long, at lands on the N of Nora and end on the quote
  // behind it, so 4 characters give way to the given number of bytes. The field has to be present
  // in the record, or the search has nothing to anchor on.
  auto withText = [](const char* field, size_t bytes) {
    std::string record = R"({"Correo":"n@t.mx","Nombre":"Nora","Type":"Vendedor","TypeID":10})";
    std::string key = std::string("\"") + field + "\":\"";
    size_t at = record.find(key) + key.size();
    size_t end = record.find('"', at);
    return record.substr(0, at) + std::string(bytes, 'x') + record.substr(end);
  };
  const std::string tokenPath = "/us3r1nf0/ana/notificationTokens/";
  // Ana already has tokA: 99 more make the bound.
  std::vector<Write> cases = {
      {"a token key at the bound",
       "ana",
       {{tokenPath + std::string(kAppDeviceTokenMaxBytes, 'k'), R"("true")"}},
       true},
      {"a token key past the bound",
       "ana",
       {{tokenPath + std::string(kAppDeviceTokenMaxBytes + 1, 'k'), R"("true")"}},
       false},
      {"tokens up to the bound", "ana", tokens(0, kAppDeviceTokensPerUser - 1), true},
      {"tokens past the bound", "ana", tokens(0, kAppDeviceTokensPerUser), false},
      {"sign-up with texts at the bound",
       "nora",
       {{"/us3r1nf0/nora", withText("Nombre", kAppUserTextMaxBytes)}},
       true},
      {"sign-up with a long name",
       "nora",
       {{"/us3r1nf0/nora", withText("Nombre", kAppUserTextMaxBytes + 1)}},
       false},
      {"sign-up with a long address",
       "nora",
       {{"/us3r1nf0/nora", withText("Correo", kAppUserTextMaxBytes + 1)}},
       false},
      {"a level name past the bound",
       "admin",
       {{"/us3r1nf0/ana/Type", "\"" + std::string(kAppUserTextMaxBytes + 1, 'G') + "\""},
        {"/us3r1nf0/ana/TypeID", "5"}},
       false},
  };
  for (const Write& write : cases) EXPECT_EQ(judge(write), write.allowed) << write.name;

  // Ana at the bound.
  for (const auto& [path, json] : tokens(0, kAppDeviceTokensPerUser - 1))
    before_ = before_->updateChild(FPath(path), node(json));
  // tokA and the keys t0 to t98 make 100. Asserted, because the rows below prove nothing unless
  // the tree is exactly at the bound.
  ASSERT_EQ(before_->getChild(FPath("/us3r1nf0/ana/notificationTokens"))->numChildren(),
            kAppDeviceTokensPerUser);
  // judge now starts from the full record. The first row brings the unused key t100 and takes the
  // number past the bound, while t0 exists and writing it again leaves the number as it is. In the
  // trade the removal and the addition are one request, and the count is taken on its result, 100
  // - 1 + 1, so neither step is judged alone.
  std::vector<Write> atTheBound = {
      {"one more token", "ana", tokens(kAppDeviceTokensPerUser, 1), false},
      {"a token written again", "ana", tokens(0, 1), true},
      {"a token removed", "ana", {{tokenPath + "t0", "null"}}, true},
      {"an old token traded for a new one",
       "ana",
       {{tokenPath + "t0", "null"}, {tokenPath + "new", R"("true")"}},
       true},
  };
  for (const Write& write : atTheBound) EXPECT_EQ(judge(write), write.allowed) << write.name;
}

// A priority is one more child of its record or field: no rule grants one, so the writes below
// are refused where the same write without the priority is granted.
TEST_F(AppRulesTest, PrioritiesAreJudgedAsChildren) {
  const std::string big(4096, 'p');
  // Cuts off the closing brace, appends a .priority member and closes the object again: {"a":1}
  // becomes {"a":1,".priority":"ppp..."}. The text must end in its brace and hold at least one
  // member, as the appended comma needs one before it.
  auto prioritized = [&](const std::string& json) {
    return json.substr(0, json.size() - 1) + R"(,".priority":")" + big + "\"}";
  };
  auto three = [](const std::string& id, const std::string& record) {
    return std::vector<std::pair<std::string, std::string>>{{"/tasks/global/" + id, record},
                                                            {"/tasks/by-owner/mgr/" + id, record},
                                                            {"/tasks/by-user/ana/" + id, record}};
  };
  const std::string seller = R"({"Correo":"n@t.mx","Nombre":"Nora","Type":"Vendedor","TypeID":10})";
  const std::string level = R"({"Level":"Jefe","LevelID":3,"ID":"L2","TimeStamp":5000})";
  const std::string marker = R"("true")";
  // A plain string has no room for a priority, so the leaf is written in its long form, with
  // .value beside .priority.
  const std::string prioritizedMarker = R"({".value":"true",".priority":")" + big + "\"}";
  // Sets a write next to a counterpart with a priority, so the refusal of the second can be laid
  // to the priority where the first is granted. Paths ending in /.priority set it on a location
  // that already exists; the JSON forms bring it in together with the data.
  struct Case {
    Write plain;        // granted
    Write withPriority; // refused
  };
  // The first pair differs from the rest: luis is refused on ana's record with or without a
  // priority. The last one aims at the priority of the whole /us3r1nf0 list, above any single
  // record.
  std::vector<Case> cases = {
      {{"a seller on another's record", "luis", {{"/us3r1nf0/ana/notificationTokens/tokA", "null"}}, false},
       {"a seller on another's record", "luis", {{"/us3r1nf0/ana/.priority", "\"" + big + "\""}}, false}},
      {{"a seller's own token", "ana", {{"/us3r1nf0/ana/notificationTokens/tokB", marker}}, true},
       {"a seller's own record", "ana", {{"/us3r1nf0/ana/.priority", "\"" + big + "\""}}, false}},
      {{"a seller's own token", "ana", {{"/us3r1nf0/ana/notificationTokens/tokB", marker}}, true},
       {"a seller's own token",
        "ana",
        {{"/us3r1nf0/ana/notificationTokens/tokB", prioritizedMarker}},
        false}},
      {{"an admin's level change", "admin", {{"/us3r1nf0/ana/TypeID", "5"}}, true},
       {"an admin on a seller's record", "admin", {{"/us3r1nf0/ana/.priority", "\"" + big + "\""}}, false}},
      {{"a sign-up", "nora", {{"/us3r1nf0/nora", seller}}, true},
       {"a sign-up", "nora", {{"/us3r1nf0/nora", prioritized(seller)}}, false}},
      {{"a new level", "admin", {{"/levels/L2", level}}, true},
       {"a new level", "admin", {{"/levels/L2", prioritized(level)}}, false}},
      {{"a state change", "ana", three("T", task("mgr", "ana", "T", 1, kNow)), true},
       {"a state change", "ana", three("T", prioritized(task("mgr", "ana", "T", 1, kNow))), false}},
      {{"a notification marker", "mgr", {{"/notificaciones/ana/mgr/T", marker}}, true},
       {"a notification marker", "mgr", {{"/notificaciones/ana/mgr/T", prioritizedMarker}}, false}},
      {{"a comment's photo flag", "ana", {{"/comments/T/C1/Foto", "1"}}, true},
       {"a comment's priority", "ana", {{"/comments/T/C1/.priority", "\"" + big + "\""}}, false}},
      {{"a seller's own token", "ana", {{"/us3r1nf0/ana/notificationTokens/tokB", marker}}, true},
       {"the priority of all users", "ana", {{"/us3r1nf0/.priority", "\"" + big + "\""}}, false}},
  };
  for (const Case& c : cases) {
    // Compared with the row's own flag and not with true, because the first pair expects its plain
    // write to be refused as well. For the second write the refusal is fixed in the next line, and
    // its allowed field is not read.
    EXPECT_EQ(judge(c.plain), c.plain.allowed) << c.plain.name;
    EXPECT_FALSE(judge(c.withPriority)) << c.withPriority.name << " with a priority";
  }
}

} // namespace
} // namespace vod::backend
