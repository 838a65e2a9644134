/*
 * Carries a picture request from a picker's appearance to its delegate. viewDidAppear leaves a
 * callback with the picker's source; the source's answer runs that callback, which enters finish,
 * and finish passes the file or the cancel to the delegate. By default the file is decoded on the
 * picture queue and the result returns to the main queue. The callbacks hold the picker weakly, so
 * one released meanwhile gets no answer.
 */
#include "platform/uikit/ImagePicker.h"

#include "platform/threads/DispatchQueue.h"

#include <mutex>

namespace vod::uikit {
namespace {
std::mutex gSourceMutex;
// Allocated once and never freed, so it outlasts static destruction. Callers hold gSourceMutex
// while they use the reference, which is to the shared pointer itself.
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
  // Null installs a fresh headless source, so shared() never returns null. Pickers already
  // constructed keep the source they took.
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
  if (Image::checkFile(path) != Image::Refusal::None) return false;
  // Emptied before the call, because the completion may request another picture and clearing
  // pending_ afterwards would drop that request.
  auto completion = std::move(pending_);
  pending_ = nullptr;
  completion(path);
  return true;
}

bool HeadlessCameraSource::cancel() {
  VOD_UIKIT_DCHECK_MAIN();
  if (!pending_) return false;
  auto completion = std::move(pending_);
  pending_ = nullptr;
  completion(std::nullopt);
  return true;
}

void ImagePickerControllerDelegate::imagePickerControllerDidCancel(ImagePickerController& picker) {
  picker.dismissViewControllerAnimated(true, nullptr);
}

void ImagePickerControllerDelegate::imagePickerControllerDidPickPictureFile(
    ImagePickerController& picker, const std::filesystem::path& file) {
  VOD_UIKIT_DCHECK_MAIN();
  std::weak_ptr<ImagePickerController> weak =
      std::static_pointer_cast<ImagePickerController>(picker.shared_from_this());
  ImagePickerController::pictureQueue()->async([weak, file] {
    std::shared_ptr<const Image> image = Image::readFile(file).image;
    DispatchQueue::main()->async([weak, image = std::move(image)] {
      auto picker = weak.lock();
      // The delegate is looked up after decoding, so one set in the meantime receives the picture.
      auto delegate = picker ? picker->delegate() : nullptr;
      if (!delegate) return;
      MediaInfo info;
      if (image) info.emplace(kImagePickerControllerOriginalImage, image);
      delegate->imagePickerControllerDidFinishPickingMediaWithInfo(*picker, info);
    });
  });
}

std::shared_ptr<DispatchQueue> ImagePickerController::pictureQueue() {
  static const std::shared_ptr<DispatchQueue> queue = DispatchQueue::serial("org.vod.uikit.pictures");
  return queue;
}

ImagePickerController::ImagePickerController() : source_(CameraSource::shared()) {}

void ImagePickerController::setSourceType(SourceType type) {
  detail::noteChange();
  sourceType_ = type;
}

void ImagePickerController::viewDidAppear(bool) {
  if (waiting_ || !source_) return;
  waiting_ = true;
  // If request 1 is answered again after request 2 has begun, request_ is 2 and the late answer is
  // dropped. waiting_ is set before the source is asked, since a source that answers at once
  // clears it in finish.
  uint64_t request = ++request_;
  std::weak_ptr<ImagePickerController> weak =
      std::static_pointer_cast<ImagePickerController>(shared_from_this());
  source_->requestPicture([weak, request](std::optional<std::filesystem::path> file) {
    auto picker = weak.lock();
    if (!picker || picker->request_ != request) return;
    picker->finish(std::move(file));
  });
}

void ImagePickerController::finish(std::optional<std::filesystem::path> file) {
  VOD_UIKIT_DCHECK_MAIN();
  waiting_ = false;
  // Keeps the picker alive until finish returns, whatever the delegate releases.
  auto keep = shared_from_this();
  auto delegate = delegate_.lock();
  if (!file) {
    if (delegate)
      delegate->imagePickerControllerDidCancel(*this);
    else
      dismissViewControllerAnimated(true, nullptr);
    return;
  }
  if (delegate) {
    delegate->imagePickerControllerDidPickPictureFile(*this, *file);
  } else {
    dismissViewControllerAnimated(true, nullptr);
  }
}

} // namespace vod::uikit
