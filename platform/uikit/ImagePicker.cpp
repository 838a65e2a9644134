#include "platform/uikit/ImagePicker.h"

#include <mutex>

namespace vod::uikit {
namespace {
std::mutex gSourceMutex;
std::shared_ptr<CameraSource>& sharedSource() {
  static auto* source = new std::shared_ptr<CameraSource>(std::make_shared<HeadlessCameraSource>());
  return *source;
}
} // namespace

std::shared_ptr<CameraSource> CameraSource::shared() {
  std::lock_guard lock(gSourceMutex);
  return sharedSource();
}

void CameraSource::setShared(std::shared_ptr<CameraSource> source) {
  std::lock_guard lock(gSourceMutex);
  sharedSource() = source ? std::move(source) : std::make_shared<HeadlessCameraSource>();
}

void HeadlessCameraSource::requestPicture(Completion completion) {
  VOD_UIKIT_DCHECK_MAIN();
  pending_ = std::move(completion);
  detail::noteChange();
}

bool HeadlessCameraSource::deliverFile(const std::filesystem::path& path) {
  VOD_UIKIT_DCHECK_MAIN();
  if (!pending_) return false;
  auto image = Image::imageWithContentsOfFile(path);
  if (!image) return false;
  auto completion = std::move(pending_);
  pending_ = nullptr;
  completion(std::move(image));
  return true;
}

bool HeadlessCameraSource::cancel() {
  VOD_UIKIT_DCHECK_MAIN();
  if (!pending_) return false;
  auto completion = std::move(pending_);
  pending_ = nullptr;
  completion(nullptr);
  return true;
}

void ImagePickerControllerDelegate::imagePickerControllerDidCancel(ImagePickerController& picker) {
  picker.dismissViewControllerAnimated(true, nullptr);
}

ImagePickerController::ImagePickerController() : source_(CameraSource::shared()) {}

void ImagePickerController::setSourceType(SourceType type) {
  detail::noteChange();
  sourceType_ = type;
}

void ImagePickerController::viewDidAppear(bool) {
  if (waiting_ || !source_) return;
  waiting_ = true;
  uint64_t request = ++request_;
  std::weak_ptr<ImagePickerController> weak =
      std::static_pointer_cast<ImagePickerController>(shared_from_this());
  source_->requestPicture([weak, request](std::shared_ptr<const Image> image) {
    auto picker = weak.lock();
    if (!picker || picker->request_ != request) return;
    picker->finish(std::move(image));
  });
}

void ImagePickerController::finish(std::shared_ptr<const Image> image) {
  VOD_UIKIT_DCHECK_MAIN();
  waiting_ = false;
  auto keep = shared_from_this();
  auto delegate = delegate_.lock();
  if (!image) {
    if (delegate)
      delegate->imagePickerControllerDidCancel(*this);
    else
      dismissViewControllerAnimated(true, nullptr);
    return;
  }
  if (delegate) {
    delegate->imagePickerControllerDidFinishPickingMediaWithInfo(
        *this, MediaInfo{{kImagePickerControllerOriginalImage, image}});
  } else {
    dismissViewControllerAnimated(true, nullptr);
  }
}

} // namespace vod::uikit
