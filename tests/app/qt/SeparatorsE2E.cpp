// U+2028 (line separator) and U+2029 (paragraph separator), which some programs put in copied text,
// in the app's own window against the local backend in-process: a task's title and details, a
// comment and a person's name that hold them are drawn as the same texts with "\n" in their place
// are (every line, each of its own text after the separator) in the task list, the row's alert,
// "Revisar", "Usuarios" and "Extras"; and the details field of a new task shows them as the line
// breaks they are, keeping the text as pasted.
#include "app/Comments.h"
#include "app/ReviewTaskViewController.h"
#include "app/Scenes.h"
#include "app/TaskListViewController.h"
#include "app/UsuariosViewController.h"
#include "app/qt/ViewWidgets.h"
#include "platform/uikit/TextMetrics.h"
#include "tests/app/qt/AppWindowFixture.h"
#include "tests/app/qt/DrawnText.h"

#include <QClipboard>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vod::app::testing {
namespace {

using uikit::testing::onMain;

constexpr char kSeparatedTask[] = "-Ntask00000000000001";
constexpr char kBrokenTask[] = "-Ntask00000000000002";

// The tester's texts, with the separators and with "\n" in their place.
const std::string kTitle = "Sep Caja\u2028segunda\u2029tercera";
const std::string kComment = "antes\u2028despu\u00E9s\u2029fin";
const std::string kName = "Nuevo\u2028Usuario\u2029Dos";

// `count` short lines, one separator after another between them.
std::string separatedLines(int count) {
  std::string text = "l\u00EDnea 1";
  for (int i = 2; i <= count; ++i)
    text += (i % 2 == 0 ? "\u2028" : "\u2029") + std::string("l\u00EDnea ") + std::to_string(i);
  return text;
}

std::string withNewlines(std::string text) {
  for (std::string_view separator : {std::string_view("\u2028"), std::string_view("\u2029")})
    for (size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, at))
      text.replace(at, separator.size(), "\n");
  return text;
}

// The first and last pixel rows of `image` with ink (darker than a mid grey), or {-1, -1}.
std::pair<int, int> inkedRows(const QImage& image) {
  int first = -1;
  int last = -1;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (qGray(image.pixel(x, y)) < 128) {
        if (first < 0) first = y;
        last = y;
        break;
      }
  return {first, last};
}

class SeparatorsE2E : public AppWindowFixture {
 protected:
  // Jefa (an administrator), María (a seller) and the two people whose names hold the separators
  // and the newlines; two tasks of Jefa's for María, one with the separators in its title and
  // details, one with newlines, and on the first two comments of the same two kinds, and two of
  // as many lines as a comment's row shows and one more.
  void seed() {
    jefa_ = addUser("jefa@tienda.mx", "Jefa", 1, "Administrador");
    maria_ = addUser("maria@tienda.mx", "María", 10, "Vendedor");
    addUser("nuevo@tienda.mx", kName, 10, "Vendedor");
    addUser("otro@tienda.mx", withNewlines(kName), 10, "Vendedor");
    ASSERT_NO_FATAL_FAILURE(writeTask(kSeparatedTask, jefa_, maria_, kTitle, kComment));
    ASSERT_NO_FATAL_FAILURE(
        writeTask(kBrokenTask, jefa_, maria_, withNewlines(kTitle), withNewlines(kComment)));
    for (const auto& [id, text] : {std::pair{"-Ncomm00000000000001", kComment},
                                   std::pair{"-Ncomm00000000000002", withNewlines(kComment)},
                                   std::pair{"-Ncomm00000000000003", separatedLines(int(kCommentLines))},
                                   std::pair{"-Ncomm00000000000004", separatedLines(int(kCommentLines) + 1)}})
      writeComment(kSeparatedTask, id, text);
  }

  // Signed in as `email`, with the hand-over keys the scenes read ("taskid": `task`).
  void prepare(const std::string& email, const std::string& task = kSeparatedTask) {
    signInWithHandOver(email, task, maria_);
  }

  // A scene as the root, or the tab bar on tab N ("tabN"), once `ready` holds and its loads are in.
  void open(const std::string& scene, const std::function<bool()>& ready) {
    if (scene.rfind("tab", 0) == 0 && scene.size() == 4) {
      onMain([&] { showScene(instantiateMainScene(kTabBarScene), kTabBarScene); });
      settleLoads();
      ASSERT_TRUE(driver().selectTab(scene[3] - '0'));
      awaitLoads(scene, ready);
    } else {
      openRoot(scene, ready);
    }
  }

  std::shared_ptr<uikit::TableView> table() {
    return std::dynamic_pointer_cast<uikit::TableView>(driver().find("table"));
  }
  size_t rows() {
    auto shown = table();
    return shown && shown->numberOfSections() > 0 ? size_t(shown->numberOfRowsInSection(0)) : 0;
  }
  // The cell of the shown table's first row that `matches`, with where the window paints the row.
  template <class Cell>
  std::pair<std::shared_ptr<Cell>, double> row(const std::function<bool(const Cell&)>& matches) {
    auto shown = table();
    double top = 0;
    for (int64_t at = 0; shown && at < shown->numberOfRowsInSection(0); ++at) {
      auto cell = std::dynamic_pointer_cast<Cell>(shown->cellForRowAtIndexPath({0, at}));
      if (cell && matches(*cell)) return {cell, top};
      const double height = shown->cellForRowAtIndexPath({0, at})->frame().size.height;
      top += height > 0 ? height : 44; // as the window does
    }
    return {nullptr, 0};
  }
  // What the window draws for `label`, a part of a row of the shown table painted at `rowTop`.
  QImage drawnInRow(const uikit::Label& label, double rowTop) {
    host_->sync(true);
    auto* area = dynamic_cast<QScrollArea*>(host_->widgetFor(*table()));
    EXPECT_NE(area, nullptr);
    if (!area) return {};
    const uikit::Rect& frame = label.frame();
    return area->widget()
        ->grab(QRect(int(frame.origin.x), int(rowTop + frame.origin.y), int(frame.size.width),
                     int(frame.size.height)))
        .toImage();
  }
  // What the window draws for `view`, a view it mirrors in a widget of its own.
  QImage drawn(const std::shared_ptr<uikit::View>& view) {
    host_->sync(true);
    QWidget* widget = view ? host_->widgetFor(*view) : nullptr;
    EXPECT_NE(widget, nullptr);
    return widget ? widget->grab().toImage() : QImage();
  }

  // The drawing of a text with the separators is that of the text with newlines, every line of it:
  // its ink spans more than two lines (the third line is drawn).
  // Clicks the title of the task row whose title label is `frame` in a row at `top` of the table's
  // scroll area `area`, and gives the title label of the alert that opens.
  void openRowsAlert(QScrollArea* area, double top, const uikit::Rect& frame, QLabel*& shown) {
    const QPoint at(int(frame.origin.x + frame.size.width / 2),
                    int(top + frame.origin.y + frame.size.height / 2));
    area->ensureVisible(at.x(), at.y());
    QTest::mouseClick(area->widget(), Qt::LeftButton, {}, at);
    ASSERT_TRUE(driver().runUntil([&] { return driver().alert().has_value(); }, kWait)) << "no alert";
    host_->sync(true);
    QDialog* dialog = host_->alertDialog();
    ASSERT_NE(dialog, nullptr);
    shown = dialog->findChild<QLabel*>("alertTitle");
    ASSERT_NE(shown, nullptr);
  }
  // Opens "Revisar" on the task titled `title`, signed in as Jefa, and gives its title's label and
  // the widget that draws it.
  void openReviewTitle(const std::string& title, std::shared_ptr<uikit::Label>& titulo, QWidget*& label) {
    ASSERT_NO_FATAL_FAILURE(prepare("jefa@tienda.mx", kSeparatedTask));
    ASSERT_NO_FATAL_FAILURE(open(kReviewScene, [&] {
      auto shown = std::dynamic_pointer_cast<uikit::Label>(driver().find("txtTitulo"));
      return shown && shown->text() == title;
    }));
    host_->sync(true);
    titulo = std::dynamic_pointer_cast<uikit::Label>(driver().find("txtTitulo"));
    label = host_->widgetFor(*titulo);
    ASSERT_NE(label, nullptr);
  }

  static void expectAllLinesDrawn(const QImage& separated, const QImage& broken, const char* where) {
    SCOPED_TRACE(where);
    ASSERT_FALSE(broken.isNull());
    EXPECT_EQ(separated.size(), broken.size()) << "laid out in another height";
    EXPECT_TRUE(separated == broken) << "drawn otherwise than with newlines";
    const double lineHeight = qtui::labelTextFont().lineHeight;
    auto [first, last] = inkedRows(separated);
    ASSERT_GE(first, 0) << "nothing drawn";
    EXPECT_GT(last - first, int(2 * lineHeight) - 4) << "the lines after a separator are not drawn";
  }

  std::string jefa_, maria_;
};

TEST_F(SeparatorsE2E, TitlesCommentsAndNamesWithSeparatorsAreDrawnWhole) {
  ASSERT_NO_FATAL_FAILURE(seed());

  // The task list, as the tasks' owner: each title in its row.
  ASSERT_NO_FATAL_FAILURE(prepare("jefa@tienda.mx"));
  ASSERT_NO_FATAL_FAILURE(open(kPendingTab, [&] { return rows() >= 2; }));
  auto titleOf = [&](const std::string& id) {
    auto [cell, top] =
        row<TaskTableViewCell>([&](const TaskTableViewCell& c) { return c.txtID->text() == id; });
    EXPECT_NE(cell, nullptr) << "no row of " << id;
    return cell ? drawnInRow(*cell->txtTitulo, top) : QImage();
  };
  expectAllLinesDrawn(titleOf(kSeparatedTask), titleOf(kBrokenTask), "the task list");

  // The row's alert, clicked open, carries the title.
  auto alertTitleOf = [&](const std::string& id) {
    auto [cell, top] =
        row<TaskTableViewCell>([&](const TaskTableViewCell& c) { return c.txtID->text() == id; });
    EXPECT_NE(cell, nullptr);
    if (!cell) return QImage();
    auto* area = dynamic_cast<QScrollArea*>(host_->widgetFor(*table()));
    const uikit::Rect& frame = cell->txtTitulo->frame();
    const QPoint at(int(frame.origin.x + frame.size.width / 2),
                    int(top + frame.origin.y + frame.size.height / 2));
    area->ensureVisible(at.x(), at.y());
    QTest::mouseClick(area->widget(), Qt::LeftButton, {}, at);
    host_->sync(true);
    EXPECT_TRUE(driver().runUntil([&] { return driver().alert().has_value(); }, kWait)) << "no alert";
    host_->sync(true);
    QDialog* dialog = host_->alertDialog();
    EXPECT_NE(dialog, nullptr);
    if (!dialog) return QImage();
    auto* title = dialog->findChild<QLabel*>("alertTitle");
    EXPECT_NE(title, nullptr);
    EXPECT_TRUE(driver().alert()->title == (id == kSeparatedTask ? kTitle : withNewlines(kTitle)));
    QImage image = title ? title->grab().toImage() : QImage();
    QPushButton* cancel = nullptr;
    for (auto* button : dialog->findChildren<QPushButton*>())
      if (button->text() == "Cancelar") cancel = button;
    EXPECT_NE(cancel, nullptr);
    if (cancel) QTest::mouseClick(cancel, Qt::LeftButton);
    host_->sync(true);
    EXPECT_TRUE(driver().runUntil([&] { return !driver().alert().has_value(); }, kWait)) << "the alert stays";
    settleLoads();
    return image;
  };
  expectAllLinesDrawn(alertTitleOf(kSeparatedTask), alertTitleOf(kBrokenTask), "the row's alert");

  // "Revisar": the title, the details and the comments.
  auto review = [&](const std::string& id, size_t comments) {
    prepare("jefa@tienda.mx", id);
    open(kReviewScene, [&] {
      auto titulo = std::dynamic_pointer_cast<uikit::Label>(driver().find("txtTitulo"));
      return rows() >= comments && titulo && !titulo->text().empty();
    });
    return std::pair{drawn(driver().find("txtTitulo")), drawn(driver().find("txtDetalle"))};
  };
  auto [separatedTitle, separatedDetails] = review(kSeparatedTask, 4);
  auto commentOf = [&](const std::string& text) {
    auto [cell, top] =
        row<CommTableViewCell>([&](const CommTableViewCell& c) { return c.txtComm->text() == text; });
    EXPECT_NE(cell, nullptr) << "no row of the comment";
    return cell ? drawnInRow(*cell->txtComm, top) : QImage();
  };
  expectAllLinesDrawn(commentOf(kComment), commentOf(withNewlines(kComment)), "a comment's row");
  // A row shows a comment's first kCommentLines lines, counted at the separators too: "Ver más"
  // shows for a comment of one line more, and not for one of those lines only.
  for (const auto& [lines, more] :
       {std::pair{int(kCommentLines), false}, std::pair{int(kCommentLines) + 1, true}}) {
    auto [cell, top] = row<CommTableViewCell>(
        [&](const CommTableViewCell& c) { return c.txtComm->text() == separatedLines(lines); });
    ASSERT_NE(cell, nullptr) << "no row of the comment of " << lines << " lines";
    EXPECT_EQ(!cell->btMore->isHidden(), more) << "\"Ver más\" for a comment of " << lines << " lines";
  }
  auto [brokenTitle, brokenDetails] = review(kBrokenTask, 0);
  expectAllLinesDrawn(separatedTitle, brokenTitle, "the title of \"Revisar\"");
  expectAllLinesDrawn(separatedDetails, brokenDetails, "the details of \"Revisar\"");

  // "Usuarios": each name in its row.
  ASSERT_NO_FATAL_FAILURE(prepare("jefa@tienda.mx"));
  ASSERT_NO_FATAL_FAILURE(open(kUsersTab, [&] { return rows() >= 4; }));
  auto nameOf = [&](const std::string& email) {
    auto [cell, top] =
        row<UsuarTableViewCell>([&](const UsuarTableViewCell& c) { return c.txtCorreo->text() == email; });
    EXPECT_NE(cell, nullptr) << "no row of " << email;
    return cell ? drawnInRow(*cell->txtNombre, top) : QImage();
  };
  expectAllLinesDrawn(nameOf("nuevo@tienda.mx"), nameOf("otro@tienda.mx"), "Usuarios");

  // "Extras": the name of the person signed in.
  auto extrasName = [&](const std::string& email, const std::string& name) {
    prepare(email);
    open(kExtrasTab, [&] {
      auto label = std::dynamic_pointer_cast<uikit::Label>(driver().find("txtName"));
      return label && label->text() == name;
    });
    return drawn(driver().find("txtName"));
  };
  expectAllLinesDrawn(extrasName("nuevo@tienda.mx", kName), extrasName("otro@tienda.mx", withNewlines(kName)),
                      "Extras");
}

// A right-to-left title whose line after a U+2028 begins with Latin words: the row's alert draws
// each of its lines as the window's labels draw them ("Revisar"'s title, as wide as to break it
// into the same two lines), in the paragraph's direction and order.
TEST_F(SeparatorsE2E, TheRowsAlertDrawsARightToLeftTitleAsTheLabelsDo) {
  const std::string title =
      "\u0645\u0631\u062D\u0628\u0627 \u0628\u0643\u0645\u2028Caja n\u00FAmero 5 "
      "\u0641\u064A \u0627\u0644\u0645\u062A\u062C\u0631"; // "مرحبا بكم" / "Caja número 5 في المتجر"
  jefa_ = addUser("jefa@tienda.mx", "Jefa", 1, "Administrador");
  maria_ = addUser("maria@tienda.mx", "María", 10, "Vendedor");
  ASSERT_NO_FATAL_FAILURE(writeTask(kSeparatedTask, jefa_, maria_, title, "Contar cajas"));

  // The row's alert, clicked open.
  ASSERT_NO_FATAL_FAILURE(prepare("jefa@tienda.mx"));
  ASSERT_NO_FATAL_FAILURE(open(kPendingTab, [&] { return rows() >= 1; }));
  auto [cell, top] =
      row<TaskTableViewCell>([&](const TaskTableViewCell& c) { return c.txtID->text() == kSeparatedTask; });
  ASSERT_NE(cell, nullptr);
  host_->sync(true);
  auto* area = dynamic_cast<QScrollArea*>(host_->widgetFor(*table()));
  ASSERT_NE(area, nullptr);
  QLabel* shown = nullptr;
  ASSERT_NO_FATAL_FAILURE(openRowsAlert(area, top, cell->txtTitulo->frame(), shown));
  qtui::testing::DrawnText inAlert(*shown);
  shown->render(&inAlert);
  ASSERT_TRUE(driver().tapAlert("Cancelar"));

  // "Revisar"'s title.
  std::shared_ptr<uikit::Label> titulo;
  QWidget* label = nullptr;
  ASSERT_NO_FATAL_FAILURE(openReviewTitle(title, titulo, label));
  qtui::testing::DrawnText inLabel(*label);
  label->render(&inLabel);
  ASSERT_EQ(inLabel.lines().size(), 2u) << "\"Revisar\" draws the title in other lines";
  EXPECT_EQ(inAlert.lines(), inLabel.lines());
}

// The tester's title: Spanish, then Arabic words with commas ("Caja 5 مرحبا المتجر، " and a long
// Arabic run), whose lines wrap after Arabic commas. The task list's row, the row's alert and
// "Revisar" each draw its lines as a QTextLayout laid out over the whole paragraph at the same
// breaks does (a comma where a line wraps, before more Arabic, drawn after the word it follows,
// left of it), at their own widths and line caps; and at least one of them wraps the title where
// laying its lines out alone draws them otherwise.
TEST_F(SeparatorsE2E, TheRowItsAlertAndRevisarResolveAnArabicTitlesDirectionsOverItsWholeParagraph) {
  const std::string store =
      "\u0645\u0631\u062D\u0628\u0627 \u0627\u0644\u0645\u062A\u062C\u0631\u060C "; // "مرحبا المتجر، "
  const std::string review =
      "\u064A\u0631\u062C\u0649 \u0645\u0631\u0627\u062C\u0639\u0629 "; // "يرجى مراجعة "
  std::string title = "Caja 5 " + store;
  for (int i = 0; i < 6; ++i) title += review + store;
  title += "\u0627\u0644\u064A\u0648\u0645"; // "اليوم"
  jefa_ = addUser("jefa@tienda.mx", "Jefa", 1, "Administrador");
  maria_ = addUser("maria@tienda.mx", "Mar\u00EDa", 10, "Vendedor");
  ASSERT_NO_FATAL_FAILURE(writeTask(kSeparatedTask, jefa_, maria_, title, "Contar cajas"));

  struct Place {
    std::string name;
    std::vector<std::string> drawn;
    double width;
    size_t maxLines;
    QFont font;
    bool centred;
  };
  std::vector<Place> places;

  // The row, in the task list.
  ASSERT_NO_FATAL_FAILURE(prepare("jefa@tienda.mx"));
  ASSERT_NO_FATAL_FAILURE(open(kPendingTab, [&] { return rows() >= 1; }));
  auto [cell, top] =
      row<TaskTableViewCell>([&](const TaskTableViewCell& c) { return c.txtID->text() == kSeparatedTask; });
  ASSERT_NE(cell, nullptr);
  host_->sync(true);
  auto* area = dynamic_cast<QScrollArea*>(host_->widgetFor(*table()));
  ASSERT_NE(area, nullptr);
  const uikit::Rect frame = cell->txtTitulo->frame();
  {
    qtui::testing::DrawnText inRow(*area->widget());
    area->widget()->render(&inRow);
    inRow.keepWithin(QRectF(frame.origin.x, top + frame.origin.y, frame.size.width, frame.size.height));
    places.push_back({"the row", inRow.lines(), frame.size.width, cell->txtTitulo->numberOfLines(),
                      QApplication::font(), false});
  }

  // The row's alert, clicked open.
  QLabel* shown = nullptr;
  ASSERT_NO_FATAL_FAILURE(openRowsAlert(area, top, frame, shown));
  ASSERT_EQ(driver().alert()->title, title);
  {
    qtui::testing::DrawnText inAlert(*shown);
    shown->render(&inAlert);
    places.push_back({"the row's alert", inAlert.lines(), double(shown->width()), 0, shown->font(), true});
  }
  ASSERT_TRUE(driver().tapAlert("Cancelar"));

  // "Revisar"'s title.
  std::shared_ptr<uikit::Label> titulo;
  QWidget* label = nullptr;
  ASSERT_NO_FATAL_FAILURE(openReviewTitle(title, titulo, label));
  {
    qtui::testing::DrawnText inLabel(*label);
    label->render(&inLabel);
    places.push_back({"\"Revisar\"", inLabel.lines(), titulo->frame().size.width, titulo->numberOfLines(),
                      QApplication::font(), false});
  }

  bool tellsApart = false; // a place whose lines draw otherwise laid out alone
  for (const Place& place : places) {
    SCOPED_TRACE(place.name);
    const uikit::TextFont kitFont =
        place.font == QApplication::font() ? qtui::labelTextFont() : qtui::testing::kitFontOf(place.font);
    const uikit::WrappedText wrapped = uikit::wrapTextWith(title, place.width, place.maxLines, kitFont);
    ASSERT_GE(wrapped.lines.size(), 2u) << "the title is not wrapped";
    const auto whole = qtui::testing::linesDrawnBy(*label, [&](QPainter& painter) {
      qtui::testing::drawWholeParagraphs(painter, title, wrapped, place.width, place.font, place.centred);
    });
    const auto alone = qtui::testing::linesDrawnBy(*label, [&](QPainter& painter) {
      qtui::testing::drawLinesAlone(painter, title, wrapped, place.width, place.font, place.centred);
    });
    tellsApart = tellsApart || whole != alone;
    EXPECT_EQ(place.drawn, whole);
  }
  EXPECT_TRUE(tellsApart) << "no place wraps the title where its lines laid out alone draw otherwise";
}

// A text pasted into the details field of a new task keeps its separators, and the field shows each
// as the line break it is (a line of its own after it, no "\uFFFD"); the caret goes on mapping to
// the text's bytes exactly beside them.
TEST_F(SeparatorsE2E, TheDetailsFieldShowsSeparatorsAsLineBreaks) {
  ASSERT_NO_FATAL_FAILURE(seed());
  ASSERT_NO_FATAL_FAILURE(prepare("jefa@tienda.mx"));
  ASSERT_NO_FATAL_FAILURE(open(kNewTaskScene, [&] { return driver().find("txtDes") != nullptr; }));
  auto details = std::dynamic_pointer_cast<uikit::TextView>(driver().find("txtDes"));
  ASSERT_NE(details, nullptr);
  auto* editor = dynamic_cast<QPlainTextEdit*>(host_->widgetFor(*details));
  ASSERT_NE(editor, nullptr);
  QTest::mouseClick(editor->viewport(), Qt::LeftButton, {}, QPoint(10, 10));
  QApplication::clipboard()->setText(QString::fromStdString(kComment));
  QTest::keyClick(editor, Qt::Key_V, Qt::ControlModifier);
  host_->sync(true);
  ASSERT_EQ(details->text(), kComment) << "not kept as pasted";
  EXPECT_EQ(qtui::editorLines(*editor),
            (std::vector<QString>{"antes", QString::fromUtf8("despu\u00E9s"), "fin"}));
  EXPECT_EQ(qtui::editorLines(*editor), qtui::kitLinesOf(*editor, details->text()));
  EXPECT_FALSE(editor->document()->toRawText().contains(QChar::ReplacementCharacter));
  // Typed at the end, at the start of the last line, and, one character to the left, at the end of
  // the line before it: each on its side of the separator.
  QTest::keyClicks(editor, "X");
  QTest::keyClick(editor, Qt::Key_Home);
  QTest::keyClicks(editor, "Y");
  QTest::keyClick(editor, Qt::Key_Left);
  QTest::keyClick(editor, Qt::Key_Left);
  QTest::keyClicks(editor, "Z");
  host_->sync(true);
  EXPECT_EQ(details->text(), "antes\u2028despu\u00E9sZ\u2029YfinX");
  // Backspace at the start of the second line takes the line separator before it, whole.
  QTest::keyClick(editor, Qt::Key_Home);
  QTest::keyClick(editor, Qt::Key_Backspace);
  host_->sync(true);
  EXPECT_EQ(details->text(), "antesdespu\u00E9sZ\u2029YfinX");
  EXPECT_EQ(qtui::editorLines(*editor), qtui::kitLinesOf(*editor, details->text()));
}

} // namespace
} // namespace vod::app::testing
