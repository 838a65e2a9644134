// The task review screen end to end against the app's rules: which controls a pending or finished
// task shows, the finish prompt and what a finish writes, the comment thread and what a comment
// writes, and that nothing is written before the task and the author have been read.
#include "app/ReviewTaskViewController.h"
#include "platform/uikit/Containers.h"
#include "tests/app/TaskFixture.h"

#include <gtest/gtest.h>

namespace vod::app::testing {
namespace {

using Texts = std::vector<std::string>;

class ReviewE2ETest : public TaskFixture {
 protected:
  // Olga (level 1) owns the task T, assigned to Ana (level 5).
  void seedParties() {
    olga_ = addUser("olga@tienda.mx", "Olga", 1, "Gerente");
    ana_ = addUser("ana@tienda.mx", "Ana", 5, "Supervisor");
    ASSERT_FALSE(olga_.empty());
    ASSERT_FALSE(ana_.empty());
  }

  void seedCopies(const Dictionary& record) {
    write("/tasks/global/" + task_, Value(record));
    write("/tasks/by-owner/" + olga_ + "/" + task_, Value(record));
    write("/tasks/by-user/" + ana_ + "/" + task_, Value(record));
  }
  Dictionary record(int64_t status) const { return taskRecord(task_, olga_, ana_, "Piso", status, 1000); }

  std::vector<Value> copies() {
    return {read("/tasks/global/" + task_), read("/tasks/by-owner/" + olga_ + "/" + task_),
            read("/tasks/by-user/" + ana_ + "/" + task_)};
  }

  // Stores "taskid" and shows the scene "review" as the only screen.
  std::shared_ptr<ReviewTaskViewController> openReview(const std::string& taskId) {
    return showReview(taskId);
  }

  bool loaded(const ReviewTaskViewController& screen) {
    return driver().runUntil([&] { return screen.taskLoaded() && !screen.author().empty(); }, kWait);
  }

  // Hidden flags of txtComment, btcomplete, btAdd.
  std::vector<bool> hidden(const ReviewTaskViewController& screen) {
    return onMain([&] {
      return std::vector<bool>{screen.txtComment()->isHidden(), screen.btcomplete()->isHidden(),
                               screen.btAdd()->isHidden()};
    });
  }

  Texts thread() {
    Texts out;
    for (auto& row : driver().rows("table")) out.push_back(row["txtComm"]);
    return out;
  }

  std::string olga_, ana_;
  std::string task_ = taskId(1);
};

TEST_F(ReviewE2ETest, OnlyAPendingTaskShowsTheCommentAndFinishControls) {
  seedParties();
  for (int64_t status : {0, 1}) {
    SCOPED_TRACE(status);
    seedCopies(record(status));
    reinstallApp(); // a device that never read the task: the controls wait for the backend's answer
    ASSERT_TRUE(signIn("ana@tienda.mx"));
    auto screen = openReview(task_);
    ASSERT_TRUE(screen);
    EXPECT_EQ(hidden(*screen), (std::vector<bool>{true, true, true}));
    ASSERT_TRUE(loaded(*screen));
    bool pending = status == 0;
    EXPECT_EQ(hidden(*screen), (std::vector<bool>{!pending, !pending, !pending}));
    EXPECT_TRUE(onMain([&] { return screen->btAdd()->isEnabled(); }));
    Texts labels;
    for (const char* name : {"txtTitulo", "txtLimite", "txtDetalle", "txtUser", "txtOwner"}) {
      auto label = std::dynamic_pointer_cast<uikit::Label>(driver().find(name));
      ASSERT_TRUE(label) << name;
      labels.push_back(onMain([&] { return label->text(); }));
    }
    EXPECT_EQ(labels, (Texts{"Piso", "Mon Mar 05 2018 09:07", "Detalle", "Asignado", "Dueño"}));
  }
}

TEST_F(ReviewE2ETest, OnlyExactlyYesFinishesAndOnlyTheStateChanges) {
  seedParties();
  Dictionary seeded = record(0);
  seeded.erase("Details"); // a record without "Details" gains and loses no key
  seedCopies(seeded);
  ASSERT_TRUE(signIn("ana@tienda.mx"));
  auto screen = openReview(task_);
  ASSERT_TRUE(screen && loaded(*screen));

  ASSERT_TRUE(driver().tap("btcomplete"));
  auto prompt = driver().alert();
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->title, "Finalizar Tarea");
  EXPECT_EQ(prompt->message, "¿Esta seguro de haber finalizado la tarea?");
  ASSERT_EQ(prompt->fields.size(), 1u);
  EXPECT_EQ(prompt->fields[0].placeholder, "Escriba YES");
  EXPECT_EQ(prompt->actions, (std::vector<uikit::testing::Driver::AlertActionInfo>{
                                 {"Finalizar", uikit::AlertAction::Style::Default},
                                 {"Cancel", uikit::AlertAction::Style::Cancel}}));

  for (std::string answer : {"yes", " YES", "YES ", ""}) {
    SCOPED_TRACE("answer \"" + answer + "\"");
    ASSERT_TRUE(driver().typeInAlert(0, answer));
    ASSERT_TRUE(driver().tapAlert("Finalizar"));
    auto again = driver().alert();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->message, "¿Esta seguro de haber finalizado la tarea? - Debe escribir YES");
  }
  pump();
  for (auto& copy : copies()) EXPECT_EQ(copy, Value(seeded));
  EXPECT_TRUE(read("/onfinish").isNull());

  ASSERT_TRUE(driver().typeInAlert(0, "YES"));
  ASSERT_TRUE(driver().tapAlert("Finalizar"));
  ASSERT_TRUE(driver().runUntil(
      [&] {
        for (auto& copy : copies())
          if (!copy.find("Status") || copy.find("Status")->asInt64() != 1) return false;
        return true;
      },
      kWait));
  for (auto& copy : copies()) {
    Dictionary expected = copy.asDictionary();
    EXPECT_NE(*copy.find("Updated"), *seeded.find("Updated"));
    EXPECT_GT(copy.find("TimeStamp")->asInt64(), 1000);
    expected.set("Status", Value(0));
    expected.set("Updated", *seeded.find("Updated"));
    expected.set("TimeStamp", *seeded.find("TimeStamp"));
    EXPECT_EQ(expected, seeded); // the other nine keys as they were, and no key more
  }
  ASSERT_TRUE(driver().runUntil(
      [&] { return read("/onfinish/" + olga_ + "/" + ana_ + "/" + task_) == Value("true"); }, kWait));

  // The new tab bar opens on "Completadas", which lists T.
  auto tabBar = onMain([&] {
    return std::dynamic_pointer_cast<uikit::TabBarController>(driver().window()->rootViewController());
  });
  ASSERT_TRUE(tabBar);
  EXPECT_EQ(onMain([&] { return tabBar->selectedIndex(); }), 1);
  auto done = completed();
  ASSERT_TRUE(done);
  ASSERT_TRUE(driver().runUntil([&] { return done->tareas().size() == 1; }, kWait));
  EXPECT_EQ(done->tareas().front()->id, task_);
}

TEST_F(ReviewE2ETest, TheOwnersCommentIsStoredMarkedAndListedOnTop) {
  seedParties();
  seedCopies(record(0));
  for (int64_t stamp : {1, 2, 3})
    write("/comments/" + task_ + "/-Ncomm0000000000000" + std::to_string(stamp),
          Dictionary{{"Comment", Value("c" + std::to_string(stamp))},
                     {"Author", Value("Ana")},
                     {"Date", Value("Mon Mar 05 2018 09:07")},
                     {"Foto", Value(stamp == 2 ? 1 : 0)},
                     {"TimeStamp", Value(stamp)}});
  ASSERT_TRUE(signIn("olga@tienda.mx"));
  auto screen = openReview(task_);
  ASSERT_TRUE(screen && loaded(*screen));
  ASSERT_TRUE(driver().runUntil([&] { return screen->comments().size() == 3; }, kWait));
  EXPECT_EQ(thread(), (Texts{"c3", "c2", "c1"}));
  EXPECT_EQ(onMain([&] {
              std::vector<int64_t> fotos;
              for (auto& row : screen->comments()) fotos.push_back(row->foto);
              return fotos;
            }),
            (std::vector<int64_t>{0, 1, 0}));

  // An empty field writes nothing and turns red.
  ASSERT_TRUE(driver().tap("btAdd"));
  EXPECT_EQ(onMain([&] { return screen->txtComment()->layer().borderWidth(); }), 1.0);

  ASSERT_TRUE(driver().type("txtComment", "Listo"));
  ASSERT_TRUE(driver().tap("btAdd"));
  ASSERT_TRUE(
      driver().runUntil([&] { return read("/comments/" + task_).asDictionary().size() == 4; }, kWait));
  std::string c;
  Value comment;
  Value stored = read("/comments/" + task_);
  for (auto& [key, value] : stored.asDictionary())
    if (value.find("Comment") && value.find("Comment")->asString() == "Listo") {
      c = key;
      comment = value;
    }
  ASSERT_FALSE(c.empty());
  ASSERT_EQ(comment.asDictionary().size(), 5u) << c;
  EXPECT_EQ(*comment.find("Author"), Value("Olga"));
  EXPECT_EQ(*comment.find("Foto"), Value(0));
  EXPECT_TRUE(comment.find("Date") && comment.find("Date")->isString());
  EXPECT_GT(comment.find("TimeStamp")->asInt64(), 3);

  // The copies are rewritten last (the marker goes before them); their Status was 0 already, so
  // the new TimeStamp is what shows the rewrite.
  ASSERT_TRUE(driver().runUntil(
      [&] {
        Value stamp = read("/tasks/global/" + task_ + "/TimeStamp");
        return stamp.isInteger() && stamp.asInt64() > 1000;
      },
      kWait));
  Value markers = read("/oncomments/" + ana_ + "/" + olga_ + "/" + task_);
  ASSERT_EQ(markers.asDictionary().size(), 1u);
  EXPECT_NE(markers.asDictionary().begin()->first, c);
  EXPECT_EQ(markers.asDictionary().begin()->second, Value("true"));
  for (auto& copy : copies()) {
    EXPECT_EQ(*copy.find("Status"), Value(0));
    EXPECT_GT(copy.find("TimeStamp")->asInt64(), 1000);
    EXPECT_EQ(*copy.find("Title"), Value("Piso"));
  }
  ASSERT_TRUE(driver().runUntil([&] { return screen->comments().size() == 4; }, kWait));
  EXPECT_EQ(thread(), (Texts{"Listo", "c3", "c2", "c1"}));

  // A comment from another device comes on top of the open thread.
  write("/comments/" + task_ + "/-Nzzzz00000000000000",
        Dictionary{{"Comment", Value("otro")},
                   {"Author", Value("Ana")},
                   {"Date", Value("x")},
                   {"Foto", Value(0)},
                   {"TimeStamp", Value(backend_->database().serverTimeMillis() + 1000)}});
  ASSERT_TRUE(driver().runUntil([&] { return screen->comments().size() == 5; }, kWait));
  EXPECT_EQ(thread().front(), "otro");
}

// A backend that takes smaller messages than the app holds to (the comment field refuses only
// what the default bound would): its own refusal is what the person meets.
class ReviewSmallMessagesE2ETest : public ReviewE2ETest {
 protected:
  ReviewSmallMessagesE2ETest() { maxDatabaseMessageBytes_ = 256 * 1024; }
};

// A comment larger than the database takes is refused for its size: the person is told, and the
// comment after it lands (the refused one does not hold the device's later writes).
TEST_F(ReviewSmallMessagesE2ETest, ACommentTooLargeIsToldAndTheNextOneLands) {
  seedParties();
  seedCopies(record(0));
  ASSERT_TRUE(signIn("ana@tienda.mx"));
  auto screen = openReview(task_);
  ASSERT_TRUE(screen && loaded(*screen));

  onMain([&] { screen->txtComment()->setText(std::string(300 * 1024, 'x')); });
  ASSERT_TRUE(driver().tap("btAdd"));
  ASSERT_TRUE(driver().runUntil([&] { return driver().alert().has_value(); }, kWait)) << driver().dump();
  auto alert = driver().alert();
  EXPECT_EQ(alert->title, "Error");
  EXPECT_EQ(alert->message.rfind("No se guardó el comentario: ", 0), 0u) << alert->message;
  ASSERT_TRUE(driver().tapAlert("Cerrar"));

  ASSERT_TRUE(driver().type("txtComment", "corto"));
  ASSERT_TRUE(driver().tap("btAdd"));
  ASSERT_TRUE(driver().runUntil(
      [&] {
        Value thread = read("/comments/" + task_);
        return thread.isDictionary() && thread.size() == 1 &&
               thread.asDictionary().entries().front().second["Comment"] == Value("corto");
      },
      kWait))
      << read("/comments/" + task_).size() << " comments";
  // The refused comment left the thread on the device too.
  EXPECT_TRUE(driver().runUntil([&] { return thread() == Texts{"corto"}; }, kWait)) << thread().size();
}

TEST_F(ReviewE2ETest, NothingIsSentBeforeTheTaskAndTheAuthorAreRead) {
  seedParties();
  seedCopies(record(0));
  ASSERT_TRUE(signIn("ana@tienda.mx"));

  // The task's reads refused (its global record and the person's own index copies, which the
  // review follows too): the controls stay hidden and neither a finish nor a comment is sent.
  const std::vector<std::string> reads{"/tasks/global/" + task_, "/tasks/by-user/" + ana_ + "/" + task_,
                                       "/tasks/by-owner/" + ana_ + "/" + task_};
  for (const std::string& path : reads) backend_->database().forceStatus(path, "permission_denied");
  auto screen = openReview(task_);
  ASSERT_TRUE(screen);
  ASSERT_TRUE(driver().runUntil([&] { return !screen->author().empty(); }, kWait));
  pump();
  EXPECT_FALSE(screen->taskLoaded());
  EXPECT_EQ(hidden(*screen), (std::vector<bool>{true, true, true}));
  onMain([&] {
    screen->txtComment()->setText("antes");
    screen->AddComment();
    UserDefaults::standard()->setObject("answer", Value("YES"));
    screen->completar();
  });
  pump();
  for (auto& copy : copies()) EXPECT_EQ(copy, Value(record(0)));
  EXPECT_TRUE(read("/comments").isNull());
  EXPECT_TRUE(read("/oncomments").isNull());
  EXPECT_TRUE(read("/onfinish").isNull());
  for (const std::string& path : reads) backend_->database().forceStatus(path, "");

  // The author read refused: the add button stays disabled and no comment is written. (A device
  // that read the author's record before answers from its offline store: a fresh one. The person's
  // client keeps the user list synced, which holds the author's record: refused too.)
  reinstallApp();
  ASSERT_TRUE(signIn("ana@tienda.mx"));
  backend_->database().forceStatus("/us3r1nf0", "permission_denied");
  backend_->database().forceStatus("/us3r1nf0/" + ana_, "permission_denied");
  screen = openReview(task_);
  ASSERT_TRUE(driver().runUntil([&] { return screen->taskLoaded(); }, kWait));
  pump();
  EXPECT_EQ(hidden(*screen), (std::vector<bool>{false, false, false}));
  EXPECT_FALSE(onMain([&] { return screen->btAdd()->isEnabled(); }));
  ASSERT_TRUE(driver().type("txtComment", "sin autor"));
  driver().tap("btAdd");
  onMain([&] { screen->AddComment(); });
  pump();
  EXPECT_TRUE(read("/comments").isNull());
}

TEST_F(ReviewE2ETest, ATaskIdThatIsNotOneReadsAndWritesNothing) {
  seedParties();
  ASSERT_TRUE(signIn("ana@tienda.mx"));
  for (std::string bad : {"", "../tasks", "a/b", "-Ntask00000000000001/x", "$x"}) {
    SCOPED_TRACE(bad);
    auto screen = openReview(bad);
    ASSERT_TRUE(screen);
    pump();
    EXPECT_EQ(screen->taskid(), "");
    onMain([&] {
      UserDefaults::standard()->setObject("answer", Value("YES"));
      screen->completar();
    });
    pump();
    EXPECT_FALSE(screen->taskLoaded());
    EXPECT_TRUE(read("/tasks").isNull());
    EXPECT_TRUE(read("/onfinish").isNull());
  }
}

} // namespace
} // namespace vod::app::testing
