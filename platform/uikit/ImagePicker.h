// The image picker and where its pictures come from.
//
// ImagePickerController is a full-screen controller. When it appears it asks its CameraSource for a
// picture; the source answers once, on the main queue, with an image or with nothing (the user
// cancelled). A picture goes to the delegate's imagePickerControllerDidFinishPickingMediaWithInfo
// under kImagePickerControllerOriginalImage; a cancel to imagePickerControllerDidCancel, whose
// default dismisses the picker.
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
#include <string>

namespace vod::uikit {

inline constexpr const char* kImagePickerControllerOriginalImage = "UIImagePickerControllerOriginalImage";
using MediaInfo = std::map<std::string, std::shared_ptr<const Image>>;

class CameraSource {
 public:
  // Called once with the picture, or with nullptr when the user cancelled.
  using Completion = std::function<void(std::shared_ptr<const Image>)>;
  virtual ~CameraSource() = default;
  // Starts taking one picture. A new request replaces one still waiting (which is then dropped).
  virtual void requestPicture(Completion completion) = 0;
  // A driver's answer to the waiting request, whatever the source shows the person (a test or a
  // scripted peer picks "the photo" this way): the picture in the file, or a cancel. Each returns
  // false, leaving the request waiting, when nothing waits or (deliverFile) the file is not a JPEG
  // or PNG picture.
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
};

class ImagePickerController : public ViewController {
 public:
  enum class SourceType { PhotoLibrary = 0, Camera = 1, SavedPhotosAlbum = 2 };

  ImagePickerController();

  SourceType sourceType() const { return sourceType_; }
  void setSourceType(SourceType type);
  void setDelegate(std::weak_ptr<ImagePickerControllerDelegate> delegate) { delegate_ = std::move(delegate); }
  std::shared_ptr<ImagePickerControllerDelegate> delegate() const { return delegate_.lock(); }
  std::shared_ptr<CameraSource> cameraSource() const { return source_; }
  void setCameraSource(std::shared_ptr<CameraSource> source) { source_ = std::move(source); }
  bool isWaitingForPicture() const { return waiting_; }

  void viewDidAppear(bool animated) override;

 private:
  void finish(std::shared_ptr<const Image> image);

  SourceType sourceType_ = SourceType::PhotoLibrary;
  std::weak_ptr<ImagePickerControllerDelegate> delegate_;
  std::shared_ptr<CameraSource> source_;
  bool waiting_ = false;
  uint64_t request_ = 0;
};

} // namespace vod::uikit
