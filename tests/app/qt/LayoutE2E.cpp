// The app's own scenes in the Qt window (offscreen), against the local backend in-process: every
// shown view of every scene has a frame inside the window's content, clicks on the login screen's
// real widgets sign in and open the sign-up and reset scenes, and the tab titles fit their buttons.
// A PNG of each scene goes into the sandbox (into $VOD_E2E_PICTURES too when that names a folder).
#include "app/EditUserViewController.h"
#include "app/Scenes.h"
#include "app/qt/ViewWidgets.h"
#include "backend/database/DatabaseService.h"
#include "backend/storage/StorageService.h"
#include "platform/uikit/Image.h"
#include "storage/VODStorageUtils.h"
#include "tests/app/qt/AppWindowFixture.h"
#include "tests/app/qt/SpanishText.h"

#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <cstdlib>
#include <sstream>

namespace vod::app::testing {
namespace {

using qtui::HostWindow;
using uikit::testing::onMain;

constexpr int kContentHeight = HostWindow::kHeight - HostWindow::kTopBarHeight - HostWindow::kTabBarHeight;

class LayoutE2E : public AppWindowFixture {
 protected:
  // Writes the window as shown now to scenes/<name>.png in the sandbox (and $VOD_E2E_PICTURES).
  void savePicture(const std::string& name) {
    host_->sync(true);
    std::vector<std::filesystem::path> folders{root_ / "scenes"};
    if (const char* kept = std::getenv("VOD_E2E_PICTURES"); kept && *kept) folders.emplace_back(kept);
    for (const auto& folder : folders) {
      std::filesystem::create_directories(folder);
      auto path = folder / ("layout-" + name + ".png");
      ASSERT_TRUE(host_->savePng(QString::fromStdString(path.string())));
      EXPECT_EQ(QImage(QString::fromStdString(path.string()), "PNG").size(),
                QSize(HostWindow::kWidth, HostWindow::kHeight));
    }
  }

  // Every view shown under the top controller (and each row's cell of its tables): a non-empty frame
  // inside the content area, and a widget of that size in the window. Names the offenders.
  std::string misplacedViews() {
    host_->sync(true);
    std::ostringstream out;
    onMain([&] {
      auto top = driver().topController();
      if (!top) {
        out << "no controller shown";
        return;
      }
      checkView(top->view(), 0, 0, out);
    });
    return out.str();
  }

  void checkView(const std::shared_ptr<uikit::View>& view, double x, double y, std::ostringstream& out) {
    if (view->isHidden()) return;
    const uikit::Rect& frame = view->frame();
    double left = x + frame.origin.x;
    double top = y + frame.origin.y;
    std::string name = view->name().empty() ? typeid(*view).name() : view->name();
    if (frame.size.width <= 0 || frame.size.height <= 0)
      out << name << " has an empty frame; ";
    else if (left < 0 || top < 0 || left + frame.size.width > HostWindow::kWidth ||
             top + frame.size.height > kContentHeight)
      out << name << " lies outside the content; ";
    QWidget* widget = host_->widgetFor(*view);
    if (!widget || widget->width() <= 0 || widget->height() <= 0)
      out << name << " has no widget of its size; ";
    if (auto table = std::dynamic_pointer_cast<uikit::TableView>(view)) {
      for (int64_t row = 0; table->numberOfSections() > 0 && row < table->numberOfRowsInSection(0); ++row) {
        auto cell = table->cellForRowAtIndexPath({0, row});
        if (!cell) continue;
        for (const auto& part : cell->subviews()) {
          if (part->isHidden()) continue;
          const uikit::Rect& box = part->frame();
          if (box.size.width <= 0 || box.size.height <= 0 || box.origin.x < 0 ||
              box.origin.x + box.size.width > frame.size.width)
            out << "cell part " << part->name() << " of " << name << " has no place in its row; ";
        }
      }
      return; // the rows are painted by the table's widget, not mirrored
    }
    for (const auto& child : view->subviews()) checkView(child, left, top, out);
  }

  // On the screen on top and in each row's cell of its tables: the views with content (texts,
  // controls, pictures) that lie over one another, and the labels whose text, drawn the window's
  // way, needs more room than the label has. Names them; empty when there are none.
  std::string overlapsAndCuts() {
    host_->sync(true);
    std::ostringstream out;
    onMain([&] {
      auto top = driver().topController();
      if (!top) {
        out << "no controller shown";
        return;
      }
      checkSpace(*top->view(), out);
    });
    return out.str();
  }

  struct Placed {
    std::shared_ptr<uikit::View> view;
    QRectF box;
  };
  static bool hasContent(const uikit::View& view) {
    return dynamic_cast<const uikit::Label*>(&view) || dynamic_cast<const uikit::Control*>(&view) ||
           dynamic_cast<const uikit::TextView*>(&view) || dynamic_cast<const uikit::ImageView*>(&view);
  }
  static std::string nameOf(const uikit::View& view) {
    return view.name().empty() ? view.typeName() : view.name();
  }
  // Collects the views with content of `view`'s subtree in its coordinates; each table's cells are
  // checked as spaces of their own.
  void collect(const std::shared_ptr<uikit::View>& view, QPointF origin, std::vector<Placed>& placed,
               std::ostringstream& out) {
    if (view->isHidden()) return;
    QRectF box(origin + QPointF(view->frame().origin.x, view->frame().origin.y),
               QSizeF(view->frame().size.width, view->frame().size.height));
    if (auto table = std::dynamic_pointer_cast<uikit::TableView>(view)) {
      for (int64_t row = 0; table->numberOfSections() > 0 && row < table->numberOfRowsInSection(0); ++row)
        if (auto cell = table->cellForRowAtIndexPath({0, row})) {
          std::ostringstream inCell;
          checkSpace(*cell, inCell);
          if (!inCell.str().empty())
            out << "in row " << row << " of " << nameOf(*table) << ": " << inCell.str();
        }
      return;
    }
    if (hasContent(*view)) {
      placed.push_back({view, box});
      if (auto label = std::dynamic_pointer_cast<uikit::Label>(view)) {
        QSizeF needed = qtui::wrappedTextSize(QString::fromStdString(label->text()), box.width());
        if (needed.height() > box.height() + 0.5 || needed.width() > box.width() + 0.5)
          out << nameOf(*label) << " cuts its text (" << needed.width() << "x" << needed.height() << " in "
              << box.width() << "x" << box.height() << "); ";
      }
      if (!std::dynamic_pointer_cast<uikit::SegmentedControl>(view)) return;
    }
    for (const auto& child : view->subviews()) collect(child, box.topLeft(), placed, out);
  }
  void checkSpace(uikit::View& space, std::ostringstream& out) {
    std::vector<Placed> placed;
    QRectF bounds(0, 0, space.frame().size.width, space.frame().size.height);
    for (const auto& child : space.subviews()) collect(child, QPointF(0, 0), placed, out);
    for (size_t i = 0; i < placed.size(); ++i) {
      if (!bounds.contains(placed[i].box.adjusted(0.5, 0.5, -0.5, -0.5)))
        out << nameOf(*placed[i].view) << " reaches out of its " << nameOf(space) << "; ";
      for (size_t j = i + 1; j < placed.size(); ++j) {
        QRectF both = placed[i].box.intersected(placed[j].box);
        if (both.width() > 0.5 && both.height() > 0.5)
          out << nameOf(*placed[i].view) << " lies over " << nameOf(*placed[j].view) << "; ";
      }
    }
  }

  template <class T = QWidget> T* widget(const std::string& name) {
    host_->sync(true);
    return dynamic_cast<T*>(host_->widgetNamed(name));
  }

  std::string shownTitle() {
    host_->sync(true);
    return host_->titleLabel()->text().toStdString();
  }

  // Lets a shown screen's first loads arrive (the busy periods end).
  void settle() {
    driver().runUntil([] { return !uikit::Application::sharedApplication().isIgnoringInteractionEvents(); },
                      std::chrono::seconds(10));
    host_->sync(true);
  }
};

TEST_F(LayoutE2E, EveryShownViewOfEverySceneHasAPlaceInTheContent) {
  addUser("jefa@tienda.mx", "Jefa", 1, "Administrador");
  ASSERT_TRUE(signIn("jefa@tienda.mx"));
  UserDefaults::standard()->setObject("usuario", Value(std::string("jefa@tienda.mx")));

  for (const char* scene : {kLoginScene, kSignUpScene, kResetScene, kEditUserScene, kUserSelectScene,
                            kNewTaskScene, kReviewScene, kFotosScene, kFotoReviewScene}) {
    SCOPED_TRACE(scene);
    onMain([&] { driver().setRoot(instantiateMainScene(scene)); });
    settle();
    EXPECT_EQ(misplacedViews(), "");
    savePicture(scene);
  }

  onMain([&] { showScene(instantiateMainScene(kTabBarScene), kTabBarScene); });
  settle();
  auto buttons = host_->tabButtons();
  ASSERT_EQ(buttons.size(), 4u);
  for (int64_t tab = 0; tab < 4; ++tab) {
    SCOPED_TRACE(tab);
    ASSERT_TRUE(driver().selectTab(tab));
    settle();
    EXPECT_EQ(misplacedViews(), "");
    // The tab's title is drawn whole inside its button.
    QPushButton* button = host_->tabButtons()[static_cast<size_t>(tab)];
    EXPECT_LE(QFontMetrics(button->font()).horizontalAdvance(button->text()), button->width())
        << button->text().toStdString();
    savePicture("tab" + std::to_string(tab));
  }
}

// Every scene with long Spanish texts (comments of 300 characters, long titles, names and levels):
// no two of a screen's (or a cell's) views with content lie over each other, and every label is as
// large as its text drawn the window's way, so none is cut.
TEST_F(LayoutE2E, LongTextsWrapAndNoLabelLiesOverAnotherOnAnyScene) {
  VODStorageUtils::setStorageHost(backend_->clientConfig().storageHost());
  const std::string jefa = addUser("jefa@tienda.mx", "Jefa", 1, "Administrador");
  const std::string maria = addUser("maria@tienda.mx", "María Guadalupe de los Ángeles Fernández Rodríguez",
                                    10, "Vendedora de piso de la sucursal del centro histórico");
  ASSERT_TRUE(signIn("jefa@tienda.mx"));
  const std::string sentence = kSpanishSentence;
  std::string comment = sentence + sentence;
  comment.resize(300);
  ASSERT_EQ(comment.size(), 300u);
  const std::string title =
      "Inventario completo de bebidas, botanas y productos de limpieza del pasillo cuatro";
  const std::string task = "-Ntask00000000000001", done = "-Ntask00000000000002";
  for (const auto& [id, status] : {std::pair{task, 0}, std::pair{done, 1}})
    writeTask(id, jefa, maria, title, comment, status, "María Guadalupe de los Ángeles Fernández Rodríguez");
  const std::string first = "-Ncomm00000000000001", second = "-Ncomm00000000000002";
  for (const auto& [id, foto] : {std::pair{first, 1}, std::pair{second, 0}})
    write("/comments/" + task + "/" + id,
          Dictionary{{"Comment", Value(comment)},
                     {"Author", Value("María Guadalupe de los Ángeles Fernández Rodríguez")},
                     {"Date", Value("Tue Mar 06 2018 18:45")},
                     {"Foto", Value(foto)},
                     {"TimeStamp", Value(id == first ? 10 : 20)}});
  const std::string photo = "0A000000-0000-4000-8000-000000000001";
  write("/fotos/" + task + "/" + first + "/" + photo, Dictionary{{"Owner", Value("Jefa")},
                                                                 {"OwnerID", Value(jefa)},
                                                                 {"FotoID", Value(photo)},
                                                                 {"Date", Value("Tue Mar 06 2018 18:50")},
                                                                 {"TimeStamp", Value(30)}});
  std::vector<uint8_t> pixels(40 * 30 * 3, 120);
  auto jpeg = uikit::Image::imageWithPixels(40, 30, 3, std::move(pixels))->jpegRepresentation(0.9);
  ASSERT_TRUE(std::holds_alternative<backend::StorageObject>(
      backend_->storage().seedObject(backend_->clientConfig().identity.storageBucket,
                                     "tasks/" + task + "/" + first + "/" + photo + ".jpg", *jpeg)));
  write("/levels/-Nlevel0000000000001",
        Dictionary{{"Level", Value("Supervisora de piso y de inventarios de la sucursal norte")},
                   {"LevelID", Value(5)},
                   {"ID", Value("-Nlevel0000000000001")},
                   {"TimeStamp", Value(1)}});
  auto defaults = UserDefaults::standard();
  defaults->setObject("usuario", Value(std::string("jefa@tienda.mx")));
  defaults->setObject("taskid", Value(task));
  defaults->setObject("commid", Value(first));
  defaults->setObject("fID", Value(photo));
  defaults->setObject("fOwn", Value(jefa));
  defaults->setObject("usrs", Value(maria));
  defaults->setObject("myLevel", Value(int64_t(1)));
  defaults->setObject("sCorreo", Value(std::string("maria@tienda.mx")));
  defaults->setObject("sNombre", Value(std::string("María Guadalupe de los Ángeles Fernández Rodríguez")));
  defaults->setObject("sTipo", Value(std::string("10")));
  defaults->setObject("sID", Value(maria));

  // The scenes with the rows each shows once loaded.
  struct Scene {
    std::string name;
    size_t rows;
  };
  auto rowsShown = [&] {
    size_t total = 0;
    onMain([&] {
      for (const auto& controller : driver().window()->interactiveViewControllers()) {
        if (!controller->isViewLoaded()) continue;
        std::vector<std::shared_ptr<uikit::View>> stack{controller->view()};
        while (!stack.empty()) {
          auto view = stack.back();
          stack.pop_back();
          if (view->isHiddenInTree()) continue;
          if (auto table = std::dynamic_pointer_cast<uikit::TableView>(view)) {
            total += static_cast<size_t>(table->numberOfRowsInSection(0));
            continue;
          }
          for (const auto& child : view->subviews()) stack.push_back(child);
        }
      }
    });
    return total;
  };
  auto check = [&](const std::string& name, size_t rows) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(driver().runUntil(
        [&] {
          return rowsShown() >= rows &&
                 !uikit::Application::sharedApplication().isIgnoringInteractionEvents();
        },
        std::chrono::seconds(30)))
        << rowsShown() << " rows";
    settle();
    EXPECT_EQ(overlapsAndCuts(), "");
    EXPECT_EQ(misplacedViews(), "");
    savePicture("long-" + name);
  };
  for (const Scene& scene : std::vector<Scene>{{kLoginScene, 0},
                                               {kSignUpScene, 0},
                                               {kResetScene, 0},
                                               {kEditUserScene, 1},
                                               {kUserSelectScene, 2},
                                               {kNewTaskScene, 0},
                                               {kReviewScene, 2},
                                               {kFotosScene, 1},
                                               {kFotoReviewScene, 0}}) {
    onMain([&] { driver().setRoot(instantiateMainScene(scene.name)); });
    check(scene.name, scene.rows);
  }
  onMain([&] { showScene(instantiateMainScene(kTabBarScene), kTabBarScene); });
  const size_t tabRows[] = {1, 1, 2, 1};
  for (int64_t tab = 0; tab < 4; ++tab) {
    if (tab > 0) {
      ASSERT_TRUE(driver().selectTab(tab));
    }
    check("tab" + std::to_string(tab), tabRows[tab]);
  }
}

TEST_F(LayoutE2E, ClicksOnTheLoginScreenSignInAndOpenSignUpAndReset) {
  addUser("ana@tienda.mx", "Ana", 10, "Vendedor");
  showLogin();
  settle();
  ASSERT_EQ(shownTitle(), "Login");

  // A wrong password through the real widgets: the sign-in runs and answers with its alert.
  auto* mail = widget<QLineEdit>("txtCorreo");
  auto* password = widget<QLineEdit>("txtPass");
  ASSERT_TRUE(mail && password);
  QTest::keyClicks(mail, "ana@tienda.mx");
  QTest::keyClicks(password, "equivocada");
  auto* signIn = widget<QPushButton>("btLogin");
  ASSERT_NE(signIn, nullptr);
  QTest::mouseClick(signIn, Qt::LeftButton);
  ASSERT_TRUE(driver().runUntil([&] { return driver().alert().has_value(); }, std::chrono::seconds(30)));
  host_->sync(true);
  ASSERT_NE(host_->alertDialog(), nullptr);
  EXPECT_EQ(host_->alertDialog()->findChild<QLabel*>("alertTitle")->text(), "Login Error");
  savePicture("login-error");
  QTest::mouseClick(host_->alertDialog()->findChild<QPushButton*>("alertAction0"), Qt::LeftButton);
  settle();
  EXPECT_EQ(host_->alertDialog(), nullptr);

  // "Registrarse" opens the sign-up scene; the back control returns to the login screen.
  auto* signUp = widget<QPushButton>("btRegistro");
  ASSERT_NE(signUp, nullptr);
  EXPECT_EQ(signUp->text(), "Registrarse");
  QTest::mouseClick(signUp, Qt::LeftButton);
  EXPECT_EQ(shownTitle(), "Registro");
  EXPECT_NE(widget("txtNombre"), nullptr);
  EXPECT_TRUE(host_->backButton()->isVisible());
  savePicture("login-to-registro");
  QTest::mouseClick(host_->backButton(), Qt::LeftButton);
  EXPECT_EQ(shownTitle(), "Login");

  // The forgotten-password control opens the reset scene.
  auto* reset = widget<QPushButton>("btOlvido");
  ASSERT_NE(reset, nullptr);
  EXPECT_EQ(reset->text(), QString::fromUtf8("¿Olvidó su contraseña?"));
  QTest::mouseClick(reset, Qt::LeftButton);
  EXPECT_EQ(shownTitle(), "Recuperar");
  EXPECT_NE(widget("txtEmail"), nullptr);
  savePicture("login-to-reset");
}

} // namespace
} // namespace vod::app::testing
