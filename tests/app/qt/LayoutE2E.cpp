// The app's own scenes in the Qt window (offscreen), against the local backend in-process: every
// shown view of every scene has a frame inside the window's content, clicks on the login screen's
// real widgets sign in and open the sign-up and reset scenes, and the tab titles fit their buttons.
// A PNG of each scene goes into the sandbox (into $VOD_E2E_PICTURES too when that names a folder).
#include "app/EditUserViewController.h"
#include "app/Scenes.h"
#include "tests/app/AppFixture.h"
#include "tests/app/qt/QtTestSupport.h"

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

class LayoutE2E : public AppFixture {
 protected:
  void SetUp() override {
    qtui::qtApplication();
    bridge_ = std::make_unique<qtui::MainLoopBridge>(); // before the fixture's driver, as a window needs
    AppFixture::SetUp();
    if (HasFatalFailure()) return;
    host_ = std::make_unique<HostWindow>(*bridge_);
    host_->show();
  }
  void TearDown() override {
    host_.reset();
    AppFixture::TearDown();
    bridge_.reset();
  }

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
    }
    for (const auto& child : view->subviews()) checkView(child, left, top, out);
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

  std::unique_ptr<qtui::MainLoopBridge> bridge_;
  std::unique_ptr<HostWindow> host_;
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
