// Notices: what the app has to tell the person about work that ended after they left the screen
// that started it (a task refused once the form had gone, a photo that could not be stored after
// the photo list was left, a comment the server refused). Each is a one-button "Cerrar" alert over
// whatever screen is on top, so the person learns of it wherever they are. A notice is shown in the
// turn of the main queue after it was told, over the screen on top by then (one that replaces
// another in the same turn, say), and it stays until the person closes it: when the screen under
// it is replaced, it is shown again over the new one. Notices wait their turn: while another alert
// is shown, the next one is shown once it has gone, in the order they were told.
//
// A notice belongs to the person it is told to (their uid), as their photos do: it is shown only
// while that person is the signed-in user. One told while they are away (signed out, another person
// signed in), or taken off the screen by their sign-out, waits for their next sign-in on this device
// while the app runs; it is never shown over the login screen nor to another person. Without a
// window (the app is not on screen) a notice of the signed-in person is only written to the log.
// Notices told under an earlier launch of the default app are dropped (logged) with it.
//
// Thread safety: main queue only.
#pragma once

#include <functional>
#include <string>

namespace vod::app {

// Tells `uid` (the uid of the person the work was done for; "" only for what is meant for nobody
// signed in) `title` and `message`.
void tellPerson(const std::string& uid, const std::string& title, const std::string& message);

// Who the signed-in user is, as the notices see it: the default app's (signedInUid) unless a test
// without an app gives `source` here; nullptr gives the default app's back.
void setNoticesSignedInUidForTesting(std::function<std::string()> source);

} // namespace vod::app
