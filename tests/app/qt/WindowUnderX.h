// The suites' window (WindowFixture) under the suites' own X server, through Qt's xcb platform, with
// a person at its keyboard and mouse once a scene is shown active: skipped where the X server could
// not start.
#pragma once

#include "platform/uikit/Controls.h"
#include "platform/uikit/ViewController.h"
#include "tests/app/qt/QtTestSupport.h"
#include "tests/app/qt/XPerson.h"

#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QTest>
#include <memory>

namespace vod::qtui::testing {

class WindowUnderX : public WindowFixture {
 protected:
  // A suite's own SetUp goes on only when this one neither skipped nor failed:
  // `if (IsSkipped() || HasFatalFailure()) return;`.
  void SetUp() override {
    if (!XServer::shared().running()) GTEST_SKIP() << XServer::shared().whyNot();
    WindowFixture::SetUp();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  }
  // Shows `controller` as the root in the window, made the active window, and seats the person.
  void showActive(std::shared_ptr<uikit::ViewController> controller) {
    show(std::move(controller));
    host->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
    person = std::make_unique<XPerson>(XServer::shared().display());
    ASSERT_TRUE(person->ready());
  }

  std::unique_ptr<XPerson> person;
};

// A scene of the details field alone: the kit's text view "txtDes" at `frame`.
class DetailsScene : public uikit::ViewController {
 public:
  explicit DetailsScene(uikit::Rect frame) : frame_(frame) {}

  std::shared_ptr<uikit::TextView> details;

  void loadView() override {
    auto root = std::make_shared<uikit::View>(uikit::mainScreenBounds());
    root->setBackgroundColor(uikit::Color::whiteColor());
    details = named<uikit::TextView>("txtDes", frame_);
    root->addSubview(details);
    setView(root);
  }

 private:
  uikit::Rect frame_;
};

// Qt's own editor beside `editor`, to give the same input and compare: a plain QPlainTextEdit in its
// font and size, shown but never on screen.
inline std::unique_ptr<QPlainTextEdit> hiddenPlainLike(const QPlainTextEdit& editor) {
  auto plain = std::make_unique<QPlainTextEdit>();
  plain->setAttribute(Qt::WA_DontShowOnScreen);
  plain->setFont(editor.font());
  plain->show();
  plain->resize(editor.size());
  return plain;
}

// `plain` (shown) as large as `editor`, then as much wider or narrower as its viewport is from
// `editor`'s: the same width for their text.
inline void matchTextWidth(QPlainTextEdit& plain, const QPlainTextEdit& editor) {
  plain.resize(editor.size());
  plain.resize(editor.width() + editor.viewport()->width() - plain.viewport()->width(), editor.height());
}

// The details field alone (DetailsScene) shown active at `frame`, and a plain editor beside it at
// the same width for its text, to give both the same input and compare.
class DetailsBesidePlainUnderX : public WindowUnderX {
 protected:
  void showDetails(uikit::Rect frame) {
    scene = std::make_shared<DetailsScene>(frame);
    ASSERT_NO_FATAL_FAILURE(showActive(scene));
    editor = widget<QPlainTextEdit>("txtDes");
    ASSERT_TRUE(editor);
    plain = hiddenPlainLike(*editor);
    matchTextWidth(*plain, *editor);
  }

  std::shared_ptr<DetailsScene> scene;
  QPlainTextEdit* editor = nullptr;
  std::unique_ptr<QPlainTextEdit> plain;
};

} // namespace vod::qtui::testing
