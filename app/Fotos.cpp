#include "app/Fotos.h"

#include "platform/stores/Bundle.h"

namespace vod::app {

Fotos::Fotos() {
  auto bundle = Bundle::main();
  if (!bundle) return;
  for (const char* type : {"png", "jpg"}) {
    auto path = bundle->pathForResource("ImageName", type);
    if (!path.empty()) {
      image = uikit::Image::imageWithContentsOfFile(path);
      if (image) return;
    }
  }
}

} // namespace vod::app
