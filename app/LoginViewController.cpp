/*
 * Builds the sign-in form, decides on load whether it can be skipped, and otherwise turns a tap on
 * the button into one authentication request. LogIn guards against a second tap and puts up the
 * busy overlay, then loginTry sends the field texts; its completion clears both and either opens
 * the tab bar or shows an alert. The stored "logged" and "usuario" values link launches: a
 * successful sign-in writes them and viewDidLoad reads them. The text fields are created in
 * loadView, so it must run before the other steps.
 */
#include "app/LoginViewController.h"

#include "app/Layout.h"
#include "app/Scenes.h"
#include "app/StoredText.h"
#include "app/ViewParts.h"
#include "auth/VODAuth.h"
#include "auth/VODUser.h"
#include "platform/stores/UserDefaults.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/uikit/Alert.h"

#include <iostream>

namespace vod::app {

ViewController::ViewController() : actInd_(std::make_shared<ActivityInicator>()) {
  setTitle("Login");
}

void ViewController::loadView() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  auto root = std::make_shared<uikit::View>(uikit::mainScreenBounds());
  txtCorreo_ = namedView<uikit::TextField>("txtCorreo");
  txtCorreo_->setPlaceholder("Correo");
  txtPass_ = namedView<uikit::TextField>("txtPass");
  txtPass_->setPlaceholder("Contraseña");
  txtPass_->setSecureTextEntry(true);
  auto login = namedView<uikit::Button>("btLogin");
  login->setTitle("Entrar");
  // The button is kept by this controller's own view, so a strong capture in its action would form
  // a cycle and keep the screen alive.
  std::weak_ptr<uikit::ViewController> weak = weak_from_this();
  login->addTarget(
      [weak] {
        if (auto self = std::static_pointer_cast<ViewController>(weak.lock())) self->LogIn();
      },
      uikit::ControlEvent::TouchUpInside);
  // The ways to a new account and to a forgotten password.
  auto signUp = screenButton(*this, "btRegistro", "Registrarse", &ViewController::openSignUp);
  auto reset = screenButton(*this, "btOlvido", "¿Olvidó su contraseña?", &ViewController::openReset);
  for (auto view :
       std::initializer_list<std::shared_ptr<uikit::View>>{txtCorreo_, txtPass_, login, signUp, reset})
    root->addSubview(view);
  stackLayout(*root, {{txtCorreo_}, {txtPass_}, {login}, {signUp}, {reset}});
  setView(root);
}

void ViewController::viewDidLoad() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  uikit::ViewController::viewDidLoad();
  hideKeyboardWhenTappedAround();
  auto defaults = UserDefaults::standard();
  // The password is never kept; one stored by an older version is removed.
  if (!defaults->objectForKey("clave").isNull()) defaults->removeObject("clave");
  // The flag may be stored as text or as a number; both become text, so the number 1 compares
  // equal to "1" below. With any other type, or no value, loggedIn_ keeps its initial "0" and the
  // form stays.
  Value logged = defaults->objectForKey("logged");
  if (logged.isString())
    loggedIn_ = logged.asString();
  else if (logged.isNumber())
    loggedIn_ = std::to_string(logged.asInt64());
  txtCorreo_->setText(storedText(*defaults, "usuario"));
  txtPass_->setText("");
  if (loggedIn_ == "1" && VODAuth::auth()->currentUser()) {
    // Restored from the keychain: straight to the tab bar, no request.
    showScene(instantiateMainScene(kTabBarScene), kTabBarScene);
  }
}

void ViewController::LogIn() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  // This test comes before busy_ is assigned, because a new token would replace the one belonging
  // to the request still running.
  if (signingIn_) return; // the one running answers
  busy_ = std::make_unique<BusyToken>(actInd_, view());
  loginTry();
}

void ViewController::loginTry() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  std::weak_ptr<uikit::ViewController> weak = weak_from_this();
  // loginTry neither tests this flag nor creates the overlay; LogIn does both. A direct call
  // therefore reaches the completion with busy_ null, hence the checks there.
  signingIn_ = true;
  VODAuth::auth()->signInWithEmail(
      txtCorreo_->text(), txtPass_->text(), [weak](std::shared_ptr<VODUser>, OptionalError error) {
        auto self = std::static_pointer_cast<ViewController>(weak.lock());
        // If the screen is gone when the answer comes, nothing is stored and no scene is opened.
        if (!self) return;
        self->signingIn_ = false;
        if (!error) {
          auto defaults = UserDefaults::standard();
          defaults->setObject("usuario", Value(self->txtCorreo_->text()));
          defaults->setObject("logged", Value(std::string("1")));
          if (self->busy_) self->busy_->end();
          self->busy_.reset();
          // Replaces the window's root: this screen is released with it.
          showScene(instantiateMainScene(kTabBarScene), kTabBarScene);
          return;
        }
        std::cout << "error: " << std::endl;
        // The overlay holds touches, so it ends before the alert that needs a tap to close.
        if (self->busy_) self->busy_->end();
        self->busy_.reset();
        auto alert = uikit::AlertController::alertControllerWithTitle(
            "Login Error", "Usuario o contraseña incorrectos, vuelva a intentar",
            uikit::AlertController::Style::Alert);
        alert->addAction(uikit::AlertAction::actionWithTitle("Cerrar", uikit::AlertAction::Style::Default));
        self->presentViewController(alert, true, nullptr);
      });
}

void ViewController::openSignUp() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  showViewController(instantiateMainScene(kSignUpScene), shared_from_this());
}

void ViewController::openReset() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  showViewController(instantiateMainScene(kResetScene), shared_from_this());
}

void ViewController::hideKeyboardWhenTappedAround() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  std::weak_ptr<uikit::ViewController> weak = weak_from_this();
  auto recognizer = std::make_shared<uikit::TapGestureRecognizer>([weak] {
    if (auto self = std::static_pointer_cast<ViewController>(weak.lock())) self->dismissKeyboard();
  });
  // With cancelling on, a recognized tap would cancel the touch for the view under it, and the
  // buttons could miss their TouchUpInside.
  recognizer->setCancelsTouchesInView(false);
  view()->addGestureRecognizer(recognizer);
}

void ViewController::dismissKeyboard() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  view()->endEditing(true);
}

} // namespace vod::app
