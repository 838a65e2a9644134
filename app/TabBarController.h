// TabBarController: the app's main tab bar, scene "tabbar" of the storyboard "Main". A screen that
// wants a new tab bar to open on a given tab leaves its index in the user default "select"; the
// tab bar uses it once when its view loads and writes 0 back.
//
// Thread safety: main queue only.
#pragma once

#include "platform/uikit/Containers.h"

namespace vod::app {

class TabBarController : public uikit::TabBarController {
 public:
  // When "select" holds a number n: prints n as a line, selects tab n and stores 0 in "select".
  // A missing or non-number value changes nothing.
  void viewDidLoad() override;
};

} // namespace vod::app
