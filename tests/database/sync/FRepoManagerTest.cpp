// The repo table: one repo per configuration and endpoint, refused duplicates, disposal, and the
// offline/online switches of one configuration or of every repo.
#include "RepoTestSupport.h"

#include <gtest/gtest.h>

namespace vod::repotest {
namespace f_repo_manager_test {

// Checks the repo table through the pointers getRepo returns and the switches through what each
// scripted connection recorded. Repos are made from fixture configurations, and an empty onWorker
// task runs before counts are read, because interrupts, resumes and listens are handled on the
// worker queue. A test that needs two connections keeps each one right after its getRepo call, as
// connection() follows the newest repo.
class FRepoManagerTest : public RepoTest {};

TEST_F(FRepoManagerTest, OneRepoPerConfigurationAndEndpoint) {
  auto first = makeConfig();
  auto second = makeConfig();
  auto a = FRepoManager::getRepo(repoInfo(), first);
  EXPECT_TRUE(first->isFrozen());
  EXPECT_EQ(FRepoManager::getRepo(repoInfo(), first), a);
  auto b = FRepoManager::getRepo(repoInfo(), second);
  EXPECT_NE(a, b);
  auto other =
      FRepoManager::getRepo(std::make_shared<FRepoInfo>("other-ns.db.localhost", true, "other-ns"), first);
  EXPECT_NE(other, a);
  // The two are a and other; b belongs to the second configuration's session and is not counted.
  EXPECT_EQ(FRepoManager::reposForSession(first->sessionIdentifier()).size(), 2u);
  EXPECT_EQ(a->name(), "test-ns");
  EXPECT_EQ(a->description(), "https://test-ns.db.localhost");

  try {
    FRepoManager::createRepo(repoInfo(), first, nullptr);
    ADD_FAILURE() << "nothing thrown";
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), "RepoExists");
    EXPECT_EQ(e.reason(), "createRepo called for Repo that already exists.");
  }
  // The refused create must leave the table's entry in place.
  EXPECT_EQ(FRepoManager::getRepo(repoInfo(), first), a);

  FRepoManager::disposeRepos(first);
  EXPECT_TRUE(FRepoManager::reposForSession(first->sessionIdentifier()).empty());
  auto fresh = FRepoManager::getRepo(repoInfo(), first);
  // The test still holds a, so a new repo cannot reuse its address and the comparison means
  // something.
  EXPECT_NE(fresh, a);
  EXPECT_EQ(FRepoManager::getRepo(repoInfo(), second), b);
}

TEST_F(FRepoManagerTest, OfflineAndOnlineSwitches) {
  auto first = makeConfig();
  auto second = makeConfig();
  FRepoManager::getRepo(repoInfo(), first);
  auto firstConnection = connection();
  FRepoManager::getRepo(repoInfo(), second);
  auto secondConnection = connection();
  FRepoManager::interrupt(first);
  onWorker([] {});
  EXPECT_EQ(firstConnection->interrupts().size(), 1u);
  EXPECT_EQ(secondConnection->interrupts().size(), 0u);
  FRepoManager::resume(first);
  VODDatabaseReference::goOffline();
  VODDatabaseReference::goOnline();
  onWorker([] {});
  // One of the two comes from interrupt(first), the other from the static goOffline, which reaches
  // the second repo as well; the resumes add up the same way.
  EXPECT_EQ(firstConnection->interrupts().size(), 2u);
  EXPECT_EQ(firstConnection->resumes().size(), 2u);
  EXPECT_EQ(secondConnection->interrupts(), std::vector<std::string>{"repo_interrupt"});
  EXPECT_EQ(secondConnection->resumes(), std::vector<std::string>{"repo_interrupt"});
}

TEST_F(FRepoManagerTest, KeepSyncedListensWithoutAnObserver) {
  auto repo = makeRepo();
  VODDatabaseReference ref(repo, FPath("kept"));
  ref.keepSynced(true);
  onWorker([] {});
  EXPECT_EQ(connection()->count("listen"), 1u);
  ref.keepSynced(false);
  onWorker([] {});
  // With no observer at the location, ending keepSynced is what stops the listen.
  EXPECT_EQ(connection()->count("unlisten"), 1u);
}

} // namespace f_repo_manager_test
} // namespace vod::repotest
