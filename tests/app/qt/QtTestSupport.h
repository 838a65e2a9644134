// Helpers of the Qt window's suites: the offscreen Qt application, a window over a test driver, and
// the PNG of each scene written into the sandbox.
#pragma once

#include "app/qt/HostWindow.h"
#include "app/qt/ViewWidgets.h"
#include "platform/stores/Sandbox.h"
#include "platform/uikit/TextMetrics.h"
#include "platform/uikit/testing/Driver.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QWheelEvent>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>

namespace vod::qtui {

// Offscreen unless the caller chose a platform. Qt reads the variable itself, so it is set in the
// environment, once, while the program starts: before main, no thread runs that could read the
// environment while it changes.
inline const bool kOffscreenUnlessChosen = [] {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  return true;
}();

// The one Qt application of the process.
inline QApplication& qtApplication() {
  static QApplication* application = [] {
    static int argc = 1;
    static char name[] = "app_qt_tests";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv); // kept for the whole run, as Qt wants one per process
  }();
  return *application;
}

// Turns the mouse wheel `steps` notches (positive: away from the person) over the middle of
// `target`; Qt hands the event on to the parents of a widget that does not take it.
inline void wheel(QWidget* target, int steps) {
  QPoint at(target->width() / 2, target->height() / 2);
  QWheelEvent event(at, target->mapToGlobal(at), QPoint(), QPoint(0, 120 * steps), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(target, &event);
}

// A window over a fresh driver: the bridge first (this thread then runs the main queue), then the
// driver's key window, then the host that mirrors it.
class WindowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    qtApplication();
    bridge = std::make_unique<MainLoopBridge>();
    driver = std::make_unique<uikit::testing::Driver>();
    host = std::make_unique<HostWindow>(*bridge);
    host->show();
  }
  void TearDown() override {
    host.reset();
    driver.reset();
    bridge.reset();
  }

  // Makes `controller` the root and shows it.
  void show(std::shared_ptr<uikit::ViewController> controller) {
    driver->setRoot(std::move(controller));
    host->sync();
  }
  template <class T = QWidget> T* widget(const std::string& name) {
    host->sync();
    return dynamic_cast<T*>(host->widgetNamed(name));
  }
  // Writes the window as a person sees it to scenes/<name>.png in the sandbox and checks the file.
  void savePicture(const std::string& name) {
    auto folder = Sandbox::rootPath() / "scenes";
    std::filesystem::create_directories(folder);
    auto path = folder / (name + ".png");
    host->sync();
    ASSERT_TRUE(host->savePng(QString::fromStdString(path.string())));
    QImage written(QString::fromStdString(path.string()), "PNG");
    EXPECT_EQ(written.size(), QSize(HostWindow::kWidth, HostWindow::kHeight));
  }

  std::unique_ptr<MainLoopBridge> bridge;
  std::unique_ptr<uikit::testing::Driver> driver;
  std::unique_ptr<HostWindow> host;
};

// A view of the kit named `name` (the window finds its widget by it) at `frame`.
template <class T> std::shared_ptr<T> named(const char* name, uikit::Rect frame) {
  auto view = std::make_shared<T>(frame);
  view->setName(name);
  return view;
}

// A text view's editor's lines as its document shows them (one block a line).
inline std::vector<QString> editorLines(const QPlainTextEdit& editor) {
  std::vector<QString> lines;
  for (QTextBlock block = editor.document()->begin(); block.isValid(); block = block.next())
    lines.push_back(block.text());
  return lines;
}

// The kit's layout of `text` at the editor's width, as the editor must show it: the same lines, a
// character the document would take as a block's end shown as U+FFFD.
inline std::vector<QString> kitLinesOf(const QPlainTextEdit& editor, const std::string& text) {
  const double width =
      std::max(1.0, double(editor.viewport()->width()) - 2 * editor.document()->documentMargin() - 2);
  std::vector<QString> lines;
  for (const uikit::TextLine& line : uikit::wrapTextWith(text, width, 0, labelTextFont()).lines) {
    QString shown = QString::fromUtf8(text.data() + line.begin, qsizetype(line.end - line.begin));
    for (QChar& c : shown)
      if (c == QChar('\r') || c == QChar::ParagraphSeparator || c == QChar::LineSeparator)
        c = QChar::ReplacementCharacter;
    lines.push_back(shown);
  }
  return lines;
}

} // namespace vod::qtui
