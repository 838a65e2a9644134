/*
 * The placeholder is a function-local static, so concurrent first calls still build one.
 */
#include "database/sync/VODServerValue.h"

namespace vod {

const Dictionary& VODServerValue::timestamp() {
  static const Dictionary placeholder{{".sv", Value("timestamp")}};
  return placeholder;
}

} // namespace vod
