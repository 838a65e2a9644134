// The photo list and the photo viewer end to end against the app's rules: a camera picture is
// uploaded before anything points at it, a failed upload leaves nothing, what is listed and what
// is not, the comment's "Foto" flag, the viewer's zoom and delete, and that going back and forth
// between the review, the list and the viewer leaves one of each and one listen.
#include "app/FotoReviewViewController.h"
#include "app/FotosViewController.h"
#include "app/PathSegment.h"
#include "app/ReviewTaskViewController.h"
#include "backend/storage/StorageService.h"
#include "platform/uikit/Containers.h"
#include "tests/app/PhotoFixture.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <typeinfo>

namespace vod::app::testing {
namespace {

using Texts = std::vector<std::string>;

// The quantisation tables of a baseline JPEG, in file (zig-zag) order.
std::vector<std::vector<int>> quantTables(const std::string& jpeg) {
  std::vector<std::vector<int>> tables;
  size_t at = 2;
  while (at + 4 <= jpeg.size() && static_cast<uint8_t>(jpeg[at]) == 0xFF) {
    uint8_t marker = static_cast<uint8_t>(jpeg[at + 1]);
    size_t length = (static_cast<uint8_t>(jpeg[at + 2]) << 8) | static_cast<uint8_t>(jpeg[at + 3]);
    if (marker == 0xDA) break; // start of scan
    if (marker == 0xDB) {
      for (size_t p = at + 4; p + 65 <= at + 2 + length; p += 65) {
        if ((static_cast<uint8_t>(jpeg[p]) >> 4) != 0) return {}; // only 8-bit tables expected
        std::vector<int> table;
        for (size_t k = 1; k <= 64; ++k) table.push_back(static_cast<uint8_t>(jpeg[p + k]));
        tables.push_back(table);
      }
    }
    at += 2 + length;
  }
  return tables;
}

class FotosE2ETest : public PhotoFixture {
 protected:
  void SetUp() override {
    PhotoFixture::SetUp();
    smallJpeg_ = gradientJpeg(8, 8);
  }

  std::string objectBytes(const std::string& id) {
    auto object = backend_->storage().object(bucket(), objectName(id));
    if (!object) return {};
    std::ifstream in(backend_->storage().folder() / "blobs" / object->sha256, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The controllers presented over the window's root, bottom first.
  std::vector<std::shared_ptr<uikit::ViewController>> presented() {
    return onMain([&] {
      std::vector<std::shared_ptr<uikit::ViewController>> chain;
      for (auto c = driver().window()->rootViewController()->presentedViewController(); c;
           c = c->presentedViewController())
        chain.push_back(c);
      return chain;
    });
  }
  template <class Screen> size_t countPresented() {
    size_t n = 0;
    for (auto& c : presented()) n += std::dynamic_pointer_cast<Screen>(c) != nullptr;
    return n;
  }

  std::string smallJpeg_;
};

TEST_F(FotosE2ETest, ACameraPictureIsUploadedThenRecordedThenFlaggedAndListedOnce) {
  seedTaskAndComment(0);
  ASSERT_TRUE(signIn("ana@tienda.mx"));
  const std::filesystem::path png = std::filesystem::path(VOD_UIKIT_FIXTURES_DIR) / "rgb-3x2.png";
  size_t before = 0; // photos stored by the rounds before
  for (const auto& file : {jpegFile_, png}) {
    SCOPED_TRACE(file.filename().string());
    write("/comments/" + task_ + "/" + comm_ + "/Foto", Value(0)); // so that its 1 shows this photo
    auto screen = openFotosAsRoot();
    ASSERT_TRUE(screen);
    ASSERT_TRUE(driver().runUntil(
        [&] {
          return screen->photoCheckDone() && !screen->author().empty() && screen->fotos().size() == before &&
                 !ignoring();
        },
        kWait));
    ASSERT_TRUE(takePhoto(file));
    EXPECT_FALSE(std::dynamic_pointer_cast<uikit::ImagePickerController>(driver().topController()));
    // Listed at once from the camera's picture, under its new photo id.
    std::string id = onMain([&] { return screen->fotos().back()->imgID; });

    // Whenever the record is there its object is stored, and "Foto" is 1 only after the record.
    // Each later write is read first: what a read finds stays, so writes landing between two reads
    // can never pass for the wrong order.
    bool recordBeforeObject = false, flagBeforeRecord = false;
    ASSERT_TRUE(driver().runUntil(
        [&] {
          bool flagged = foto() == Value(1);
          bool recorded = read(photoPath(id)).isDictionary();
          bool stored = objectExists(id);
          if (recorded && !stored) recordBeforeObject = true;
          if (flagged && !recorded) flagBeforeRecord = true;
          return flagged && recorded;
        },
        kWait));
    EXPECT_FALSE(recordBeforeObject);
    EXPECT_FALSE(flagBeforeRecord);
    EXPECT_TRUE(isUpperCaseUuid(id)) << id;

    Value record = read(photoPath(id));
    ASSERT_EQ(record.asDictionary().size(), 5u);
    EXPECT_EQ(*record.find("Owner"), Value("Ana"));
    EXPECT_EQ(*record.find("OwnerID"), Value(ana_));
    EXPECT_EQ(*record.find("FotoID"), Value(id));
    EXPECT_TRUE(record.find("Date")->isString());
    EXPECT_TRUE(record.find("TimeStamp")->isInteger());

    // The object is the picture as a baseline JPEG at quality 2 (libjpeg's standard tables
    // scaled by 25 and capped at 255: only the luminance entry 10 stays below, at 250).
    std::string stored = objectBytes(id);
    auto decoded = uikit::Image::imageWithData(stored);
    auto original = uikit::Image::imageWithContentsOfFile(file);
    ASSERT_TRUE(decoded && original);
    EXPECT_EQ(decoded->sourceFormat(), uikit::Image::Format::Jpeg);
    EXPECT_EQ(decoded->width(), original->width());
    EXPECT_EQ(decoded->height(), original->height());
    auto tables = quantTables(stored);
    ASSERT_EQ(tables.size(), 2u);
    std::vector<int> luminance(64, 255), chrominance(64, 255);
    luminance[5] = 250; // zig-zag position 5 holds the natural (0, 2) entry, base 10
    EXPECT_EQ(tables[0], luminance);
    EXPECT_EQ(tables[1], chrominance);

    // Listed once: the record that came back through the list's listener adds no second row.
    pump();
    Texts ids = listed();
    EXPECT_EQ(ids.size(), before + 1);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 1);
    EXPECT_FALSE(ignoring());
    ++before;
  }
}

TEST_F(FotosE2ETest, AFailedUploadLeavesNoRecordNoRowAndTheFlagAsItWas) {
  seedTaskAndComment(0);
  ASSERT_TRUE(signIn("ana@tienda.mx"));
  auto screen = openFotosAsRoot();
  ASSERT_TRUE(screen);
  ASSERT_TRUE(
      driver().runUntil([&] { return screen->photoCheckDone() && !screen->author().empty(); }, kWait));
  backend_->storage().failNext(1, 500);
  ASSERT_TRUE(takePhoto());
  EXPECT_EQ(screen->fotos().size(), 1u); // listed at once from the camera's picture
  ASSERT_TRUE(driver().runUntil([&] { return screen->uploadsRunning() == 0; }, kWait));
  pump();
  EXPECT_TRUE(listed().empty());
  EXPECT_TRUE(screen->fotos().empty());
  EXPECT_TRUE(read("/fotos").isNull());
  EXPECT_EQ(foto(), Value(0));
  EXPECT_EQ(backend_->storage().objectCount(), 0u);
  // Every begin had exactly one end: none left over, none without its begin.
  EXPECT_EQ(onMain([] { return uikit::Application::sharedApplication().ignoreCount(); }), 0);
  EXPECT_EQ(onMain([] { return uikit::Application::sharedApplication().unbalancedEnds(); }), 0u);
}

TEST_F(FotosE2ETest, OnlyPhotosWhoseObjectArrivesWithinOneMiBAreListed) {
  seedTaskAndComment(1);
  const std::string small = "0A000000-0000-4000-8000-000000000001";
  const std::string large = "0A000000-0000-4000-8000-000000000002";
  const std::string missing = "0A000000-0000-4000-8000-000000000003";
  const std::string exactlyOneMiB = "0A000000-0000-4000-8000-000000000004";
  seedPhoto(small, "x1", "Olga", smallJpeg_);
  std::string padded = smallJpeg_;
  padded.resize(1048577, '\0');
  seedPhoto(large, "x1", "Olga", padded);
  seedPhoto(missing, "x1", "Olga", std::nullopt);
  padded.resize(1048576);
  seedPhoto(exactlyOneMiB, "x1", "Olga", padded);
  ASSERT_TRUE(signIn("ana@tienda.mx"));
  auto screen = openFotosAsRoot();
  ASSERT_TRUE(screen);
  ASSERT_TRUE(driver().runUntil([&] { return listed().size() == 2 && !ignoring(); }, kWait));
  pump();
  Texts ids = listed();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (Texts{small, exactlyOneMiB}));
  // The pictures are decoded off the main queue once downloaded.
  ASSERT_TRUE(driver().runUntil([] { return FotosViewController::picturesBeingDecoded() == 0; }, kWait));
  auto rows = driver().rows("table");
  EXPECT_EQ(rows[0]["txtOwner"], "Olga");
  EXPECT_EQ(rows[0]["txtOwnID"], "x1");
  EXPECT_EQ(rows[0]["txtDate"], "Tue Mar 06 2018 10:00");
  EXPECT_EQ(rows[0]["imgView"], "8x8");
  EXPECT_EQ(foto(), Value(1)); // photo records exist: the flag is left alone
  EXPECT_FALSE(ignoring());
}

TEST_F(FotosE2ETest, ACommentWithoutPhotoRecordsGetsFotoZeroWhenItsListOpens) {
  seedTaskAndComment(1);
  ASSERT_TRUE(signIn("ana@tienda.mx"));
  auto screen = openFotosAsRoot();
  ASSERT_TRUE(screen);
  ASSERT_TRUE(driver().runUntil([&] { return foto() == Value(0); }, kWait));
  EXPECT_TRUE(listed().empty());
}

TEST_F(FotosE2ETest, IdsThatAreNotIdsReadAndWriteNothing) {
  seedTaskAndComment(1);
  seedPhoto("0A000000-0000-4000-8000-000000000001", ana_, "Ana", smallJpeg_);
  ASSERT_TRUE(signIn("ana@tienda.mx"));
  const std::string good = "0A000000-0000-4000-8000-000000000001";
  struct Case {
    std::string task, comm, fID;
  };
  for (const Case& bad : {Case{"../tasks", comm_, good}, Case{task_, "a/b", good}, Case{task_, "", good},
                          Case{"$x", comm_, good}, Case{task_, comm_, "../../x"}, Case{task_, comm_, ""}}) {
    SCOPED_TRACE(bad.task + " " + bad.comm + " " + bad.fID);
    if (bad.fID == good) {
      auto screen = openFotosAsRoot(bad.task, bad.comm);
      ASSERT_TRUE(screen);
      pump();
      EXPECT_EQ(screen->taskid(), "");
      onMain([&] { screen->oncomplete(uikit::Image::imageWithData(smallJpeg_), good, "Ana", "d"); });
      EXPECT_TRUE(listed().empty());
    } else {
      auto viewer = onMain([&] {
        UserDefaults::standard()->setObject("taskid", Value(bad.task));
        UserDefaults::standard()->setObject("commid", Value(bad.comm));
        UserDefaults::standard()->setObject("fID", Value(bad.fID));
        UserDefaults::standard()->setObject("fOwn", Value(ana_));
        auto screen = instantiateMainScene(kFotoReviewScene);
        driver().setRoot(screen);
        return std::dynamic_pointer_cast<FotoReviewViewController>(screen);
      });
      ASSERT_TRUE(viewer);
      onMain([&] { viewer->elminFoto(); });
      pump();
      EXPECT_FALSE(viewer->downloadDone());
      EXPECT_FALSE(onMain([&] { return viewer->btElim()->isEnabled(); }));
    }
    EXPECT_EQ(foto(), Value(1));
    EXPECT_EQ(backend_->storage().objectCount(), 1u);
    EXPECT_TRUE(read(photoPath(good)).isDictionary());
  }
}

TEST_F(FotosE2ETest, TheViewerZoomsWithinOneToSixAndOffersDeleteToTheUploaderOnly) {
  seedTaskAndComment(1);
  ASSERT_TRUE(signIn("ana@tienda.mx"));
  const std::string mine = "0A000000-0000-4000-8000-000000000001";
  const std::string olgas = "0A000000-0000-4000-8000-000000000002";
  const std::string prefix = "0A000000-0000-4000-8000-000000000003";
  seedPhoto(mine, ana_, "Ana", smallJpeg_);
  seedPhoto(olgas, olga_, "Olga", smallJpeg_);
  seedPhoto(prefix, ana_.substr(0, ana_.size() - 1), "Ana", smallJpeg_);
  for (auto [id, enabled] : {std::pair{mine, true}, {olgas, false}, {prefix, false}}) {
    SCOPED_TRACE(id);
    auto list = openFotosAsRoot();
    ASSERT_TRUE(driver().runUntil([&] { return listed().size() == 3 && !ignoring(); }, kWait));
    ASSERT_TRUE(choose(id));
    EXPECT_TRUE(onMain([&] { return list->fotos().empty(); }));
    EXPECT_TRUE(listed().empty()); // emptied and reloaded before the viewer opened
    auto viewer = std::dynamic_pointer_cast<FotoReviewViewController>(driver().topController());
    ASSERT_TRUE(viewer);
    ASSERT_TRUE(driver().runUntil([&] { return viewer->downloadDone() && !ignoring(); }, kWait));
    EXPECT_EQ(onMain([&] { return viewer->btElim()->isEnabled(); }), enabled);
    EXPECT_EQ(onMain([&] { return viewer->imgView()->image() ? viewer->imgView()->image()->width() : 0; }),
              8);
    for (auto [asked, kept] : {std::pair{10.0, 6.0}, {0.5, 1.0}, {3.0, 3.0}, {6.0, 6.0}, {1.0, 1.0}}) {
      ASSERT_TRUE(driver().zoom("scrollview", asked));
      EXPECT_EQ(onMain([&] { return viewer->scrollview()->zoomScale(); }), kept) << asked;
    }
  }
}

TEST_F(FotosE2ETest, DeleteRemovesTheObjectThenTheRecordThenTheListSetsFotoZero) {
  seedTaskAndComment(1);
  ASSERT_TRUE(signIn("ana@tienda.mx"));
  const std::string id = "0A000000-0000-4000-8000-000000000001";
  seedPhoto(id, ana_, "Ana", smallJpeg_);
  openFotosAsRoot();
  ASSERT_TRUE(driver().runUntil([&] { return listed().size() == 1 && !ignoring(); }, kWait));
  ASSERT_TRUE(choose(id));
  auto viewer = std::dynamic_pointer_cast<FotoReviewViewController>(driver().topController());
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(driver().runUntil([&] { return viewer->downloadDone() && !ignoring(); }, kWait));

  // An injected storage failure keeps the object and the record, is told, and leaves the person on
  // the viewer; back on the list the photo is still there.
  backend_->storage().failNext(1, 500);
  ASSERT_TRUE(driver().tap("btElim"));
  ASSERT_TRUE(driver().runUntil([&] { return driver().alert().has_value(); }, kWait)) << driver().dump();
  ASSERT_TRUE(driver().tapAlert("Cerrar"));
  ASSERT_TRUE(driver().tap("btRegresar"));
  ASSERT_TRUE(driver().runUntil(
      [&] { return std::dynamic_pointer_cast<FotosViewController>(driver().topController()) != nullptr; },
      kWait));
  ASSERT_TRUE(driver().runUntil([&] { return listed().size() == 1 && !ignoring(); }, kWait));
  EXPECT_TRUE(objectExists(id));
  EXPECT_TRUE(read(photoPath(id)).isDictionary());
  EXPECT_EQ(foto(), Value(1));

  ASSERT_TRUE(choose(id));
  viewer = std::dynamic_pointer_cast<FotoReviewViewController>(driver().topController());
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(driver().runUntil([&] { return viewer->downloadDone() && !ignoring(); }, kWait));
  ASSERT_TRUE(driver().tap("btElim"));
  bool recordBeforeObject = false;
  ASSERT_TRUE(driver().runUntil(
      [&] {
        bool recordGone = read(photoPath(id)).isNull();
        if (recordGone && objectExists(id)) recordBeforeObject = true;
        return recordGone && foto() == Value(0);
      },
      kWait));
  EXPECT_FALSE(recordBeforeObject);
  EXPECT_FALSE(objectExists(id));
  auto list = std::dynamic_pointer_cast<FotosViewController>(driver().topController());
  ASSERT_TRUE(list);
  pump();
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(countPresented<FotoReviewViewController>(), 0u);
}

TEST_F(FotosE2ETest, ReviewToPhotosToViewerAndBackLeavesOneOfEachAndOneListen) {
  seedTaskAndComment(1);
  const std::string id = "0A000000-0000-4000-8000-000000000001";
  seedPhoto(id, ana_, "Ana", smallJpeg_);
  ASSERT_TRUE(signIn("ana@tienda.mx"));
  ASSERT_TRUE(showTabBarAndSettle());
  onMain([&] {
    UserDefaults::standard()->setObject("taskid", Value(task_));
    showScene(instantiateMainScene(kReviewScene), kReviewScene);
  });
  auto review = std::dynamic_pointer_cast<ReviewTaskViewController>(driver().topController());
  ASSERT_TRUE(review);
  ASSERT_TRUE(driver().runUntil([&] { return review->comments().size() == 1 && !ignoring(); }, kWait));
  // The table's reload of the thread.
  ASSERT_TRUE(driver().runUntil([&] { return driver().rows("table").size() == 1; }, kWait));
  ASSERT_TRUE(driver().selectRow("table", 0));
  std::weak_ptr<FotosViewController> firstList =
      std::dynamic_pointer_cast<FotosViewController>(driver().topController());
  ASSERT_TRUE(firstList.lock());
  ASSERT_TRUE(driver().runUntil([&] { return listed().size() == 1 && !ignoring(); }, kWait));
  ASSERT_TRUE(choose(id));
  std::weak_ptr<FotoReviewViewController> viewer =
      std::dynamic_pointer_cast<FotoReviewViewController>(driver().topController());
  ASSERT_TRUE(viewer.lock());
  ASSERT_TRUE(driver().runUntil([&] { return viewer.lock()->downloadDone() && !ignoring(); }, kWait));

  const std::string path = "/fotos/" + task_ + "/" + comm_;
  ASSERT_TRUE(driver().tap("btRegresar"));
  ASSERT_TRUE(driver().runUntil([&] { return listed().size() == 1 && !ignoring(); }, kWait));
  // The screens the return left go once the main queue has let go of them.
  EXPECT_TRUE(driver().runUntil([&] { return firstList.expired(); }, kWait));
  EXPECT_TRUE(driver().runUntil([&] { return viewer.expired(); }, kWait));
  EXPECT_EQ(countPresented<ReviewTaskViewController>(), 1u);
  EXPECT_EQ(countPresented<FotosViewController>(), 1u);
  EXPECT_EQ(countPresented<FotoReviewViewController>(), 0u);
  EXPECT_EQ(presented().size(), 2u);
  EXPECT_TRUE(driver().runUntil(
      [&] { return backend_->database().listenCount(ns(), path, std::nullopt) == 1; }, kWait));

  ASSERT_TRUE(driver().tap("btCancelar"));
  ASSERT_TRUE(driver().runUntil(
      [&] {
        return std::dynamic_pointer_cast<ReviewTaskViewController>(driver().topController()) != nullptr;
      },
      kWait));
  EXPECT_EQ(countPresented<ReviewTaskViewController>(), 1u);
  EXPECT_EQ(countPresented<FotosViewController>(), 0u);
  EXPECT_EQ(presented().size(), 1u);
  EXPECT_TRUE(driver().runUntil(
      [&] { return backend_->database().listenCount(ns(), path, std::nullopt) == 0; }, kWait));
  // The tab bar under the review reloaded its list when it was uncovered for a moment.
  EXPECT_TRUE(driver().runUntil([&] { return !ignoring(); }, kWait));
  EXPECT_EQ(onMain([] { return uikit::Application::sharedApplication().unbalancedEnds(); }), 0u);
}

} // namespace
} // namespace vod::app::testing
