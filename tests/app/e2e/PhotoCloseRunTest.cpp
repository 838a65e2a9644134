// The app's window closed right after a large picture was chosen for a photo, while the picture is
// still being read and fitted: the process ends with the photo kept in its taker's photo folder,
// and the next process on the device (signed in from the device) stores it once: one object, one
// record, the comment's "Foto" 1, nothing left in the folder. window_peer against the local backend
// in this process with the app's rules; the user, task and comment are seeded past the rules.
#include "backend/database/DatabaseService.h"
#include "backend/storage/StorageService.h"
#include "platform/uikit/Image.h"
#include "tests/app/e2e/PeerFixture.h"
#include "tests/support/WaitUntil.h"

#include <cstdint>
#include <fstream>
#include <random>
#include <vector>

namespace vod::app::e2e {
namespace {

class PhotoCloseRunTest : public PeerFixture {
 protected:
  static constexpr char kPassword[] = "clave-tienda1";

  void write(const std::string& path, const Value& value) {
    OptionalError error = backend_->database().write(ns(), path, value);
    ASSERT_FALSE(error) << error->description();
  }
  bool eventually(const std::function<bool()>& predicate) {
    return vod::testing::waitUntil(predicate, std::chrono::duration_cast<std::chrono::milliseconds>(kWait));
  }
  // What `device` keeps of `uid`'s photos.
  size_t photoFilesOn(const std::string& device, const std::string& uid) const {
    size_t count = 0;
    std::error_code ec;
    std::filesystem::path folder = root_ / device / "Documents" / "rivudiza" / ("user-" + uid) / "fotos";
    for (auto it = std::filesystem::directory_iterator(folder, ec);
         !ec && it != std::filesystem::directory_iterator(); ++it)
      ++count;
    return count;
  }
};

TEST_F(PhotoCloseRunTest, APictureChosenRightBeforeTheWindowClosesIsStoredOnceByTheNextProcess) {
  auto made = backend_->addUser({"ana@tienda.mx", kPassword, "Ana", 5, "Gerente"});
  ASSERT_TRUE(std::holds_alternative<std::string>(made));
  const std::string ana = std::get<std::string>(made);
  made = backend_->addUser({"beto@tienda.mx", kPassword, "Beto", 10, "Vendedor"});
  ASSERT_TRUE(std::holds_alternative<std::string>(made));
  const std::string beto = std::get<std::string>(made);
  const std::string task = "-NtaskA000000000000a", comment = "-NcommA000000000000a";
  Value record = Dictionary{{"Owner", Value(ana)},
                            {"OwnerName", Value("Ana")},
                            {"User", Value(beto)},
                            {"Asigned", Value("Beto")},
                            {"Mail", Value("beto@tienda.mx")},
                            {"Title", Value("Tarea A")},
                            {"Details", Value("Detalle")},
                            {"Date", Value("Mon Mar 05 2018 09:07")},
                            {"Updated", Value("Mon Mar 05 2018 09:07")},
                            {"ID", Value(task)},
                            {"Status", Value(0)},
                            {"TimeStamp", Value(2)}};
  ASSERT_NO_FATAL_FAILURE(write("/tasks/global/" + task, record));
  ASSERT_NO_FATAL_FAILURE(write("/tasks/by-owner/" + ana + "/" + task, record));
  ASSERT_NO_FATAL_FAILURE(write("/tasks/by-user/" + beto + "/" + task, record));
  ASSERT_NO_FATAL_FAILURE(
      write("/comments/" + task + "/" + comment, Dictionary{{"Comment", Value("Comentario de A")},
                                                            {"Author", Value("Ana")},
                                                            {"Date", Value("Mon Mar 05 2018 09:07")},
                                                            {"Foto", Value(0)},
                                                            {"TimeStamp", Value(10)}}));
  // A camera's picture of random pixels, which JPEG compresses badly: reading it and fitting it
  // to a photo object's bound takes a while.
  std::minstd_rand rng(7);
  std::vector<uint8_t> pixels(size_t(6000) * 4000 * 3);
  for (auto& p : pixels) p = uint8_t(rng() >> 8);
  auto jpeg = uikit::Image::imageWithPixels(6000, 4000, 3, std::move(pixels))->jpegRepresentation(0.9);
  ASSERT_TRUE(jpeg);
  const auto picture = root_ / "camara.jpg";
  std::ofstream(picture, std::ios::binary) << *jpeg;

  {
    auto a = startPeer("A");
    ASSERT_NO_FATAL_FAILURE(
        a->run({"wait-for 30 window: title=\"Login\"", "fill txtCorreo ana@tienda.mx",
                std::string("fill txtPass ") + kPassword, "tap btLogin", "wait-for 30 tabs: Pendientes*",
                "wait-for 30 txtTitulo=\"Tarea A\"", "row table Tarea A", "alert Revisar",
                "wait-for 30 txtComm=\"Comentario de A\"", "row table Comentario de A",
                "wait-for 30 window: title=\"Fotos\"", "tap btFotos", "photo " + picture.string(), "close"}));
    EXPECT_EQ(a->process().waitWithin(std::chrono::seconds(90)), 0) << a->errorTail();
  }
  // The process is gone: what it left on the device is the photo, kept whole (its picture and its
  // description), and nothing of it on the backend yet.
  EXPECT_EQ(photoFilesOn("A", ana), 2u) << "the picture being prepared ended with the process";

  // The next process on the device signs Ana in from it and stores the photo, once.
  auto again = startPeer("A");
  ASSERT_NO_FATAL_FAILURE(again->run({"wait-for 30 tabs: Pendientes*"}));
  const std::string flag = "/comments/" + task + "/" + comment + "/Foto";
  ASSERT_TRUE(eventually([&] { return read(flag) == Value(1) && photoFilesOn("A", ana) == 0; }))
      << "Foto: " << read(flag).description() << ", files kept: " << photoFilesOn("A", ana)
      << again->errorTail();
  Value photos = read("/fotos/" + task + "/" + comment);
  ASSERT_TRUE(photos.isDictionary()) << photos.description();
  ASSERT_EQ(photos.size(), 1u) << photos.description();
  const auto& [id, photo] = photos.asDictionary().entries().front();
  EXPECT_EQ(photo["OwnerID"], Value(ana));
  EXPECT_EQ(backend_->storage().objectCount(), 1u);
  EXPECT_TRUE(backend_->storage()
                  .object(backend_->clientConfig().identity.storageBucket,
                          "tasks/" + task + "/" + comment + "/" + id + ".jpg")
                  .has_value());
  EXPECT_EQ(again->quit(), 0) << again->errorTail();
}

} // namespace
} // namespace vod::app::e2e
