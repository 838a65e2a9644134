// The app's controls pressed as a person presses them: a click at the control's place in the Qt
// window (offscreen), delivered by Qt to the widget under that point, against the local backend
// in-process. Every visible control of every scene answers its click; "Ver más" and "Fotos" of a
// comment row do what they say; the red mark of a field that is empty or wrong is drawn round it;
// a new-task form that a seller cannot send keeps what was typed; "Revisar" keeps every control in
// the window whatever its task holds; and alerts fit the window.
#include "app/Comments.h"
#include "app/ReviewTaskViewController.h"
#include "app/Scenes.h"
#include "app/qt/ViewWidgets.h"
#include "auth/VODUser.h"
#include "backend/storage/StorageService.h"
#include "platform/uikit/Image.h"
#include "storage/VODStorageUtils.h"
#include "tests/app/qt/AppWindowFixture.h"
#include "tests/app/qt/SpanishText.h"

#include <QDateTimeEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>
#include <cmath>
#include <sstream>

namespace vod::app::testing {
namespace {

using qtui::HostWindow;
using uikit::testing::onMain;

constexpr char kTask[] = "-Ntask00000000000001";
constexpr char kLongId[] = "-Ncomm00000000000001";
constexpr char kShortId[] = "-Ncomm00000000000002";
constexpr char kPhoto[] = "0A000000-0000-4000-8000-000000000001";

// Tells the test that a table's row was selected, then the screen, as the screen's own delegate.
class SelectionWitness : public uikit::TableViewDelegate {
 public:
  explicit SelectionWitness(std::shared_ptr<uikit::TableViewDelegate> screen) : screen_(std::move(screen)) {}
  void tableViewDidSelectRowAtIndexPath(uikit::TableView& table, const uikit::IndexPath& at) override {
    selected = true;
    if (screen_) screen_->tableViewDidSelectRowAtIndexPath(table, at);
  }
  bool selected = false;

 private:
  std::shared_ptr<uikit::TableViewDelegate> screen_;
};

class WindowClicksE2E : public AppWindowFixture {
 protected:
  // An administrator (Jefa) and a seller (María); a pending task of Jefa's for María with a comment
  // of many lines that has a photo and a short one without; one level.
  void seed() {
    jefa_ = addUser("jefa@tienda.mx", "Jefa", 1, "Administrador");
    maria_ = addUser("maria@tienda.mx", "María", 10, "Vendedor");
    addUser("gerente@tienda.mx", "Gerardo", 5, "Gerente");
    ASSERT_NO_FATAL_FAILURE(writeTask(kTask, jefa_, maria_, "Inventario", "Contar cajas"));
    std::string longText;
    for (int i = 0; i < 8; ++i) longText += kSpanishSentence;
    for (const auto& [id, text, foto] :
         {std::tuple{kLongId, longText, 1}, std::tuple{kShortId, std::string("Listo"), 0}})
      writeComment(kTask, id, text, foto, id == std::string(kLongId) ? 10 : 20);
    VODStorageUtils::setStorageHost(backend_->clientConfig().storageHost());
    ASSERT_NO_FATAL_FAILURE(seedPhoto());
    write("/levels/-Nlevel0000000000001", Dictionary{{"Level", Value("Gerente")},
                                                     {"LevelID", Value(5)},
                                                     {"ID", Value("-Nlevel0000000000001")},
                                                     {"TimeStamp", Value(1)}});
  }
  // The photo of the long comment: its record, its picture and the comment's "Foto" flag.
  void seedPhoto() {
    write(std::string("/comments/") + kTask + "/" + kLongId + "/Foto", Value(1));
    write(std::string("/fotos/") + kTask + "/" + kLongId + "/" + kPhoto,
          Dictionary{{"Owner", Value("Jefa")},
                     {"OwnerID", Value(jefa_)},
                     {"FotoID", Value(kPhoto)},
                     {"Date", Value("Tue Mar 06 2018 18:50")},
                     {"TimeStamp", Value(30)}});
    const std::string bucket = backend_->clientConfig().identity.storageBucket;
    const std::string object = std::string("tasks/") + kTask + "/" + kLongId + "/" + kPhoto + ".jpg";
    if (backend_->storage().object(bucket, object)) return;
    std::vector<uint8_t> pixels(40 * 30 * 3, 120);
    auto jpeg = uikit::Image::imageWithPixels(40, 30, 3, std::move(pixels))->jpegRepresentation(0.9);
    ASSERT_TRUE(jpeg);
    ASSERT_TRUE(std::holds_alternative<backend::StorageObject>(
        backend_->storage().seedObject(bucket, object, *jpeg)));
  }

  // Signed in as `email` (again after a control signed out) with the hand-over keys each scene reads,
  // and no alert left over from an earlier click.
  void prepare(const std::string& email) {
    for (int i = 0; i < 10; ++i) { // the cancel-style action where there is one
      std::optional<uikit::testing::Driver::AlertInfo> left = driver().alert();
      if (!left || left->actions.empty()) break;
      auto cancel = std::find_if(left->actions.begin(), left->actions.end(), [](const auto& action) {
        return action.style == uikit::AlertAction::Style::Cancel;
      });
      driver().tapAlert(cancel != left->actions.end() ? cancel->title : left->actions.front().title);
    }
    ASSERT_NO_FATAL_FAILURE(signInWithHandOver(email, kTask, maria_));
    auto defaults = UserDefaults::standard(); // and the long comment's photo
    defaults->setObject("commid", Value(kLongId));
    defaults->setObject("fID", Value(kPhoto));
    defaults->setObject("fOwn", Value(jefa_));
  }

  // A scene of the Main storyboard as the root, or the tab bar on tab N (scene "tabN", its tab
  // button clicked), once it shows at least `rows` rows in its tables and `shown` controls (see
  // controls()): what its loads bring.
  void open(const std::string& scene, size_t rows = 0, size_t shown = 0) {
    if (scene.rfind("tab", 0) == 0 && scene.size() == 4) {
      onMain([&] { showScene(instantiateMainScene(kTabBarScene), kTabBarScene); });
      settleLoads();
      const size_t tab = static_cast<size_t>(scene[3] - '0');
      ASSERT_LT(tab, host_->tabButtons().size()) << driver().dump();
      QPushButton* button = host_->tabButtons()[tab];
      // A load that began after the screen settled holds touches for a while, as it may: the click
      // comes once it lets them through (nothing runs between this wait and the click).
      ASSERT_TRUE(driver().runUntil(
          [] { return !uikit::Application::sharedApplication().isIgnoringInteractionEvents(); }, kWait))
          << scene << " holds touches\n"
          << driver().dump();
      clickAt(button->mapTo(host_.get(), button->rect().center()));
      auto tabs = std::dynamic_pointer_cast<uikit::TabBarController>(driver().window()->rootViewController());
      ASSERT_TRUE(tabs && tabs->selectedIndex() == static_cast<int64_t>(tab)) << scene << "\n"
                                                                              << driver().dump();
    } else {
      onMain([&] { driver().setRoot(instantiateMainScene(scene)); });
    }
    ASSERT_TRUE(driver().runUntil([&] { return rowsShown() >= rows && controls().size() >= shown; }, kWait))
        << scene << " shows " << rowsShown() << " rows and " << controls().size() << " controls, not " << rows
        << " and " << shown << "\n"
        << driver().dump();
    settleLoads();
  }

  // What a person can press on the screen on top, in tree order: its visible, enabled controls and
  // text views, those in its tables' rows included, and each table's first row itself (a click on
  // its first label, which is not a control).
  std::vector<std::shared_ptr<uikit::View>> controls() {
    std::vector<std::shared_ptr<uikit::View>> out;
    auto top = driver().topController();
    if (!top || std::dynamic_pointer_cast<uikit::AlertController>(top)) return out;
    std::vector<std::shared_ptr<uikit::View>> stack{top->view()};
    while (!stack.empty()) {
      auto view = stack.back();
      stack.pop_back();
      if (view->isHidden()) continue;
      auto control = std::dynamic_pointer_cast<uikit::Control>(view);
      if ((control && control->isEnabled()) || std::dynamic_pointer_cast<uikit::TextView>(view))
        out.push_back(view);
      if (auto table = std::dynamic_pointer_cast<uikit::TableView>(view);
          table && table->numberOfRowsInSection(0) > 0)
        out.push_back(table->cellForRowAtIndexPath({0, 0}));
      const auto& children = view->subviews();
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
    }
    return out;
  }

  size_t rowsShown() {
    size_t total = 0;
    auto top = driver().topController();
    std::vector<std::shared_ptr<uikit::View>> stack;
    if (top && top->isViewLoaded()) stack.push_back(top->view());
    while (!stack.empty()) {
      auto view = stack.back();
      stack.pop_back();
      if (view->isHiddenInTree()) continue;
      if (auto table = std::dynamic_pointer_cast<uikit::TableView>(view))
        total += static_cast<size_t>(table->numberOfRowsInSection(0));
      else
        for (const auto& child : view->subviews()) stack.push_back(child);
    }
    return total;
  }

  // Where `view` is drawn, in the window's coordinates: the middle of its widget, or, for a part of
  // a table's row (rows are painted, not mirrored), its place on the painted rows, scrolled into sight.
  std::optional<QPoint> placeOf(const std::shared_ptr<uikit::View>& view) {
    host_->sync(true);
    if (QWidget* widget = host_->widgetFor(*view); widget && widget->isVisible())
      return widget->mapTo(host_.get(), widget->rect().center());
    // Found from the tables down through their rows' subviews, as the window paints them.
    auto top = driver().topController();
    std::vector<std::shared_ptr<uikit::View>> stack;
    if (top && top->isViewLoaded()) stack.push_back(top->view());
    while (!stack.empty()) {
      auto node = stack.back();
      stack.pop_back();
      auto table = std::dynamic_pointer_cast<uikit::TableView>(node);
      if (!table) {
        for (const auto& child : node->subviews()) stack.push_back(child);
        continue;
      }
      auto* area = dynamic_cast<QScrollArea*>(host_->widgetFor(*table));
      double rowTop = 0;
      for (int64_t row = 0; area && row < table->numberOfRowsInSection(0); ++row) {
        auto cell = table->cellForRowAtIndexPath({0, row});
        if (std::optional<QPointF> inCell = cell ? middleIn(*cell, *view, QPointF(0, 0)) : std::nullopt) {
          QPoint local(static_cast<int>(std::lround(inCell->x())),
                       static_cast<int>(std::lround(rowTop + inCell->y())));
          area->ensureVisible(local.x(), local.y(), 0, static_cast<int>(view->frame().size.height));
          return area->widget()->mapTo(host_.get(), local);
        }
        rowTop +=
            cell && cell->frame().size.height > 0 ? cell->frame().size.height : 44; // as the window does
      }
    }
    return std::nullopt;
  }
  // The middle of `view` in the coordinates of `space`'s parent when `view` lies in `space`'s
  // subtree (`origin`: where `space`'s parent puts its corner).
  static std::optional<QPointF> middleIn(const uikit::View& space, const uikit::View& view, QPointF origin) {
    for (const auto& child : space.subviews()) {
      QPointF corner = origin + QPointF(child->frame().origin.x, child->frame().origin.y);
      if (child.get() == &view)
        return corner + QPointF(view.frame().size.width / 2, view.frame().size.height / 2);
      if (auto inner = middleIn(*child, view, corner)) return inner;
    }
    return std::nullopt;
  }

  // A left click at `point` of the window, given to the widget under it, as the window system does.
  void clickAt(QPoint point) {
    host_->sync(true);
    QWidget* under = host_->childAt(point);
    ASSERT_NE(under, nullptr) << "nothing at " << point.x() << "," << point.y();
    QTest::mouseClick(under, Qt::LeftButton, {}, under->mapFrom(host_.get(), point));
    host_->sync(true);
  }
  void click(const std::shared_ptr<uikit::View>& view) {
    std::optional<QPoint> at = placeOf(view);
    ASSERT_TRUE(at.has_value()) << nameOf(*view) << " is drawn nowhere";
    clickAt(*at);
  }

  static std::string nameOf(const uikit::View& view) {
    return view.name().empty() ? view.typeName() : view.name();
  }

  // The colour of the middle of the left edge of `view`'s widget, as drawn.
  QColor edgeColour(const std::string& name) {
    host_->sync(true);
    QWidget* widget = host_->widgetNamed(name);
    if (!widget) return {};
    QImage drawn = widget->grab().toImage();
    return drawn.pixelColor(0, drawn.height() / 2);
  }

  std::string shownTitle() {
    host_->sync(true);
    return host_->titleLabel()->text().toStdString();
  }

  // The comment the hand-over key "commid" names.
  static std::string storedComment() {
    Value stored = UserDefaults::standard()->objectForKey("commid");
    return stored.isString() ? stored.asString() : stored.description();
  }

  std::shared_ptr<CommTableViewCell> commentCell(const std::string& id) {
    auto table = std::dynamic_pointer_cast<uikit::TableView>(driver().find("table"));
    for (int64_t row = 0; table && row < table->numberOfRowsInSection(0); ++row)
      if (auto cell = std::dynamic_pointer_cast<CommTableViewCell>(table->cellForRowAtIndexPath({0, row}));
          cell && cell->txtID->text() == id)
        return cell;
    return nullptr;
  }

  // Where a click on `view` lands: on a table's row, its first label shown (a row is not a view the
  // window mirrors); on anything else, `view` itself.
  static std::shared_ptr<uikit::View> clickedPart(const std::shared_ptr<uikit::View>& view) {
    if (std::dynamic_pointer_cast<uikit::TableViewCell>(view))
      for (const auto& part : view->subviews())
        if (!part->isHidden() && std::dynamic_pointer_cast<uikit::Label>(part)) return part;
    return view;
  }

  // Clicks `view` as a person does and tells whether it took the click (see the sweep below).
  void press(const std::shared_ptr<uikit::View>& view, bool& took) {
    auto sent = std::make_shared<bool>(false); // the targets added outlive this call
    if (auto button = std::dynamic_pointer_cast<uikit::Button>(view)) {
      button->addTarget([sent] { *sent = true; }, uikit::ControlEvent::TouchUpInside);
      click(view);
      took = *sent;
    } else if (auto segments = std::dynamic_pointer_cast<uikit::SegmentedControl>(view)) {
      segments->addTarget([sent] { *sent = true; }, uikit::ControlEvent::ValueChanged);
      int64_t other = segments->selectedSegmentIndex() == 0 ? 1 : 0;
      QWidget* widget = host_->widgetFor(*view);
      ASSERT_NE(widget, nullptr);
      auto* segment =
          widget->findChild<QPushButton*>(QString::fromStdString(view->name() + "." + std::to_string(other)));
      ASSERT_NE(segment, nullptr);
      clickAt(segment->mapTo(host_.get(), segment->rect().center()));
      EXPECT_EQ(segments->selectedSegmentIndex(), other);
      took = *sent;
    } else if (auto picker = std::dynamic_pointer_cast<uikit::DatePicker>(view)) {
      picker->addTarget([sent] { *sent = true; }, uikit::ControlEvent::ValueChanged);
      auto before = picker->date();
      QWidget* widget = host_->widgetFor(*view);
      ASSERT_NE(widget, nullptr);
      clickAt(widget->mapTo(host_.get(), QPoint(12, widget->height() / 2)));
      QTest::keyClick(widget, Qt::Key_Up);
      EXPECT_NE(picker->date(), before);
      took = *sent;
    } else if (auto cell = std::dynamic_pointer_cast<uikit::TableViewCell>(view)) {
      auto table = std::dynamic_pointer_cast<uikit::TableView>(cell->superview());
      ASSERT_NE(table, nullptr);
      auto witness = std::make_shared<SelectionWitness>(table->delegate());
      table->setDelegate(witness);
      std::shared_ptr<uikit::View> text = clickedPart(view);
      ASSERT_NE(text, std::static_pointer_cast<uikit::View>(cell)) << "a row without a label";
      click(text);
      took = witness->selected;
    } else {
      click(view);
      took = view->isFirstResponder();
    }
  }

  // Clicks each of the `count` controls `scene` shows (see controls()), each on the scene freshly
  // opened as `email` once it shows `rows` rows and those controls, where the window draws it; each
  // must take its click (see press()). Adds "<scene> <control>" of each to `pressed`.
  void sweep(const std::string& email, const std::string& scene, size_t rows, size_t count,
             std::vector<std::string>& pressed) {
    for (size_t i = 0; i < count; ++i) {
      ASSERT_NO_FATAL_FAILURE(prepare(email));
      ASSERT_NO_FATAL_FAILURE(open(scene, rows, count)); // each click on a fresh one
      auto shown = controls();
      ASSERT_EQ(shown.size(), count) << scene << " shows other controls\n" << driver().dump();
      const std::string what = scene + " " + nameOf(*shown[i]);
      SCOPED_TRACE(what);
      bool took = false;
      ASSERT_NO_FATAL_FAILURE(press(shown[i], took));
      EXPECT_TRUE(took) << "the click was not taken";
      if (took) pressed.push_back(what);
      driver().runUntil([] { return false; }, std::chrono::milliseconds(50)); // what the click started
    }
  }

  // The alert shown now as a dialog that lies within the window's size, its actions inside it.
  QDialog* fittingAlert() {
    host_->sync(true);
    QDialog* dialog = host_->alertDialog();
    EXPECT_NE(dialog, nullptr) << "no alert is shown";
    if (!dialog) return nullptr;
    EXPECT_LE(dialog->width(), HostWindow::kWidth);
    EXPECT_LE(dialog->height(), HostWindow::kHeight);
    for (auto* button : dialog->findChildren<QPushButton*>()) {
      QRect inDialog(button->mapTo(dialog, QPoint(0, 0)), button->size());
      EXPECT_TRUE(dialog->rect().contains(inDialog))
          << button->text().toStdString() << " lies outside its alert";
    }
    return dialog;
  }
  // A click on the alert's action at `index` where the dialog draws it.
  void clickAlertAction(QDialog& dialog, size_t index) {
    auto* button =
        dialog.findChild<QPushButton*>(QString::fromStdString("alertAction" + std::to_string(index)));
    ASSERT_NE(button, nullptr) << "no action " << index;
    const QPoint at = button->mapTo(&dialog, button->rect().center());
    QWidget* under = dialog.childAt(at);
    ASSERT_NE(under, nullptr);
    QTest::mouseClick(under, Qt::LeftButton, {}, under->mapFrom(&dialog, at));
    host_->sync(true);
  }

  std::string jefa_, maria_;
};

// Each visible, enabled control of each scene, as a manager, a seller and an administrator (last:
// the photo they delete is theirs), is clicked where the window draws it, on a freshly opened
// scene, and must take the click: a button runs its action, a field or text view starts editing, a
// segmented control selects the clicked segment, a date picker takes the arrow key after the click,
// and a table's row is selected. Tabs are opened by their buttons.
TEST_F(WindowClicksE2E, EveryControlOfEveryScreenAnswersAClick) {
  seed();
  struct Scene {
    std::string name;
    size_t rows;
    size_t controls;
  };
  struct Role {
    std::string email;
    std::vector<Scene> scenes;
    std::vector<std::string> mustPress;
  };
  const std::vector<Role> roles{
      {"gerente@tienda.mx",
       {{kEditUserScene, 1, 3},
        {kUserSelectScene, 2, 2},
        {kNewTaskScene, 0, 5},
        {kReviewScene, 2, 8},
        {kFotosScene, 1, 3},
        {kFotoReviewScene, 0, 1},
        {"tab0", 0, 2},
        {"tab1", 0, 1},
        {"tab2", 2, 1},
        {"tab3", 0, 1}},
       {"review imFoto", "review btMore", "nuevasig btAsignar"}},
      {"maria@tienda.mx",
       {{kEditUserScene, 1, 3},
        {kUserSelectScene, 1, 2},
        {kNewTaskScene, 0, 5},
        {kReviewScene, 2, 8},
        {kFotosScene, 1, 3},
        {kFotoReviewScene, 0, 1},
        {"tab0", 1, 3},
        {"tab1", 0, 1},
        {"tab2", 1, 1},
        {"tab3", 0, 1}},
       {"review imFoto", "review btMore", "nuevasig btAsignar"}},
      {"jefa@tienda.mx",
       {{kLoginScene, 0, 5},
        {kSignUpScene, 0, 4},
        {kResetScene, 0, 2},
        {kEditUserScene, 1, 3},
        {kUserSelectScene, 3, 2},
        {kNewTaskScene, 0, 5},
        {kReviewScene, 2, 8},
        {kFotosScene, 1, 3},
        {kFotoReviewScene, 0, 2},
        {"tab0", 1, 3},
        {"tab1", 0, 1},
        {"tab2", 3, 1},
        {"tab3", 1, 6}},
       {"review imFoto", "review btMore", "nuevasig btAsignar", "tab3 btAddEdit", "ftreview btElim"}},
  };
  for (const Role& role : roles) {
    SCOPED_TRACE(role.email);
    std::vector<std::string> pressed;
    for (const Scene& scene : role.scenes)
      ASSERT_NO_FATAL_FAILURE(sweep(role.email, scene.name, scene.rows, scene.controls, pressed));
    for (const std::string& control : role.mustPress)
      EXPECT_TRUE(std::find(pressed.begin(), pressed.end(), control) != pressed.end())
          << control << " was not pressed";
  }
}

// "Ver más" under a long comment shows more of it, and the row's "Fotos" opens the comment's photos
// as a click on the row's text does.
TEST_F(WindowClicksE2E, VerMasAndFotosOfACommentRowAnswerClicks) {
  seed();
  ASSERT_NO_FATAL_FAILURE(prepare("jefa@tienda.mx"));
  ASSERT_NO_FATAL_FAILURE(open(kReviewScene));
  ASSERT_TRUE(driver().runUntil([&] { return commentCell(kLongId) && commentCell(kShortId); }, kWait))
      << "the comments were not listed";
  settleLoads();
  auto cell = commentCell(kLongId);
  ASSERT_FALSE(cell->btMore->isHidden());
  ASSERT_FALSE(cell->imFoto->isHidden());
  const double rowBefore = cell->frame().size.height;
  click(cell->btMore);
  EXPECT_EQ(commentCell(kLongId)->txtComm->numberOfLines(), kCommentLines * kMoreLinesFactor);
  EXPECT_GT(commentCell(kLongId)->frame().size.height, rowBefore);
  EXPECT_TRUE(commentCell(kLongId)->btMore->isHidden()); // the whole comment shows now

  // A click on the row's text opens the photos of its comment...
  UserDefaults::standard()->setObject("commid", Value(kShortId));
  click(commentCell(kLongId)->txtComm);
  settleLoads();
  EXPECT_EQ(shownTitle(), "Fotos");
  EXPECT_EQ(storedComment(), kLongId);
  // ...and so does the row's "Fotos".
  UserDefaults::standard()->setObject("commid", Value(kShortId));
  ASSERT_NO_FATAL_FAILURE(open(kReviewScene));
  ASSERT_TRUE(driver().runUntil([&] { return commentCell(kLongId) != nullptr; }, kWait))
      << "the comments were not listed again";
  settleLoads();
  EXPECT_EQ(shownTitle(), "Revisar");
  click(commentCell(kLongId)->imFoto);
  settleLoads();
  EXPECT_EQ(shownTitle(), "Fotos");
  EXPECT_EQ(storedComment(), kLongId);
}

// A field the app marks as empty or wrong is drawn with the red border the app set, so a press of
// "Asignar", "Registrar" or "Guardar" that writes nothing shows why.
TEST_F(WindowClicksE2E, AFieldMarkedEmptyOrWrongIsDrawnRed) {
  seed();
  struct Case {
    std::string scene;
    std::vector<std::pair<std::string, std::string>> typed; // field, text
    std::string button;
    std::vector<std::string> marked;
  };
  const std::vector<Case> cases{
      {kNewTaskScene, {}, "btAsignar", {"txtDescrip", "txtDes"}},
      {kSignUpScene,
       {{"txtCorreo", "nuevo@tienda.mx"}, {"txtPass", "secreta12"}},
       "btRegistrar",
       {"txtNombre"}},
      {"tab3", {{"txtLevel", "Cajero"}, {"txtLevelID", "siete"}}, "btAddEdit", {"txtLevelID"}},
  };
  const QColor red = qtui::toQColor(uikit::Color::redColor());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scene + " " + c.button);
    ASSERT_NO_FATAL_FAILURE(prepare("jefa@tienda.mx"));
    ASSERT_NO_FATAL_FAILURE(open(c.scene));
    for (const auto& [field, text] : c.typed) {
      auto* edit = dynamic_cast<QLineEdit*>(host_->widgetNamed(field));
      ASSERT_NE(edit, nullptr) << field;
      QTest::keyClicks(edit, QString::fromStdString(text));
    }
    auto button = driver().find(c.button);
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(driver().runUntil(
        [&] { return std::static_pointer_cast<uikit::Button>(button)->isEnabled(); }, kWait))
        << c.button << " stays disabled";
    for (const auto& field : c.marked)
      EXPECT_NE(edgeColour(field).name().toStdString(), red.name().toStdString()) << field << " before";
    click(button);
    for (const auto& field : c.marked) {
      auto view = driver().find(field);
      ASSERT_NE(view, nullptr) << field;
      EXPECT_EQ(view->layer().borderColor(), uikit::Color::redColor()) << field;
      EXPECT_EQ(edgeColour(field).name().toStdString(), red.name().toStdString()) << field << " as drawn";
    }
  }
}

// A seller who fills the new-task form opened from "Usuarios" (a seller is listed alone there) is
// refused at "Asignar"; the title and the details typed are still there after the alert.
TEST_F(WindowClicksE2E, ARefusedNewTaskFormKeepsWhatWasTyped) {
  seed();
  ASSERT_NO_FATAL_FAILURE(prepare("maria@tienda.mx"));
  ASSERT_NO_FATAL_FAILURE(open("tab2"));
  int64_t ownRow = -1;
  ASSERT_TRUE(driver().runUntil(
      [&] {
        auto rows = driver().rows("table");
        for (size_t i = 0; i < rows.size(); ++i)
          if (rows[i]["txtNombre"] == "María") ownRow = static_cast<int64_t>(i);
        return ownRow >= 0;
      },
      kWait))
      << "María is not listed\n"
      << driver().dump();
  ASSERT_TRUE(driver().selectRow("table", ownRow));
  ASSERT_TRUE(driver().tapAlert("Asignar"));
  settleLoads();
  ASSERT_EQ(shownTitle(), "Nueva tarea");
  auto* title = dynamic_cast<QLineEdit*>(host_->widgetNamed("txtDescrip"));
  auto* details = dynamic_cast<QPlainTextEdit*>(host_->widgetNamed("txtDes"));
  ASSERT_TRUE(title && details);
  click(driver().find("txtDescrip"));
  QTest::keyClicks(title, "Inventario de bebidas");
  click(driver().find("txtDes"));
  QTest::keyClicks(details, "Contar cajas");
  ASSERT_TRUE(driver().runUntil(
      [&] { return std::static_pointer_cast<uikit::Button>(driver().find("btAsignar"))->isEnabled(); },
      kWait))
      << "btAsignar stays disabled";
  click(driver().find("btAsignar"));
  ASSERT_TRUE(driver().runUntil([&] { return driver().alert().has_value(); }, kWait)) << "no alert";
  EXPECT_EQ(driver().alert()->title, "Atención!");
  host_->sync(true);
  ASSERT_NE(host_->alertDialog(), nullptr);
  QTest::mouseClick(host_->alertDialog()->findChild<QPushButton*>("alertAction0"), Qt::LeftButton);
  settleLoads();
  EXPECT_EQ(shownTitle(), "Nueva tarea");
  EXPECT_EQ(std::static_pointer_cast<uikit::TextField>(driver().find("txtDescrip"))->text(),
            "Inventario de bebidas");
  EXPECT_EQ(std::static_pointer_cast<uikit::TextView>(driver().find("txtDes"))->text(), "Contar cajas");
  title = dynamic_cast<QLineEdit*>(host_->widgetNamed("txtDescrip"));
  details = dynamic_cast<QPlainTextEdit*>(host_->widgetNamed("txtDes"));
  ASSERT_TRUE(title && details);
  EXPECT_EQ(title->text(), "Inventario de bebidas");
  EXPECT_EQ(details->toPlainText(), "Contar cajas");
}

// "Revisar" keeps every control in the window whatever the task's title and details hold: each is
// clicked where the window draws it and takes the click. "Ver más" shows the whole title and
// details in an alert that fits the window, whose text the wheel scrolls to its end, and whose
// "Cerrar" closes it.
TEST_F(WindowClicksE2E, EveryControlOfRevisarAnswersAClickWhateverTheTaskHolds) {
  seed();
  struct Case {
    const char* name;
    std::string title, details;
  };
  const Case cases[] = {
      {"details of 3,000 characters", "Inventario", spanishText(3000)},
      {"details of 349,128 characters", "Inventario", spanishText(349128)},
      {"a title of 2,000 characters", spanishText(2000), "Contar cajas"},
  };
  // Regresar, Fotos, Finalizar, Ver más, the comment field, Agregar, the first comment's row, its
  // Fotos and its Ver más.
  constexpr size_t kControls = 9;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(writeTask(kTask, jefa_, maria_, c.title, c.details));
    ASSERT_NO_FATAL_FAILURE(prepare("jefa@tienda.mx"));
    ASSERT_NO_FATAL_FAILURE(open(kReviewScene, 2, kControls - 1)); // the task read
    for (const auto& control : controls()) {
      std::optional<QPoint> at = placeOf(clickedPart(control));
      EXPECT_TRUE(at && host_->rect().contains(*at)) << nameOf(*control) << " is drawn outside the window";
    }
    std::vector<std::string> pressed;
    ASSERT_NO_FATAL_FAILURE(sweep("jefa@tienda.mx", kReviewScene, 2, kControls, pressed));
    EXPECT_EQ(pressed.size(), kControls);
    EXPECT_TRUE(std::find(pressed.begin(), pressed.end(), "review btMoreTask") != pressed.end());

    ASSERT_NO_FATAL_FAILURE(prepare("jefa@tienda.mx"));
    ASSERT_NO_FATAL_FAILURE(open(kReviewScene, 2, kControls));
    ASSERT_NO_FATAL_FAILURE(click(driver().find("btMoreTask")));
    std::optional<uikit::testing::Driver::AlertInfo> shown = driver().alert();
    ASSERT_TRUE(shown.has_value()) << "Ver más shows no alert";
    EXPECT_TRUE(shown->title == c.title) << shown->title.size() << " bytes of title shown";
    EXPECT_TRUE(shown->message == c.details) << shown->message.size() << " bytes of details shown";
    QDialog* dialog = fittingAlert();
    ASSERT_NE(dialog, nullptr);
    auto* texts = dialog->findChild<QScrollArea*>("alertTexts");
    ASSERT_NE(texts, nullptr);
    QScrollBar* bar = texts->verticalScrollBar();
    EXPECT_GT(bar->maximum(), 0) << "the texts are longer than the window";
    for (int turns = 0; turns < 100000 && bar->value() < bar->maximum(); ++turns)
      qtui::wheel(texts->viewport(), -10);
    EXPECT_EQ(bar->value(), bar->maximum());
    auto* message = dialog->findChild<QLabel*>("alertMessage");
    ASSERT_NE(message, nullptr);
    EXPECT_LE(message->mapTo(texts->viewport(), QPoint(0, message->height())).y(),
              texts->viewport()->height())
        << "the end of the details is out of sight";
    ASSERT_NO_FATAL_FAILURE(clickAlertAction(*dialog, 0));
    EXPECT_FALSE(driver().alert().has_value());
    EXPECT_EQ(shownTitle(), "Revisar");
  }
}

// A task's row alert, which carries the task's whole title, fits the window, and its actions take
// clicks where the dialog draws them: "Revisar" opens the task.
TEST_F(WindowClicksE2E, ATaskRowsAlertFitsTheWindowWhateverItsTitle) {
  seed();
  const std::string title = spanishText(2000);
  ASSERT_NO_FATAL_FAILURE(writeTask(kTask, jefa_, maria_, title, "Contar cajas"));
  ASSERT_NO_FATAL_FAILURE(prepare("jefa@tienda.mx"));
  ASSERT_NO_FATAL_FAILURE(open("tab0", 1));
  // The row, as tall as its title, is clicked near its top, in sight.
  auto table = driver().find("table");
  ASSERT_NE(table, nullptr);
  auto* rows = dynamic_cast<QScrollArea*>(host_->widgetFor(*table));
  ASSERT_NE(rows, nullptr);
  ASSERT_NO_FATAL_FAILURE(
      clickAt(rows->viewport()->mapTo(host_.get(), QPoint(rows->viewport()->width() / 2, 12))));
  ASSERT_TRUE(driver().runUntil([&] { return driver().alert().has_value(); }, kWait)) << "no alert";
  std::optional<uikit::testing::Driver::AlertInfo> shown = driver().alert();
  EXPECT_TRUE(shown->title == title) << shown->title.size() << " bytes of title shown";
  ASSERT_EQ(shown->actions.size(), 3u);
  ASSERT_EQ(shown->actions[2].title, "Revisar");
  QDialog* dialog = fittingAlert();
  ASSERT_NE(dialog, nullptr);
  ASSERT_NO_FATAL_FAILURE(clickAlertAction(*dialog, 2));
  settleLoads();
  EXPECT_EQ(shownTitle(), "Revisar");
}

} // namespace
} // namespace vod::app::testing
