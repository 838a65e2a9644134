// The listener bag against the local backend: what it registers is listened to at the backend, and
// what it removes (by removeAll, or when it goes) is no longer, so listeners neither pile up nor
// outlive their screen; a callback whose owner is gone does nothing.
#include "app/ListenerBag.h"
#include "auth/VODUser.h"
#include "backend/database/DatabaseService.h"
#include "database/sync/VODDataSnapshot.h"
#include "tests/app/AppFixture.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace vod::app::testing {
namespace {

using uikit::testing::onMain;

struct Screen {
  std::vector<std::string> keys;
};

class ListenerBagE2ETest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    bool done = false;
    VODAuth::auth()->createUserWithEmail("ana@tienda.mx", "correcta1",
                                         [&](std::shared_ptr<VODUser>, OptionalError error) {
                                           EXPECT_FALSE(error);
                                           done = true;
                                         });
    ASSERT_TRUE(driver().runUntil([&] { return done; }, kWait));
  }
  std::shared_ptr<Screen> witness_ = std::make_shared<Screen>();
  ListenerBag witnessBag_;
  std::string ns() const { return backend_->clientConfig().identity.databaseNamespace; }
  size_t listens() const { return backend_->database().listenCount(ns(), "/bag", std::nullopt); }
  // Writes at the backend, as another device would.
  void writeElsewhere(const std::string& key) {
    ASSERT_FALSE(backend_->database().write(ns(), "/bag/" + key, Value("x")));
  }
  // A second listener at the same place, to know when a push has been delivered.
  void watch() {
    onMain([&] {
      witnessBag_.observe(bag(), 0, witness_, [](Screen& owner, const VODDataSnapshot& child) {
        owner.keys.push_back(*child.key());
      });
    });
  }
  // Waits until the witness has heard of `key`.
  bool witnessed(const std::string& key) {
    return driver().runUntil(
        [&] { return std::find(witness_->keys.begin(), witness_->keys.end(), key) != witness_->keys.end(); },
        kWait);
  }
  void TearDown() override {
    onMain([&] { witnessBag_.removeAll(); });
    AppFixture::TearDown();
  }
  VODDatabaseReference bag() { return VODDatabase::database()->reference().child("bag"); }
};

TEST_F(ListenerBagE2ETest, RemoveAllEndsTheListenAtTheBackendAndAReloadDoesNotPileUp) {
  auto screen = std::make_shared<Screen>();
  ListenerBag listeners;
  auto observe = [&] {
    onMain([&] {
      listeners.observe(bag(), 0, screen, [](Screen& owner, const VODDataSnapshot& child) {
        owner.keys.push_back(*child.key());
      });
    });
  };
  observe();
  writeElsewhere("a");
  ASSERT_TRUE(driver().runUntil([&] { return screen->keys.size() == 1; }, kWait));
  EXPECT_EQ(listens(), 1u);

  // A reload: everything removed first, then registered again: one listener, one listen.
  onMain([&] { listeners.removeAll(); });
  observe();
  ASSERT_TRUE(driver().runUntil([&] { return screen->keys.size() == 2; }, kWait))
      << "the new listener's initial child";
  EXPECT_EQ(onMain([&] { return listeners.size(); }), 1u);
  watch();
  writeElsewhere("b");
  ASSERT_TRUE(witnessed("b"));
  EXPECT_EQ(screen->keys, (std::vector<std::string>{"a", "a", "b"})) << "each child once per listener";

  onMain([&] { listeners.removeAll(); });
  writeElsewhere("c");
  ASSERT_TRUE(witnessed("c"));
  EXPECT_EQ(screen->keys.size(), 3u) << "a removed listener hears nothing more";
  onMain([&] { witnessBag_.removeAll(); });
  ASSERT_TRUE(driver().runUntil([&] { return listens() == 0; }, kWait)) << "the backend no longer listens";
}

TEST_F(ListenerBagE2ETest, TheBagsEndRemovesItsListenersAndAGoneOwnerHearsNothing) {
  auto calls = std::make_shared<int>(0);
  auto screen = std::make_shared<Screen>();
  auto listeners = std::make_unique<ListenerBag>();
  onMain([&] {
    listeners->observe(bag(), 0, screen, [calls](Screen& owner, const VODDataSnapshot& child) {
      ++*calls;
      owner.keys.push_back(*child.key());
    });
  });
  ASSERT_TRUE(driver().runUntil([&] { return listens() == 1; }, kWait));
  std::weak_ptr<Screen> gone = screen;
  screen.reset(); // the callback holds its owner weakly: the screen goes at once
  EXPECT_TRUE(gone.expired());
  watch();
  writeElsewhere("a");
  ASSERT_TRUE(witnessed("a"));
  EXPECT_EQ(*calls, 0) << "a callback whose owner is gone does nothing";

  onMain([&] { listeners.reset(); });
  onMain([&] { witnessBag_.removeAll(); });
  ASSERT_TRUE(driver().runUntil([&] { return listens() == 0; }, kWait))
      << "the bag's end removed its listener";
}

} // namespace
} // namespace vod::app::testing
