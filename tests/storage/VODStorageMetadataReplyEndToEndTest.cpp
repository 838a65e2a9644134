// A metadata reply that is not JSON, from the local storage service: the read and the update end
// with -13000 whose failure reason names the body, once, on the callback queue; the download URL
// built from a read gets the same error.
#include "tests/storage/StorageEndToEndFixture.h"

namespace vod {
namespace {

using testing::MetadataResult;
using testing::VODStorageEndToEndTest;

class VODStorageMetadataReplyTest : public VODStorageEndToEndTest {
 protected:
  static void expectNotJson(const OptionalError& error, const std::string& body) {
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, kVODStorageErrorDomain);
    EXPECT_EQ(error->code, VODStorageErrorCodeUnknown);
    const Value* reason = error->userInfo.find("NSLocalizedFailureReason");
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->asString(), "Invalid data returned from the server: " + body);
  }
};

TEST_F(VODStorageMetadataReplyTest, AReadOrUpdateAnsweredWithoutJsonFailsNamingTheBody) {
  signIn();
  seed("tasks/m.jpg");
  VODStorageReference ref = storage_->referenceWithPath("tasks/m.jpg");
  VODStorageMetadata read = *metadataOf(ref).first; // while the service still answers JSON
  backend_->storage().setNonJsonMetadata(true);

  MetadataResult reread = metadataOf(ref);
  EXPECT_FALSE(reread.first);
  expectNotJson(reread.second, "metadata, but this is not JSON");

  read.setContentType(std::string("image/png"));
  testing::Outcome<MetadataResult> updated;
  auto queue = queue_;
  ref.updateMetadata(read, [&updated, queue](std::optional<VODStorageMetadata> m, OptionalError e) {
    updated.set({std::move(m), std::move(e)}, queue->isCurrent());
  });
  ASSERT_TRUE(updated.wait());
  settle();
  EXPECT_EQ(updated.calls(), 1);
  EXPECT_TRUE(updated.onQueue());
  EXPECT_FALSE(updated.value().first);
  expectNotJson(updated.value().second, "updated, but this is not JSON");
  // The update itself was stored: the failure is only in reading its answer.
  EXPECT_EQ(backend_->storage().object(bucket(), "tasks/m.jpg")->contentType,
            std::optional<std::string>("image/png"));

  testing::Outcome<std::pair<std::optional<std::string>, OptionalError>> url;
  ref.downloadURLWithCompletion([&url, queue](std::optional<std::string> u, OptionalError e) {
    url.set({std::move(u), std::move(e)}, queue->isCurrent());
  });
  ASSERT_TRUE(url.wait());
  settle();
  EXPECT_EQ(url.calls(), 1);
  EXPECT_FALSE(url.value().first);
  expectNotJson(url.value().second, "metadata, but this is not JSON");
}

} // namespace
} // namespace vod
