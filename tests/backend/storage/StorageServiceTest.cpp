// The local storage service driven over verified TLS by the backend's own small test client.
#include "backend/StorageService.h"

#include "platform/Json.h"
#include "tests/backend/BackendFixture.h"

#include <filesystem>
#include <fstream>
#include <regex>

namespace vod::backend::testing {
namespace {

constexpr const char* kBucket = "vod-local-bucket";

class StorageServiceTest : public BackendTest {
 protected:
  void adjust(BackendOptions& options) override {
    options.accounts = true;
    options.passwordHashCost.log2N = 10;
  }
  void SetUp() override {
    BackendTest::SetUp();
    token_ = backend_->issueDeveloperToken("user-1");
    ASSERT_FALSE(token_.empty());
  }

  StorageService& storage() { return backend_->storage(); }

  std::optional<ClientResponse> call(std::string_view method, const std::string& target,
                                     std::string_view body = {}, std::vector<std::string> headers = {},
                                     bool signedIn = true) {
    if (signedIn) headers.push_back("Authorization: Rivudiza " + token_);
    return request(backend_->httpsPort(), &tls_, method, target, body, headers);
  }
  static std::string objectPath(std::string_view encodedName, std::string_view query = {}) {
    return "/v0/b/" + std::string(kBucket) + "/o/" + std::string(encodedName) +
           (query.empty() ? std::string() : "?" + std::string(query));
  }
  static Dictionary json(const ClientResponse& response) {
    Result<Value> parsed = parseJson(response.body);
    return parsed.ok() && parsed.value().isDictionary() ? parsed.value().asDictionary() : Dictionary();
  }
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
  EXPECT_TRUE(
      std::regex_match(text(d, "timeCreated"), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));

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
      {{"Range: bytes=2-4", "If-Range: 1"}, 200, "0123456789", ""},
      {{"Range: bytes=10-"}, 416, "", "bytes */10"},
  };
  for (const Case& c : cases) {
    auto media = call("GET", objectPath("tasks%2F1%2Fphoto.jpg", "alt=media"), {}, c.headers);
    ASSERT_TRUE(media);
    EXPECT_EQ(media->status, c.status) << (c.headers.empty() ? "" : c.headers[0]);
    if (c.status != 416) {
      EXPECT_EQ(media->body, c.body);
    }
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

  for (const char* bad : {"[]", "not json", R"({"contentType":5})", R"({"metadata":{"a":1}})"}) {
    auto refused = call("PATCH", objectPath("a.txt"), bad);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << bad;
    EXPECT_TRUE(json(*refused).contains("error")) << bad;
  }

  auto deleted = call("DELETE", objectPath("a.txt"));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 204);
  auto again = call("DELETE", objectPath("a.txt"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404);
  EXPECT_EQ(call("GET", objectPath("a.txt"))->status, 404);
}

TEST_F(StorageServiceTest, UsersTokensAndRulesDecideAccess) {
  auto seeded = storage().seedObject(kBucket, "private/p.jpg", "secret");
  ASSERT_TRUE(std::holds_alternative<StorageObject>(seeded));
  std::string token = std::get<StorageObject>(seeded).downloadTokens;

  EXPECT_EQ(call("GET", objectPath("private%2Fp.jpg"), {}, {}, false)->status, 403);
  EXPECT_EQ(call("GET", objectPath("private%2Fp.jpg"), {}, {"Authorization: Rivudiza forged.token.x"}, false)
                ->status,
            401);
  EXPECT_EQ(
      call("GET", objectPath("private%2Fp.jpg"), {}, {"Authorization: Bearer " + token_}, false)->status,
      401);
  auto byToken = call("GET", objectPath("private%2Fp.jpg", "alt=media&token=" + token), {}, {}, false);
  ASSERT_TRUE(byToken);
  EXPECT_EQ(byToken->status, 200);
  EXPECT_EQ(byToken->body, "secret");
  EXPECT_EQ(call("GET", objectPath("private%2Fp.jpg", "alt=media&token=wrong"), {}, {}, false)->status, 403);
  // A download token opens the bytes only, never the metadata or a change.
  EXPECT_EQ(call("GET", objectPath("private%2Fp.jpg", "token=" + token), {}, {}, false)->status, 403);
  EXPECT_EQ(call("DELETE", objectPath("private%2Fp.jpg", "token=" + token), {}, {}, false)->status, 403);

  ASSERT_FALSE(storage().setRules({{"/users/$uid", "auth.uid == $uid", "auth.uid == $uid"}}));
  ASSERT_TRUE(std::holds_alternative<StorageObject>(storage().seedObject(kBucket, "users/user-1/a", "mine")));
  ASSERT_TRUE(
      std::holds_alternative<StorageObject>(storage().seedObject(kBucket, "users/user-2/a", "theirs")));
  EXPECT_EQ(call("GET", objectPath("users%2Fuser-1%2Fa"))->status, 200);
  EXPECT_EQ(call("GET", objectPath("users%2Fuser-2%2Fa"))->status, 403);
  EXPECT_EQ(call("DELETE", objectPath("users%2Fuser-2%2Fa"))->status, 403);
  EXPECT_EQ(call("GET", objectPath("private%2Fp.jpg"))->status, 403);

  // Plain HTTP is refused: tokens travel here.
  auto plain = request(backend_->httpPort(), nullptr, "GET", objectPath("users%2Fuser-1%2Fa"), {},
                       {"Authorization: Rivudiza " + token_});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 403);
}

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
  std::string longName(1025, 'a');
  for (const std::string& bad :
       {std::string("a%00b"), std::string("a%0Db"), std::string("a%0Ab"), std::string("%FF%FE"),
        std::string("bad%2"), std::string("bad%zz"), longName}) {
    auto refused = call("GET", objectPath(bad));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << bad.substr(0, 20);
  }
  EXPECT_EQ(call("GET", objectPath(std::string(1024, 'a')))->status, 404);

  // Nothing but hash-named files and the database in the service's folder.
  std::filesystem::path folder = storage().folder();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    std::string relative = std::filesystem::relative(entry.path(), folder).string();
    bool allowed = relative == "blobs" || relative.rfind("objects.sqlite", 0) == 0 ||
                   std::regex_match(relative, std::regex("blobs/[0-9a-f]{64}"));
    EXPECT_TRUE(allowed) << relative;
  }
  EXPECT_FALSE(std::filesystem::exists(backend_->dataDir().parent_path() / "x"));
}

TEST_F(StorageServiceTest, ObjectsSurviveARestartAndUnreferencedBytesAreSwept) {
  ASSERT_TRUE(std::holds_alternative<StorageObject>(storage().seedObject(kBucket, "kept", "same bytes")));
  ASSERT_TRUE(std::holds_alternative<StorageObject>(storage().seedObject(kBucket, "twin", "same bytes")));
  ASSERT_TRUE(std::holds_alternative<StorageObject>(storage().seedObject(kBucket, "gone", "other bytes")));
  auto blobCount = [&] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(storage().folder() / "blobs"))
      ++n;
    return n;
  };
  EXPECT_EQ(blobCount(), 2u);
  EXPECT_EQ(call("DELETE", objectPath("twin"))->status, 204);
  EXPECT_EQ(blobCount(), 2u); // still referenced by "kept"
  EXPECT_EQ(call("DELETE", objectPath("gone"))->status, 204);
  EXPECT_EQ(blobCount(), 1u);

  std::filesystem::path folder = storage().folder();
  backend_->stop();
  // A blob that a crash left without its row, and a half-written temporary file.
  std::string orphan(64, 'a');
  { std::ofstream(folder / "blobs" / orphan) << "orphan"; }
  { std::ofstream(folder / "blobs" / ".tmp-partial") << "partial"; }
  ASSERT_FALSE(backend_->start());
  EXPECT_EQ(blobCount(), 1u);
  auto media = call("GET", objectPath("kept", "alt=media"));
  ASSERT_TRUE(media);
  EXPECT_EQ(media->body, "same bytes");
}

TEST_F(StorageServiceTest, InjectedFailuresAndSeenHeaders) {
  ASSERT_TRUE(std::holds_alternative<StorageObject>(storage().seedObject(kBucket, "f", "x")));
  storage().clearRequests();
  storage().failNext(2, 503);
  EXPECT_EQ(call("GET", objectPath("f"))->status, 503);
  EXPECT_EQ(call("GET", objectPath("f"))->status, 503);
  EXPECT_EQ(call("GET", objectPath("f"), {}, {"x-rivudiza-dmpid: app"})->status, 200);
  storage().resetNext(1);
  EXPECT_FALSE(call("GET", objectPath("f")));
  EXPECT_EQ(call("GET", objectPath("f"))->status, 200);
  std::vector<StorageSeenRequest> seen = storage().requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].path, objectPath("f"));
  bool sawAppId = false;
  for (const auto& [name, value] : seen[2].headers)
    sawAppId = sawAppId || (name == "x-rivudiza-dmpid" && value == "app");
  EXPECT_TRUE(sawAppId);
}

} // namespace
} // namespace vod::backend::testing
