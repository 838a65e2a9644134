/*
 * Checks the registry that ties one lazily created object to a host and a key. Each test passes
 * creation blocks that count their runs or return numbered objects, so the results show which
 * block ran and whether an earlier object was reused. Together they cover identity, re-entry from
 * inside a block, blocks that yield nothing, lifetime, type clashes and racing threads.
 */
#include "core/VODAppAssociationRegistration.h"

#include "platform/text/Error.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace vod {
namespace {

class Host : public VODAssociationHost {};

struct Thing {
  explicit Thing(int v) : value(v) {}
  int value;
};

using Create = std::function<std::shared_ptr<Thing>()>;

TEST(VODAppAssociationRegistrationTest, CreatesOncePerHostAndKey) {
  Host a;
  Host b;
  int created = 0;
  // Each run raises the counter, so three creations stand for the pairs (a, VODAuth), (b, VODAuth)
  // and (a, Other); the repeated request for the first pair adds none.
  Create make = [&] { return std::make_shared<Thing>(++created); };
  auto first = VODAppAssociationRegistration::registeredObjectWithHost<Thing>(a, "VODAuth", make);
  auto again = VODAppAssociationRegistration::registeredObjectWithHost<Thing>(a, "VODAuth", make);
  auto other = VODAppAssociationRegistration::registeredObjectWithHost<Thing>(b, "VODAuth", make);
  auto otherKey = VODAppAssociationRegistration::registeredObjectWithHost<Thing>(a, "Other", make);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
  EXPECT_NE(first, otherKey);
  EXPECT_EQ(created, 3);
}

TEST(VODAppAssociationRegistrationTest, ReenteringTheSameKeyRaisesAndOtherKeysWork) {
  Host host;
  std::shared_ptr<Thing> inner;
  std::string name;
  std::string reason;
  // This block runs while "outer" is still being created. Asking for "inner" in it must work,
  // while asking for "outer" again must raise; the exception is caught here so the outer creation
  // can still finish with value 1.
  Create outer = [&]() -> std::shared_ptr<Thing> {
    inner = VODAppAssociationRegistration::registeredObjectWithHost<Thing>(
        host, "inner", [] { return std::make_shared<Thing>(2); });
    try {
      VODAppAssociationRegistration::registeredObjectWithHost<Thing>(
          host, "outer", [] { return std::make_shared<Thing>(3); });
    } catch (const Exception& e) {
      name = e.name();
      reason = e.reason();
    }
    return std::make_shared<Thing>(1);
  };
  auto result = VODAppAssociationRegistration::registeredObjectWithHost<Thing>(host, "outer", outer);
  EXPECT_EQ(name, "Reentering registeredObjectWithHost:key:creationBlock: not allowed");
  // rfind with position 0 can match only at the start, so this is a prefix test; the host's own
  // text after it is left open.
  EXPECT_EQ(reason.rfind("host: ", 0), 0u) << reason;
  EXPECT_NE(reason.find(" key: outer"), std::string::npos) << reason;
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->value, 2);
  EXPECT_EQ(result->value, 1);
}

TEST(VODAppAssociationRegistrationTest, NullResultsAndFailuresRegisterNothing) {
  Host host;
  int calls = 0;
  auto none = VODAppAssociationRegistration::registeredObjectWithHost<Thing>(host, "k",
                                                                             [&]() -> std::shared_ptr<Thing> {
                                                                               ++calls;
                                                                               return nullptr;
                                                                             });
  EXPECT_EQ(none, nullptr);
  EXPECT_THROW(VODAppAssociationRegistration::registeredObjectWithHost<Thing>(
                   host, "k", [&]() -> std::shared_ptr<Thing> { throw Exception("boom", "failed"); }),
               Exception);
  // Neither the null result nor the failure left a marker behind.
  auto made = VODAppAssociationRegistration::registeredObjectWithHost<Thing>(host, "k", [&] {
    ++calls;
    return std::make_shared<Thing>(5);
  });
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->value, 5);
  // The block that returned null and the last one each count once; the throwing block does not
  // touch the counter.
  EXPECT_EQ(calls, 2);
}

TEST(VODAppAssociationRegistrationTest, ObjectsDieWithTheirHost) {
  std::weak_ptr<Thing> weak;
  {
    Host host;
    // The returned shared_ptr is a temporary that ends with this statement, so the weak pointer
    // stays alive only through what the host holds.
    weak = VODAppAssociationRegistration::registeredObjectWithHost<Thing>(
        host, "k", [] { return std::make_shared<Thing>(1); });
    EXPECT_FALSE(weak.expired());
  }
  EXPECT_TRUE(weak.expired());
}

TEST(VODAppAssociationRegistrationTest, AKeyHoldingAnotherTypeRaises) {
  Host host;
  VODAppAssociationRegistration::registeredObjectWithHost<Thing>(host, "k",
                                                                 [] { return std::make_shared<Thing>(1); });
  EXPECT_THROW(VODAppAssociationRegistration::registeredObjectWithHost<std::string>(
                   host, "k", [] { return std::make_shared<std::string>("x"); }),
               Exception);
}

TEST(VODAppAssociationRegistrationTest, ConcurrentRequestsShareOneObject) {
  Host host;
  std::atomic<int> created{0};
  std::vector<std::shared_ptr<Thing>> results(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes its
    // own slot of a vector sized beforehand, so the slots need no lock.
    threads.emplace_back([&, i] {
      results[i] = VODAppAssociationRegistration::registeredObjectWithHost<Thing>(
          host, "shared", [&] { return std::make_shared<Thing>(++created); });
    });
  }
  // The results are read only after the joins, when all the writes are done.
  for (auto& t : threads) t.join();
  EXPECT_EQ(created, 1);
  for (const auto& r : results) EXPECT_EQ(r, results[0]);
}

} // namespace
} // namespace vod
