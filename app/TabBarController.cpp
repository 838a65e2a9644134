/*
 * Opens a new tab bar on the tab requested through a shared user default.
 */
#include "app/TabBarController.h"

#include "platform/stores/UserDefaults.h"
#include "platform/threads/DispatchQueue.h"

#include <iostream>

namespace vod::app {

void TabBarController::viewDidLoad() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  uikit::TabBarController::viewDidLoad();
  auto defaults = UserDefaults::standard();
  Value select = defaults->objectForKey("select");
  if (!select.isNumber()) return;
  int64_t index = select.asInt64();
  std::cout << index << std::endl;
  setSelectedIndex(index);
  // After a stored 2 has opened tab 2, the next bar to load reads 0.
  defaults->setObject("select", Value(int64_t{0}));
}

} // namespace vod::app
