// The local storage service driven over verified TLS by the backend's own small test client.
#include "backend/storage/StorageService.h"

#include "backend/sqlite/Sqlite.h"
#include "platform/text/Json.h"
#include "tests/backend/BackendFixture.h"
#include "tests/backend/BackendProcess.h"
#include "tests/support/PeakResident.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

namespace vod::backend::testing {
namespace {

// Seeding calls and objectPath share this name, so a seeded object and the request for it meet in
// the same bucket. The session URL pattern in the resumable upload test spells the name out, so
// both must change together.
constexpr const char* kBucket = "vod-local-bucket";

// Each test reaches one running backend in two ways: storage() calls the service directly to seed
// objects, inject failures or inspect state, and call() sends real HTTPS requests. The tests
// compare what the service holds with what a client is told. Some tests stop and start the backend
// halfway, so nothing here keeps a pointer to the service.
class StorageServiceTest : public BackendTest {
 protected:
  // A log2N of 10 means N = 1024, which keeps password hashing cheap while the accounts are
  // switched on.
  void adjust(BackendOptions& options) override {
    options.accounts = true;
    options.passwordHashCost.log2N = 10;
  }
  // The base set-up has to run first, because the token comes from backend_. The token belongs to
  // "user-1", and the access rules and the session counts below rely on that name. An empty token
  // ends the test here instead of showing up later as puzzling 401 or 403 answers.
  void SetUp() override {
    BackendTest::SetUp();
    token_ = backend_->issueDeveloperToken("user-1");
    ASSERT_FALSE(token_.empty());
  }

  StorageService& storage() { return backend_->storage(); }
  // How many files the service's blob folder holds.
  size_t blobCount() {
    size_t n = 0;
    // Every entry is counted whatever its name, so a leftover temporary file raises the number
    // just as a blob does.
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(storage().folder() / "blobs"))
      ++n;
    return n;
  }

  // Sends one request and answers nullopt when no response arrives, which the dropped and reset
  // connection tests rely on. The headers are taken by value so that the token can be appended.
  // With signedIn false nothing is added, and a test can pass an Authorization header of its own
  // without sending two.
  std::optional<ClientResponse> call(std::string_view method, const std::string& target,
                                     std::string_view body = {}, std::vector<std::string> headers = {},
                                     bool signedIn = true) {
    if (signedIn) headers.push_back("Authorization: Rivudiza " + token_);
    return request(backend_->httpsPort(), &tls_, method, target, body, headers);
  }
  // The name is inserted as given, so callers must percent-encode its slashes to keep it one path
  // segment: "tasks%2F1%2Fphoto.jpg" for "tasks/1/photo.jpg". A query is appended after "?" only
  // when there is one.
  static std::string objectPath(std::string_view encodedName, std::string_view query = {}) {
    return "/v0/b/" + std::string(kBucket) + "/o/" + std::string(encodedName) +
           (query.empty() ? std::string() : "?" + std::string(query));
  }
  // A body that is not JSON, or is JSON but not an object, becomes an empty dictionary. A wrong
  // answer then fails the field checks that follow instead of stopping at the parse.
  static Dictionary json(const ClientResponse& response) {
    Result<Value> parsed = parseJson(response.body);
    return parsed.ok() && parsed.value().isDictionary() ? parsed.value().asDictionary() : Dictionary();
  }
  // A field that is absent and a field that is not a string both give "<missing>". Comparing with
  // "10" therefore also checks that the size is sent as a string and not as a number.
  static std::string text(const Dictionary& d, const char* key) {
    const Value* v = d.find(key);
    return v && v->isString() ? v->asString() : std::string("<missing>");
  }

  std::string token_;
};

TEST_F(StorageServiceTest, MetadataMediaAndRanges) {
  auto seeded = storage().seedObject(kBucket, "tasks/1/photo.jpg", "0123456789",
                                     Dictionary{{"contentType", Value("image/jpeg")}});
  ASSERT_TRUE(std::holds_alternative<StorageObject>(seeded));
  // This refers into `seeded`, which must stay alive and unchanged while the generation and the
  // token are read from it.
  const StorageObject& object = std::get<StorageObject>(seeded);

  auto metadata = call("GET", objectPath("tasks%2F1%2Fphoto.jpg"));
  ASSERT_TRUE(metadata);
  ASSERT_EQ(metadata->status, 200) << metadata->body;
  Dictionary d = json(*metadata);
  EXPECT_EQ(text(d, "name"), "tasks/1/photo.jpg");
  EXPECT_EQ(text(d, "bucket"), kBucket);
  EXPECT_EQ(text(d, "size"), "10");
  EXPECT_EQ(text(d, "generation"), std::to_string(object.generation));
  EXPECT_EQ(text(d, "metageneration"), "1");
  EXPECT_EQ(text(d, "contentType"), "image/jpeg");
  EXPECT_EQ(text(d, "downloadTokens"), object.downloadTokens);
  // regex_match has to cover the whole value, so the time must have exactly three fraction digits
  // and end in Z.
  EXPECT_TRUE(
      std::regex_match(text(d, "timeCreated"), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));

  // The generation serves as the validator for If-Range, and both the bare and the quoted form are
  // accepted. When it does not match, as with "1", the range is ignored and the whole object comes
  // back with 200, so a client never joins parts of two different versions.
  std::string generation = std::to_string(object.generation);
  struct Case {
    std::vector<std::string> headers;
    int status;
    std::string body;
    std::string contentRange;
  } cases[] = {
      {{}, 200, "0123456789", ""},
      {{"Range: bytes=2-4"}, 206, "234", "bytes 2-4/10"},
      {{"Range: bytes=7-"}, 206, "789", "bytes 7-9/10"},
      {{"Range: bytes=-2"}, 206, "89", "bytes 8-9/10"},
      {{"Range: bytes=5-100"}, 206, "56789", "bytes 5-9/10"},
      {{"Range: bytes=2-4", "If-Range: " + generation}, 206, "234", "bytes 2-4/10"},
      {{"Range: bytes=2-4", "If-Range: \"" + generation + "\""}, 206, "234", "bytes 2-4/10"},
      {{"Range: bytes=2-4", "If-Range: \"1\""}, 200, "0123456789", ""},
      {{"Range: bytes=2-4", "If-Range: 1"}, 200, "0123456789", ""},
      {{"Range: bytes=10-"}, 416, "", "bytes */10"},
  };
  for (const Case& c : cases) {
    auto media = call("GET", objectPath("tasks%2F1%2Fphoto.jpg", "alt=media"), {}, c.headers);
    ASSERT_TRUE(media);
    EXPECT_EQ(media->status, c.status) << (c.headers.empty() ? "" : c.headers[0]);
    // The body of a 416 is left open, since it may carry an error text.
    if (c.status != 416) {
      EXPECT_EQ(media->body, c.body);
    }
    // An empty expected value means the header must not be there, as on a plain 200.
    EXPECT_EQ(media->header("Content-Range").value_or(""), c.contentRange);
    if (c.status == 200) {
      EXPECT_EQ(media->header("Content-Length"), std::optional<std::string>("10"));
    }
  }
}

TEST_F(StorageServiceTest, PatchMergesAndDeleteRemoves) {
  ASSERT_TRUE(std::holds_alternative<StorageObject>(storage().seedObject(
      kBucket, "a.txt", "x",
      Dictionary{{"cacheControl", Value("no-cache")},
                 {"metadata", Value(Dictionary{{"keep", Value("1")}, {"drop", Value("2")}})}})));
  // The patch is a merge: null removes a field, a new key is added, and a key that is not
  // mentioned ("keep") stays, also inside the nested metadata. The size is not the client's to
  // set, so "99" is ignored and the answer still says "1". The metageneration goes from 1 to 2.
  auto patched = call(
      "PATCH", objectPath("a.txt"),
      R"({"contentType":"text/plain","cacheControl":null,"metadata":{"drop":null,"new":"3"},"size":"99"})",
      {"Content-Type: application/json; charset=UTF-8"});
  ASSERT_TRUE(patched);
  ASSERT_EQ(patched->status, 200) << patched->body;
  Dictionary d = json(*patched);
  EXPECT_EQ(text(d, "contentType"), "text/plain");
  EXPECT_FALSE(d.contains("cacheControl"));
  EXPECT_EQ(Value(*d.find("metadata")), Value(Dictionary{{"keep", Value("1")}, {"new", Value("3")}}));
  EXPECT_EQ(text(d, "metageneration"), "2");
  EXPECT_EQ(text(d, "size"), "1");

  // In turn: JSON that is not an object, text that is not JSON, a content type that is not a
  // string, and a metadata value that is not a string.
  for (const char* bad : {"[]", "not json", R"({"contentType":5})", R"({"metadata":{"a":1}})"}) {
    auto refused = call("PATCH", objectPath("a.txt"), bad);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << bad;
    EXPECT_TRUE(json(*refused).contains("error")) << bad;
  }

  auto deleted = call("DELETE", objectPath("a.txt"));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 204);
  // Deleting is not silently repeatable: the second call finds no object and says so with 404.
  auto again = call("DELETE", objectPath("a.txt"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404);
  EXPECT_EQ(call("GET", objectPath("a.txt"))->status, 404);
}

TEST_F(StorageServiceTest, UsersTokensAndRulesDecideAccess) {
  auto seeded = storage().seedObject(kBucket, "private/p.jpg", "secret");
  ASSERT_TRUE(std::holds_alternative<StorageObject>(seeded));
  std::string token = std::get<StorageObject>(seeded).downloadTokens;

  // Sending no credentials gives 403, while credentials that cannot be accepted give 401. A valid
  // token under the Bearer scheme counts as the second kind, because the scheme name is checked
  // too.
  EXPECT_EQ(call("GET", objectPath("private%2Fp.jpg"), {}, {}, false)->status, 403);
  EXPECT_EQ(call("GET", objectPath("private%2Fp.jpg"), {}, {"Authorization: Rivudiza forged.token.x"}, false)
                ->status,
            401);
  EXPECT_EQ(
      call("GET", objectPath("private%2Fp.jpg"), {}, {"Authorization: Bearer " + token_}, false)->status,
      401);
  // No Authorization header goes with this request, so the download token in the query is all that
  // opens the object.
  auto byToken = call("GET", objectPath("private%2Fp.jpg", "alt=media&token=" + token), {}, {}, false);
  ASSERT_TRUE(byToken);
  EXPECT_EQ(byToken->status, 200);
  EXPECT_EQ(byToken->body, "secret");
  EXPECT_EQ(call("GET", objectPath("private%2Fp.jpg", "alt=media&token=wrong"), {}, {}, false)->status, 403);
  // A download token opens the bytes only, never the metadata or a change.
  EXPECT_EQ(call("GET", objectPath("private%2Fp.jpg", "token=" + token), {}, {}, false)->status, 403);
  EXPECT_EQ(call("DELETE", objectPath("private%2Fp.jpg", "token=" + token), {}, {}, false)->status, 403);

  // setRules answers an error when it fails, hence ASSERT_FALSE. Each rule is a path, a read
  // condition and a write condition. $uid takes its value from the path, so "users/user-1/a" gives
  // "user-1", which equals the caller's uid, and "users/user-2/a" does not.
  ASSERT_FALSE(storage().setRules({{"/users/$uid", "auth.uid == $uid", "auth.uid == $uid"}}));
  ASSERT_TRUE(std::holds_alternative<StorageObject>(storage().seedObject(kBucket, "users/user-1/a", "mine")));
  ASSERT_TRUE(
      std::holds_alternative<StorageObject>(storage().seedObject(kBucket, "users/user-2/a", "theirs")));
  EXPECT_EQ(call("GET", objectPath("users%2Fuser-1%2Fa"))->status, 200);
  EXPECT_EQ(call("GET", objectPath("users%2Fuser-2%2Fa"))->status, 403);
  EXPECT_EQ(call("DELETE", objectPath("users%2Fuser-2%2Fa"))->status, 403);
  // Once rules are set, a name that no rule covers is refused, even to a signed-in user.
  EXPECT_EQ(call("GET", objectPath("private%2Fp.jpg"))->status, 403);

  // Plain HTTP is refused: tokens travel here.
  auto plain = request(backend_->httpPort(), nullptr, "GET", objectPath("users%2Fuser-1%2Fa"), {},
                       {"Authorization: Rivudiza " + token_});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 403);
}

// Names must come back exactly as they were stored, with no folding of "." or "..", no merging of
// double slashes and no stripping of a leading one. Each name is seeded unencoded and fetched in
// its encoded form, and its body contains the name, so two names mapped to one object would show.
TEST_F(StorageServiceTest, NamesAreOpaqueKeysAndNeverPaths) {
  struct Case {
    std::string encoded;
    std::string name;
  } stored[] = {
      {"..%2F..%2Fx", "../../x"},         {"a%2F.%2Fb", "a/./b"}, {"..", ".."},
      {"%2Fetc%2Fpasswd", "/etc/passwd"}, {"a%2F%2Fb", "a//b"},
  };
  for (const Case& c : stored) {
    ASSERT_TRUE(
        std::holds_alternative<StorageObject>(storage().seedObject(kBucket, c.name, "bytes of " + c.name)));
    auto media = call("GET", objectPath(c.encoded, "alt=media"));
    ASSERT_TRUE(media);
    EXPECT_EQ(media->status, 200) << c.name;
    EXPECT_EQ(media->body, "bytes of " + c.name);
  }
  // One byte over the limit. The same name with 1024 bytes is accepted as valid further down and
  // gets 404 only because nothing is stored under it.
  std::string longName(1025, 'a');
  // The list covers a NUL, a carriage return, a line feed, bytes that are not UTF-8, an escape cut
  // short, an escape with non-hex digits, and the overlong name.
  for (const std::string& bad :
       {std::string("a%00b"), std::string("a%0Db"), std::string("a%0Ab"), std::string("%FF%FE"),
        std::string("bad%2"), std::string("bad%zz"), longName}) {
    auto refused = call("GET", objectPath(bad));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << bad.substr(0, 20);
  }
  EXPECT_EQ(call("GET", objectPath(std::string(1024, 'a')))->status, 404);

  // Nothing but hash-named files, the database, the (empty) upload spool and the final states of
  // uploads (named by their session ids) in the service's folder.
  std::filesystem::path folder = storage().folder();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    std::string relative = std::filesystem::relative(entry.path(), folder).string();
    // rfind with position 0 tests for a prefix, which also admits the side files SQLite keeps next
    // to its database, such as a journal.
    bool allowed = relative == "blobs" || relative == "uploads" || relative == "finished-uploads" ||
                   relative.rfind("objects.sqlite", 0) == 0 ||
                   std::regex_match(relative, std::regex("blobs/[0-9a-f]{64}")) ||
                   std::regex_match(relative, std::regex("finished-uploads/[0-9a-f]{32}\\.final"));
    EXPECT_TRUE(allowed) << relative;
  }
  // This is where "../../x" would land if it were joined to a folder directly inside the data
  // directory.
  EXPECT_FALSE(std::filesystem::exists(backend_->dataDir().parent_path() / "x"));
}

TEST_F(StorageServiceTest, ObjectsSurviveARestartAndUnreferencedBytesAreSwept) {
  ASSERT_TRUE(std::holds_alternative<StorageObject>(storage().seedObject(kBucket, "kept", "same bytes")));
  ASSERT_TRUE(std::holds_alternative<StorageObject>(storage().seedObject(kBucket, "twin", "same bytes")));
  ASSERT_TRUE(std::holds_alternative<StorageObject>(storage().seedObject(kBucket, "gone", "other bytes")));
  // Three objects but two blobs: equal bytes are stored once and shared by "kept" and "twin". A
  // blob may therefore go only with the last object that refers to it, as the two deletes below
  // show.
  EXPECT_EQ(blobCount(), 2u);
  EXPECT_EQ(call("DELETE", objectPath("twin"))->status, 204);
  EXPECT_EQ(blobCount(), 2u); // still referenced by "kept"
  EXPECT_EQ(call("DELETE", objectPath("gone"))->status, 204);
  EXPECT_EQ(blobCount(), 1u);

  // The path is copied before the stop, because the files below are planted while the service is
  // down.
  std::filesystem::path folder = storage().folder();
  backend_->stop();
  // A blob that a crash left without its row, and a half-written temporary file.
  std::string orphan(64, 'a');
  { std::ofstream(folder / "blobs" / orphan) << "orphan"; }
  { std::ofstream(folder / "blobs" / ".tmp-partial") << "partial"; }
  // start answers an error when it fails, so false means the backend is up. By then both planted
  // files must be gone. The orphan has the 64 hex digits of a real blob name, so only the lack of
  // a row in the database can mark it for removal.
  ASSERT_FALSE(backend_->start());
  EXPECT_EQ(blobCount(), 1u);
  auto media = call("GET", objectPath("kept", "alt=media"));
  ASSERT_TRUE(media);
  EXPECT_EQ(media->body, "same bytes");
}

TEST_F(StorageServiceTest, InjectedFailuresAndSeenHeaders) {
  ASSERT_TRUE(std::holds_alternative<StorageObject>(storage().seedObject(kBucket, "f", "x")));
  // Clearing the log first makes the positions in `seen` below predictable.
  storage().clearRequests();
  // The next two requests get 503 and the third is served normally again.
  storage().failNext(2, 503);
  EXPECT_EQ(call("GET", objectPath("f"))->status, 503);
  EXPECT_EQ(call("GET", objectPath("f"))->status, 503);
  EXPECT_EQ(call("GET", objectPath("f"), {}, {"x-rivudiza-dmpid: app"})->status, 200);
  storage().resetNext(1);
  // A reset connection carries no response at all, so call answers nullopt here and not an error
  // status.
  EXPECT_FALSE(call("GET", objectPath("f")));
  EXPECT_EQ(call("GET", objectPath("f"))->status, 200);
  std::vector<StorageSeenRequest> seen = storage().requests();
  // Two injected failures, one success, one reset and one more success. Failed and reset requests
  // are logged as well, so index 2 is the request that carried the extra header.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].path, objectPath("f"));
  bool sawAppId = false;
  for (const auto& [name, value] : seen[2].headers)
    sawAppId = sawAppId || (name == "x-rivudiza-dmpid" && value == "app");
  EXPECT_TRUE(sawAppId);
}

// The session URL's target (path and query) of a started upload.
std::string sessionTarget(const ClientResponse& started) {
  std::string url = started.header("X-Upload-Session-URL").value_or("");
  // Everything before the path is cut off, because requests here take a target and connect to a
  // port of their own. If the header is missing or holds no such path, the result is empty and the
  // caller's next check fails.
  size_t path = url.find("/v0/b/");
  return path == std::string::npos ? std::string() : url.substr(path);
}

TEST_F(StorageServiceTest, ResumableUploadsCommitWholeChunksInOrder) {
  // The object name is given twice, in the path and in the query, and may appear a third time in
  // the JSON body. All of them must agree.
  std::string start = objectPath("tasks%2F1%2F2%2F3.jpg", "uploadType=resumable&name=tasks%2F1%2F2%2F3.jpg");
  // A path that differs from the query name, a body that names another object, a body that is not
  // JSON, a content type that is not a string, and a query without a name.
  struct Refused {
    std::string target;
    std::string body;
  } refused[] = {
      {objectPath("other.jpg", "uploadType=resumable&name=tasks%2F1%2F2%2F3.jpg"), "{}"},
      {start, R"({"name":"tasks/other.jpg"})"},
      {start, "not json"},
      {start, R"({"contentType":7})"},
      {objectPath("x", "uploadType=resumable"), "{}"},
  };
  for (const Refused& r : refused) {
    auto answer = call("POST", r.target, r.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400) << r.target << " " << r.body;
  }

  auto started =
      call("POST", start, R"({"name":"tasks/1/2/3.jpg","contentType":"image/jpeg","metadata":{"k":"v"}})");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  std::string session = sessionTarget(*started);
  ASSERT_TRUE(std::regex_match(session, std::regex("/v0/b/vod-local-bucket/o\\?upload_id=[0-9a-f]{32}")))
      << session;

  // An offset of nullopt leaves the header out, as for a query. The lambda reads the session by
  // reference, so every call goes to the same upload.
  auto put = [&](const std::string& command, std::optional<int64_t> offset, std::string_view body,
                 bool signedIn = true) {
    std::vector<std::string> headers{"X-Upload-Command: " + command};
    if (offset) headers.push_back("X-Upload-Offset: " + std::to_string(*offset));
    return call("PUT", session, body, headers, signedIn);
  };
  EXPECT_EQ(put("upload", 0, "first-")->header("X-Upload-Received"), std::optional<std::string>("6"));
  // The service holds 6 bytes, so a chunk at offset 9 would leave a hole. The 409 also reports the
  // 6 bytes received, which tells the client where to resume.
  auto gap = put("upload", 9, "later");
  EXPECT_EQ(gap->status, 409);
  EXPECT_EQ(gap->header("X-Upload-Received"), std::optional<std::string>("6"));
  EXPECT_EQ(put("upload", 0, "first-")->status, 409); // a finished chunk is not taken twice
  EXPECT_EQ(put("query", std::nullopt, "")->header("X-Upload-Received"), std::optional<std::string>("6"));
  EXPECT_EQ(put("upload", 6, "second", false)->status, 403); // not the starter
  // One request can carry the last chunk and commit the object. The offset is still checked
  // against the bytes held, which are 6.
  auto done = put("upload, finalize", 6, "second");
  ASSERT_TRUE(done);
  ASSERT_EQ(done->status, 200) << done->body;
  EXPECT_EQ(done->header("X-Upload-Status"), std::optional<std::string>("final"));
  Dictionary d = json(*done);
  // The size is a JSON number in this answer, 6 + 6 = 12, whereas the metadata request gives it as
  // a string. That is why text() is not used here.
  EXPECT_EQ(*d.find("size"), Value(12));
  EXPECT_EQ(text(d, "name"), "tasks/1/2/3.jpg");
  EXPECT_EQ(text(d, "contentType"), "image/jpeg");
  EXPECT_EQ(Value(*d.find("metadata")), Value(Dictionary{{"k", Value("v")}}));
  EXPECT_TRUE(std::regex_match(text(d, "downloadTokens"), std::regex("[0-9a-f-]{36}")));
  EXPECT_EQ(call("GET", objectPath("tasks%2F1%2F2%2F3.jpg", "alt=media"))->body, "first-second");
  // The first chunk, the gap, the repeat and the finalize. The query had no offset, and the
  // unsigned attempt at 6 was turned away before its offset was noted, so 6 appears once.
  EXPECT_EQ(storage().uploadOffsetsSeen(), (std::vector<int64_t>{0, 9, 0, 6}));
  EXPECT_EQ(storage().uploadSessionCount(), 0u); // the session ended
}

TEST_F(StorageServiceTest, AFinishedSessionAnswersItsFinalStateAndStoresNothingAgain) {
  auto started = call("POST", objectPath("f.jpg", "uploadType=resumable&name=f.jpg"), "{}");
  ASSERT_EQ(started->status, 200);
  std::string session = sessionTarget(*started);
  auto put = [&](const std::string& command, std::optional<int64_t> offset, std::string_view body,
                 std::vector<std::string> headers = {}, bool signedIn = true) {
    headers.push_back("X-Upload-Command: " + command);
    if (offset) headers.push_back("X-Upload-Offset: " + std::to_string(*offset));
    return call("PUT", session, body, headers, signedIn);
  };
  ASSERT_EQ(put("upload", 0, "first-")->status, 200);
  // The object is stored, but the reply never reaches the client.
  storage().dropNextFinalizeReply(1);
  // No answer arrives, so the client cannot tell whether its upload was committed. The object is
  // read straight from the service to show that it was.
  EXPECT_FALSE(put("upload, finalize", 6, "second"));
  auto stored = storage().object(kBucket, "f.jpg");
  ASSERT_TRUE(stored);
  // Whatever the client sends next about that session, it learns the final state.
  struct Case {
    const char* command;
    std::optional<int64_t> offset;
    std::string_view body;
  };
  // A plain query, the same finalize sent again, and a fresh start from offset 0 with all 12
  // bytes. The last two must not be met with an offset conflict, because the session is already
  // final.
  for (Case c : {Case{"query", std::nullopt, ""}, Case{"upload, finalize", 6, "second"},
                 Case{"upload, finalize", 0, "first-second"}}) {
    SCOPED_TRACE(c.command);
    auto answer = put(c.command, c.offset, c.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(answer->header("X-Upload-Status"), std::optional<std::string>("final"));
    EXPECT_EQ(answer->header("X-Upload-Received"), std::optional<std::string>("12"));
    Dictionary d = json(*answer);
    EXPECT_EQ(text(d, "name"), "f.jpg");
    EXPECT_EQ(text(d, "generation"), std::to_string(stored->generation));
    const Value* size = d.find("size");
    EXPECT_EQ(size ? *size : Value(), Value(12));
  }
  // The same generation and a single object show that neither resend wrote the object anew.
  EXPECT_EQ(storage().object(kBucket, "f.jpg")->generation, stored->generation); // stored once
  EXPECT_EQ(storage().objectCount(), 1u);
  // Still its starter's only.
  std::string other = backend_->issueDeveloperToken("user-2");
  // signedIn is false so that the starter's own token is not added beside the other user's.
  EXPECT_EQ(put("query", std::nullopt, "", {"Authorization: Rivudiza " + other}, false)->status, 403);
}

// Rules that let anyone do anything until an upload's finished bytes have been judged, and nothing
// after: as if another upload made the object while those bytes were being written.
class RulesThatChangeTheirMind : public StorageRuleSet {
 public:
  // Allows every operation until changed_ is set and refuses every one after that.
  bool allows(Operation, const std::string&, const std::optional<std::string>&) const override {
    return !changed_;
  }
  // `complete` marks the judging of the finished bytes. This method still accepts them, so the
  // refusal can only come from a later call to allows, made after the bytes were judged.
  bool acceptsBytes(const std::string&, std::string_view, bool complete) const override {
    if (complete) changed_ = true;
    return true;
  }

 private:
  // Mutable because both methods are const, and atomic because the service may call them from
  // different threads.
  mutable std::atomic<bool> changed_{false};
};

TEST_F(StorageServiceTest, AFinalizeRefusedAfterItsBytesWereWrittenLeavesNoBlobBehind) {
  ASSERT_TRUE(std::holds_alternative<StorageObject>(storage().seedObject(kBucket, "kept", "kept bytes")));
  ASSERT_EQ(blobCount(), 1u);
  // Bytes of their own, and the bytes of the object kept (whose blob must stay).
  for (std::string bytes : {"bytes of their own", "kept bytes"}) {
    SCOPED_TRACE(bytes);
    // Each round needs a new rule set. The old one stays in its refusing state, and the next
    // upload could not even start.
    storage().setRuleSet(kBucket, std::make_shared<RulesThatChangeTheirMind>());
    auto started = call("POST", objectPath("late.jpg", "uploadType=resumable&name=late.jpg"), "{}");
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 200) << started->body;
    auto refused = call("PUT", sessionTarget(*started), bytes,
                        {"X-Upload-Command: upload, finalize", "X-Upload-Offset: 0"});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403) << refused->body;
    EXPECT_FALSE(storage().object(kBucket, "late.jpg"));
    // In the first round the new blob must be removed again. In the second the upload has the same
    // bytes as "kept", so removing the blob would destroy an object that is still stored.
    EXPECT_EQ(blobCount(), 1u);
    // Removing the rule set comes before the read, since the changed rules would refuse that too.
    storage().setRuleSet(kBucket, nullptr);
    auto kept = call("GET", objectPath("kept", "alt=media"));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->body, "kept bytes");
  }
}

// A finalize whose session ended while its bytes were written (the service closed and opened
// again meanwhile) is answered as an unknown session is (404), so that the client starts again,
// and stores nothing.
TEST_F(StorageServiceTest, AFinalizeWhoseSessionEndedMeanwhileIsAnsweredAsAnUnknownSession) {
  std::filesystem::path dataDir = storage().folder().parent_path();
  auto started = call("POST", objectPath("late.jpg", "uploadType=resumable&name=late.jpg"), "{}");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  bool reopened = false;
  // The callback closes and reopens the service while the finalize is in progress. `reopened`
  // starts as false and becomes true only if the callback ran and open reported no error, so the
  // later assertion also proves that the hook was reached.
  storage().runDuringNextFinalizeWrite([&] {
    storage().close();
    reopened = !storage().open(dataDir);
  });
  auto finalize = call("PUT", sessionTarget(*started), "the bytes",
                       {"X-Upload-Command: upload, finalize", "X-Upload-Offset: 0"});
  ASSERT_TRUE(finalize);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(finalize->status, 404) << finalize->body;
  // The message sets this 404 apart from one for a missing object.
  EXPECT_NE(finalize->body.find("No such upload session."), std::string::npos) << finalize->body;
  EXPECT_FALSE(storage().object(kBucket, "late.jpg"));
}

TEST_F(StorageServiceTest, UploadsAreSpooledToDiskAndBoundedPerUser) {
  std::string other = backend_->issueDeveloperToken("anon-1");
  auto startAs = [&](const std::string& token, const std::string& name) {
    auto started =
        request(backend_->httpsPort(), &tls_, "POST", objectPath(name, "uploadType=resumable&name=" + name),
                "{}", {"Authorization: Rivudiza " + token});
    EXPECT_EQ(started->status, 200);
    return sessionTarget(*started);
  };
  auto putAs = [&](const std::string& token, const std::string& session, const std::string& command,
                   int64_t offset, std::string_view body) {
    return request(backend_->httpsPort(), &tls_, "PUT", session, body,
                   {"Authorization: Rivudiza " + token, "X-Upload-Command: " + command,
                    "X-Upload-Offset: " + std::to_string(offset)});
  };
  // A seller's upload under way; then someone else opens a hundred sessions.
  std::string seller = startAs(token_, "seller.jpg");
  ASSERT_EQ(putAs(token_, seller, "upload", 0, "seller-")->status, 200);
  // Every one of the hundred starts is answered with 200, yet only ten sessions remain. The bound
  // works by ending sessions of the same user, not by refusing new ones, and the seller's session
  // is untouched.
  for (int i = 0; i < 100; ++i) startAs(other, "spam" + std::to_string(i));
  EXPECT_EQ(storage().uploadSessionCount(std::string("anon-1")), 10u); // bounded for that user
  EXPECT_EQ(storage().uploadSessionCount(std::string("user-1")), 1u);
  // "seller-" is 7 bytes long, so the upload resumes at offset 7 as if the other user had done
  // nothing.
  auto done = putAs(token_, seller, "upload, finalize", 7, "photo");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200) << done->body;
  EXPECT_EQ(call("GET", objectPath("seller.jpg", "alt=media"))->body, "seller-photo");

  // The bytes of unfinished sessions are on disk, not in memory: ten sessions of 6 MiB each leave
  // the process about as large as before.
  auto residentBytes = [] {
    // The backend runs inside the test process, so this process's own resident size covers it. The
    // line looks like "VmRSS:   1234 kB": the first 6 characters are skipped, stoll passes over
    // the blanks and stops at the unit, and the factor 1024 turns it into bytes.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    return 0LL;
  };
  std::string chunk(1 << 20, 'x');
  std::vector<std::string> held;
  // All ten are used below, so they have pushed out the sessions that the same user left open
  // before.
  for (int i = 0; i < 10; ++i) held.push_back(startAs(other, "held" + std::to_string(i)));
  ASSERT_EQ(putAs(other, held[0], "upload", 0, chunk)->status, 200); // the transfer's buffers warmed up
  long long before = residentBytes();
  // The first session already has its chunk 0, so it starts at n = 1. An offset is n << 20, for
  // example 3145728 for n = 3. Together the sessions end up with 10 x 6 = 60 MiB, of which 59
  // arrive after the first measurement.
  for (const std::string& session : held)
    for (int64_t n = session == held[0] ? 1 : 0; n < 6; ++n)
      ASSERT_EQ(putAs(other, session, "upload", n << 20, chunk)->status, 200);
  long long growth = residentBytes() - before;
  // Under a sanitizer every allocation also takes shadow memory, and freed blocks are held back.
  if (vod::testing::kResidentSizeMeasuresTheWork) {
    // The limit is half of what is uploaded, which leaves room for ordinary buffers but not for
    // the service keeping the chunks in memory.
    EXPECT_LT(growth, 30LL << 20) << "grew by " << (growth >> 20) << " MiB holding 60 MiB of uploads";
  }
  size_t spooled = 0;
  for (const auto& entry : std::filesystem::directory_iterator(storage().uploadSpoolFolder()))
    spooled += entry.is_regular_file() ? 1 : 0;
  // One file per open session. The seller's finished upload and the sessions that were pushed out
  // no longer have one.
  EXPECT_EQ(spooled, 10u);
  // Ended sessions leave no file behind.
  for (const std::string& session : held)
    request(backend_->httpsPort(), &tls_, "PUT", session, "",
            {"Authorization: Rivudiza " + other, "X-Upload-Command: cancel"});
  // Cancelling removes the spool file along with the session.
  EXPECT_TRUE(std::filesystem::is_empty(storage().uploadSpoolFolder()));
}

TEST_F(StorageServiceTest, AChunkCutPartWayIsNotCounted) {
  auto started = call("POST", objectPath("cut.jpg", "uploadType=resumable&name=cut.jpg"), "{}");
  ASSERT_EQ(started->status, 200);
  std::string session = sessionTarget(*started);
  auto put = [&](const std::string& command, std::optional<int64_t> offset, std::string_view body) {
    std::vector<std::string> headers{"X-Upload-Command: " + command};
    if (offset) headers.push_back("X-Upload-Offset: " + std::to_string(*offset));
    return call("PUT", session, body, headers);
  };
  ASSERT_EQ(put("upload", 0, "first-")->status, 200);
  {
    // Ten bytes announced, three sent, then the connection goes.
    auto connection = TestConnection::open(backend_->httpsPort(), &tls_);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->send(
        "PUT " + session + " HTTP/1.1\r\nHost: localhost\r\n" + "Authorization: Rivudiza " + token_ +
        "\r\nX-Upload-Command: upload\r\nX-Upload-Offset: 6\r\n" + "Content-Length: 10\r\n\r\nsec"));
  }
  // A moment for the server to see the connection go; before or after, the three bytes never count.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // A chunk counts whole or not at all, so the three bytes "sec" leave the count at 6.
  EXPECT_EQ(put("query", std::nullopt, "")->header("X-Upload-Received"), std::optional<std::string>("6"));
  // The client sends the whole chunk again at the old offset. Had the partial bytes been kept, the
  // offset would be refused or the object would read "first-secsecond".
  auto done = put("upload, finalize", 6, "second");
  ASSERT_EQ(done->status, 200) << done->body;
  EXPECT_EQ(call("GET", objectPath("cut.jpg", "alt=media"))->body, "first-second");
}

TEST_F(StorageServiceTest, UploadsCanBeCancelledAndAreBounded) {
  auto startUpload = [&](const std::string& name) {
    auto started = call("POST", objectPath(name, "uploadType=resumable&name=" + name), "{}");
    EXPECT_EQ(started->status, 200);
    return sessionTarget(*started);
  };
  std::string cancelled = startUpload("c");
  EXPECT_EQ(call("PUT", cancelled, "abc", {"X-Upload-Command: upload", "X-Upload-Offset: 0"})->status, 200);
  auto cancel = call("PUT", cancelled, "", {"X-Upload-Command: cancel"});
  EXPECT_EQ(cancel->header("X-Upload-Status"), std::optional<std::string>("cancelled"));
  // A cancelled session is forgotten and gives 404, unlike a finished one, which goes on answering
  // its final state.
  EXPECT_EQ(call("PUT", cancelled, "", {"X-Upload-Command: query"})->status, 404);
  EXPECT_FALSE(storage().object(kBucket, "c"));
  EXPECT_EQ(storage().uploadSessionCount(), 0u);

  // Nine bytes against a limit of eight: the finalize gets 413 and no object appears. The limit
  // stays in force, so the next upload uses only four bytes.
  storage().setMaxObjectBytes(8);
  std::string big = startUpload("big");
  EXPECT_EQ(
      call("PUT", big, "123456789", {"X-Upload-Command: upload, finalize", "X-Upload-Offset: 0"})->status,
      413);
  EXPECT_FALSE(storage().object(kBucket, "big"));

  // From here a successful finalize answers 200 with a body that is not JSON, which lets a
  // client's handling of such a reply be tried out.
  storage().setNonJsonFinalize(true);
  std::string plain = startUpload("plain");
  auto finalized = call("PUT", plain, "1234", {"X-Upload-Command: upload, finalize", "X-Upload-Offset: 0"});
  EXPECT_EQ(finalized->status, 200);
  EXPECT_FALSE(parseJson(finalized->body).ok());

  // Reading is allowed and writing is not. The refusal comes when the upload is started, before
  // any bytes are sent.
  ASSERT_FALSE(storage().setRules({{"/public", "true", "false"}}));
  auto refused = call("POST", objectPath("public%2Fa", "uploadType=resumable&name=public%2Fa"), "{}");
  EXPECT_EQ(refused->status, 403);
}

TEST_F(StorageServiceTest, AnAcknowledgedUploadSurvivesAKill) {
  std::filesystem::path dataDir = backend_->dataDir();
  // The in-process backend has to let go of the data directory before the separate process opens
  // the same one.
  backend_->stop();
  std::string content(300000, 'k');
  {
    vod::testing::BackendProcess process(dataDir);
    ASSERT_NE(process.httpsPort(), 0);
    // Requests to the separate process use a token that it issued itself, not token_ from the
    // set-up.
    std::string token = process.devToken();
    ASSERT_FALSE(token.empty());
    std::vector<std::string> auth{"Authorization: Rivudiza " + token};
    auto started = request(process.httpsPort(), &tls_, "POST",
                           objectPath("kept.jpg", "uploadType=resumable&name=kept.jpg"), "{}", auth);
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 200) << started->body;
    std::vector<std::string> headers = auth;
    headers.push_back("X-Upload-Command: upload, finalize");
    headers.push_back("X-Upload-Offset: 0");
    auto finalized = request(process.httpsPort(), &tls_, "PUT", sessionTarget(*started), content, headers);
    ASSERT_TRUE(finalized);
    ASSERT_EQ(finalized->status, 200) << finalized->body;
    // The process is killed right after it acknowledged the upload and gets no orderly shutdown.
    // Whatever the restarted backend finds must have been stored before the 200 was sent.
    process.kill();
  }
  ASSERT_FALSE(backend_->start());
  auto media = call("GET", objectPath("kept.jpg", "alt=media"));
  ASSERT_TRUE(media);
  EXPECT_EQ(media->status, 200);
  EXPECT_EQ(media->body, content);
}

// The store keeps who uploaded each object's bytes, and a store made before it did opens with its
// objects whole, their uploader unknown.
TEST(StorageStoreTest, AStoreMadeBeforeUploadersWereKeptOpensWithItsObjectsAndKeepsUploadersFromThen) {
  TempDir temp;
  std::filesystem::path folder = temp.path() / "storage";
  {
    // Builds a store whose table has no uploader column, with one row already in it. The block
    // ends before StorageStore opens the folder, so this connection is closed by then.
    auto made = SqliteDatabase::openInPrivateFolder(
        folder, "objects.sqlite", "the old storage store",
        "CREATE TABLE objects (bucket TEXT NOT NULL, name TEXT NOT NULL, generation INTEGER NOT NULL, "
        "metageneration INTEGER NOT NULL, size INTEGER NOT NULL, sha256 TEXT NOT NULL, md5 TEXT NOT NULL, "
        "content_type TEXT, cache_control TEXT, content_disposition TEXT, content_encoding TEXT, "
        "content_language TEXT, custom_metadata TEXT NOT NULL, download_tokens TEXT NOT NULL, time_created "
        "INTEGER NOT NULL, updated INTEGER NOT NULL, PRIMARY KEY (bucket, name));"
        "INSERT INTO objects VALUES ('b', 'old', 7, 1, 3, 'ab', 'md5', NULL, NULL, NULL, NULL, NULL, '{}', "
        "'t', 1, 2);");
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SqliteDatabase>>(made));
  }
  // Opening has to bring the old table up to date without losing its row. The streamed description
  // is evaluated only when the assertion fails, so std::get<Error> never runs on a store that
  // opened.
  auto opened = StorageStore::open(folder);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<StorageStore>>(opened))
      << std::get<Error>(opened).description();
  StorageStore& store = *std::get<std::unique_ptr<StorageStore>>(opened);
  std::optional<StorageObject> old = store.find("b", "old");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->generation, 7);
  // An empty string stands for an unknown uploader, as in rows written before the column existed.
  EXPECT_EQ(old->uploader, "");

  StorageObject object;
  object.bucket = "b";
  object.name = "new";
  object.uploader = "user-1";
  ASSERT_FALSE(store.put(object, "bytes"));
  ASSERT_TRUE(store.find("b", "new"));
  EXPECT_EQ(store.find("b", "new")->uploader, "user-1");
  // A metadata change keeps it.
  StorageObject changed = *store.find("b", "new");
  // The change is made on a complete copy of the stored object, and update receives the uploader
  // along with the new content type.
  changed.contentType = "image/jpeg";
  ASSERT_FALSE(store.update(changed));
  EXPECT_EQ(store.find("b", "new")->uploader, "user-1");
}

} // namespace
} // namespace vod::backend::testing
