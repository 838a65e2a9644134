// Showing a review thread's comment row in the Qt window: the table reloaded (the cell filled and
// laid out with the window's font), the window synced and painted, for a comment of the largest
// size the comment field takes (all of it one word without a space), next to the same for a
// one-line comment; and rows of 100,000 marks of no width next to a row of one word as long. Offscreen unless
// QT_QPA_PLATFORM says otherwise.
#include "app/CommentSize.h"
#include "app/Comments.h"
#include "app/ReviewTaskViewController.h"
#include "app/qt/HostWindow.h"
#include "platform/uikit/testing/Driver.h"

#include <QApplication>
#include <QImage>
#include <benchmark/benchmark.h>
#include <string>

namespace {

using namespace vod::uikit;

QApplication& application() {
  static QApplication* app = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "app_qt_comment_row_bench";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

// A thread of one comment, in the review's own cell.
class ThreadScene : public ViewController, public TableViewDataSource {
 public:
  std::shared_ptr<vod::app::Comments> row = std::make_shared<vod::app::Comments>();
  std::shared_ptr<TableView> table;

  void loadView() override {
    auto root = std::make_shared<View>(mainScreenBounds());
    table = std::make_shared<TableView>(mainScreenBounds());
    table->setName("table");
    table->registerPrototype("LabelCell", [] { return std::make_shared<vod::app::CommTableViewCell>(); });
    root->addSubview(table);
    setView(root);
  }
  void viewDidLoad() override {
    table->setDataSource(std::dynamic_pointer_cast<TableViewDataSource>(shared_from_this()));
  }
  int64_t tableViewNumberOfRowsInSection(TableView&, int64_t) override { return 1; }
  std::shared_ptr<TableViewCell> tableViewCellForRowAtIndexPath(TableView& tableView,
                                                                const IndexPath& path) override {
    auto cell = std::static_pointer_cast<vod::app::CommTableViewCell>(
        tableView.dequeueReusableCellWithIdentifier("LabelCell", path));
    cell->show(*row);
    return cell;
  }
};

void showThread(benchmark::State& state, const std::string& comment) {
  application();
  vod::qtui::MainLoopBridge bridge;
  vod::uikit::testing::Driver driver;
  vod::qtui::HostWindow host(bridge);
  auto scene = std::make_shared<ThreadScene>();
  scene->row->comm = comment;
  scene->row->author = "Olga";
  scene->row->date = "Mon Mar 05 2018 09:07";
  scene->row->id = "-Ncomm00000000000001";
  scene->row->foto = 0;
  driver.setRoot(scene);
  host.show();
  for (auto _ : state) {
    scene->table->reloadData();
    host.sync();
    QImage shown = host.grab().toImage();
    benchmark::DoNotOptimize(shown.constBits());
  }
}

void BM_ShowRowOfLargestComment(benchmark::State& state) {
  std::string name = "/comments/-Ntask00000000000001/-Ncomm00000000000001";
  showThread(state,
             std::string(vod::app::kDatabaseMessageBytes - name.size() - vod::app::kWriteEnvelopeBytes, 'x'));
}
BENCHMARK(BM_ShowRowOfLargestComment)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_ShowRowOfOneLineComment(benchmark::State& state) {
  showThread(state, "Listo, el anaquel 3 ya quedó");
}
BENCHMARK(BM_ShowRowOfOneLineComment)->Iterations(5)->Unit(benchmark::kMillisecond);

// Rows of 100,000 marks that take no room of their own, each shown with the row's line cap, beside
// a row of 100,000 letters of one word (the baseline: each at most 3x it). Marks never fill a line
// by width: what one line carries is bounded by the kit all the same.
std::string repeated(const std::string& unit, size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

void BM_ShowRowOfOneWord100k(benchmark::State& state) {
  showThread(state, std::string(100000, 'x'));
}
BENCHMARK(BM_ShowRowOfOneWord100k)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_ShowRowOfCombiningMarks100k(benchmark::State& state) {
  showThread(state, "e" + repeated("\u0301", 100000));
}
BENCHMARK(BM_ShowRowOfCombiningMarks100k)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_ShowRowOfJoiners100k(benchmark::State& state) {
  showThread(state, repeated("\u200D", 100000));
}
BENCHMARK(BM_ShowRowOfJoiners100k)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_ShowRowOfVariationSelectors100k(benchmark::State& state) {
  showThread(state, "\u2764" + repeated("\uFE0F", 100000));
}
BENCHMARK(BM_ShowRowOfVariationSelectors100k)->Iterations(20)->Unit(benchmark::kMillisecond);

} // namespace
