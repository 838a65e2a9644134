/*
 * Builds alert controllers and runs the action chosen by index. Actions and text fields gather in
 * two vectors, and a field joins the view either at once or when loadView() runs. performAction()
 * dismisses the alert first and only then calls the handler.
 */
#include "platform/uikit/Alert.h"

namespace vod::uikit {

std::shared_ptr<AlertAction> AlertAction::actionWithTitle(std::string title, Style style, Handler handler) {
  return std::make_shared<AlertAction>(std::move(title), style, std::move(handler));
}

std::shared_ptr<AlertController>
AlertController::alertControllerWithTitle(std::string title, std::string message, Style preferredStyle) {
  return std::make_shared<AlertController>(std::move(title), std::move(message), preferredStyle);
}

AlertController::AlertController(std::string title, std::string message, Style preferredStyle)
    : message_(std::move(message)), style_(preferredStyle) {
  setTitle(std::move(title));
  setModalPresentationStyle(ModalPresentationStyle::OverFullScreen);
}

void AlertController::addAction(std::shared_ptr<AlertAction> action) {
  VOD_UIKIT_DCHECK_MAIN();
  if (!action) return;
  actions_.push_back(std::move(action));
  detail::noteChange();
}

void AlertController::addTextFieldWithConfigurationHandler(const std::function<void(TextField&)>& configure) {
  VOD_UIKIT_DCHECK_MAIN();
  auto field = std::make_shared<TextField>();
  field->setName("alertField" + std::to_string(textFields_.size()));
  textFields_.push_back(field);
  // A field added before the view loads waits in textFields_ for loadView(); one added later must
  // join the view here, since loadView() has already run.
  if (isViewLoaded()) view()->addSubview(field);
  if (configure) configure(*field);
  detail::noteChange();
}

void AlertController::loadView() {
  ViewController::loadView();
  auto root = view();
  for (auto& field : textFields_) root->addSubview(field);
}

bool AlertController::performAction(size_t index) {
  VOD_UIKIT_DCHECK_MAIN();
  if (index >= actions_.size() || !actions_[index]->isEnabled()) return false;
  // Dismissal may release the last outside reference to this controller, so it and the chosen
  // action are held until the handler returns.
  auto keep = shared_from_this();
  auto action = actions_[index];
  dismissViewControllerAnimated(true, nullptr);
  if (action->handler()) action->handler()(*action);
  return true;
}

} // namespace vod::uikit
