// A photo whose last answer does not reach the app, and a photo that ends without being stored,
// with the real backend in process under the app's rules (one case under its default table): afterwards the
// backend holds the photo's object and its record, or neither, never one without the other; the comment's
// "Foto" is set before the photo's files leave the device; and the person is told only what failed, and why,
// in words that do not ask for a new try that cannot help.
#include "app/FotoReviewViewController.h"
#include "app/FotosViewController.h"
#include "app/PhotoQueue.h"
#include "app/UserDatabase.h"
#include "auth/VODAuth.h"
#include "backend/database/AppRules.h"
#include "backend/database/DatabaseService.h"
#include "backend/storage/StorageService.h"
#include "platform/network/UploadFetcher.h"
#include "platform/stores/Keychain.h"
#include "platform/stores/Sandbox.h"
#include "tests/app/PhotoFixture.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace vod::app::testing {
namespace {

namespace fs = std::filesystem;

// Long enough for any step of a case: the answer is not coming while the case runs.
constexpr std::chrono::seconds kAnswerHeldFor{120};

class PhotoAnswerE2ETest : public PhotoFixture {
 protected:
  fs::path photoFolder() { return Sandbox::documents() / "rivudiza" / userDatabaseSession(ana_) / "fotos"; }
  size_t filesKept() {
    size_t count = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(photoFolder(), ec); !ec && it != fs::directory_iterator(); ++it)
      ++count;
    return count;
  }
  std::shared_ptr<PhotoQueue> queue() {
    return onMain([] { return userPhotoQueue(); });
  }

  // Ana, signed in, on C's photo list over its review; nullptr on a failure.
  std::shared_ptr<FotosViewController> anaOnThePhotos() {
    seedTaskAndComment();
    if (!signIn("ana@tienda.mx")) return nullptr;
    return openFotosOverReview();
  }

  // Ana opens C's photos and takes a photo whose object the backend stores and whose upload's
  // last answer it then holds back; its id once the object is stored.
  std::string photoWithItsAnswerHeld(std::shared_ptr<FotosViewController>& screen) {
    screen = anaOnThePhotos();
    if (!screen) return {};
    backend_->storage().dropNextFinalizeReply(1, kAnswerHeldFor);
    std::string id = takeWaitingPhoto(screen);
    EXPECT_TRUE(driver().runUntil([&] { return !id.empty() && objectExists(id); }, kWait))
        << "the object was never stored";
    return id;
  }

  // Nothing of any photo of C on the backend.
  void expectNothingStored() {
    EXPECT_EQ(backend_->storage().objectCount(), 0u);
    EXPECT_TRUE(read(photos()).isNull()) << read(photos()).description();
  }

  // The storage service closed and opened again on its data folder, as a restart of the backend
  // does: it comes back without its upload sessions.
  void restartStorage() {
    std::filesystem::path dataDir = backend_->storage().folder().parent_path();
    backend_->storage().close();
    OptionalError error = backend_->storage().open(dataDir);
    EXPECT_FALSE(error) << error->description();
  }
  // A camera's picture whose JPEG takes more than one upload chunk.
  fs::path picturePastOneChunk() {
    fs::path file = root_ / "grande.jpg";
    std::ofstream(file, std::ios::binary) << noiseJpeg(3200, 2400);
    return file;
  }
  size_t deletesSeen() {
    size_t count = 0;
    for (const backend::StorageSeenRequest& request : backend_->storage().requests())
      count += request.method == "DELETE";
    return count;
  }

  // Waits until C's "Foto" is set and the device holds nothing of Ana's photos (the photo `id`
  // stored whole), or an alert shows.
  ::testing::AssertionResult storedWholeOrAlert(const std::string& id) {
    if (driver().runUntil(
            [&] { return driver().alert().has_value() || (foto() == Value(1) && filesKept() == 0); }, kWait))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "never stored whole; record: " << read(photoPath(id)).description() << "\n"
           << driver().dump();
  }
  // Signs `email` in without running the main queue until the auth object holds the new user: the
  // app hears of the sign-in, and of a sign-out just before it, only then, each announcement naming
  // the person signed in now (as on a busy machine, where the main queue runs late).
  bool signInBeforeTheAppHears(const std::string& email) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto failed = std::make_shared<std::atomic<bool>>(false);
    VODAuth::auth()->signInWithEmail(email, kPassword,
                                     [done, failed](std::shared_ptr<VODUser>, OptionalError error) {
                                       *failed = error.has_value();
                                       *done = true;
                                     });
    auto until = std::chrono::steady_clock::now() + kWait;
    while (!VODAuth::auth()->currentUser() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!VODAuth::auth()->currentUser()) return false;
    return driver().runUntil([&] { return done->load(); }, kWait) && !*failed;
  }

  // Waits until the device holds nothing of Ana's photos and the queue is idle.
  bool queueDrained() {
    return driver().runUntil(
        [&] {
          auto q = queue();
          return filesKept() == 0 && (!q || !onMain([&] { return q->sending(); }));
        },
        kWait);
  }
};

// The last answer of a photo's upload is lost on its way; the next attempt finds the object stored
// and goes on to its record and flag, once, without telling the person anything. A sign-out and a
// sign-in the app hears of only once both are done (a busy machine) bring the person's client and
// photos back as well.
enum class AnswerLostBy { SignOut, SignOutHeardAfterTheSignIn, Relaunch, BackendRestart };

class AnswerLostCase : public PhotoAnswerE2ETest, public ::testing::WithParamInterface<AnswerLostBy> {};

TEST_P(AnswerLostCase, TheStoredObjectIsRecordedAndFlaggedOnceWithoutAnAlert) {
  std::shared_ptr<FotosViewController> screen;
  std::string id = photoWithItsAnswerHeld(screen);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(read(photoPath(id)).isNull());

  switch (GetParam()) {
  case AnswerLostBy::SignOut:
    screen.reset();
    signOut();
    ASSERT_TRUE(signIn("ana@tienda.mx"));
    break;
  case AnswerLostBy::SignOutHeardAfterTheSignIn:
    screen.reset();
    signOut();
    ASSERT_TRUE(signInBeforeTheAppHears("ana@tienda.mx"));
    break;
  case AnswerLostBy::Relaunch:
    screen.reset();
    relaunch();
    ASSERT_TRUE(openFotosAsRoot());
    break;
  case AnswerLostBy::BackendRestart: {
    // The backend restarts without the upload's session: the upload has to start over.
    backend_->storage().refuseNextRepeatedFinalize(10, 404);
    stopBackend();
    pump(std::chrono::milliseconds(1500));
    startBackend();
    break;
  }
  }

  ASSERT_TRUE(storedWholeOrAlert(id));
  EXPECT_FALSE(driver().alert().has_value()) << driver().alert()->message;
  pump(std::chrono::milliseconds(1000));
  expectStoredWhole(id);
  EXPECT_FALSE(driver().alert().has_value()) << driver().dump();
}

INSTANTIATE_TEST_SUITE_P(Photos, AnswerLostCase,
                         ::testing::Values(AnswerLostBy::SignOut, AnswerLostBy::SignOutHeardAfterTheSignIn,
                                           AnswerLostBy::Relaunch, AnswerLostBy::BackendRestart),
                         [](const ::testing::TestParamInfo<AnswerLostBy>& info) {
                           switch (info.param) {
                           case AnswerLostBy::SignOut:
                             return std::string("SignOut");
                           case AnswerLostBy::SignOutHeardAfterTheSignIn:
                             return std::string("SignOutHeardAfterTheSignIn");
                           case AnswerLostBy::Relaunch:
                             return std::string("Relaunch");
                           case AnswerLostBy::BackendRestart:
                             return std::string("BackendRestart");
                           }
                           return std::string();
                         });

// A sign-out that fails (the device's keychain cannot let go of the person) leaves the person signed
// in and told why; it stopped their photos first, and they go on: the photo whose upload's last
// answer the attempt cut off is stored whole, its files gone from the device.
class FailedSignOutTest : public PhotoAnswerE2ETest {
 protected:
  void prepareLaunch() override {
    PhotoAnswerE2ETest::prepareLaunch();
    Keychain::setShared(keychain_);
  }
  std::shared_ptr<InMemoryKeychain> keychain_ = std::make_shared<InMemoryKeychain>();
};

TEST_F(FailedSignOutTest, ThePersonsPhotosGoOn) {
  std::shared_ptr<FotosViewController> screen;
  std::string id = photoWithItsAnswerHeld(screen);
  ASSERT_FALSE(id.empty());
  screen.reset();
  ASSERT_TRUE(showTabBarAndSettle());
  ASSERT_TRUE(driver().selectTab(3));
  keychain_->failNext(InMemoryKeychain::Operation::Remove, kKeychainIO);
  ASSERT_TRUE(driver().tap("btCerrar"));
  ASSERT_TRUE(VODAuth::auth()->currentUser());
  ASSERT_TRUE(driver().alert().has_value());
  EXPECT_EQ(driver().alert()->title, "Error");

  EXPECT_TRUE(driver().runUntil([&] { return foto() == Value(1) && filesKept() == 0; }, kWait))
      << "never stored whole; record: " << read(photoPath(id)).description() << "\n"
      << driver().dump();
  expectStoredWhole(id);
}

// The backend's storage restarts without its upload sessions while a photo's upload is under way:
// after its session was opened (its first chunk answered as not arrived), after a chunk was taken
// (its answer lost), or while the finalize writes the object; the chunk or finalize sent again is
// answered "no such session". (The database stays up: its reconnection would start the upload
// afresh anyway.) The upload starts over: the photo is stored once, with its record and C's "Foto",
// nothing is told, and its files stay on the device until then.
enum class RestartAt { TheSessionOpened, AChunkTaken, TheFinalizeWriting };

class UploadRestartCase : public PhotoAnswerE2ETest, public ::testing::WithParamInterface<RestartAt> {};

TEST_P(UploadRestartCase, ThePhotoIsStoredOnceWithoutAnAlertAndItsFilesStayUntilThen) {
  auto screen = anaOnThePhotos();
  ASSERT_TRUE(screen);
  fs::path file = picturePastOneChunk();
  auto q = queue();
  ASSERT_TRUE(q);
  std::vector<PhotoQueue::Outcome> outcomes;
  size_t token = onMain([&] {
    return q->addObserver(
        [&](const std::string&, PhotoQueue::Outcome outcome) { outcomes.push_back(outcome); });
  });
  auto filesDuringRestart = std::make_shared<std::atomic<size_t>>(0);
  backend::StorageService& storage = backend_->storage();
  switch (GetParam()) {
  case RestartAt::TheSessionOpened:
    storage.failNextChunks(1, 503);
    break;
  case RestartAt::AChunkTaken:
    storage.dropNextChunkReply(1);
    break;
  case RestartAt::TheFinalizeWriting:
    storage.runDuringNextFinalizeWrite([this, filesDuringRestart] {
      *filesDuringRestart = filesKept();
      restartStorage();
    });
    break;
  }
  ASSERT_TRUE(takePhoto(file)) << driver().dump();
  std::string id =
      onMain([&] { return screen->fotos().empty() ? std::string() : screen->fotos().back()->imgID; });
  ASSERT_FALSE(id.empty());
  if (GetParam() != RestartAt::TheFinalizeWriting) {
    // Restarted before the chunk is sent again (a second later).
    ASSERT_TRUE(driver().runUntil([&] { return !storage.uploadOffsetsSeen().empty(); }, kWait));
    *filesDuringRestart = filesKept();
    restartStorage();
  }

  ASSERT_TRUE(storedWholeOrAlert(id));
  EXPECT_FALSE(driver().alert().has_value()) << driver().alert()->message;
  pump(std::chrono::milliseconds(1000));
  onMain([&] { q->removeObserver(token); });
  expectStoredWhole(id);
  EXPECT_FALSE(driver().alert().has_value()) << driver().dump();
  EXPECT_EQ(*filesDuringRestart, 2u) << "the picture and its description";
  EXPECT_EQ(outcomes, std::vector<PhotoQueue::Outcome>{PhotoQueue::Outcome::Stored});
  std::optional<backend::StorageObject> object = storage.object(bucket(), objectName(id));
  ASSERT_TRUE(object);
  EXPECT_GT(object->size, int64_t(kUploadFetcherStandardChunkSize)) << "one chunk only";
}

std::string restartName(const ::testing::TestParamInfo<RestartAt>& info) {
  static const char* const kNames[] = {"TheSessionOpened", "AChunkTaken", "TheFinalizeWriting"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Photos, UploadRestartCase,
                         ::testing::Values(RestartAt::TheSessionOpened, RestartAt::AChunkTaken,
                                           RestartAt::TheFinalizeWriting),
                         restartName);

// Each new session of a photo's upload is lost again, more often than the storage client starts
// over: the upload fails with "no such session", which refuses nothing of the photo. It is tried
// again later and stored, without an alert.
TEST_F(PhotoAnswerE2ETest, AnUploadWhoseSessionsAreLostAgainAndAgainIsTriedAgainLater) {
  auto screen = anaOnThePhotos();
  ASSERT_TRUE(screen);
  fs::path file = picturePastOneChunk();
  backend_->storage().failNextChunks(4, 404);
  ASSERT_TRUE(takePhoto(file)) << driver().dump();
  std::string id =
      onMain([&] { return screen->fotos().empty() ? std::string() : screen->fotos().back()->imgID; });
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(storedWholeOrAlert(id));
  EXPECT_FALSE(driver().alert().has_value()) << driver().alert()->message;
  pump(std::chrono::milliseconds(500));
  expectStoredWhole(id);
}

// The answer to a photo's record is what is lost: the record is written, the app is closed before
// it hears so, and at the next launch the record's new write is refused because it is there. The
// photo is recorded all the same: its object stays, its flag is set, and nothing is told.
TEST_F(PhotoAnswerE2ETest, ARecordWhoseAnswerWasLostIsTakenAsWritten) {
  auto screen = anaOnThePhotos();
  ASSERT_TRUE(screen);
  backend_->database().holdReplies();
  std::string id = takeWaitingPhoto(screen);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(driver().runUntil([&] { return read(photoPath(id)).isDictionary(); }, kWait))
      << "the record was never written";
  screen.reset();
  relaunch();
  backend_->database().releaseReplies();
  ASSERT_TRUE(openFotosAsRoot());
  ASSERT_TRUE(storedWholeOrAlert(id));
  pump(std::chrono::milliseconds(1000));
  EXPECT_FALSE(driver().alert().has_value()) << driver().alert()->message;
  expectStoredWhole(id);
}

// A photo that ends without being stored leaves nothing on the backend: its record refused (its
// comment removed while its object was stored, or while its taker was signed out: the cause told
// is the backend's, although the taker's device still kept the comment), deleted by its taker while
// its upload's answer is held or while the backend writes its object, or deleted offline before
// anything of it was stored. A delete closes the viewer at once and is never answered with an
// alert; a refusal is told with its cause.
enum class EndedBy {
  RecordRefused,
  RecordRefusedAfterASignOut,
  DeletedWhileAnswerHeld,
  DeletedWhileItsObjectIsWritten,
  DeletedWhileItsObjectIsWrittenUnderTheTableRules,
  DeletedOfflineNeverStored
};

class NothingLeftCase : public PhotoAnswerE2ETest, public ::testing::WithParamInterface<EndedBy> {
 protected:
  // Under the backend's default table (signed-in users read and write) a delete that comes before
  // the object is stored is answered 404, not 403.
  NothingLeftCase() {
    withAppRules_ = GetParam() != EndedBy::DeletedWhileItsObjectIsWrittenUnderTheTableRules;
  }

  // Opens the viewer of `id` from the list on top and deletes it there: the list is shown again
  // at once, without an alert.
  void deleteInTheViewer(const std::string& id) {
    ASSERT_TRUE(driver().runUntil([&] { return !ignoring(); }, kWait));
    ASSERT_TRUE(choose(id));
    auto viewer = std::dynamic_pointer_cast<FotoReviewViewController>(driver().topController());
    ASSERT_TRUE(viewer);
    // Shown from the device, and its taker may delete it.
    ASSERT_TRUE(driver().runUntil([&] { return viewer->downloadDone(); }, kWait));
    EXPECT_EQ(onMain([&] { return viewer->imgView()->image() ? viewer->imgView()->image()->width() : 0; }),
              32);
    ASSERT_TRUE(onMain([&] { return viewer->btElim()->isEnabled(); }));
    ASSERT_TRUE(driver().tap("btElim"));
    pump(std::chrono::milliseconds(200));
    EXPECT_EQ(topTitle(), "Fotos") << driver().dump();
    EXPECT_FALSE(driver().alert().has_value()) << driver().alert()->message;
    EXPECT_FALSE(rowOf(id).has_value()) << driver().dump();
  }
};

TEST_P(NothingLeftCase, NothingOfThePhotoStaysAndOnlyARefusalIsTold) {
  std::shared_ptr<FotosViewController> screen;
  std::string id;
  switch (GetParam()) {
  case EndedBy::RecordRefused: {
    screen = anaOnThePhotos();
    ASSERT_TRUE(screen);
    // Olga removes the comment while the photo's object is being stored.
    std::string comment = "/comments/" + task_ + "/" + comm_;
    backend_->storage().runDuringNextFinalizeWrite([this, comment] { write(comment, Value()); });
    id = takeWaitingPhoto(screen);
    ASSERT_FALSE(id.empty());
    break;
  }
  case EndedBy::RecordRefusedAfterASignOut:
    // Taken offline; Olga removes the comment while Ana is signed out, and Ana signs in again.
    screen = anaOnThePhotos();
    ASSERT_TRUE(screen);
    stopBackend();
    id = takeWaitingPhoto(screen);
    ASSERT_FALSE(id.empty());
    screen.reset();
    signOut();
    startBackend();
    write("/comments/" + task_ + "/" + comm_, Value());
    ASSERT_TRUE(signIn("ana@tienda.mx"));
    break;
  case EndedBy::DeletedWhileAnswerHeld:
    id = photoWithItsAnswerHeld(screen);
    ASSERT_FALSE(id.empty());
    deleteInTheViewer(id);
    break;
  case EndedBy::DeletedWhileItsObjectIsWritten:
  case EndedBy::DeletedWhileItsObjectIsWrittenUnderTheTableRules: {
    screen = anaOnThePhotos();
    ASSERT_TRUE(screen);
    // The finalize writes the object's bytes and holds until the delete that arrives meanwhile
    // (before the object's row exists) was refused: the device forgot the photo, or sent the
    // delete again.
    auto writing = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    backend_->storage().runDuringNextFinalizeWrite([writing, release] {
      *writing = true;
      for (int i = 0; i < 3000 && !*release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    id = takeWaitingPhoto(screen);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(driver().runUntil([&] { return writing->load(); }, kWait)) << "the object was never written";
    deleteInTheViewer(id);
    fs::path description = photoFolder() / (id + ".json");
    EXPECT_TRUE(driver().runUntil([&] { return !fs::exists(description) || deletesSeen() >= 2; }, kWait));
    *release = true;
    break;
  }
  case EndedBy::DeletedOfflineNeverStored:
    screen = anaOnThePhotos();
    ASSERT_TRUE(screen);
    stopBackend();
    id = takeWaitingPhoto(screen);
    ASSERT_FALSE(id.empty());
    deleteInTheViewer(id);
    // Whatever of it the queue looks for goes once the backend is back.
    startBackend();
    break;
  }
  ASSERT_FALSE(HasFatalFailure());
  const bool refused =
      GetParam() == EndedBy::RecordRefused || GetParam() == EndedBy::RecordRefusedAfterASignOut;
  if (refused) {
    ASSERT_TRUE(driver().runUntil([&] { return driver().alert().has_value(); }, kWait))
        << "the refusal was never told\n"
        << driver().dump();
    auto alert = driver().alert();
    EXPECT_EQ(alert->title, "Foto");
    // Why, and no new try that cannot help.
    EXPECT_EQ(alert->message, "La foto no se guardó porque su comentario fue eliminado");
    EXPECT_EQ(alert->message.find("intente de nuevo"), std::string::npos);
    ASSERT_TRUE(driver().tapAlert("Cerrar"));
  }

  EXPECT_TRUE(queueDrained()) << "files kept: " << filesKept();
  pump(std::chrono::milliseconds(1500));
  expectNothingStored();
  EXPECT_EQ(filesKept(), 0u);
  EXPECT_FALSE(driver().alert().has_value()) << driver().alert()->message;
  EXPECT_TRUE(listed().empty()) << driver().dump();
  if (!refused) {
    EXPECT_EQ(foto(), Value(0));
  }
}

INSTANTIATE_TEST_SUITE_P(Photos, NothingLeftCase,
                         ::testing::Values(EndedBy::RecordRefused, EndedBy::RecordRefusedAfterASignOut,
                                           EndedBy::DeletedWhileAnswerHeld,
                                           EndedBy::DeletedWhileItsObjectIsWritten,
                                           EndedBy::DeletedWhileItsObjectIsWrittenUnderTheTableRules,
                                           EndedBy::DeletedOfflineNeverStored),
                         [](const ::testing::TestParamInfo<EndedBy>& info) {
                           switch (info.param) {
                           case EndedBy::RecordRefused:
                             return std::string("RecordRefused");
                           case EndedBy::RecordRefusedAfterASignOut:
                             return std::string("RecordRefusedAfterASignOut");
                           case EndedBy::DeletedWhileAnswerHeld:
                             return std::string("DeletedWhileAnswerHeld");
                           case EndedBy::DeletedWhileItsObjectIsWritten:
                             return std::string("DeletedWhileItsObjectIsWritten");
                           case EndedBy::DeletedWhileItsObjectIsWrittenUnderTheTableRules:
                             return std::string("DeletedWhileItsObjectIsWrittenUnderTheTableRules");
                           case EndedBy::DeletedOfflineNeverStored:
                             return std::string("DeletedOfflineNeverStored");
                           }
                           return std::string();
                         });

// A photo the backend refuses for a reason a new try cannot mend is told with that reason, never
// with "intente de nuevo", and leaves nothing stored: its task removed while its object was being
// stored, or a picture past the bound every reader downloads.
enum class RefusedFor { TaskRemoved, TooLarge };

class RefusalCase : public PhotoAnswerE2ETest, public ::testing::WithParamInterface<RefusedFor> {};

TEST_P(RefusalCase, TheRefusalSaysWhyWithoutAskingForANewTry) {
  auto screen = anaOnThePhotos();
  ASSERT_TRUE(screen);
  std::string expected;
  switch (GetParam()) {
  case RefusedFor::TaskRemoved: {
    // Olga removes the task while the photo's bytes are being stored.
    std::string task = task_;
    std::vector<std::string> copies{"/tasks/global/" + task, "/tasks/by-owner/" + olga_ + "/" + task,
                                    "/tasks/by-user/" + ana_ + "/" + task};
    backend_->storage().runDuringNextFinalizeWrite([this, copies] {
      for (const std::string& copy : copies) write(copy, Value());
    });
    ASSERT_FALSE(takeWaitingPhoto(screen).empty());
    expected = "La foto no se guardó porque su tarea fue eliminada o ya no es suya";
    break;
  }
  case RefusedFor::TooLarge: {
    // A picture kept before pictures were made to fit: more than 1 MiB of JPEG.
    std::string jpeg = "\xFF\xD8\xFF\xE0" + std::string(1048576, 'x');
    WaitingPhoto photo{"0A000000-0000-4000-8000-0000000000AA", task_, comm_, "Ana", ana_, "Tue Mar 06 2018"};
    auto q = queue();
    ASSERT_TRUE(q);
    ASSERT_FALSE(onMain([&] { return q->keep(photo, jpeg); }).has_value());
    expected = "La foto no se guardó porque es demasiado grande";
    break;
  }
  }
  ASSERT_TRUE(driver().runUntil([&] { return driver().alert().has_value(); }, kWait))
      << "the refusal was never told\n"
      << driver().dump();
  auto alert = driver().alert();
  EXPECT_EQ(alert->title, "Foto");
  EXPECT_EQ(alert->message, expected);
  EXPECT_EQ(alert->message.find("intente de nuevo"), std::string::npos);
  ASSERT_TRUE(driver().tapAlert("Cerrar"));
  EXPECT_TRUE(queueDrained()) << "files kept: " << filesKept();
  EXPECT_EQ(backend_->storage().objectCount(), 0u);
  EXPECT_TRUE(read(photos()).isNull()) << read(photos()).description();
}

INSTANTIATE_TEST_SUITE_P(Photos, RefusalCase,
                         ::testing::Values(RefusedFor::TaskRemoved, RefusedFor::TooLarge),
                         [](const ::testing::TestParamInfo<RefusedFor>& info) {
                           return std::string(info.param == RefusedFor::TaskRemoved ? "TaskRemoved"
                                                                                    : "TooLarge");
                         });

// The app's rules, judging a change of C's "Foto" slowly and counting those it let through: the
// backend keeps the mark well after the app has sent it. (A read of the backend waits while a
// write is judged, so the count is what tells whether the mark was kept.)
class SlowMarkRules : public backend::DatabaseRuleSet {
 public:
  explicit SlowMarkRules(std::string comment) : comment_(std::move(comment)) {}
  bool canRead(const FPath& path, const std::optional<std::string>& uid, const FNode& root) const override {
    return rules_.canRead(path, uid, root);
  }
  bool canWrite(const backend::DatabaseWrite& write) const override {
    bool mark = false;
    for (const FPath& path : write.paths) mark = mark || path.toString().rfind(comment_, 0) == 0;
    if (mark) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    bool allowed = rules_.canWrite(write);
    if (mark && allowed) ++marksLetThrough_;
    return allowed;
  }
  bool mayWriteAt(const FPath& path, const std::optional<std::string>& uid) const override {
    return rules_.mayWriteAt(path, uid);
  }
  std::vector<backend::DatabaseReadScope> readScopes(const FPath& changed) const override {
    return rules_.readScopes(changed);
  }
  int marksLetThrough() const { return marksLetThrough_; }

 private:
  const std::string comment_;
  const backend::AppDatabaseRules rules_{std::string(backend::kLocalDeveloperUid)};
  mutable std::atomic<int> marksLetThrough_{0};
};

// The photo's files leave the device only once the backend has kept its comment's "Foto": at the
// moment they go (a kill right after loses nothing), the mark is on the backend.
TEST_F(PhotoAnswerE2ETest, ThePhotoFilesGoOnlyOnceTheCommentsMarkIsKept) {
  seedTaskAndComment();
  auto rules = std::make_shared<SlowMarkRules>("/comments/" + task_ + "/" + comm_);
  backend_->database().setRuleSet(ns(), rules);
  ASSERT_TRUE(signIn("ana@tienda.mx"));
  auto screen = openFotosOverReview();
  ASSERT_TRUE(screen);
  pump(std::chrono::milliseconds(2000)); // the list's own mark of C, if any, is judged
  const int before = rules->marksLetThrough();
  auto q = queue();
  ASSERT_TRUE(q);
  std::vector<int> marksWhenStored;
  std::vector<size_t> filesWhenStored;
  size_t token = onMain([&] {
    return q->addObserver([&](const std::string&, PhotoQueue::Outcome outcome) {
      if (outcome != PhotoQueue::Outcome::Stored) return;
      marksWhenStored.push_back(rules->marksLetThrough());
      filesWhenStored.push_back(filesKept());
    });
  });
  std::string id = takeWaitingPhoto(screen);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(driver().runUntil([&] { return onMain([&] { return marksWhenStored.size(); }) == 1; }, kWait))
      << "the photo was never stored";
  onMain([&] { q->removeObserver(token); });
  EXPECT_EQ(marksWhenStored[0], before + 1) << "the files went before the comment's mark was kept";
  EXPECT_EQ(filesWhenStored[0], 0u);
  pump(std::chrono::milliseconds(500));
  expectStoredWhole(id);
}

} // namespace
} // namespace vod::app::testing
