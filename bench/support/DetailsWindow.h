// The benchmarks' window showing the details field alone: the kit's text view "txtDes" of the task
// screens' size, filled with a text, in the Qt window over a test driver. Offscreen unless
// QT_QPA_PLATFORM says otherwise (the benchmark's QApplication decides).
#pragma once

#include "app/qt/HostWindow.h"
#include "app/qt/ViewWidgets.h"
#include "platform/uikit/testing/Driver.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <memory>
#include <string>

namespace vod::qtui::bench {

class DetailsScene : public uikit::ViewController {
 public:
  std::shared_ptr<uikit::TextView> details;

  void loadView() override {
    auto root = std::make_shared<uikit::View>(uikit::mainScreenBounds());
    details = std::make_shared<uikit::TextView>(uikit::Rect{{16, 102}, {343, 300}});
    details->setName("txtDes");
    root->addSubview(details);
    setView(root);
  }
};

// The window with the details field holding `text`; its editor (none where the window made none).
class DetailsWindow {
 public:
  explicit DetailsWindow(const std::string& text) : host_(bridge_) {
    driver_.setRoot(scene_);
    host_.show();
    host_.sync();
    scene_->details->setText(text);
    host_.sync();
    editor_ = qobject_cast<QPlainTextEdit*>(host_.widgetNamed("txtDes"));
    QApplication::processEvents();
  }
  QPlainTextEdit* editor() const { return editor_; }
  const std::string& text() const { return scene_->details->text(); }

 private:
  MainLoopBridge bridge_;
  uikit::testing::Driver driver_;
  HostWindow host_;
  std::shared_ptr<DetailsScene> scene_ = std::make_shared<DetailsScene>();
  QPlainTextEdit* editor_ = nullptr;
};

} // namespace vod::qtui::bench
