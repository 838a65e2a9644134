// Instance identity's entry in the component table: "VODInstanceID", whose instanceID hook answers
// the shared VODInstanceID behind the interface messaging uses (core/VODInstanceIDInterop.h).
// The app's entry point calls VODInstanceIDRegisterComponent() with the other components.
#pragma once

#include "core/VODComponentRegistry.h"

namespace vod {

// The component, with its instanceID hook.
VODComponent VODInstanceIDComponent();
// Enters it in the table under kVODComponentInstanceID.
void VODInstanceIDRegisterComponent();

} // namespace vod
