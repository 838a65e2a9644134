// The live lists keep the query's order through every change of the backend: a table of seeded
// random changes, each written as one put of the whole list (so the device gets it as one change,
// whose events the database raises grouped by kind: removed, added, moved, changed, every previous
// key from the order after the change), checked against a model list after each change. The
// assignee picker (users by "Nombre", those of the viewer's level or below) and the review's
// comment thread (by "TimeStamp", newest first) are the lists. A journey follows a comment
// written offline until the server's time stamp puts it on top.
#include "app/AsignViewController.h"
#include "app/ReviewTaskViewController.h"
#include "tests/app/TaskFixture.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <sstream>
#include <tuple>

namespace vod::app::testing {
namespace {

// One record of a model list: its sort value and whether the screen lists it.
struct Entry {
  std::string name;   // "Nombre" of a user
  int64_t number = 0; // "TypeID" of a user, "TimeStamp" of a comment
  bool shown = true;  // a comment without text is no row
};
using Model = std::map<std::string, Entry>;

std::string describe(const std::vector<std::string>& ids) {
  std::ostringstream out;
  for (const auto& id : ids) out << id << ' ';
  return out.str();
}

class LiveOrderE2ETest : public TaskFixture {
 protected:
  // Waits until `shown()` gives `expected` (after one change: the rows of the list on screen).
  template <class F>
  void expectRows(F shown, const std::vector<std::string>& expected, const std::string& what) {
    std::vector<std::string> now;
    bool same = driver().runUntil(
        [&] {
          now = onMain(shown);
          return now == expected;
        },
        std::chrono::seconds(10));
    ASSERT_TRUE(same) << what << "\n  expected: " << describe(expected) << "\n  shown:    " << describe(now);
  }

  // Sixty seeded random changes of `model`, each of one to four edits of the keys `prefix` + 'a' to
  // `prefix` + 'a' + `keys` - 1: a key not in the model is added, one in it removed or changed by
  // `edit(random, key, kind)` (kind 0: added or replaced; 2 and 3: changed); then the whole list is
  // written as one change and the rows are checked against the model.
  template <class Edit, class Write, class Expected, class Shown>
  void followRandomChanges(uint32_t seed, Model& model, const std::string& prefix, int keys, Edit edit,
                           Write writeAll, Expected expected, Shown shown) {
    std::mt19937 random(seed);
    for (int change = 0; change < 60; ++change) {
      int edits = 1 + static_cast<int>(random() % 4);
      for (int i = 0; i < edits; ++i) {
        std::string key = prefix + std::string(1, static_cast<char>('a' + random() % keys));
        auto found = model.find(key);
        int kind = found == model.end() ? 0 : static_cast<int>(random() % 4);
        if (kind == 1)
          model.erase(found);
        else
          edit(random, key, kind);
      }
      writeAll();
      ASSERT_NO_FATAL_FAILURE(expectRows(shown, expected(), "change " + std::to_string(change)));
    }
  }

  // Olga (level 1) owns a task assigned to Ana (level 5); its id.
  std::string seedOlgasTaskForAna() {
    olga_ = addUser("olga@tienda.mx", "Olga", 1, "Gerente");
    ana_ = addUser("ana@tienda.mx", "Ana", 5, "Supervisor");
    EXPECT_FALSE(olga_.empty());
    EXPECT_FALSE(ana_.empty());
    std::string task = taskId(1);
    seedTask(task, olga_, ana_, "Piso", 0, 1000);
    return task;
  }

  std::string olga_, ana_;
};

// The users of the picker: the viewer Ana (level 5) and others, renamed, added, removed and moved
// between levels (level 3 is above Ana's rank: not listed, though in the query).
TEST_F(LiveOrderE2ETest, ThePickerFollowsEveryChangeInNameOrder) {
  ASSERT_TRUE(signUp(5));
  Value own = read("/us3r1nf0/" + me_);
  ASSERT_TRUE(showTabBarAndSettle());
  ASSERT_TRUE(driver().tap("btAsignar"));
  ASSERT_EQ(topTitle(), "Asignar");
  auto picker =
      std::dynamic_pointer_cast<AsignViewController>(onMain([&] { return driver().topController(); }));
  ASSERT_TRUE(picker);

  Model users;
  auto writeAll = [&] {
    Dictionary all;
    all.set(me_, own);
    for (const auto& [key, user] : users)
      all.set(key, Dictionary{{"Correo", Value(key + "@tienda.mx")},
                              {"Nombre", Value(user.name)},
                              {"Type", Value("Nivel")},
                              {"TypeID", Value(user.number)}});
    write("/us3r1nf0", Value(all));
  };
  auto expected = [&] {
    std::vector<std::tuple<std::string, std::string>> listed{{"Ana", me_}};
    for (const auto& [key, user] : users)
      if (user.number >= 5) listed.emplace_back(user.name, key);
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> ids;
    for (const auto& [name, key] : listed) ids.push_back(key);
    return ids;
  };
  auto shown = [&] {
    std::vector<std::string> ids;
    for (const auto& user : picker->usuars()) ids.push_back(user->id);
    return ids;
  };

  // First the change seen on devices: one user renamed past another and one added, in one change.
  users = {{"u-b", {"Beto", 10}}, {"u-c", {"Carla", 10}}};
  writeAll();
  ASSERT_NO_FATAL_FAILURE(expectRows(shown, expected(), "seeded"));
  users["u-b"].name = "Dora";
  users["u-z"] = {"Zoe", 10};
  writeAll();
  ASSERT_NO_FATAL_FAILURE(expectRows(shown, expected(), "renamed and added"));

  const char* names[] = {"Ana", "Beto", "Carla", "Dora", "Eva", "Memo", "Zoe"};
  const int64_t levels[] = {3, 5, 10};
  followRandomChanges(
      20261215, users, "u-", 10,
      [&](std::mt19937& random, const std::string& key, int kind) {
        if (kind == 0)
          users[key] = {names[random() % 7], levels[random() % 3]}; // added (or replaced)
        else if (kind == 2)
          users[key].name = names[random() % 7];
        else
          users[key].number = levels[random() % 3];
      },
      writeAll, expected, shown);
}

// The comments of a task: added, removed, their time stamps changed (a comment written offline
// takes the server's time once it lands), and some without text (no row, but in the query).
TEST_F(LiveOrderE2ETest, TheThreadFollowsEveryChangeNewestFirst) {
  std::string task = seedOlgasTaskForAna();
  ASSERT_TRUE(signIn("ana@tienda.mx"));
  auto review = showReview(task);
  ASSERT_TRUE(review);

  Model comments;
  auto writeAll = [&] {
    Dictionary all;
    for (const auto& [key, comment] : comments) {
      Dictionary record{{"Author", Value("Olga")},
                        {"Date", Value("Mon Mar 05 2018 09:07")},
                        {"Foto", Value(int64_t(0))},
                        {"TimeStamp", Value(comment.number)}};
      if (comment.shown) record.set("Comment", Value(comment.name));
      all.set(key, Value(record));
    }
    write("/comments/" + task, Value(all));
  };
  auto expected = [&] {
    std::vector<std::tuple<int64_t, std::string>> listed;
    for (const auto& [key, comment] : comments)
      if (comment.shown) listed.emplace_back(comment.number, key);
    std::sort(listed.rbegin(), listed.rend()); // newest first
    std::vector<std::string> ids;
    for (const auto& [stamp, key] : listed) ids.push_back(key);
    return ids;
  };
  auto shown = [&] {
    std::vector<std::string> ids;
    for (const auto& comment : review->comments()) ids.push_back(comment->id);
    return ids;
  };

  // First the change seen on devices: the person's own comment, written before another's, takes
  // the server's later time: it goes on top.
  comments = {{"c-a", {"Mío", 100}}, {"c-b", {"Otro", 200}}};
  writeAll();
  ASSERT_NO_FATAL_FAILURE(expectRows(shown, expected(), "seeded"));
  comments["c-a"].number = 300;
  writeAll();
  ASSERT_NO_FATAL_FAILURE(expectRows(shown, expected(), "stamped by the server"));

  followRandomChanges(
      20261216, comments, "c-", 10,
      [&](std::mt19937& random, const std::string& key, int kind) {
        if (kind == 0)
          comments[key] = {"Texto", int64_t(random() % 12), random() % 8 != 0};
        else if (kind == 2)
          comments[key].number = int64_t(random() % 12);
        else
          comments[key].shown = !comments[key].shown;
      },
      writeAll, expected, shown);
}

// The journey behind the thread's case: Ana comments while the backend is away, after a comment of
// Olga's that the backend stamped later than Ana's device would; when the backend returns
// it stamps Ana's comment with its own, later time, and her comment goes on top of her thread.
TEST_F(LiveOrderE2ETest, ACommentWrittenOfflineGoesOnTopOnceTheServerStampsIt) {
  std::string task = seedOlgasTaskForAna();
  // Olga's stamp lies well past the time Ana's device gives her comment, however long the steps
  // below take on a busy machine; the backend's clock is moved past it while it is away.
  constexpr std::chrono::minutes kOlgaAhead{10};
  const int64_t olgasStamp = backend_->database().serverTimeMillis() +
                             std::chrono::duration_cast<std::chrono::milliseconds>(kOlgaAhead).count();
  write("/comments/" + task + "/c-olga", Dictionary{{"Comment", Value("De Olga")},
                                                    {"Author", Value("Olga")},
                                                    {"Date", Value("Mon Mar 05 2018 09:07")},
                                                    {"Foto", Value(int64_t(0))},
                                                    {"TimeStamp", Value(olgasStamp)}});
  ASSERT_TRUE(signIn("ana@tienda.mx"));
  auto review = showReview(task);
  ASSERT_TRUE(review);
  ASSERT_TRUE(driver().runUntil(
      [&] { return onMain([&] { return review->taskLoaded() && !review->author().empty(); }); }, kWait));
  auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& comment : review->comments()) out.push_back(comment->comm);
    return out;
  };
  ASSERT_NO_FATAL_FAILURE(expectRows(texts, {"De Olga"}, "online"));

  stopBackend();
  ASSERT_TRUE(driver().type("txtComment", "De Ana"));
  ASSERT_TRUE(driver().tap("btAdd"));
  // The device's time for it comes before Olga's stamp.
  ASSERT_NO_FATAL_FAILURE(expectRows(texts, {"De Olga", "De Ana"}, "offline"));

  // The backend returns with its time past Olga's stamp: Ana's comment lands after it.
  backend_->database().setClockSkew(kOlgaAhead + std::chrono::seconds(1));
  ASSERT_GT(backend_->database().serverTimeMillis(), olgasStamp);
  startBackend();
  ASSERT_NO_FATAL_FAILURE(expectRows(texts, {"De Ana", "De Olga"}, "stamped by the server"));
  Value stored = read("/comments/" + task);
  int64_t anasStamp = 0;
  for (const auto& [key, value] : stored.asDictionary())
    if (key != "c-olga") anasStamp = value.find("TimeStamp")->asInt64();
  EXPECT_GT(anasStamp, olgasStamp);
}

} // namespace
} // namespace vod::app::testing
