// A screen whose data the device holds does not hold the person: with the backend away, the
// pending list and the new-task form give the touches back as soon as they show what the person's
// offline store holds, instead of at the hold's bound (kMaxTouchHold), which stays for what the
// device does not hold. Nothing here is timed: a hold that ran out its bound is counted
// (TouchHold::boundsReached()).
#include "app/BusyToken.h"
#include "tests/app/TaskFixture.h"

#include <gtest/gtest.h>

namespace vod::app::testing {
namespace {

class HoldsE2ETest : public TaskFixture {
 protected:
  uint64_t boundsReached() {
    return onMain([] { return TouchHold::boundsReached(); });
  }
  // The pending list's appearance has settled past `checks` existence checks and `loads` loads: it
  // shows `rows` rows, touches are taken, and its overlay is down. (Touches alone tell nothing: the
  // list takes them between its level's answer and its existence check's, and holds them again
  // when the check starts the load.)
  bool pendingShows(size_t rows, uint64_t checks = 0, uint64_t loads = 0) {
    auto list = pending();
    return list && driver().runUntil(
                       [&] {
                         return onMain([&] {
                                  return list->existenceChecks() > checks && list->initialLoads() > loads &&
                                         list->tareas().size() == rows;
                                }) &&
                                !ignoring() && !overlayShown(*list);
                       },
                       kWait);
  }
};

TEST_F(HoldsE2ETest, ReturningToThePendingListOfflineEndsItsHoldWithTheRowsTheDeviceHolds) {
  ASSERT_TRUE(signUp(5));
  seedTask(taskId(1), me_, me_, "Inventario", 0, 1000);
  ASSERT_TRUE(showTabBarAndSettle());
  ASSERT_TRUE(pendingShows(1)) << driver().dump();

  stopBackend();
  for (int visit = 0; visit < 2; ++visit) {
    SCOPED_TRACE(visit);
    ASSERT_TRUE(driver().selectTab(1));
    auto list = pending();
    uint64_t checks = onMain([&] { return list->existenceChecks(); });
    uint64_t loads = onMain([&] { return list->initialLoads(); });
    uint64_t before = boundsReached();
    ASSERT_TRUE(driver().selectTab(0));
    ASSERT_TRUE(pendingShows(1, checks, loads)) << driver().dump();
    EXPECT_EQ(boundsReached(), before) << "the list held the person until the bound";
    EXPECT_EQ(pending()->userLevel(), 5);
  }
}

TEST_F(HoldsE2ETest, ATaskMadeOfflineEndsTheFormAndThePendingListWithoutWaitingForTheBound) {
  ASSERT_TRUE(signUp(5));
  seedUser("beto0001", "Beto", 10);
  ASSERT_TRUE(showTabBarAndSettle());
  ASSERT_NO_FATAL_FAILURE(openNewTaskFor("Beto"));
  ASSERT_TRUE(driver().type("txtDescrip", "Inventario"));
  ASSERT_TRUE(driver().type("txtDes", "Contar cajas"));

  stopBackend();
  uint64_t before = boundsReached();
  ASSERT_TRUE(driver().tap("btAsignar"));
  ASSERT_TRUE(driver().runUntil([&] { return topTitle() == "Pendientes"; }, kWait)) << driver().dump();
  ASSERT_TRUE(pendingShows(1)) << driver().dump();
  EXPECT_EQ(boundsReached(), before) << "the form or the list held the person until the bound";
}

} // namespace
} // namespace vod::app::testing
