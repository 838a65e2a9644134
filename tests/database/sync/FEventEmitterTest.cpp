/*
 * Checks how an emitter registers listeners, hands them an initial event and later triggered ones,
 * removes them, and refuses unknown event types. Calls made on the test thread take effect through
 * the shared database queue, while listeners run on the queue given to the emitter. Each test
 * therefore drains the shared queue before looking at the listener table, and drains the emitter's
 * queue as well before reading what was received.
 */
#include "database/sync/FEventEmitter.h"

#include "database/sync/VODDatabaseQuery.h"
#include "platform/text/Error.h"
#include "platform/threads/DispatchQueue.h"

#include <gtest/gtest.h>
#include <mutex>
#include <vector>

namespace vod {
namespace f_event_emitter_test {

class CountingEmitter : public FEventEmitter {
 public:
  using FEventEmitter::FEventEmitter;
  Value getInitialEventForType(const Value& eventType) override {
    return Value("initial " + eventType.asString());
  }
};

// Records what listeners receive and whether it arrived on the emitter's queue.
struct Received {
  std::mutex mutex;
  std::vector<Value> values;
  bool allOnQueue = true;
};

// An empty synchronous block returns once the blocks queued before it have run, so earlier emitter
// calls have taken effect by then.
void drainWorker() {
  VODDatabaseQuery::sharedQueue()->sync([] {});
}

// The order matters: work on the shared queue can still post deliveries to the emitter's queue, so
// draining that one first could return before they arrive.
void drain(const std::shared_ptr<DispatchQueue>& queue) {
  drainWorker();
  queue->sync([] {});
}

// When nothing is raised, `name` keeps its earlier value, but the returned placeholder text fails
// the comparison of the reason.
std::string reasonOf(const std::function<void()>& action, std::string* name = nullptr) {
  try {
    action();
  } catch (const Exception& e) {
    if (name) *name = e.name();
    return e.reason();
  }
  return "(nothing raised)";
}

TEST(FEventEmitterTest, ListenerGetsTheInitialEventThenTriggeredOnesOnTheEmittersQueue) {
  auto queue = DispatchQueue::serial("emitter-test");
  auto emitter = std::make_shared<CountingEmitter>(std::vector<Value>{Value("a"), Value("b")}, queue);
  auto received = std::make_shared<Received>();
  uint64_t handle = emitter->observeEventType(Value("a"), [received, queue](const Value& data) {
    std::lock_guard lock(received->mutex);
    received->values.push_back(data);
    // A single delivery off the queue turns the flag false for good, as later ones are and-ed with
    // it.
    received->allOnQueue = received->allOnQueue && queue->isCurrent();
  });
  EXPECT_NE(handle, 0u);
  drainWorker();
  emitter->triggerEventType(Value("a"), Value(1));
  emitter->triggerEventType(Value("b"), Value(99)); // another type: not this listener
  emitter->triggerEventType(Value("a"), Value(2));
  drain(queue);
  std::lock_guard lock(received->mutex);
  EXPECT_EQ(received->values, (std::vector<Value>{Value("initial a"), Value(1), Value(2)}));
  EXPECT_TRUE(received->allOnQueue);
}

TEST(FEventEmitterTest, RemovalByHandleAndByTheNotFoundHandle) {
  auto queue = DispatchQueue::serial("emitter-test");
  auto emitter = std::make_shared<CountingEmitter>(std::vector<Value>{Value("a")}, queue);
  uint64_t first = emitter->observeEventType(Value("a"), [](const Value&) {});
  uint64_t second = emitter->observeEventType(Value("a"), [](const Value&) {});
  drainWorker();
  ASSERT_EQ(emitter->listeners()[Value("a")].size(), 2u);

  // The sum is larger than either handle, so it can match neither listener.
  emitter->removeObserverForEventType(Value("a"), first + second + 1000); // nobody has it
  drainWorker();
  EXPECT_EQ(emitter->listeners()[Value("a")].size(), 2u);

  emitter->removeObserverForEventType(Value("a"), first);
  drainWorker();
  ASSERT_EQ(emitter->listeners()[Value("a")].size(), 1u);
  EXPECT_EQ(emitter->listeners()[Value("a")][0].handle, second);

  // A second listener joins the remaining one, so an empty list afterwards shows that `kNotFound`
  // removes all listeners of the type, not just one.
  emitter->observeEventType(Value("a"), [](const Value&) {});
  emitter->removeObserverForEventType(Value("a"), FEventEmitter::kNotFound);
  drainWorker();
  EXPECT_TRUE(emitter->listeners()[Value("a")].empty());
  drain(queue);
}

TEST(FEventEmitterTest, RefusalsRaiseTheirNamedExceptions) {
  std::string name;
  EXPECT_EQ(reasonOf([] { FEventEmitter emitter({}, nullptr); }, &name),
            "FEventEmitters must be initialized with at least one valid event.");
  EXPECT_EQ(name, "AllowedEventsValidation");

  auto emitter = std::make_shared<FEventEmitter>(std::vector<Value>{Value("a"), Value("b")}, nullptr);
  EXPECT_EQ(reasonOf([&] { emitter->observeEventType(Value("c"), [](const Value&) {}); }, &name),
            "c is not a valid event type. [\"a\", \"b\"] is the list of valid events.");
  EXPECT_EQ(name, "InvalidEventType");
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the reason begins with this text.
  EXPECT_EQ(reasonOf([&] { emitter->triggerEventType(Value("c"), Value(1)); }, &name).rfind("c is not", 0),
            0u);
  EXPECT_EQ(reasonOf([&] { emitter->getInitialEventForType(Value("a")); }, &name),
            "You must override getInitialEvent: when subclassing FEventEmitter");
  EXPECT_EQ(name, "NSInternalInconsistencyException");
}

} // namespace f_event_emitter_test
} // namespace vod
