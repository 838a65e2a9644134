// Notices: what the app has to tell the person about work that ended after they left the screen
// that started it (a task refused once the form had gone, a photo that could not be stored after
// the photo list was left, a comment the server refused). Each is a one-button "Cerrar" alert over
// whatever screen is on top, so the person learns of it wherever they are. A notice is shown in the
// turn of the main queue after it was told, over the screen on top by then (one that replaces
// another in the same turn, say), and it stays until the person closes it: when the screen under
// it is replaced, it is shown again over the new one. Notices wait their turn: while another alert
// is shown, the next one is shown once it has gone, in the order they were told. Without a window
// (the app is not on screen) a notice is only written to the log.
//
// Thread safety: main queue only.
#pragma once

#include <string>

namespace vod::app {

void tellPerson(const std::string& title, const std::string& message);

} // namespace vod::app
