// The delegate of an image picker in the window's suites: it keeps the picture chosen (and closes
// the picker, as the app's screens do) and counts the cancels.
#pragma once

#include "platform/uikit/ImagePicker.h"

#include <memory>

namespace vod::qtui::testing {

class PictureReceiver : public uikit::ImagePickerControllerDelegate {
 public:
  std::shared_ptr<const uikit::Image> picked;
  int cancels = 0;
  void imagePickerControllerDidFinishPickingMediaWithInfo(uikit::ImagePickerController& picker,
                                                          const uikit::MediaInfo& info) override {
    picked = info.at(uikit::kImagePickerControllerOriginalImage);
    picker.dismissViewControllerAnimated(true, nullptr);
  }
  void imagePickerControllerDidCancel(uikit::ImagePickerController& picker) override {
    ++cancels;
    uikit::ImagePickerControllerDelegate::imagePickerControllerDidCancel(picker);
  }
};

} // namespace vod::qtui::testing
