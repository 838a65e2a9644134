// Typing a long text into the new-task form's two fields through the Qt window, as a person's keys
// reach it (key events on the field's widget, each carrying what an input method commits: 1,000
// characters), the window synced after each and painted at the end: 20,000 characters into the
// one-line title field and into the multi-line details field, each next to the same keys typed into
// Qt's own editor of that kind outside the window (the baselines: QLineEdit, and QPlainTextEdit
// wrapping its text, which lays out the whole paragraph at each key), and 400,000 into the details
// field, whose cost grows with what is typed, not with the text it holds. Offscreen unless QT_QPA_PLATFORM
// says otherwise.
#include "app/qt/HostWindow.h"
#include "platform/uikit/testing/Driver.h"

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <benchmark/benchmark.h>
#include <limits>
#include <string>
#include <type_traits>

namespace {

using namespace vod::uikit;

constexpr size_t kTyped = 20000;
constexpr size_t kTypedLong = 400000;
constexpr size_t kPerKey = 1000;

QApplication& application() {
  static QApplication* app = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "app_qt_form_typing_bench";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

// The form's title and details fields, at the form's frames.
class FormScene : public ViewController {
 public:
  std::shared_ptr<TextField> title;
  std::shared_ptr<TextView> details;

  void loadView() override {
    auto root = std::make_shared<View>(mainScreenBounds());
    title = std::make_shared<TextField>(Rect{{16, 60}, {343, 34}});
    title->setName("txtDescrip");
    details = std::make_shared<TextView>(Rect{{16, 102}, {343, 300}});
    details->setName("txtDes");
    root->addSubview(title);
    root->addSubview(details);
    setView(root);
  }
};

template <class Field>
void typeInto(benchmark::State& state, std::shared_ptr<Field> FormScene::*field, size_t total) {
  application();
  vod::qtui::MainLoopBridge bridge;
  vod::uikit::testing::Driver driver;
  vod::qtui::HostWindow host(bridge);
  auto scene = std::make_shared<FormScene>();
  driver.setRoot(scene);
  host.show();
  host.sync();
  const QString keys(static_cast<qsizetype>(kPerKey), QChar('x'));
  const std::string name = (scene.get()->*field)->name();
  for (auto _ : state) {
    state.PauseTiming();
    (scene.get()->*field)->setText("");
    host.sync();
    QWidget* widget = host.widgetNamed(name);
    state.ResumeTiming();
    for (size_t typed = 0; typed < total; typed += kPerKey) {
      QKeyEvent key(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, keys);
      QApplication::sendEvent(widget, &key);
    }
    QImage shown = host.grab().toImage();
    benchmark::DoNotOptimize(shown.constBits());
    state.PauseTiming();
    if ((scene.get()->*field)->text().size() != total) state.SkipWithError("the field did not take the text");
    state.ResumeTiming();
  }
}

// The raw library doing the same job: Qt's own editors, outside the window, taking the same keys.
template <class Editor> void typeIntoQt(benchmark::State& state, size_t total) {
  application();
  const QString keys(static_cast<qsizetype>(kPerKey), QChar('x'));
  for (auto _ : state) {
    state.PauseTiming();
    Editor editor;
    if constexpr (std::is_same_v<Editor, QLineEdit>) editor.setMaxLength(std::numeric_limits<int>::max());
    editor.resize(343, std::is_same_v<Editor, QLineEdit> ? 34 : 300);
    editor.show();
    state.ResumeTiming();
    for (size_t typed = 0; typed < total; typed += kPerKey) {
      QKeyEvent key(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, keys);
      QApplication::sendEvent(&editor, &key);
    }
    QImage shown = editor.grab().toImage();
    benchmark::DoNotOptimize(shown.constBits());
  }
}

void BM_TypeIntoQLineEdit20k(benchmark::State& state) {
  typeIntoQt<QLineEdit>(state, kTyped);
}
BENCHMARK(BM_TypeIntoQLineEdit20k)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TypeIntoTitleField20k(benchmark::State& state) {
  typeInto(state, &FormScene::title, kTyped);
}
BENCHMARK(BM_TypeIntoTitleField20k)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TypeIntoQPlainTextEdit20k(benchmark::State& state) {
  typeIntoQt<QPlainTextEdit>(state, kTyped);
}
BENCHMARK(BM_TypeIntoQPlainTextEdit20k)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TypeIntoDetailsField20k(benchmark::State& state) {
  typeInto(state, &FormScene::details, kTyped);
}
BENCHMARK(BM_TypeIntoDetailsField20k)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TypeIntoDetailsField400k(benchmark::State& state) {
  typeInto(state, &FormScene::details, kTypedLong);
}
BENCHMARK(BM_TypeIntoDetailsField400k)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
