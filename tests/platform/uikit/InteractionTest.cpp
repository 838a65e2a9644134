/*
 * Drives taps, typing, zooming, segment, date and table input against a small form screen, and
 * checks both what each call returns and what state it leaves. Before each InteractionTest case
 * the fixture builds a FormScreen on the main queue and makes it the driver's root; the driver
 * then finds controls by the names set in loadView. Action handlers append to the screen's events,
 * so a test reads that vector to learn what ran and in which order. Input goes either through the
 * Driver by name or through the Input functions on a view, the latter inside onMain because kit
 * calls belong on the main queue. The ignore count lives in the shared Application, so raising it
 * affects every driver at once.
 */
#include "tests/platform/uikit/UikitTestSupport.h"

#include <functional>
#include <gtest/gtest.h>
#include <thread>

namespace vod::uikit {
namespace {

using testing::Driver;
using testing::onMain;

// A login-like screen: two fields, a button, a segmented control, a zooming scroll view, and a
// tap recogniser on the background that ends editing.
class FormScreen : public ViewController, public ScrollViewDelegate {
 public:
  // Log of the handlers that ran, oldest first. Several tests compare the whole vector, so a
  // handler that logs one more entry changes their expected lists.
  std::vector<std::string> events;
  std::shared_ptr<TextField> mail;
  std::shared_ptr<TextField> password;
  std::shared_ptr<Button> button;
  std::shared_ptr<SegmentedControl> segments;
  std::shared_ptr<ScrollView> scroll;
  std::shared_ptr<ImageView> image;
  // Kept as a member so that a test can flip its cancelling behaviour after the screen has loaded.
  std::shared_ptr<TapGestureRecognizer> recognizer;

  // The names given here are the lookup keys for the driver calls in the tests. The image goes
  // inside the scroll view, not the root, because it is the view the delegate hands back for
  // zooming.
  void loadView() override {
    auto root = std::make_shared<View>(mainScreenBounds());
    mail = named<TextField>("txtCorreo");
    password = named<TextField>("txtPass");
    password->setSecureTextEntry(true);
    button = named<Button>("btLogin");
    segments = std::make_shared<SegmentedControl>(std::vector<std::string>{"Todas", "Mias", "Asignadas"});
    segments->setName("controller");
    scroll = named<ScrollView>("scrollview");
    image = named<ImageView>("imgView");
    scroll->addSubview(image);
    // The list type is spelled out because the elements are pointers to different classes, from
    // which a bare braced list could deduce no common type.
    for (auto v : std::initializer_list<std::shared_ptr<View>>{mail, password, button, segments, scroll})
      root->addSubview(v);
    setView(root);
  }

  // Targets are wired here and not in a constructor, since shared_from_this needs a shared pointer
  // that already owns the screen.
  void viewDidLoad() override {
    auto self = std::static_pointer_cast<FormScreen>(shared_from_this());
    recognizer = TapGestureRecognizer::make(self, &FormScreen::dismissKeyboard);
    // With cancelling off, a tap on the button reaches both the recogniser and the button; with it
    // on, the button's action would not run.
    recognizer->setCancelsTouchesInView(false);
    view()->addGestureRecognizer(recognizer);
    button->addTarget(self, &FormScreen::logIn, ControlEvent::TouchUpInside);
    segments->addTarget(self, &FormScreen::segmentChanged, ControlEvent::ValueChanged);
    scroll->setDelegate(std::static_pointer_cast<ScrollViewDelegate>(self));
    scroll->setMinimumZoomScale(1.0);
    scroll->setMaximumZoomScale(6.0);
  }
  // Logs before ending editing, so a tap on the background leaves an entry even when no field is
  // being edited.
  void dismissKeyboard() {
    events.push_back("dismissKeyboard");
    view()->endEditing(true);
  }
  void logIn() { events.push_back("logIn"); }
  // Reads the index when the action runs, so the entry shows the new selection: choosing segment 2
  // logs "segment 2".
  void segmentChanged() { events.push_back("segment " + std::to_string(segments->selectedSegmentIndex())); }
  // Zooming depends on this answer: once a test removes the delegate, the driver's zoom is
  // refused.
  std::shared_ptr<View> viewForZoomingInScrollView(ScrollView&) override { return image; }

 private:
  // Works for types with a default constructor; the segmented control takes its titles when built,
  // so it is named by hand.
  template <class T> static std::shared_ptr<T> named(const char* name) {
    auto v = std::make_shared<T>();
    v->setName(name);
    return v;
  }
};

class InteractionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    screen = onMain([] { return std::make_shared<FormScreen>(); });
    driver.setRoot(screen);
  }
  // Declared before screen, so on teardown the fixture's screen pointer is released first and the
  // driver goes last.
  Driver driver;
  std::shared_ptr<FormScreen> screen;
};

// A one-line field takes no line break ("\r\n", "\n", a lone "\r", U+2028, U+2029): each one it is
// given, in any of the ways text reaches it (set by the app, typed, an edit of the window's editor
// such as a paste), becomes the space the field draws in its place, so that what it keeps and sends
// is what it showed.
TEST_F(InteractionTest, AOneLineFieldKeepsEachLineBreakAsTheSpaceItShows) {
  struct Case {
    const char* given;
    const char* kept;
  };
  // A "\r\n" pair counts as one break, but "\n\r" is two, hence two spaces. The last row guards
  // against matching on a prefix: its bytes E2 80 A6 share the first two with U+2028 (E2 80 A8)
  // and must stay untouched. Literals are split before "b" because a hex escape would otherwise
  // swallow it as another hex digit.
  const Case cases[] = {
      {"x\n", "x "},
      {"a\r\nb", "a b"},
      {"a\rb", "a b"},
      {"a\n\rb", "a  b"},
      {"\r\n\r\n", "  "},
      {"sin salto", "sin salto"},
      // The line separator (U+2028) and the paragraph separator (U+2029) break a line too.
      {"a\xE2\x80\xA8"
       "b",
       "a b"},
      {"\xE2\x80\xA9x\xE2\x80\xA8", " x "},
      {"a\xE2\x80\xA8\xE2\x80\xA9\r\n"
       "b",
       "a   b"},
      {"a\xE2\x80\xA6"
       "b",
       "a\xE2\x80\xA6"
       "b"},
  };
  using Way = std::function<void(TextField&, const std::string&)>;
  // Each way starts by putting the field in a known state, because the same two fields are reused
  // for every case. An ASSERT inside one of these lambdas leaves just the lambda, so the loop
  // still goes on to its comparison.
  const std::pair<const char*, Way> ways[] = {
      {"setText", [](TextField& f, const std::string& text) { f.setText(text); }},
      {"typed",
       [](TextField& f, const std::string& text) {
         // Typing adds to what the field holds, so text left from the previous case has to go
         // first.
         f.setText("");
         ASSERT_TRUE(Input::type(f, text));
       }},
      {"an edit (a paste at the caret)",
       [](TextField& f, const std::string& text) {
         // The empty range 1,1 lies between the brackets, so "x\n" gives "[x ]"; the brackets show
         // that the text around the edit is kept.
         f.setText("[]");
         ASSERT_TRUE(Input::replace(f, 1, 1, text));
       }},
  };
  for (const auto& [way, give] : ways) {
    for (const Case& c : cases) {
      for (auto field : {screen->mail, screen->password}) {
        SCOPED_TRACE(std::string(way) + " " + field->name() + " [" + c.given + "]");
        onMain([&] { give(*field, c.given); });
        // The rfind with position 0 is a starts-with test on the label: ways named "an edit"
        // expect the brackets too. Renaming that label means changing this test as well.
        const std::string expected =
            std::string(way).rfind("an edit", 0) == 0 ? "[" + std::string(c.kept) + "]" : std::string(c.kept);
        EXPECT_EQ(onMain([&] { return field->text(); }), expected);
      }
    }
  }
}

// Two begins and three ends: the count goes 1, 2, 1, 0, and the third end leaves it at 0 rather
// than -1 while being tallied and logged once.
TEST_F(InteractionTest, IgnoreCountNestsAndClampsUnbalancedEnds) {
  // Created before the unbalanced end so that its warning falls within the capture.
  LogCapture log;
  auto& app = Application::sharedApplication();
  onMain([&] {
    app.beginIgnoringInteractionEvents();
    app.beginIgnoringInteractionEvents();
    app.endIgnoringInteractionEvents();
    EXPECT_TRUE(app.isIgnoringInteractionEvents());
    app.endIgnoringInteractionEvents();
    app.endIgnoringInteractionEvents();
  });
  EXPECT_EQ(onMain([&] { return app.ignoreCount(); }), 0);
  EXPECT_EQ(onMain([&] { return app.unbalancedEnds(); }), 1u);
  EXPECT_EQ(log.count("without a matching beginIgnoringInteractionEvents"), 1u);
  // The clamp keeps the app usable: one begin and one end later, input flows again.
  onMain([&] { app.beginIgnoringInteractionEvents(); });
  EXPECT_FALSE(driver.tap("btLogin"));
  onMain([&] { app.endIgnoringInteractionEvents(); });
  EXPECT_TRUE(driver.tap("btLogin"));
}

// Checks each kind of input twice over: the call reports refusal, and the events, text and
// selection remain as they were at load.
TEST_F(InteractionTest, InputWhileTouchesAreIgnoredIsRefusedAndRunsNothing) {
  onMain([] { Application::sharedApplication().beginIgnoringInteractionEvents(); });
  EXPECT_FALSE(driver.tap("btLogin"));
  EXPECT_FALSE(driver.tapBackground());
  EXPECT_FALSE(driver.type("txtCorreo", "a@b.c"));
  EXPECT_FALSE(driver.selectSegment("controller", 1));
  EXPECT_FALSE(driver.zoom("scrollview", 2));
  EXPECT_TRUE(screen->events.empty());
  EXPECT_EQ(onMain([&] { return screen->mail->text(); }), "");
  EXPECT_EQ(onMain([&] { return screen->segments->selectedSegmentIndex(); }), -1);
}

// The recogniser's action comes before the button's. Once cancelling is on, the tap still returns
// true, since the recogniser took it, yet logIn is absent.
TEST_F(InteractionTest, ButtonUnderANonCancellingRecogniserFiresBoth) {
  EXPECT_TRUE(driver.tap("btLogin"));
  EXPECT_EQ(screen->events, (std::vector<std::string>{"dismissKeyboard", "logIn"}));
  screen->events.clear();
  onMain([&] { screen->recognizer->setCancelsTouchesInView(true); });
  EXPECT_TRUE(driver.tap("btLogin"));
  EXPECT_EQ(screen->events, std::vector<std::string>{"dismissKeyboard"});
}

// A driver attached to the window the app shows drives it through the same gate, and leaves the
// window and the application's state as they are when it goes.
TEST_F(InteractionTest, AnAttachedDriverDrivesTheShownWindowAndLeavesItAsItIs) {
  // Raised before the second driver exists, so its refused tap shows that attaching does not reset
  // the count.
  onMain([] { Application::sharedApplication().beginIgnoringInteractionEvents(); });
  {
    Driver attached(Driver::Attach{}, driver.window());
    EXPECT_FALSE(attached.tap("btLogin"));
    onMain([] { Application::sharedApplication().endIgnoringInteractionEvents(); });
    EXPECT_TRUE(attached.type("txtCorreo", "ana@tienda.mx"));
    EXPECT_EQ(attached.topController(), screen);
    EXPECT_NE(attached.dump().find("TextField \"txtCorreo\""), std::string::npos);
  }
  // These checks must follow the inner scope, as they are about what remains after the attached
  // driver is destroyed.
  EXPECT_EQ(onMain([] { return Application::sharedApplication().keyWindow(); }), driver.window());
  EXPECT_EQ(onMain([&] { return driver.window()->rootViewController(); }), screen);
  EXPECT_EQ(onMain([&] { return screen->mail->text(); }), "ana@tienda.mx");
  EXPECT_TRUE(driver.tap("btLogin"));
  // Looks at the last entry alone, because the same tap logs dismissKeyboard first.
  EXPECT_EQ(screen->events.back(), "logIn");
}

TEST_F(InteractionTest, HiddenOrDisabledControlsTakeNoAction) {
  onMain([&] { screen->button->setHidden(true); });
  EXPECT_FALSE(driver.tap("btLogin"));
  onMain([&] {
    screen->button->setHidden(false);
    screen->button->setEnabled(false);
  });
  EXPECT_TRUE(driver.tap("btLogin")); // the background recogniser still sees the tap
  // One entry for two taps: the tap on the hidden button reached nothing, not even the recogniser,
  // while the disabled one let the background see it.
  EXPECT_EQ(screen->events, std::vector<std::string>{"dismissKeyboard"});
}

TEST_F(InteractionTest, TypingEditsAFieldAndABackgroundTapEndsEditing) {
  EXPECT_TRUE(driver.type("txtCorreo", "ana@"));
  // A second call continues at the end of the text instead of replacing it; replacing takes a
  // selection, as the selectAll below shows.
  EXPECT_TRUE(driver.type("txtCorreo", "tienda.mx"));
  EXPECT_TRUE(onMain([&] { return screen->mail->isFirstResponder(); }));
  EXPECT_EQ(onMain([&] { return screen->mail->text(); }), "ana@tienda.mx");
  onMain([&] { screen->mail->selectAll(); });
  EXPECT_TRUE(driver.type("txtCorreo", "luis@tienda.mx"));
  EXPECT_EQ(onMain([&] { return screen->mail->text(); }), "luis@tienda.mx");
  EXPECT_TRUE(driver.type("txtPass", "secreto"));
  // Typing into the password field moved first responder status there, with no tap needed to leave
  // the first field.
  EXPECT_FALSE(onMain([&] { return screen->mail->isFirstResponder(); }));
  EXPECT_TRUE(driver.tapBackground());
  EXPECT_EQ(onMain([] { return currentFirstResponder(); }), nullptr);
  // A secure field's text never shows in a dump.
  EXPECT_EQ(driver.dump().find("secreto"), std::string::npos);
}

// The backspace key drops whole characters (never half a UTF-8 sequence) or the selection, and
// is refused like any other input.
TEST_F(InteractionTest, BackspaceDeletesWholeCharactersThroughTheSameGate) {
  std::vector<std::string> edits;
  onMain([&] {
    // Records the text after each edit, so the list shows both how often EditingChanged is sent
    // and what the field held by then.
    screen->mail->addTarget([&] { edits.push_back(screen->mail->text()); }, ControlEvent::EditingChanged);
  });
  EXPECT_TRUE(driver.type("txtCorreo", "año€"));
  // The euro sign takes three bytes and the ñ two, yet each goes in one press. The fifth press
  // finds an empty field and still returns true.
  for (std::string expected : {"año", "añ", "a", "", ""}) {
    EXPECT_TRUE(onMain([&] { return Input::deleteBackward(*screen->mail); }));
    EXPECT_EQ(onMain([&] { return screen->mail->text(); }), expected);
  }
  // Six entries: one for the whole typed string, not one per character, and five for the presses,
  // including the one on the empty field. Compared here because the later typing adds more.
  EXPECT_EQ(edits, (std::vector<std::string>{"año€", "año", "añ", "a", "", ""}));
  EXPECT_TRUE(driver.type("txtCorreo", "luis@tienda.mx"));
  onMain([&] { screen->mail->selectAll(); });
  // With everything selected, one press removes the selection, not one character.
  EXPECT_TRUE(onMain([&] { return Input::deleteBackward(*screen->mail); }));
  EXPECT_EQ(onMain([&] { return screen->mail->text(); }), "");
  EXPECT_TRUE(driver.type("txtCorreo", "x"));
  onMain([] { Application::sharedApplication().beginIgnoringInteractionEvents(); });
  EXPECT_FALSE(onMain([&] { return Input::deleteBackward(*screen->mail); }));
  EXPECT_EQ(onMain([&] { return screen->mail->text(); }), "x");
}

TEST_F(InteractionTest, SegmentSelectionSendsItsActionOnlyForRealSegments) {
  EXPECT_EQ(onMain([&] { return screen->segments->selectedSegmentIndex(); }), SegmentedControl::kNoSegment);
  EXPECT_TRUE(driver.selectSegment("controller", 2));
  // There are three segments, so 2 is the last valid index and 3 is just past the end.
  EXPECT_FALSE(driver.selectSegment("controller", 3));
  EXPECT_FALSE(driver.selectSegment("controller", -1));
  EXPECT_EQ(screen->events, std::vector<std::string>{"segment 2"});
  // Unlike the driver, the setter does not refuse a bad index but falls back to no selection: 7
  // reads back as -1, the value of kNoSegment.
  onMain([&] { screen->segments->setSelectedSegmentIndex(7); });
  EXPECT_EQ(onMain([&] { return screen->segments->selectedSegmentIndex(); }), -1);
}

// An out-of-range request is clamped, not refused: asking for 12.0 returns true and leaves the
// scale at 6.0, and -2.0 leaves it at 1.0.
TEST_F(InteractionTest, ZoomClampsToTheScrollViewsLimits) {
  struct Case {
    double asked;
    double expected;
  } cases[] = {{0.5, 1.0}, {1.0, 1.0}, {3.5, 3.5}, {6.0, 6.0}, {12.0, 6.0}, {-2.0, 1.0}};
  for (const auto& c : cases) {
    EXPECT_TRUE(driver.zoom("scrollview", c.asked));
    EXPECT_DOUBLE_EQ(onMain([&] { return screen->scroll->zoomScale(); }), c.expected) << c.asked;
  }
  // Without a view to zoom, a scroll view does not zoom.
  onMain([&] { screen->scroll->setDelegate({}); });
  EXPECT_FALSE(driver.zoom("scrollview", 2.0));
}

TEST_F(InteractionTest, SpinnerHidesWhenStopped) {
  onMain([] {
    ActivityIndicatorView spinner;
    spinner.startAnimating();
    EXPECT_FALSE(spinner.isHidden());
    spinner.stopAnimating();
    EXPECT_TRUE(spinner.isHidden());
    // The first half relies on hiding being the default; from here a stopped spinner stays
    // visible.
    spinner.setHidesWhenStopped(false);
    spinner.startAnimating();
    spinner.stopAnimating();
    EXPECT_FALSE(spinner.isHidden());
  });
}

TEST_F(InteractionTest, EveryChangeBumpsTheModelRevision) {
  uint64_t before = onMain([] { return modelRevision(); });
  // Changes a property of the layer rather than of the view, so the revision has to cover layers
  // too. Only growth is checked, not the size of the step.
  onMain([&] { screen->mail->layer().setBorderColor(Color::redColor()); });
  uint64_t after = onMain([] { return modelRevision(); });
  EXPECT_GT(after, before);
}

// A plain TEST, so no driver or screen is set up. The threadsafe style runs the child by starting
// the test binary again, which avoids carrying on from a fork of a process that has other threads.
TEST(InteractionDeathTest, KitCallsOffTheMainQueueAbort) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH(
      {
        auto label = std::make_shared<Label>();
        std::thread([&] { label->setText("x"); }).join();
      },
      "");
}

} // namespace
} // namespace vod::uikit

namespace vod::uikit {
namespace {

TEST_F(InteractionTest, RunUntilLetsMainQueueCallbacksArrive) {
  // The callback holds its own copy of the screen pointer, so the screen stays alive until the
  // callback has run and been released.
  DispatchQueue::main()->after(std::chrono::milliseconds(20),
                               [s = screen] { s->mail->setText("from a callback"); });
  EXPECT_TRUE(driver.runUntil([&] { return screen->mail->text() == "from a callback"; }));
  // A condition that never holds ends the wait at the 30 ms limit with false, instead of hanging.
  EXPECT_FALSE(driver.runUntil([] { return false; }, std::chrono::milliseconds(30)));
}

TEST_F(InteractionTest, TextViewsAndDatePickersTakeInputThroughTheSameGate) {
  // Added to the live screen's view after it has loaded; the driver then finds the text view by
  // name like any other.
  auto details = onMain([&] {
    auto textView = std::make_shared<TextView>();
    textView->setName("txtDes");
    auto picker = std::make_shared<DatePicker>();
    picker->setName("datePicker");
    screen->view()->addSubview(textView);
    screen->view()->addSubview(picker);
    return std::make_pair(textView, picker);
  });
  EXPECT_TRUE(driver.type("txtDes", "Contar cajas"));
  EXPECT_EQ(onMain([&] { return details.first->text(); }), "Contar cajas");
  EXPECT_TRUE(onMain([&] { return Input::deleteBackward(*details.first); }));
  EXPECT_EQ(onMain([&] { return details.first->text(); }), "Contar caja");
  auto when = DatePicker::Clock::from_time_t(1767225600);
  EXPECT_TRUE(onMain([&] { return Input::setDate(*details.second, when); }));
  // An uneditable text view refuses both typing and backspace, though the same calls worked a
  // moment before.
  onMain([&] { details.first->setEditable(false); });
  EXPECT_FALSE(driver.type("txtDes", "x"));
  EXPECT_FALSE(onMain([&] { return Input::deleteBackward(*details.first); }));
  onMain([] { Application::sharedApplication().beginIgnoringInteractionEvents(); });
  EXPECT_FALSE(onMain([&] { return Input::setDate(*details.second, DatePicker::Clock::now()); }));
  // The refused call passed the current time, so finding the earlier value proves the date was not
  // touched.
  EXPECT_EQ(onMain([&] { return details.second->date(); }), when);
}

// A row whose cell adds its button while the cell is being made, before a shared pointer owns it
// (as a prototype's cell does): the button lies in the tree from the start, so a tap reaches it,
// and the table knows the row of the cell.
class ButtonCell : public TableViewCell {
 public:
  ButtonCell() : TableViewCell("ButtonCell"), button(std::make_shared<Button>()) {
    // Every row's button gets this same name, so the test taps through the button objects instead
    // of looking them up by name.
    button->setName("btRow");
    addSubview(button);
  }
  std::shared_ptr<Button> button;
};

class ButtonRows : public TableViewDataSource {
 public:
  int64_t tableViewNumberOfRowsInSection(TableView&, int64_t) override { return 2; }
  std::shared_ptr<TableViewCell> tableViewCellForRowAtIndexPath(TableView& table,
                                                                const IndexPath& at) override {
    // The identifier has to match the one given to registerPrototype, which the test calls before
    // reloadData asks for cells.
    return table.dequeueReusableCellWithIdentifier("ButtonCell", at);
  }
};

TEST_F(InteractionTest, AButtonACellAddsWhileItIsMadeTakesTapsInItsRow) {
  auto rows = std::make_shared<ButtonRows>();
  std::vector<int64_t> pressed;
  auto table = onMain([&] {
    auto t = std::make_shared<TableView>();
    t->setName("table");
    t->registerPrototype("ButtonCell", [] { return std::make_shared<ButtonCell>(); });
    t->setDataSource(rows);
    screen->view()->addSubview(t);
    t->reloadData();
    for (int64_t row = 0; row < 2; ++row) {
      auto cell = std::static_pointer_cast<ButtonCell>(t->cellForRowAtIndexPath({0, row}));
      // The button stores this handler, and the cell owns the button. A strong pointer to the cell
      // would close a cycle that keeps both alive, so the handler holds weak ones and locks them
      // on each tap.
      std::weak_ptr<TableViewCell> weak = cell;
      std::weak_ptr<TableView> weakTable = t;
      cell->button->addTarget(
          [&pressed, weak, weakTable] {
            auto c = weak.lock();
            auto owner = weakTable.lock();
            // The row is looked up at tap time, not captured from the loop, so a correct result
            // shows that the table can map a cell back to its row. A cell without a row adds
            // nothing.
            if (auto at = c && owner ? owner->indexPathForCell(*c) : std::nullopt) pressed.push_back(at->row);
          },
          ControlEvent::TouchUpInside);
    }
    return t;
  });
  // Asks the table for the cell on each call, so it has to run on the main queue.
  auto button = [&](int64_t row) {
    return std::static_pointer_cast<ButtonCell>(table->cellForRowAtIndexPath({0, row}))->button;
  };
  onMain([&] {
    auto cell = table->cellForRowAtIndexPath({0, 1});
    EXPECT_EQ(button(1)->superview(), cell);
    // Compares addresses: walking up from the button must end at the very view of the screen.
    EXPECT_EQ(&button(1)->rootView(), screen->view().get());
    EXPECT_TRUE(Input::accepts(*button(1)));
  });
  // Row 1 is tapped before row 0, so the expected {1, 0} cannot come from the order in which the
  // rows were built.
  EXPECT_TRUE(onMain([&] { return Input::tap(*button(1)); }));
  EXPECT_TRUE(onMain([&] { return Input::tap(*button(0)); }));
  EXPECT_EQ(pressed, (std::vector<int64_t>{1, 0}));
  // The row's state is the button's: a hidden row takes no tap.
  onMain([&] { table->cellForRowAtIndexPath({0, 0})->setHidden(true); });
  EXPECT_FALSE(onMain([&] { return Input::tap(*button(0)); }));
  EXPECT_EQ(pressed.size(), 2u);
  // A cell no table shows has no row.
  auto stray = onMain([] { return std::make_shared<ButtonCell>(); });
  EXPECT_FALSE(onMain([&] { return table->indexPathForCell(*stray).has_value(); }));
}

// A subview held elsewhere outlives its superview and then has none.
TEST_F(InteractionTest, ASubviewThatOutlivesItsSuperviewHasNone) {
  // The cell's last owner is the local in this lambda, so the cell is destroyed on return while
  // the returned pointer keeps the button.
  auto kept = onMain([] {
    auto cell = std::make_shared<ButtonCell>();
    return cell->button;
  });
  EXPECT_EQ(onMain([&] { return kept->superview(); }), nullptr);
  // A view without a superview is its own root.
  EXPECT_EQ(onMain([&] { return &kept->rootView(); }), kept.get());
  EXPECT_FALSE(onMain([&] { return kept->isHiddenInTree(); }));
  // The button does not count as hidden, so the refusal comes from its being detached from any
  // screen.
  EXPECT_FALSE(onMain([&] { return Input::tap(*kept); }));
}

} // namespace
} // namespace vod::uikit
