// The image picker and where its pictures come from.
//
// ImagePickerController is a full-screen controller. When it appears it asks its CameraSource for a
// picture; the source answers once, on the main queue, with a picture file or with nothing (the user
// cancelled). A source takes only a file whose header says it is a JPEG or PNG picture the kit
// decodes (Image::checkFile), which it finds at once; decoding the picture may take seconds, so it is
// never done on the main queue. The file goes to the delegate's
// imagePickerControllerDidPickPictureFile, whose default decodes it on pictureQueue() and then hands
// the picture to imagePickerControllerDidFinishPickingMediaWithInfo under
// kImagePickerControllerOriginalImage (no picture there when the file turned out cut short or
// corrupt); a cancel goes to imagePickerControllerDidCancel, whose default dismisses the picker.
//
// The headless source (the default) holds the request until it is handed a JPEG or PNG file, or told
// to cancel; the Qt window installs a source with a file dialog behind it. Every source also takes
// a driver's file or cancel (deliverFile, cancel), so testing::Driver::photoFromFile picks a photo
// under either.
//
// Thread safety: main queue only (checked in debug builds).
#pragma once

#include "platform/uikit/Image.h"
#include "platform/uikit/ViewController.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace vod {
class DispatchQueue;
} // namespace vod

namespace vod::uikit {

inline constexpr const char* kImagePickerControllerOriginalImage = "UIImagePickerControllerOriginalImage";
using MediaInfo = std::map<std::string, std::shared_ptr<const Image>>;

class CameraSource {
 public:
  // Called once with the picture file, or with nullopt when the user cancelled.
  using Completion = std::function<void(std::optional<std::filesystem::path> file)>;
  virtual ~CameraSource() = default;
  // Starts taking one picture. A new request replaces one still waiting (which is then dropped).
  virtual void requestPicture(Completion completion) = 0;
  // A driver's answer to the waiting request, whatever the source shows the person (a test or a
  // scripted peer picks "the photo" this way): the picture in the file, or a cancel. Each returns
  // false, leaving the request waiting, when nothing waits or (deliverFile) the file is not a JPEG
  // or PNG picture the kit takes (Image::checkFile).
  virtual bool deliverFile(const std::filesystem::path& path) = 0;
  virtual bool cancel() = 0;

  // The source new pickers use; the headless one until another is set.
  static std::shared_ptr<CameraSource> shared();
  static void setShared(std::shared_ptr<CameraSource> source);
};

class HeadlessCameraSource : public CameraSource {
 public:
  void requestPicture(Completion completion) override;
  bool hasPendingRequest() const { return static_cast<bool>(pending_); }
  bool deliverFile(const std::filesystem::path& path) override;
  bool cancel() override;

 private:
  Completion pending_;
};

class ImagePickerController;

class ImagePickerControllerDelegate {
 public:
  virtual ~ImagePickerControllerDelegate() = default;
  virtual void imagePickerControllerDidFinishPickingMediaWithInfo(ImagePickerController& picker,
                                                                  const MediaInfo& info) = 0;
  // The default dismisses the picker.
  virtual void imagePickerControllerDidCancel(ImagePickerController& picker);
  // A picture file was chosen. The default decodes it on ImagePickerController::pictureQueue() and
  // then, on the main queue, calls imagePickerControllerDidFinishPickingMediaWithInfo with it (with
  // no picture when the file turned out not whole), unless the picker or its delegate is gone by
  // then. REQUIRES: main queue.
  virtual void imagePickerControllerDidPickPictureFile(ImagePickerController& picker,
                                                       const std::filesystem::path& file);
};

class ImagePickerController : public ViewController {
 public:
  bool isFrameworkClass() const override { return true; }
  enum class SourceType { PhotoLibrary = 0, Camera = 1, SavedPhotosAlbum = 2 };

  ImagePickerController();

  SourceType sourceType() const { return sourceType_; }
  void setSourceType(SourceType type);
  void setDelegate(std::weak_ptr<ImagePickerControllerDelegate> delegate) { delegate_ = std::move(delegate); }
  std::shared_ptr<ImagePickerControllerDelegate> delegate() const { return delegate_.lock(); }
  std::shared_ptr<CameraSource> cameraSource() const { return source_; }
  void setCameraSource(std::shared_ptr<CameraSource> source) { source_ = std::move(source); }
  bool isWaitingForPicture() const { return waiting_; }

  // The serial queue on which pictures chosen are decoded and prepared, one at a time, so that the
  // memory they take together stays within one picture's budget (Image::kDecodeBudgetBytes).
  static std::shared_ptr<DispatchQueue> pictureQueue();

  void viewDidAppear(bool animated) override;

 private:
  void finish(std::optional<std::filesystem::path> file);

  SourceType sourceType_ = SourceType::PhotoLibrary;
  std::weak_ptr<ImagePickerControllerDelegate> delegate_;
  std::shared_ptr<CameraSource> source_;
  bool waiting_ = false;
  uint64_t request_ = 0;
};

} // namespace vod::uikit
