/*
 * Puts small kit view controllers on screen through Qt widgets and checks both sides: what the
 * widgets show and what the kit objects hold. A test hands its controller to show(), finds the
 * mirrored widgets by the names given in loadView, sends them mouse or wheel input, and reads the
 * result back from the kit objects. Where code changes a shown controller and the test then reads
 * the title bar or the table's height, host->sync() comes in between; after a click those are read
 * at once. One test skips the window and paints a view straight onto an image. The camera test
 * runs the file dialog with files it writes itself.
 */
#include "platform/uikit/Application.h"
#include "platform/uikit/Image.h"
#include "platform/uikit/testing/Pictures.h"
#include "tests/app/qt/PictureReceiver.h"
#include "tests/app/qt/QtTestSupport.h"

#include <QAbstractScrollArea>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <fstream>

namespace vod::qtui {
namespace {

using namespace vod::uikit;
using testing::PictureReceiver;
using uikit::testing::onMain;

// A list of names; each row has a label and an "Atender" button.
class ListScene : public ViewController, public TableViewDataSource, public TableViewDelegate {
 public:
  // The rows are read from here on request, so a change to the list needs table->reloadData()
  // before the table can follow it.
  std::vector<std::string> names{"Ana", "Beto", "Carla"};
  // Filled by the row and button callbacks in the order they run. The test compares the whole
  // list, so an extra event fails it as surely as a missing one.
  std::vector<std::string> events;
  std::shared_ptr<TableView> table;

  void loadView() override {
    auto root = std::make_shared<View>(mainScreenBounds());
    table = named<TableView>("tabla", mainScreenBounds());
    table->registerPrototype("LabelCell", [] {
      auto cell = std::make_shared<TableViewCell>("LabelCell");
      // The row height of 50 and the button's place (x 260 to 360, y 8 to 42 in the row) are what
      // the test's click positions and expected heights are worked out from.
      cell->setFrame({{0, 0}, {375, 50}});
      cell->addSubview(named<Label>("lblNombre", {{16, 0}, {200, 50}}));
      auto button = named<Button>("btAtender", {{260, 8}, {100, 34}});
      button->setTitle("Atender");
      cell->addSubview(button);
      return cell;
    });
    root->addSubview(table);
    setView(root);
    setTitle("Pendientes");
  }
  void viewDidLoad() override {
    // shared_from_this() needs the scene to be owned by a shared_ptr already, which is why the
    // test creates it with make_shared.
    table->setDataSource(std::dynamic_pointer_cast<TableViewDataSource>(shared_from_this()));
    table->setDelegate(std::dynamic_pointer_cast<TableViewDelegate>(shared_from_this()));
  }
  int64_t tableViewNumberOfRowsInSection(TableView&, int64_t) override { return int64_t(names.size()); }
  std::shared_ptr<TableViewCell> tableViewCellForRowAtIndexPath(TableView& tableView,
                                                                const IndexPath& path) override {
    auto cell = tableView.dequeueReusableCellWithIdentifier("LabelCell", path);
    std::static_pointer_cast<Label>(cell->viewWithName("lblNombre"))->setText(names[size_t(path.row)]);
    // Copied, and captured by value below, so the handler keeps its own text: a reference into
    // names could dangle once push_back reallocates the vector.
    auto name = names[size_t(path.row)];
    std::static_pointer_cast<Button>(cell->viewWithName("btAtender"))
        ->addTarget([this, name] { events.push_back("atender " + name); }, ControlEvent::TouchUpInside);
    return cell;
  }
  void tableViewDidSelectRowAtIndexPath(TableView&, const IndexPath& path) override {
    events.push_back("select " + std::to_string(path.row));
  }
};

using ScenesTest = WindowFixture;

TEST_F(ScenesTest, TableRowsArePaintedFromTheDataSourceAndTakeClicks) {
  auto scene = onMain([] { return std::make_shared<ListScene>(); });
  show(scene);
  auto* table = widget<QScrollArea>("tabla");
  ASSERT_NE(table, nullptr);
  ASSERT_NE(table->widget(), nullptr);
  EXPECT_EQ(table->widget()->height(), 150); // three rows of 50
  // y 75 falls in the second row (50 to 100) and x 50 is left of its button, so this selects row
  // 1. The next click, at y 125, is 25 down the third row and inside the button: it must give the
  // button's event and no selection as well.
  QTest::mouseClick(table->widget(), Qt::LeftButton, {}, QPoint(50, 75));
  QTest::mouseClick(table->widget(), Qt::LeftButton, {}, QPoint(300, 125)); // Carla's button
  QTest::mouseClick(table->widget(), Qt::LeftButton, {}, QPoint(50, 400));  // below the rows
  EXPECT_EQ(scene->events, (std::vector<std::string>{"select 1", "atender Carla"}));

  scene->names.push_back("Dora");
  scene->table->reloadData();
  // Brings the widget in line with the reloaded table before its height is read: four rows of 50
  // make 200.
  host->sync();
  EXPECT_EQ(table->widget()->height(), 200);
  // The strip from y 150 to 200 is where the added fourth row goes.
  QImage painted = table->widget()->grab(QRect(0, 150, 375, 50)).toImage();
  EXPECT_NE(painted.pixelColor(0, 0), QColor()); // painted, not left blank
  savePicture("table");
}

// A minimal controller for the container tests. Its title is set on construction, before loadView
// copies it into the label, and is the text the tests look for in the window's title bar.
class Pane : public ViewController {
 public:
  explicit Pane(std::string title) { setTitle(std::move(title)); }
  void loadView() override {
    auto root = std::make_shared<View>(mainScreenBounds());
    auto label = named<Label>("lblPane", {{20, 20}, {300, 30}});
    label->setText(title());
    root->addSubview(label);
    setView(root);
  }
};

TEST_F(ScenesTest, TabBarAndBackButtonFollowTheContainers) {
  TabBarItemAppearance::appearance().setTitleFont(Font::fontWithName("DejaVu Sans", 13));
  auto first = NavigationController::withRoot(std::make_shared<Pane>("Pendientes"));
  auto second = NavigationController::withRoot(std::make_shared<Pane>("Completadas"));
  first->tabBarItem().setTitle("Pendientes");
  second->tabBarItem().setTitle("Completadas");
  auto tabs = std::make_shared<TabBarController>();
  tabs->setViewControllers({first, second}, false);
  show(tabs);

  auto buttons = host->tabButtons();
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_TRUE(buttons[0]->parentWidget()->isVisible());
  EXPECT_EQ(buttons[1]->text(), "Completadas");
  EXPECT_EQ(buttons[0]->font().pointSizeF(), 13);
  EXPECT_TRUE(buttons[0]->isChecked());
  EXPECT_EQ(host->titleLabel()->text(), "Pendientes");
  // The first stack holds only its root, so there is nothing to go back to.
  EXPECT_FALSE(host->backButton()->isVisible());

  QTest::mouseClick(buttons[1], Qt::LeftButton);
  // No host->sync() before these checks: the click itself has to update the selected index, both
  // buttons' checks and the title.
  EXPECT_EQ(tabs->selectedIndex(), 1);
  EXPECT_TRUE(buttons[1]->isChecked());
  EXPECT_FALSE(buttons[0]->isChecked());
  EXPECT_EQ(host->titleLabel()->text(), "Completadas");

  auto detail = std::make_shared<Pane>("Revisar");
  // Pushed on the stack of the tab selected just above, so the window's title and back button must
  // follow it.
  second->pushViewController(detail, false);
  host->sync();
  EXPECT_EQ(host->titleLabel()->text(), "Revisar");
  EXPECT_TRUE(host->backButton()->isVisible());
  savePicture("tabs-pushed");
  detail->navigationItem().setHidesBackButton(true);
  host->sync();
  EXPECT_FALSE(host->backButton()->isVisible());
  // Shown again because the next step clicks this button to pop the pane.
  detail->navigationItem().setHidesBackButton(false);
  host->sync();
  QTest::mouseClick(host->backButton(), Qt::LeftButton);
  // Only the root is left, so the click popped the kit's own stack and did not just change the
  // title.
  EXPECT_EQ(second->viewControllers().size(), 1u);
  EXPECT_EQ(host->titleLabel()->text(), "Completadas");

  // While touches are ignored the tab bar does not switch, not even the button's own check.
  uikit::Application::sharedApplication().beginIgnoringInteractionEvents();
  QTest::mouseClick(buttons[0], Qt::LeftButton);
  EXPECT_EQ(tabs->selectedIndex(), 1);
  EXPECT_FALSE(buttons[0]->isChecked());
}

// The photo viewer: a picture in a zooming scroll view, and an overlay with a spinner.
class ViewerScene : public ViewController, public ScrollViewDelegate {
 public:
  std::shared_ptr<ScrollView> scroll;
  std::shared_ptr<ImageView> image;
  std::shared_ptr<View> overlay;
  std::shared_ptr<ActivityIndicatorView> spinner;

  void loadView() override {
    auto root = std::make_shared<View>(mainScreenBounds());
    scroll = named<ScrollView>("scrollview", {{0, 0}, {375, 400}});
    image = named<ImageView>("imgView", {{0, 0}, {375, 400}});
    // The vector starts zeroed and the loop sets the first byte of each three, so every pixel is
    // (200, 0, 0).
    std::vector<uint8_t> pixels(40 * 20 * 3);
    for (size_t i = 0; i < pixels.size(); i += 3) pixels[i] = 200; // red
    image->setImage(Image::imageWithPixels(40, 20, 3, std::move(pixels)));
    scroll->addSubview(image);
    overlay = named<View>("overlay", mainScreenBounds());
    overlay->setBackgroundColor(Color{0, 0, 0, 0.5});
    spinner = named<ActivityIndicatorView>("spinner", {{167, 313}, {40, 40}});
    overlay->addSubview(spinner);
    overlay->setHidden(true);
    root->addSubview(scroll);
    // Added after the scroll view so that it lies over the picture.
    root->addSubview(overlay);
    setView(root);
  }
  void viewDidLoad() override {
    scroll->setDelegate(std::dynamic_pointer_cast<ScrollViewDelegate>(shared_from_this()));
    scroll->setMinimumZoomScale(0.5); // wider than the viewer allows
    scroll->setMaximumZoomScale(10);
  }
  // Names the picture as the view that zooming scales, which is why the test measures the size of
  // the imgView widget.
  std::shared_ptr<View> viewForZoomingInScrollView(ScrollView&) override { return image; }
};

TEST_F(ScenesTest, ZoomViewerStaysWithinOneToSixAndTheOverlaySpins) {
  auto scene = onMain([] { return std::make_shared<ViewerScene>(); });
  show(scene);
  auto* scroll = widget<QAbstractScrollArea>("scrollview");
  auto* image = widget("imgView");
  ASSERT_TRUE(scroll && image);
  QWidget* viewport = scroll->viewport();
  EXPECT_EQ(image->size(), QSize(375, 400));
  wheel(viewport, 2); // at x 187 of the viewport
  // 1.5625 is 1.25 * 1.25, a factor of 1.25 for each of the two wheel steps.
  EXPECT_NEAR(scene->scroll->zoomScale(), 1.5625, 1e-9);
  // Grown about the pointer: the picture's column under it stays there (187 - 187 * 1.5625).
  EXPECT_EQ(image->geometry().x(), -105);
  // 375 * 1.5625 is 585.94, rounded to 586, and 400 * 1.5625 is exactly 625.
  EXPECT_EQ(image->size(), QSize(586, 625));
  // The picture (40 x 20, drawn 375 x 187.5 at zoom 1, from y 106.25 of its view), lower than the
  // viewport, stands centred in it.
  const double middle = image->geometry().y() + (106.25 + 187.5 / 2) * 1.5625;
  // At zoom 1 the picture's middle is at 106.25 + 93.75 = 200 of its view, so at 1.5625 it is at
  // 312.5. In a viewport 400 high the view's top would have to be near -112.5; the tolerance of 1
  // takes up the rounding to whole pixels.
  EXPECT_NEAR(middle, viewport->height() / 2.0, 1);
  // Enough steps to run far past both limits: the zoom must stop at 6, not at the scroll view's
  // own maximum of 10, and on the way back at 1, not at 0.5.
  wheel(viewport, 40);
  EXPECT_EQ(scene->scroll->zoomScale(), 6);
  wheel(viewport, -80);
  EXPECT_EQ(scene->scroll->zoomScale(), 1);
  // Row 200 lies inside the drawn band (106.25 to 293.75); a point near the top of the view would
  // miss the picture.
  EXPECT_EQ(image->grab().toImage().pixelColor(187, 200).red(), 200); // the picture is drawn

  scene->overlay->setHidden(false);
  scene->spinner->startAnimating();
  uikit::Application::sharedApplication().beginIgnoringInteractionEvents();
  auto* spinner = widget("spinner");
  ASSERT_NE(spinner, nullptr);
  // With interaction ignored, the same two steps that zoomed to 1.5625 earlier must leave the
  // scale at 1.
  wheel(viewport, 2);
  EXPECT_EQ(scene->scroll->zoomScale(), 1);
  // Drawn from the window, over the overlay's dimming: white spokes on white would not show.
  auto drawn = [&] {
    return host->grab(QRect(spinner->mapTo(host.get(), QPoint(0, 0)), spinner->size())).toImage();
  };
  QImage before = drawn();
  // qWaitFor keeps processing events, so the animation can advance between grabs; it ends at the
  // first frame that differs from the one taken before.
  EXPECT_TRUE(QTest::qWaitFor([&] { return drawn() != before; }, 10000)); // it turns
  savePicture("viewer-overlay");
  scene->spinner->stopAnimating();
  EXPECT_EQ(widget("spinner"), nullptr);
}

// A row's picture is drawn from the kit picture's own pixels (wrapped, not copied): rows of any
// width, three bytes a pixel, land where they belong.
TEST_F(ScenesTest, ARowsPictureIsDrawnFromItsOwnPixels) {
  constexpr int kWidth = 7, kHeight = 5; // rows of 21 bytes: no 4-byte alignment
  std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 3);
  // Columns 0 to 2 get a full red byte and 3 to 6 a full blue one. In row 1, x 2 sets byte (7 + 2)
  // * 3 = 27 and x 3 sets byte (7 + 3) * 3 + 2 = 32. Reading the rows with a padded length would
  // shift the colours from row to row.
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) pixels[(size_t(y) * kWidth + size_t(x)) * 3 + (x < 3 ? 0 : 2)] = 255;
  auto view = onMain([&] {
    auto image = named<ImageView>("imgView", {{0, 0}, {70, 50}});
    image->setImage(Image::imageWithPixels(kWidth, kHeight, 3, pixels));
    return image;
  });
  QImage canvas(70, 50, QImage::Format_RGB32);
  canvas.fill(Qt::white);
  {
    // The inner scope ends the painter before the canvas is read.
    QPainter painter(&canvas);
    onMain([&] { paintView(painter, *view, QPointF(0, 0)); });
  }
  // The 7 x 5 picture fills the 70 x 50 view at ten times its size, so x 5 and 65 fall in its
  // first and last columns, and y 2, 25 and 47 in rows 0, 2 and 4.
  for (int y : {2, 25, 47}) {
    EXPECT_EQ(canvas.pixelColor(5, y), QColor(255, 0, 0)) << y;
    EXPECT_EQ(canvas.pixelColor(65, y), QColor(0, 0, 255)) << y;
  }
}

TEST_F(ScenesTest, CameraAsksForAJpegOrPngFileThroughADialog) {
  auto folder = Sandbox::rootPath() / "pictures";
  std::filesystem::create_directories(folder);
  QImage picture(6, 4, QImage::Format_RGB888);
  picture.fill(Qt::blue);
  ASSERT_TRUE(picture.save(QString::fromStdString((folder / "foto.png").string()), "PNG"));
  {
    // The braces close the stream, so the text is on disk before the dialog is given the file.
    std::ofstream notAPicture(folder / "notas.jpg");
    notAPicture << "no es una foto";
  }
  std::ofstream(folder / "enorme.png", std::ios::binary) << uikit::testing::pngHeaderClaiming(8193, 8193);

  auto receiver = std::make_shared<PictureReceiver>();
  auto pane = std::make_shared<Pane>("Comentarios");
  show(pane);
  // Presents a new picker over the pane and returns its file dialog source. The check inside is an
  // EXPECT because an ASSERT cannot be used in a lambda that returns a value, so callers test the
  // result for null themselves.
  auto askForPicture = [&] {
    auto picker = std::make_shared<ImagePickerController>();
    picker->setSourceType(ImagePickerController::SourceType::Camera);
    picker->setDelegate(receiver);
    pane->presentViewController(picker, true, nullptr);
    host->sync();
    auto source = std::dynamic_pointer_cast<FileDialogCameraSource>(picker->cameraSource());
    EXPECT_NE(source, nullptr);
    return source;
  };

  auto source = askForPicture();
  ASSERT_TRUE(source && source->dialog());
  auto* dialog = static_cast<QFileDialog*>(source->dialog());
  EXPECT_TRUE(dialog->nameFilters().join(" ").contains("*.png"));
  dialog->selectFile(QString::fromStdString((folder / "notas.jpg").string()));
  // QFileDialog declares accept() protected, so it is called through QDialog, where it is public;
  // being virtual, it still runs the file dialog's own version.
  static_cast<QDialog*>(dialog)->accept(); // the open button
  EXPECT_EQ(receiver->picked, nullptr);    // refused: the reason is told, then the dialog asks again
  // Each refusal says why, alone (the dialog closed meanwhile): not a picture, or one too large to
  // read (here a PNG past the pixel cap). Its OK brings the dialog back.
  auto toldThenRead = [&] {
    EXPECT_EQ(source->dialog(), nullptr);
    auto* box = qobject_cast<QMessageBox*>(source->refusalBox());
    // An empty text makes the caller's comparison fail instead of dereferencing a missing box.
    if (!box) return QString();
    QString told = box->text();
    box->accept();
    return told;
  };
  EXPECT_EQ(toldThenRead(), QString("El archivo no es una imagen JPEG o PNG."));
  ASSERT_NE(source->dialog(), nullptr);
  // Fetched again after each refusal: the source had no dialog while the box was up, so the
  // earlier pointer must not be used.
  dialog = static_cast<QFileDialog*>(source->dialog());
  dialog->selectFile(QString::fromStdString((folder / "enorme.png").string()));
  static_cast<QDialog*>(dialog)->accept();
  EXPECT_EQ(receiver->picked, nullptr);
  const QString told = toldThenRead();
  EXPECT_TRUE(told.contains("es demasiado grande")) << told.toStdString();
  ASSERT_NE(source->dialog(), nullptr);
  dialog = static_cast<QFileDialog*>(source->dialog());
  dialog->selectFile(QString::fromStdString((folder / "foto.png").string()));
  static_cast<QDialog*>(dialog)->accept(); // the open button
  // Decoded off the window's thread: it reaches the delegate a little later.
  ASSERT_TRUE(QTest::qWaitFor([&] { return receiver->picked != nullptr; }, 10000));
  // The width of 6 identifies foto.png as the file that was read.
  EXPECT_EQ(receiver->picked->width(), 6);
  host->sync();
  EXPECT_EQ(driver->topController(), pane);

  source = askForPicture();
  ASSERT_TRUE(source && source->dialog());
  source->dialog()->reject();
  EXPECT_EQ(receiver->cancels, 1);
  EXPECT_EQ(driver->topController(), pane);

  // A driver picks the file past the dialog, which closes as if the person had chosen it.
  receiver->picked = nullptr;
  source = askForPicture();
  ASSERT_TRUE(source && source->dialog());
  // A QPointer turns null if the dialog is deleted, so the later check can accept either a deleted
  // dialog or a hidden one.
  QPointer<QDialog> shown = source->dialog();
  // The refused file must leave the request open, since the next call answers the same picker.
  EXPECT_FALSE(driver->photoFromFile(folder / "notas.jpg")); // not a picture: still waiting
  ASSERT_TRUE(driver->photoFromFile(folder / "foto.png"));
  // This wait relies on picked having been cleared above; otherwise the picture from the first
  // round would satisfy it at once.
  ASSERT_TRUE(QTest::qWaitFor([&] { return receiver->picked != nullptr; }, 10000));
  EXPECT_EQ(receiver->picked->width(), 6);
  EXPECT_TRUE(!shown || !shown->isVisible());
  host->sync();
  EXPECT_EQ(driver->topController(), pane);
  source = askForPicture();
  ASSERT_TRUE(driver->cancelPhoto());
  // The count runs on through the test: one from rejecting the dialog earlier and one from
  // cancelPhoto() here.
  EXPECT_EQ(receiver->cancels, 2);
}

} // namespace
} // namespace vod::qtui
