// ViewController: the login screen (scene "LoginV"). Signs a staff member in with e-mail and
// password and opens the tab bar.
//
// The password is never kept on the device: the screen stores the e-mail ("usuario") and the
// signed-in flag ("logged" "1") and removes any "clave" an older version left behind. A launch with
// "logged" "1" and a user restored by authentication from the keychain goes to the tab bar at once,
// with no sign-in request; otherwise the form shows the stored e-mail and waits for the user, with
// the ways to sign up ("Registrarse") and to reset a forgotten password under the sign-in button.
//
// A sign-in holds touches for the busy overlay's bound at most (BusyToken.h); while it runs, another
// tap on "Entrar" sends nothing.
//
// Thread safety: main queue only (authentication completions arrive there).
#pragma once

#include "app/ActivityInicator.h"
#include "app/BusyToken.h"
#include "platform/uikit/Controls.h"
#include "platform/uikit/ViewController.h"

#include <memory>
#include <string>

namespace vod {
class VODAuth;
}

namespace vod::app {

class ViewController : public uikit::ViewController {
 public:
  ViewController();

  void loadView() override;
  void viewDidLoad() override;

  // The sign-in button's action.
  void LogIn();
  // Open the sign-up scene ("registro") and the password-reset scene ("reset") over this screen,
  // on its navigation stack (the window's back control returns here).
  void openSignUp();
  void openReset();
  // Sends the sign-in request with the two fields as they stand.
  void loginTry();
  void hideKeyboardWhenTappedAround();
  void dismissKeyboard();

  const std::string& loggedIn() const { return loggedIn_; }

 private:
  std::shared_ptr<ActivityInicator> actInd_;
  std::string loggedIn_ = "0";
  std::shared_ptr<uikit::TextField> txtCorreo_;
  std::shared_ptr<uikit::TextField> txtPass_;
  std::unique_ptr<BusyToken> busy_;
  bool signingIn_ = false; // a sign-in request has not answered yet
};

} // namespace vod::app
