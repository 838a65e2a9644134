// window_peer: one device of the end-to-end runs. It starts the app as tavorin-quilo does (the same
// process start-up on its --data-dir, the app delegate, its main loop inside Qt's and the host
// window; offscreen with QT_QPA_PLATFORM=offscreen) and takes a person's part from commands on
// standard input, one a line:
//
//   tap TARGET              the view named TARGET, else the button titled TARGET
//   type NAME TEXT          types TEXT into the field or text view NAME, at its caret
//   fill NAME TEXT          empties the field NAME, then types TEXT
//   alert TITLE             taps the action TITLE of the alert on top
//   alert-type TEXT         types TEXT into the first field of the alert on top
//   tab TITLE               selects the tab titled TITLE of the tab bar shown
//   back                    the back control of the navigation shown
//   row TABLE TEXT          selects the first row of the table TABLE that shows exactly TEXT
//   segment NAME TITLE      selects the segment TITLE of the segmented control NAME
//   photo FILE              answers the camera's file dialog with the picture FILE
//   open SCENE              shows the scene SCENE of "Main" the way the app's screens open one
//   write PATH JSON         sets PATH of the default database to JSON as the signed-in user, and
//                           answers with the write's outcome (what the backend let this device do)
//   wait-for SECONDS TEXT   waits until TEXT is part of the screen's dump
//   wait-gone SECONDS TEXT  waits until TEXT is no longer part of it
//   timeout SECONDS         how long input waits for its target (default 20 s)
//   dump                    only the answer
//   png FILE                writes the window as a person sees it (dialogs over it) to FILE
//   plain NAME              opens Qt's own editor (an empty QPlainTextEdit) in a window of its own,
//                           titled "plain", beside the app's: in the font of the text view NAME and
//                           as wide for its text, to be given the same input and compared
//   activate NAME           makes the window that shows NAME ("plain": the plain editor) the active
//                           one and NAME the widget with the keyboard's focus, as a person's click
//                           into it does on a desktop with a window manager
//   clipboard FILE          writes the clipboard's text to FILE
//   set NAME TEXT           sets the text of the text view NAME to TEXT as the app sets one ("plain":
//                           the plain editor's, by its setPlainText)
//   quit                    ends the app, as the end of standard input and SIGTERM do
//   close                   closes the window, as its close button does
//
// Input goes through the UI kit's entry API, as the window's widgets send it, so it is refused when a
// person's would be; it first waits (up to the timeout) until its target is on screen and takes
// input (a button or other control: until it is enabled). Each command is answered, in order, on standard
// output: "ok COMMAND" or "error COMMAND: what went wrong" (unknown command, no such view, refused input, a
// time-out), then the screen's dump, every line starting with "| ", then a line "end". The dump is the
// window's own bars and dialogs as Qt shows them, then the key window's controllers and views as the test
// driver writes them. The app's own output goes to standard error, so that standard output holds only
// answers.
#include "app/AppDelegate.h"
#include "app/Scenes.h"
#include "app/Startup.h"
#include "app/qt/HostWindow.h"
#include "app/qt/QtWindow.h"
#include "database/sync/VODDatabase.h"
#include "database/sync/VODDatabaseReference.h"
#include "platform/text/Json.h"
#include "platform/uikit/Application.h"
#include "platform/uikit/ApplicationMain.h"
#include "platform/uikit/Controls.h"
#include "platform/uikit/testing/Driver.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

namespace vod::peer {
namespace {

using namespace vod::uikit;
using Clock = std::chrono::steady_clock;

std::string text(const QString& value) {
  return value.toStdString();
}

qtui::HostWindow* hostWindow() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* host = dynamic_cast<qtui::HostWindow*>(widget)) return host;
  return nullptr;
}

QFileDialog* openFileDialog() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible()) return dialog;
  return nullptr;
}

template <class T> std::shared_ptr<T> innermost(const std::vector<std::shared_ptr<ViewController>>& chain) {
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    if (auto found = std::dynamic_pointer_cast<T>(*it)) return found;
  return nullptr;
}

std::shared_ptr<Button> buttonTitled(const std::shared_ptr<View>& view, const std::string& title) {
  if (!view || view->isHidden()) return nullptr;
  if (auto button = std::dynamic_pointer_cast<Button>(view); button && button->title() == title)
    return button;
  for (auto& child : view->subviews())
    if (auto found = buttonTitled(child, title)) return found;
  return nullptr;
}

void collectTables(const std::shared_ptr<View>& view, std::vector<std::shared_ptr<TableView>>& out) {
  if (!view || view->isHidden()) return;
  if (auto table = std::dynamic_pointer_cast<TableView>(view)) {
    if (!table->name().empty()) out.push_back(table);
    return;
  }
  for (auto& child : view->subviews()) collectTables(child, out);
}

// The rows of each table the driver finds by name (the top controller's first), as it reads them:
// "row table[0]: txtNombre="Ana" ...".
std::string rowsText(testing::Driver& driver) {
  std::vector<std::shared_ptr<TableView>> tables;
  auto shown = driver.window()->visibleViewControllers();
  for (auto it = shown.rbegin(); it != shown.rend(); ++it)
    if ((*it)->isViewLoaded()) collectTables((*it)->view(), tables);
  std::vector<std::string> names;
  for (auto& table : tables)
    if (std::find(names.begin(), names.end(), table->name()) == names.end()) names.push_back(table->name());
  std::string out;
  for (auto& name : names) {
    auto rows = driver.rows(name);
    for (size_t i = 0; i < rows.size(); ++i) {
      out += "row " + name + "[" + std::to_string(i) + "]:";
      for (auto& [outlet, value] : rows[i]) out += " " + outlet + "=\"" + value + "\"";
      out += "\n";
    }
  }
  return out;
}

// The window as Qt shows it: the top bar, the tab bar and the alert dialog on top.
std::string windowText(qtui::HostWindow& host) {
  std::string out = "window: title=\"" + text(host.titleLabel()->text()) + "\"";
  out += host.backButton()->isVisible() ? " back\n" : "\n";
  auto tabs = host.tabButtons();
  if (!tabs.empty() && tabs.front()->isVisible()) {
    out += "tabs:";
    for (auto* tab : tabs) out += " " + text(tab->text()) + (tab->isChecked() ? "*" : "");
    out += "\n";
  }
  if (QDialog* dialog = host.alertDialog(); dialog && dialog->isVisible()) {
    auto* title = dialog->findChild<QLabel*>("alertTitle");
    auto* message = dialog->findChild<QLabel*>("alertMessage");
    out += "dialog: \"" + (title ? text(title->text()) : "") + "\" \"" +
           (message ? text(message->text()) : "") + "\" [";
    for (int i = 0;; ++i) {
      auto* button =
          dialog->findChild<QPushButton*>(QString::fromStdString("alertAction" + std::to_string(i)));
      if (!button) break;
      out += (i ? "|" : "") + text(button->text()) + (button->isEnabled() ? "" : " (disabled)");
    }
    out += "]\n";
  }
  if (openFileDialog()) out += "file dialog: open\n";
  return out;
}

std::optional<double> parseSeconds(std::string_view word) {
  double seconds = 0;
  auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), seconds);
  if (error != std::errc() || end != word.data() + word.size() || seconds < 0 || seconds > 600)
    return std::nullopt;
  return seconds;
}

// Splits off the first word of `rest` (up to a space); `rest` keeps what follows the space.
std::string firstWord(std::string& rest) {
  size_t space = rest.find(' ');
  std::string word = rest.substr(0, space);
  rest = space == std::string::npos ? std::string() : rest.substr(space + 1);
  return word;
}

// One command while it runs: `step` is tried until it gives an outcome (an empty message: done) or
// the deadline passes; while it gives none, `waiting` says what it waits for.
struct Running {
  std::string line;
  Clock::time_point deadline;
  std::function<std::optional<std::string>(std::string& waiting)> step;
};

class Peer {
 public:
  explicit Peer(int answers) : answers_(answers), input_(STDIN_FILENO, QSocketNotifier::Read) {
    QObject::connect(&input_, &QSocketNotifier::activated, [this] { readInput(); });
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] { runCommands(); });
  }

 private:
  using Step = std::function<std::optional<std::string>(std::string& waiting)>;
  // The outcome of a command that went well.
  static std::optional<std::string> done() { return std::string(); }

  void readInput() {
    char buffer[4096];
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) { // the driver is gone: so is the app
      input_.setEnabled(false);
      ended_ = true;
      if (!current_ && queued_.empty()) terminateApplication();
      return;
    }
    pending_.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) queued_.push_back(std::move(line));
    }
    runCommands();
  }

  void runCommands() {
    while (true) {
      if (!current_) {
        if (queued_.empty()) break;
        current_ = start(queued_.front());
        queued_.pop_front();
      }
      std::string waiting;
      std::optional<std::string> outcome = current_->step(waiting);
      if (!outcome && Clock::now() < current_->deadline) break;
      if (!outcome) outcome = "timed out waiting for " + waiting;
      Running done = std::move(*current_);
      current_.reset();
      answer(done.line, *outcome);
      if (quitting_) {
        terminateApplication();
        return;
      }
      if (closing_) { // once the answer is out
        closing_ = false;
        if (auto* host = hostWindow()) host->close();
      }
    }
    if (current_)
      timer_.start();
    else
      timer_.stop();
    if (!current_ && queued_.empty() && ended_) terminateApplication();
  }

  void answer(const std::string& line, const std::string& problem) {
    std::string out = problem.empty() ? "ok " + line + "\n" : "error " + line + ": " + problem + "\n";
    std::string screen = dump();
    size_t at = 0;
    while (at < screen.size()) {
      size_t end = screen.find('\n', at);
      if (end == std::string::npos) end = screen.size();
      out += "| " + screen.substr(at, end - at) + "\n";
      at = end + 1;
    }
    out += "end\n";
    size_t written = 0;
    while (written < out.size()) {
      ssize_t n = ::write(answers_, out.data() + written, out.size() - written);
      if (n <= 0) return;
      written += static_cast<size_t>(n);
    }
  }

  std::string dump() {
    std::string out;
    if (auto* host = hostWindow()) {
      host->sync();
      out += windowText(*host);
    }
    if (auto window = uikit::Application::sharedApplication().keyWindow()) {
      testing::Driver driver(testing::Driver::Attach{}, window);
      out += driver.dump();
      out += rowsText(driver);
    } else
      out += "no key window\n";
    return out;
  }

  Running start(const std::string& line) {
    std::string rest = line;
    std::string verb = firstWord(rest);
    Running running{line, Clock::now() + inputTimeout_, nullptr};
    running.step = makeStep(verb, rest, running.deadline);
    if (!running.step) {
      std::string problem = problem_;
      running.step = [problem](std::string&) { return std::optional<std::string>(problem); };
    }
    return running;
  }

  // The step of one command, or nullptr with problem_ set when the command itself is wrong.
  Step makeStep(const std::string& verb, std::string rest, Clock::time_point& deadline) {
    problem_.clear();
    if (verb == "tap" && !rest.empty())
      return input([rest](testing::Driver& driver, std::shared_ptr<View>& target, std::string& waiting) {
        target = driver.find(rest);
        if (!target)
          if (auto window = driver.window())
            for (auto& shown : window->visibleViewControllers())
              if (shown->isViewLoaded() && (target = buttonTitled(shown->view(), rest))) break;
        waiting = "a view named or titled \"" + rest + "\"";
        // A person waits until a greyed-out button can be pressed; a tap on it meanwhile would only
        // reach the screen behind it (hiding the keyboard, say) and press nothing.
        if (auto control = std::dynamic_pointer_cast<Control>(target); control && !control->isEnabled()) {
          waiting += " that is enabled";
          return false;
        }
        return target && Input::tap(*target);
      });
    if ((verb == "type" || verb == "fill") && rest.find(' ') != std::string::npos) {
      std::string name = firstWord(rest);
      bool empty = verb == "fill";
      return input([name, typed = rest, empty](testing::Driver& driver, std::shared_ptr<View>& target,
                                               std::string& waiting) {
        target = driver.find(name);
        waiting = "a field named \"" + name + "\"";
        if (!target || !Input::accepts(*target)) return false;
        if (empty && !clear(target)) return false;
        return driver.type(name, typed);
      });
    }
    if (verb == "alert" && !rest.empty())
      return simpleInput("an alert with the action \"" + rest + "\"", [rest](testing::Driver& driver) {
        auto shown = driver.alert();
        if (!shown) return std::optional<bool>();
        for (auto& action : shown->actions)
          if (action.title == rest) return std::optional<bool>(driver.tapAlert(rest));
        return std::optional<bool>();
      });
    if (verb == "alert-type" && !rest.empty())
      return simpleInput("an alert with a field", [rest](testing::Driver& driver) {
        auto shown = driver.alert();
        if (!shown || shown->fields.empty()) return std::optional<bool>();
        return std::optional<bool>(driver.typeInAlert(0, rest));
      });
    if (verb == "tab" && !rest.empty())
      return simpleInput("a tab titled \"" + rest + "\"", [rest](testing::Driver& driver) {
        auto window = driver.window();
        auto tabs = window ? innermost<TabBarController>(window->interactiveViewControllers()) : nullptr;
        if (!tabs) return std::optional<bool>();
        const auto& controllers = tabs->viewControllers();
        for (size_t i = 0; i < controllers.size(); ++i) {
          const auto& item = controllers[i]->tabBarItem().title();
          if ((item.empty() ? controllers[i]->title() : item) == rest)
            return std::optional<bool>(driver.selectTab(static_cast<int64_t>(i)));
        }
        return std::optional<bool>();
      });
    if (verb == "back" && rest.empty())
      return simpleInput("a back control", [](testing::Driver& driver) {
        auto window = driver.window();
        auto navigation =
            window ? innermost<NavigationController>(window->interactiveViewControllers()) : nullptr;
        if (!navigation || !navigation->showsBackButton()) return std::optional<bool>();
        return std::optional<bool>(driver.back());
      });
    if (verb == "row" && rest.find(' ') != std::string::npos) {
      std::string table = firstWord(rest);
      return input([table, shown = rest](testing::Driver& driver, std::shared_ptr<View>& target,
                                         std::string& waiting) {
        target = driver.find(table);
        waiting = "a row showing \"" + shown + "\" in the table \"" + table + "\"";
        if (!std::dynamic_pointer_cast<TableView>(target)) return false;
        auto rows = driver.rows(table);
        for (size_t i = 0; i < rows.size(); ++i)
          for (auto& [outlet, value] : rows[i])
            if (value == shown) return driver.selectRow(table, static_cast<int64_t>(i));
        return false;
      });
    }
    if (verb == "segment" && rest.find(' ') != std::string::npos) {
      std::string name = firstWord(rest);
      return input(
          [name, title = rest](testing::Driver& driver, std::shared_ptr<View>& target, std::string& waiting) {
            target = driver.find(name);
            waiting = "a segment \"" + title + "\" of \"" + name + "\"";
            auto control = std::dynamic_pointer_cast<SegmentedControl>(target);
            if (!control) return false;
            for (size_t i = 0; i < control->titles().size(); ++i)
              if (control->titles()[i] == title) return driver.selectSegment(name, static_cast<int64_t>(i));
            return false;
          });
    }
    if (verb == "photo" && !rest.empty())
      return [rest](std::string& waiting) -> std::optional<std::string> {
        waiting = "the camera's file dialog";
        QFileDialog* dialog = openFileDialog();
        if (!dialog) return std::nullopt;
        // As a person would: the path typed into the dialog's file name field, then its open button.
        // (selectFile leaves that field alone while it has the focus.)
        if (auto* field = dialog->findChild<QLineEdit*>("fileNameEdit"))
          field->setText(QString::fromStdString(rest));
        else
          dialog->selectFile(QString::fromStdString(rest));
        static_cast<QDialog*>(dialog)->accept();
        if (auto* host = hostWindow()) host->sync();
        if (openFileDialog()) return "the file dialog refused " + rest;
        return done();
      };
    if (verb == "open" && !rest.empty())
      return [rest](std::string&) -> std::optional<std::string> {
        try {
          app::showScene(app::instantiateMainScene(rest), rest);
        } catch (const Exception& exception) {
          return exception.reason();
        }
        if (auto* host = hostWindow()) host->sync();
        return done();
      };
    if (verb == "write" && rest.find(' ') != std::string::npos) {
      std::string path = firstWord(rest);
      Result<Value> value = parseJson(rest, JsonReadOptions{true});
      if (!value.ok()) {
        problem_ = "not JSON: " + value.error().localizedDescription();
        return nullptr;
      }
      auto outcome = std::make_shared<std::optional<std::string>>();
      bool started = false;
      return [path, value = value.value(), outcome, started](std::string& waiting) mutable {
        waiting = "the write's completion";
        if (!started) {
          started = true;
          VODDatabase::database()->reference().child(path).setValue(
              value, [outcome](const OptionalError& error, const VODDatabaseReference&) {
                *outcome = error ? "refused: " + error->localizedDescription() : std::string();
              });
        }
        return *outcome;
      };
    }
    if ((verb == "wait-for" || verb == "wait-gone") && rest.find(' ') != std::string::npos) {
      std::optional<double> seconds = parseSeconds(firstWord(rest));
      if (!seconds) {
        problem_ = "the time-out must be a number of seconds up to 600";
        return nullptr;
      }
      deadline =
          Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*seconds));
      bool present = verb == "wait-for";
      return [this, shown = rest, present](std::string& waiting) -> std::optional<std::string> {
        waiting = (present ? "\"" : "the end of \"") + shown + "\"";
        if ((dump().find(shown) != std::string::npos) == present) return done();
        return std::nullopt;
      };
    }
    if (verb == "timeout" && !rest.empty()) {
      std::optional<double> seconds = parseSeconds(rest);
      if (!seconds) {
        problem_ = "the time-out must be a number of seconds up to 600";
        return nullptr;
      }
      inputTimeout_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*seconds));
      return [](std::string&) { return done(); };
    }
    if (verb == "dump" && rest.empty()) return [](std::string&) { return done(); };
    if (verb == "png" && !rest.empty())
      return [rest](std::string&) -> std::optional<std::string> {
        auto* host = hostWindow();
        if (!host) return std::string("no window yet");
        host->sync();
        if (!host->savePng(QString::fromStdString(rest))) return "cannot write " + rest;
        return done();
      };
    if (verb == "plain" && !rest.empty())
      return [this, rest](std::string& waiting) -> std::optional<std::string> {
        waiting = "the text view \"" + rest + "\"";
        auto* host = hostWindow();
        auto* editor = host ? qobject_cast<QPlainTextEdit*>(host->widgetNamed(rest)) : nullptr;
        if (!editor || !editor->isVisible()) return std::nullopt;
        plain_ = std::make_unique<QPlainTextEdit>();
        plain_->setWindowTitle("plain");
        plain_->setFont(editor->font());
        plain_->resize(editor->size());
        plain_->move(host->frameGeometry().right() + 20, host->geometry().top());
        plain_->show();
        // As much wider or narrower as its viewport is from the text view's: the same width for
        // their text.
        plain_->resize(editor->width() + editor->viewport()->width() - plain_->viewport()->width(),
                       editor->height());
        return done();
      };
    if (verb == "activate" && !rest.empty())
      return [this, rest, asked = false](std::string& waiting) mutable -> std::optional<std::string> {
        waiting = "the window of \"" + rest + "\" to be active, with it focused";
        auto* host = hostWindow();
        QWidget* widget = rest == "plain" ? plain_.get() : host ? host->widgetNamed(rest) : nullptr;
        if (!widget || !widget->isVisible()) return std::nullopt;
        QWidget* window = widget->window();
        if (QApplication::activeWindow() == window && QApplication::focusWidget() == widget) return done();
        if (!asked) {
          asked = true;
          window->raise();
          window->activateWindow();
        }
        if (QApplication::activeWindow() == window) widget->setFocus(Qt::MouseFocusReason);
        return std::nullopt;
      };
    if (verb == "set" && rest.find(' ') != std::string::npos) {
      std::string name = firstWord(rest);
      return [this, name, text = rest](std::string& waiting) -> std::optional<std::string> {
        waiting = "the text view \"" + name + "\"";
        if (name == "plain") {
          if (!plain_) return std::string("no plain editor is open");
          plain_->setPlainText(QString::fromStdString(text));
          return done();
        }
        auto window = uikit::Application::sharedApplication().keyWindow();
        if (!window) return std::nullopt;
        testing::Driver driver(testing::Driver::Attach{}, window);
        auto view = std::dynamic_pointer_cast<TextView>(driver.find(name));
        if (!view) return std::nullopt;
        view->setText(text);
        if (auto* host = hostWindow()) host->sync();
        return done();
      };
    }
    if (verb == "clipboard" && !rest.empty())
      return [rest](std::string&) -> std::optional<std::string> {
        QFile file(QString::fromStdString(rest));
        if (!file.open(QIODevice::WriteOnly) || file.write(QApplication::clipboard()->text().toUtf8()) < 0)
          return "cannot write " + rest;
        return done();
      };
    if (verb == "quit" && rest.empty())
      return [this](std::string&) {
        quitting_ = true;
        return done();
      };
    if (verb == "close" && rest.empty())
      return [this](std::string&) {
        closing_ = true;
        return done();
      };
    problem_ = "unknown command or missing argument (see the commands at the top of WindowPeer.cpp)";
    return nullptr;
  }

  // Empties `field` from its end: the backspace key until nothing is left.
  static bool clear(const std::shared_ptr<View>& target) {
    auto field = std::dynamic_pointer_cast<TextField>(target);
    if (!field) return false;
    for (size_t guard = field->text().size() + 1; !field->text().empty() && guard > 0; --guard)
      if (!Input::deleteBackward(*field)) return false;
    return field->text().empty();
  }

  // Input at a view the driver finds: waits until the view is there and takes input, then
  // `deliver` (which also finds it) runs; a refused delivery is an error.
  using Deliver = std::function<bool(testing::Driver&, std::shared_ptr<View>& target, std::string& waiting)>;
  Step input(Deliver deliver) {
    return [deliver](std::string& waiting) -> std::optional<std::string> {
      auto window = uikit::Application::sharedApplication().keyWindow();
      if (!window) {
        waiting = "the app's window";
        return std::nullopt;
      }
      testing::Driver driver(testing::Driver::Attach{}, window);
      std::shared_ptr<View> target;
      bool delivered = deliver(driver, target, waiting);
      if (delivered) {
        if (auto* host = hostWindow()) host->sync();
        return done();
      }
      if (target && !Input::accepts(*target))
        waiting += uikit::Application::sharedApplication().isIgnoringInteractionEvents()
                       ? " (it is there, but the app ignores touches)"
                       : " (it is there, but hidden, disabled or under another screen)";
      return std::nullopt;
    };
  }
  // Input whose target is a controller, an alert or the tab bar: `deliver` answers nullopt while
  // the target is missing, else whether the input was delivered.
  Step simpleInput(std::string what, std::function<std::optional<bool>(testing::Driver&)> deliver) {
    return [what, deliver](std::string& waiting) -> std::optional<std::string> {
      waiting = what;
      auto window = uikit::Application::sharedApplication().keyWindow();
      if (!window) return std::nullopt;
      testing::Driver driver(testing::Driver::Attach{}, window);
      std::optional<bool> delivered = deliver(driver);
      if (!delivered || !*delivered) {
        if (delivered && uikit::Application::sharedApplication().isIgnoringInteractionEvents())
          waiting += " (it is there, but the app ignores touches)";
        return std::nullopt;
      }
      if (auto* host = hostWindow()) host->sync();
      return done();
    };
  }
  int answers_;
  QSocketNotifier input_;
  QTimer timer_;
  std::string pending_;
  std::deque<std::string> queued_;
  std::optional<Running> current_;
  std::unique_ptr<QPlainTextEdit> plain_; // the editor of "plain"
  std::string problem_;
  Clock::duration inputTimeout_ = std::chrono::seconds(20);
  bool ended_ = false;
  bool quitting_ = false;
  bool closing_ = false;
};

} // namespace
} // namespace vod::peer

int main(int argc, char** argv) {
  // Answers go to the standard output the driver reads; everything else written there (the app's
  // own lines) goes to standard error from here on.
  int answers = ::dup(STDOUT_FILENO);
  if (answers < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;
  std::string error;
  auto arguments = vod::app::parseLaunchArguments(argc, argv, &error);
  if (!arguments) {
    std::cerr << error << std::endl;
    return 2;
  }
  if (auto problem = vod::app::prepareProcess(*arguments)) {
    std::cerr << *problem << std::endl;
    return 1;
  }
  QApplication application(argc, argv);
  vod::qtui::useQtMainLoop(argc, argv);
  vod::peer::Peer peer(answers);
  vod::app::endProcess(vod::uikit::applicationMain(argc, argv, vod::app::kAppDelegateClassName));
}
