/*
 * Builds a sign-up form and a password-reset form in code and sends what they collect to VODAuth.
 * Both take the same path: a button handler starts the spinner, creates a TouchHold and sets
 * busy_, and the request's completion reports the outcome and calls stopBusy. Completions hold the
 * screen weakly and touch its views, so they must arrive on the main queue, as the check in
 * stopBusy demands. The screens are linked by the "usuario" default, which either can write after
 * a success and the reset form reads to prefill its field.
 */
#include "app/AccountScreens.h"

#include "app/Layout.h"
#include "app/Scenes.h"
#include "app/UserDatabase.h"
#include "app/ViewParts.h"
#include "auth/VODAuth.h"
#include "auth/VODUser.h"
#include "platform/stores/UserDefaults.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/uikit/Alert.h"
#include "platform/uikit/Application.h"

namespace vod::app {

namespace {

// The view owns the recognizer and the screen owns the view, so a strong capture would form a
// cycle and the screen would never be freed. Call this only once a shared_ptr owns the screen: in
// a constructor weak_from_this is empty and taps would do nothing.
template <class Screen> void hideKeyboardWhenTappedAround(Screen& screen) {
  std::weak_ptr<uikit::ViewController> weak = screen.weak_from_this();
  auto recognizer = std::make_shared<uikit::TapGestureRecognizer>([weak] {
    if (auto self = std::static_pointer_cast<Screen>(weak.lock())) self->dismissKeyboard();
  });
  // Otherwise a recognized tap would cancel the touch in the view under the finger, and a button
  // press could be lost.
  recognizer->setCancelsTouchesInView(false);
  screen.view()->addGestureRecognizer(recognizer);
}

// Runs again on each attempt with the same spinner. The centre is read anew each time, and hiding
// when stopped is what lets stopBusy leave the spinner in the view tree.
void startSpinner(uikit::ViewController& screen,
                  const std::shared_ptr<uikit::ActivityIndicatorView>& spinner) {
  spinner->setCenter(screen.view()->center());
  spinner->setHidesWhenStopped(true);
  spinner->setActivityIndicatorViewStyle(uikit::ActivityIndicatorView::Style::Gray);
  screen.view()->addSubview(spinner);
  spinner->startAnimating();
}

} // namespace

// Returns without waiting for the user to close the alert, so callers carry on with their cleanup
// straight away.
void alertas(uikit::ViewController& screen, const std::string& title, const std::string& message) {
  auto alert =
      uikit::AlertController::alertControllerWithTitle(title, message, uikit::AlertController::Style::Alert);
  alert->addAction(uikit::AlertAction::actionWithTitle("Cerrar", uikit::AlertAction::Style::Default));
  screen.presentViewController(alert, true, nullptr);
}

// --- Sign-up.

RegisterViewController::RegisterViewController()
    : activityIndicator_(std::make_shared<uikit::ActivityIndicatorView>()) {
  setTitle("Registro");
}

void RegisterViewController::loadView() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  auto root = std::make_shared<uikit::View>(uikit::mainScreenBounds());
  txtNombre_ = namedView<uikit::TextField>("txtNombre");
  txtNombre_->setPlaceholder("Nombre");
  txtCorreo_ = namedView<uikit::TextField>("txtCorreo");
  txtCorreo_->setPlaceholder("Correo");
  txtPass_ = namedView<uikit::TextField>("txtPass");
  txtPass_->setPlaceholder("Contraseña");
  txtPass_->setSecureTextEntry(true);
  auto registrar = screenButton(*this, "btRegistrar", "Registrar", &RegisterViewController::Registrar);
  for (auto view :
       std::initializer_list<std::shared_ptr<uikit::View>>{txtNombre_, txtCorreo_, txtPass_, registrar})
    root->addSubview(view);
  stackLayout(*root, {{txtNombre_}, {txtCorreo_}, {txtPass_}, {registrar}});
  setView(root);
}

void RegisterViewController::viewDidLoad() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  uikit::ViewController::viewDidLoad();
  hideKeyboardWhenTappedAround(*this);
}

// Undoes the three steps that begin a request: spinner, hold_ and busy_. A call while idle changes
// nothing.
void RegisterViewController::stopBusy() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (!busy_) return;
  busy_ = false;
  activityIndicator_->stopAnimating();
  hold_.reset();
}

// Checks all three fields instead of stopping at the first empty one, so each gets its mark in one
// pass. With only the name filled in, the other two turn red and the result is false. A later call
// clears the border of a field filled since.
bool RegisterViewController::validar() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  bool valid = true;
  for (const auto& field : {txtNombre_, txtCorreo_, txtPass_}) {
    if (field->text().empty()) {
      field->layer().setBorderWidth(1.0);
      field->layer().setBorderColor(uikit::Color::redColor());
      valid = false;
    } else {
      field->layer().setBorderWidth(0.0);
      field->layer().setBorderColor(uikit::Color::grayColor());
    }
  }
  return valid;
}

void RegisterViewController::Registrar() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  // An incomplete form sends nothing: no account without its user record.
  if (!validar()) return;
  if (busy_) return; // the request running answers
  startSpinner(*this, activityIndicator_);
  hold_ = std::make_unique<TouchHold>();
  busy_ = true;
  // Copied now because the fields can change before the answer comes; the record and the
  // alert-free path below must use the address that was submitted.
  std::string correo = txtCorreo_->text();
  std::string nombre = txtNombre_->text();
  std::weak_ptr<uikit::ViewController> weak = weak_from_this();
  VODAuth::auth()->createUserWithEmail(
      correo, txtPass_->text(), [weak, correo, nombre](std::shared_ptr<VODUser> user, OptionalError error) {
        auto self = std::static_pointer_cast<RegisterViewController>(weak.lock());
        if (!self) return;
        // A missing user and a user without an id both end as nullopt, so they share the failure
        // branch even when no error came with them.
        std::optional<std::string> uid = user ? user->uid() : std::nullopt;
        if (error || !uid) {
          self->stopBusy();
          alertas(*self, "Error", error ? error->localizedDescription() : std::string("Vuelva a intentarlo"));
          return;
        }
        // The new person's own database: the record is kept and sent as theirs.
        userDatabaseRoot()
            .child("us3r1nf0")
            .child(*uid)
            .setValue(Dictionary{{"Correo", Value(correo)},
                                 {"Nombre", Value(nombre)},
                                 {"Type", Value(std::string("Vendedor"))},
                                 {"TypeID", Value(10)}});
        auto defaults = UserDefaults::standard();
        defaults->setObject("usuario", Value(correo));
        // Stored as the string "1", not as a number or boolean, so readers must compare it as
        // text.
        defaults->setObject("logged", Value(std::string("1")));
        self->stopBusy();
        showScene(instantiateMainScene(kTabBarScene), kTabBarScene);
      });
}

void RegisterViewController::dismissKeyboard() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  view()->endEditing(true);
}

// --- Password reset.

ResetViewController::ResetViewController()
    : activityIndicator_(std::make_shared<uikit::ActivityIndicatorView>()) {
  setTitle("Recuperar");
}

void ResetViewController::loadView() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  auto root = std::make_shared<uikit::View>(uikit::mainScreenBounds());
  txtEmail_ = namedView<uikit::TextField>("txtEmail");
  txtEmail_->setPlaceholder("Correo");
  auto enviar = screenButton(*this, "btEnviar", "Enviar", &ResetViewController::sendMail);
  root->addSubview(txtEmail_);
  root->addSubview(enviar);
  stackLayout(*root, {{txtEmail_}, {enviar}});
  setView(root);
}

void ResetViewController::viewDidLoad() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  uikit::ViewController::viewDidLoad();
  hideKeyboardWhenTappedAround(*this);
  // A missing or non-string entry leaves the field empty.
  Value stored = UserDefaults::standard()->objectForKey("usuario");
  txtEmail_->setText(stored.isString() ? stored.asString() : std::string());
}

void ResetViewController::stopBusy() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (!busy_) return;
  busy_ = false;
  activityIndicator_->stopAnimating();
  hold_.reset();
}

void ResetViewController::sendMail() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (busy_) return; // the request running answers
  startSpinner(*this, activityIndicator_);
  hold_ = std::make_unique<TouchHold>();
  busy_ = true;
  std::string email = txtEmail_->text();
  // The busy state is already set here, so this branch must call stopBusy itself; without it busy_
  // would stay true and each later tap would return at the top.
  if (email.empty()) {
    alertas(*this, "Ingrese su correo", "Debe ingresar su correo primero");
    stopBusy();
    return;
  }
  std::weak_ptr<uikit::ViewController> weak = weak_from_this();
  VODAuth::auth()->sendPasswordResetWithEmail(email, [weak, email](OptionalError error) {
    auto self = std::static_pointer_cast<ResetViewController>(weak.lock());
    if (!self) return;
    if (error) {
      alertas(*self, "Error", "Vuelva a intentarlo");
      // Selects the rejected address so that typing replaces it.
      self->txtEmail_->selectAll();
    } else {
      alertas(*self, "Completado", "En pocos minutos recibira un correo");
      // Saved only after success, so a failed attempt leaves the remembered address as it was.
      UserDefaults::standard()->setObject("usuario", Value(email));
    }
    self->stopBusy();
  });
}

void ResetViewController::dismissKeyboard() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  view()->endEditing(true);
}

} // namespace vod::app
