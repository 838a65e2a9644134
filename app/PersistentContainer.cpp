/*
 * Sets the loaded flag before calling the optional handler with success, synchronously.
 */
#include "app/PersistentContainer.h"

namespace vod::app {

void PersistentContainer::loadPersistentStores(const std::function<void(OptionalError)>& handler) {
  loaded_ = true;
  if (handler) handler(std::nullopt);
}

} // namespace vod::app
