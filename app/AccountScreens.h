// The sign-up screen (RegisterViewController, scene "registro") and the password-reset screen
// (ResetViewController, scene "reset"). Both use a gray spinner of their own and a one-button
// "Cerrar" alert (alertas). Neither stores the password. While a request runs, touches are held for
// the busy overlay's bound at most (TouchHold, BusyToken.h) and another tap sends nothing.
//
// Thread safety: main queue only (authentication completions arrive there).
#pragma once

#include "app/BusyToken.h"
#include "platform/uikit/Controls.h"
#include "platform/uikit/ViewController.h"

#include <memory>
#include <string>

namespace vod::app {

// Shared by the account screens: a one-button alert, presented animated over `screen`.
void alertas(uikit::ViewController& screen, const std::string& title, const std::string& message);

class RegisterViewController : public uikit::ViewController {
 public:
  RegisterViewController();

  void loadView() override;
  void viewDidLoad() override;

  // Validates the form first: an incomplete form is marked and nothing is sent. Then creates the
  // account (spinner running, touches ignored until the answer); on success writes the user record
  // us3r1nf0/{uid} = {"Correo", "Nombre", "Type": "Vendedor", "TypeID": 10}, remembers "usuario"
  // and "logged" "1" and shows the tab bar; on failure shows "Error" with the service's text.
  void Registrar();
  // True when none of the three fields is empty; an empty one gets a red border, a filled one none.
  bool validar();
  void dismissKeyboard();

  const std::shared_ptr<uikit::ActivityIndicatorView>& activityIndicator() const {
    return activityIndicator_;
  }

 private:
  void stopBusy();

  std::shared_ptr<uikit::ActivityIndicatorView> activityIndicator_;
  std::shared_ptr<uikit::TextField> txtNombre_;
  std::shared_ptr<uikit::TextField> txtCorreo_;
  std::shared_ptr<uikit::TextField> txtPass_;
  bool busy_ = false;
  std::unique_ptr<TouchHold> hold_;
};

class ResetViewController : public uikit::ViewController {
 public:
  ResetViewController();

  void loadView() override;
  void viewDidLoad() override;

  // Sends a reset message to the typed address; an empty field asks for one and sends nothing.
  void sendMail();
  void dismissKeyboard();

 private:
  void stopBusy();

  std::shared_ptr<uikit::ActivityIndicatorView> activityIndicator_;
  std::shared_ptr<uikit::TextField> txtEmail_;
  bool busy_ = false;
  std::unique_ptr<TouchHold> hold_;
};

} // namespace vod::app
