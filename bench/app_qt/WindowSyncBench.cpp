// Syncing the Qt window after one row joins a 1,000-row table (the table's rows are recounted and the
// rows in sight repainted later, nothing rebuilt), next to building a plain QListWidget of the same
// 1,000 rows once with Qt alone. Offscreen unless QT_QPA_PLATFORM says otherwise.
#include "app/qt/HostWindow.h"
#include "platform/uikit/testing/Driver.h"

#include <QApplication>
#include <QListWidget>
#include <benchmark/benchmark.h>
#include <string>
#include <vector>

namespace {

using namespace vod::uikit;

constexpr int kRows = 1000;

QApplication& application() {
  static QApplication* app = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "app_qt_window_bench";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

std::string rowName(size_t row) {
  return "Fila " + std::to_string(row);
}

// A table of names, one label per row.
class ListScene : public ViewController, public TableViewDataSource {
 public:
  std::vector<std::string> names;
  std::shared_ptr<TableView> table;

  void loadView() override {
    auto root = std::make_shared<View>(mainScreenBounds());
    table = std::make_shared<TableView>(mainScreenBounds());
    table->setName("tabla");
    table->registerPrototype("LabelCell", [] {
      auto cell = std::make_shared<TableViewCell>("LabelCell");
      cell->setFrame({{0, 0}, {375, 44}});
      auto label = std::make_shared<Label>(Rect{{16, 0}, {340, 44}});
      label->setName("lblNombre");
      cell->addSubview(label);
      return cell;
    });
    root->addSubview(table);
    setView(root);
  }
  void viewDidLoad() override {
    table->setDataSource(std::dynamic_pointer_cast<TableViewDataSource>(shared_from_this()));
  }
  int64_t tableViewNumberOfRowsInSection(TableView&, int64_t) override { return int64_t(names.size()); }
  std::shared_ptr<TableViewCell> tableViewCellForRowAtIndexPath(TableView& tableView,
                                                                const IndexPath& path) override {
    auto cell = tableView.dequeueReusableCellWithIdentifier("LabelCell", path);
    std::static_pointer_cast<Label>(cell->viewWithName("lblNombre"))->setText(names[size_t(path.row)]);
    return cell;
  }
};

void BM_SyncWindowAfterOneRowJoinsAThousand(benchmark::State& state) {
  application();
  vod::qtui::MainLoopBridge bridge;
  vod::uikit::testing::Driver driver;
  vod::qtui::HostWindow host(bridge);
  auto scene = std::make_shared<ListScene>();
  driver.setRoot(scene);
  host.show();
  for (auto _ : state) {
    state.PauseTiming();
    scene->names.clear();
    for (size_t i = 0; i < kRows; ++i) scene->names.push_back(rowName(i));
    scene->table->reloadData();
    host.sync();
    scene->names.push_back(rowName(kRows));
    scene->table->reloadData(); // the model's own work, not the window's
    state.ResumeTiming();
    benchmark::DoNotOptimize(host.sync());
  }
}
BENCHMARK(BM_SyncWindowAfterOneRowJoinsAThousand);

// Baseline: Qt alone builds a list widget of the same 1,000 rows.
void BM_BuildPlainQListWidgetOfAThousand(benchmark::State& state) {
  application();
  std::vector<QString> rows;
  for (size_t i = 0; i < kRows + 1; ++i) rows.push_back(QString::fromStdString(rowName(i)));
  for (auto _ : state) {
    QListWidget list;
    list.resize(375, 667);
    for (auto& row : rows) list.addItem(row);
    benchmark::DoNotOptimize(list.count());
  }
}
BENCHMARK(BM_BuildPlainQListWidgetOfAThousand);

} // namespace
