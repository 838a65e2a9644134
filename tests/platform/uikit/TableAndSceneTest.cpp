/*
 * Exercises the storyboard and the table together through a list screen registered as a scene.
 * Instantiating the scene makes only the controller; its layout function builds the view later,
 * wires the table to the controller as data source and delegate, and runs before viewDidLoad. From
 * then on the table asks the controller for a row count and cells, and Driver reads or selects
 * rows by the table's name. Scenes are registered once for the process, while each test gets a new
 * controller.
 */
#include "platform/text/Error.h"
#include "platform/uikit/Storyboard.h"
#include "tests/platform/uikit/UikitTestSupport.h"

#include <gtest/gtest.h>

namespace vod::uikit {
namespace {

using testing::Driver;
using testing::onMain;

// A list screen: its rows come from `items`; the storyboard connects the table and its prototype.
class ListScreen : public ViewController, public TableViewDataSource, public TableViewDelegate {
 public:
  std::vector<std::string> items;
  std::vector<int64_t> selected;
  std::vector<int64_t> asked;
  // Weak, because the view tree owns the table; the table is in turn given this controller as data
  // source and delegate.
  std::weak_ptr<TableView> table;
  std::vector<std::string> journal;

  void viewDidLoad() override {
    journal.push_back("viewDidLoad table=" + std::string(table.lock() ? "set" : "none"));
  }
  int64_t tableViewNumberOfRowsInSection(TableView&, int64_t) override { return int64_t(items.size()); }
  std::shared_ptr<TableViewCell> tableViewCellForRowAtIndexPath(TableView& t, const IndexPath& ip) override {
    asked.push_back(ip.row);
    auto cell = t.dequeueReusableCellWithIdentifier("LabelCell", ip);
    // The labels are found by name in the prototype's cell. at() throws if the table asks for a
    // row past the end of `items`, so a wrong row count cannot go unnoticed.
    std::static_pointer_cast<Label>(cell->viewWithName("txtLevel"))->setText(items.at(size_t(ip.row)));
    std::static_pointer_cast<Label>(cell->viewWithName("txtLevelID"))->setText(std::to_string(ip.row));
    return cell;
  }
  void tableViewDidSelectRowAtIndexPath(TableView&, const IndexPath& ip) override {
    selected.push_back(ip.row);
  }
};

// The label names here must match those looked up by the data source and read in the tests. No
// frames are set, hence the all-zero frame expected in the dump.
std::shared_ptr<TableViewCell> labelCell() {
  auto cell = std::make_shared<TableViewCell>("LabelCell");
  for (const char* name : {"txtLevel", "txtLevelID"}) {
    auto label = std::make_shared<Label>();
    label->setName(name);
    cell->addSubview(label);
  }
  return cell;
}

void registerListScenes() {
  static bool done = false;
  // SetUp calls this before each test, but the registrations last for the process, so the flag
  // lets just the first call through.
  if (done) return;
  done = true;
  Storyboard::Scene list;
  list.make = [](Storyboard&) { return std::make_shared<ListScreen>(); };
  list.layout = [](ViewController& controller) {
    auto& screen = static_cast<ListScreen&>(controller);
    auto root = std::make_shared<View>(mainScreenBounds());
    auto table = std::make_shared<TableView>();
    table->setName("table");
    table->registerPrototype("LabelCell", labelCell);
    // The layout gets the controller by reference, so a shared pointer to it comes from
    // shared_from_this; the casts below pick the one base each setter takes.
    auto self = std::static_pointer_cast<ListScreen>(screen.shared_from_this());
    table->setDataSource(std::static_pointer_cast<TableViewDataSource>(self));
    table->setDelegate(std::static_pointer_cast<TableViewDelegate>(self));
    screen.table = table;
    root->addSubview(table);
    return root;
  };
  Storyboard::registerScene("ListTest", "levels", list);
  Storyboard::Scene tabs;
  tabs.make = [](Storyboard& board) {
    auto t = std::make_shared<TabBarController>();
    // Two calls with the same id give two separate list screens, one for each tab.
    t->setViewControllers({board.instantiateViewControllerWithIdentifier("levels"),
                           board.instantiateViewControllerWithIdentifier("levels")},
                          false);
    return t;
  };
  Storyboard::registerScene("ListTest", "tabbar", tabs);
  Storyboard::setInitialScene("ListTest", "tabbar");
}

class TableAndSceneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registerListScenes();
    screen = onMain([] {
      return std::static_pointer_cast<ListScreen>(
          Storyboard::storyboardWithName("ListTest")->instantiateViewControllerWithIdentifier("levels"));
    });
    // Filled before any view is loaded, so the table finds two rows when it first appears.
    screen->items = {"Gerente", "Supervisor"};
  }
  Driver driver;
  std::shared_ptr<ListScreen> screen;
};

TEST_F(TableAndSceneTest, TheSceneBuildsTheViewBeforeViewDidLoadAndATableLoadsWhenItFirstAppears) {
  // Making the controller has not loaded its view yet; setRoot does, and the journal line then
  // shows that the table was already connected.
  EXPECT_TRUE(screen->journal.empty());
  driver.setRoot(screen);
  EXPECT_EQ(screen->journal, std::vector<std::string>{"viewDidLoad table=set"});
  EXPECT_EQ(driver.rows("table"),
            (std::vector<Driver::Row>{{{"txtLevel", "Gerente"}, {"txtLevelID", "0"}},
                                      {{"txtLevel", "Supervisor"}, {"txtLevelID", "1"}}}));
  EXPECT_EQ(onMain([&] { return screen->storyboard()->name(); }), "ListTest");
}

TEST_F(TableAndSceneTest, ReloadFixesTheRowCountAndCellsAreAskedOnlyBelowIt) {
  driver.setRoot(screen);
  // Forgets the rows asked for during the first load, so that what is recorded from here on comes
  // from this test's own steps.
  screen->asked.clear();
  // The list empties without a reload (as a screen does before presenting another): the table keeps
  // its two rows and asks the data source for nothing.
  onMain([&] { screen->items.clear(); });
  EXPECT_EQ(driver.rows("table").size(), 2u);
  EXPECT_TRUE(screen->asked.empty());
  onMain([&] {
    screen->items = {"a", "b", "c"};
    screen->table.lock()->reloadData();
    screen->items.push_back("d"); // grows after the reload: row 3 is not asked
  });
  EXPECT_EQ(screen->asked, (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(driver.rows("table").size(), 3u);
  EXPECT_TRUE(driver.selectRow("table", 2));
  // Row 3 exists in `items` ("d") but not in the table, whose count of 3 allows rows 0 to 2.
  EXPECT_FALSE(driver.selectRow("table", 3));
  EXPECT_FALSE(driver.selectRow("table", 0, 1));
  EXPECT_EQ(screen->selected, std::vector<int64_t>{2});
}

TEST_F(TableAndSceneTest, AnUnknownPrototypeRaises) {
  driver.setRoot(screen);
  onMain([&] {
    try {
      // The table's one prototype is registered under "LabelCell", so this id has none, and the
      // exception's reason must name it.
      screen->table.lock()->dequeueReusableCellWithIdentifier("PendCell", IndexPath{0, 0});
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.name(), kInternalInconsistencyException);
      EXPECT_NE(e.reason().find("PendCell"), std::string::npos);
    }
  });
}

TEST_F(TableAndSceneTest, EachInstantiationMakesANewControllerAndUnknownIdsRaise) {
  onMain([&] {
    auto board = Storyboard::storyboardWithName("ListTest");
    auto a = board->instantiateViewControllerWithIdentifier("levels");
    auto b = board->instantiateViewControllerWithIdentifier("levels");
    EXPECT_NE(a, b);
    EXPECT_NE(a, screen);
    try {
      board->instantiateViewControllerWithIdentifier("ftreview");
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.name(), kInvalidArgumentException);
      EXPECT_NE(e.reason().find("'ftreview'"), std::string::npos);
      EXPECT_NE(e.reason().find("ListTest"), std::string::npos);
    }
    EXPECT_THROW(Storyboard::storyboardWithName("NoSuchBoard"), Exception);
    auto initial = board->instantiateInitialViewController();
    auto tabs = std::dynamic_pointer_cast<TabBarController>(initial);
    ASSERT_TRUE(tabs);
    EXPECT_EQ(tabs->viewControllers().size(), 2u);
  });
}

TEST_F(TableAndSceneTest, DumpShowsControllersViewsAndRows) {
  driver.setRoot(screen);
  std::string dump = driver.dump();
  EXPECT_NE(dump.find("ListScreen"), std::string::npos) << dump;
  EXPECT_NE(dump.find("TableView \"table\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("rows=2"), std::string::npos) << dump;
  // "Supervisor" is the text of row 1, so finding it shows that the dump goes down into the cells
  // and past the first one.
  EXPECT_NE(dump.find("Label \"txtLevel\" frame=(0,0,0,0) text=\"Supervisor\""), std::string::npos) << dump;
}

} // namespace
} // namespace vod::uikit
