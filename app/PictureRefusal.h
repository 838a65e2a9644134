// What the person is told of a picture file the app does not take, by why it was refused
// (Image::Refusal): the picker's file dialog and the photo list say the same.
//
// Thread safety: constants and a pure function.
#pragma once

#include "platform/uikit/Image.h"

namespace vod::app {

inline constexpr const char* kPictureNotRead = "La foto no se pudo leer; intente de nuevo";
inline constexpr const char* kPictureTooLarge =
    "La foto no se pudo leer porque es demasiado grande; elija una más pequeña";
inline constexpr const char* kNotAPicture = "El archivo no es una imagen JPEG o PNG.";
inline constexpr const char* kPictureDamaged = "La foto está dañada y no se pudo leer; elija otra";

inline const char* pictureRefusalText(uikit::Image::Refusal refusal) {
  switch (refusal) {
  case uikit::Image::Refusal::TooLarge:
    return kPictureTooLarge;
  case uikit::Image::Refusal::NotAPicture:
    return kNotAPicture;
  case uikit::Image::Refusal::Damaged:
    return kPictureDamaged;
  default:
    return kPictureNotRead;
  }
}

} // namespace vod::app
