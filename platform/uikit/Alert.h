// AlertController: a title, a message, actions in the order added and optional text fields,
// presented over the screen (over full screen: the screen below stays shown and gets no appearance
// calls). A tapped action (through uikit::Input) first dismisses the alert, then runs its handler,
// so the handler may present another alert.
//
// Thread safety: main queue only (checked in debug builds).
#pragma once

#include "platform/uikit/Controls.h"
#include "platform/uikit/ViewController.h"

namespace vod::uikit {

class AlertAction {
 public:
  enum class Style { Default = 0, Cancel = 1, Destructive = 2 };
  using Handler = std::function<void(AlertAction&)>;

  static std::shared_ptr<AlertAction> actionWithTitle(std::string title, Style style,
                                                      Handler handler = nullptr);
  AlertAction(std::string title, Style style, Handler handler)
      : title_(std::move(title)), style_(style), handler_(std::move(handler)) {}

  const std::string& title() const { return title_; }
  Style style() const { return style_; }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  const Handler& handler() const { return handler_; }

 private:
  std::string title_;
  Style style_;
  Handler handler_;
  bool enabled_ = true;
};

class AlertController : public ViewController {
 public:
  bool isFrameworkClass() const override { return true; }
  enum class Style { ActionSheet = 0, Alert = 1 };

  static std::shared_ptr<AlertController> alertControllerWithTitle(std::string title, std::string message,
                                                                   Style preferredStyle);
  AlertController(std::string title, std::string message, Style preferredStyle);

  const std::string& message() const { return message_; }
  Style preferredStyle() const { return style_; }

  void addAction(std::shared_ptr<AlertAction> action);
  const std::vector<std::shared_ptr<AlertAction>>& actions() const { return actions_; }
  // Adds a text field (in the alert's view), configured by `configure` when given.
  void addTextFieldWithConfigurationHandler(const std::function<void(TextField&)>& configure);
  const std::vector<std::shared_ptr<TextField>>& textFields() const { return textFields_; }

  // What a tap on the action at `index` does: dismisses the alert, then runs the handler. Returns
  // false (nothing done) for an index outside the actions or a disabled action. Input goes through
  // uikit::Input, which checks first that input is accepted.
  bool performAction(size_t index);

  void loadView() override;

 private:
  std::string message_;
  Style style_;
  std::vector<std::shared_ptr<AlertAction>> actions_;
  std::vector<std::shared_ptr<TextField>> textFields_;
};

} // namespace vod::uikit
