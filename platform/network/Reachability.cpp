/*
 * Works out whether the kernel has a route to a host and reports changes of that answer on a run
 * loop. Scheduling opens a netlink socket and starts a first evaluation; a later routing message
 * arms a short timer, which starts another. An evaluation runs on a detached thread, posts its
 * flags to the loop, and deliver() hands them to the callback if they are still current and differ
 * from the last report. Threads, timers and watchers hold weak pointers to the shared state, so
 * releasing the target does not have to wait for them.
 */
#include "platform/network/Reachability.h"

#include "platform/text/Strings.h"
#include "platform/threads/RunLoop.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vod {
namespace {

// One network change tends to bring a burst of kernel messages; waiting this long turns the burst
// into one evaluation.
constexpr auto kChangeSettleTime = std::chrono::milliseconds(200);

std::string loweredHost(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The addresses to check for `host`.
std::vector<sockaddr_storage> addressesFor(const std::string& rawHost) {
  std::vector<sockaddr_storage> out;
  std::string host = loweredHost(rawHost);
  // Brackets go first, then one trailing dot: "[::1]" becomes "::1" and "Example.COM." becomes
  // "example.com", so the tests below see a plain name.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!host.empty() && host.back() == '.') host.pop_back();

  auto addV4 = [&](const in_addr& address) {
    sockaddr_storage storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_addr = address;
    out.push_back(storage);
  };
  auto addV6 = [&](const in6_addr& address) {
    sockaddr_storage storage{};
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = address;
    out.push_back(storage);
  };

  in_addr v4{};
  in6_addr v6{};
  if (host == "localhost" || endsWith(host, ".localhost")) {
    v4.s_addr = htonl(INADDR_LOOPBACK);
    addV4(v4);
    addV6(in6addr_loopback);
    return out;
  }
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    addV4(v4);
    return out;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    addV6(v6);
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return out;
  for (addrinfo* entry = list; entry; entry = entry->ai_next) {
    // The copy below must fit into a sockaddr_storage.
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage storage{};
    std::memcpy(&storage, entry->ai_addr, entry->ai_addrlen);
    out.push_back(storage);
  }
  freeaddrinfo(list);
  return out;
}

// True when the kernel has a route to `address`: connecting a datagram socket sends nothing but
// fails when no route exists.
bool hasRoute(sockaddr_storage address) {
  socklen_t length = 0;
  if (address.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(9);
    length = sizeof(sockaddr_in);
  } else if (address.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(9);
    length = sizeof(sockaddr_in6);
  } else {
    return false;
  }
  int fd = ::socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // For a datagram socket, connect() makes the kernel choose a route and record the peer; no
  // handshake takes place, so success says nothing about the host answering.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
  ::close(fd);
  return ok;
}

int openRouteMonitor() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  // Link, address and route changes of both IP versions can alter the answer of hasRoute(), so the
  // socket joins the groups for them.
  address.nl_groups =
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

} // namespace

struct ReachabilityState : std::enable_shared_from_this<ReachabilityState> {
  explicit ReachabilityState(std::string host) : host(std::move(host)) {}

  const std::string host;
  // The handle passed to the callback; set right after creation and cleared on release.
  ReachabilityTarget* target = nullptr;

  std::mutex mutex; // guards the fields below
  ReachabilityCallback callback = nullptr;
  void* info = nullptr;
  RunLoop* loop = nullptr;
  bool scheduled = false;
  int monitorFd = -1;
  RunLoop::WatcherId watcher = 0;
  // Nonzero while a settle timer is pending.
  RunLoop::TimerId settleTimer = 0;
  // Raised by a new evaluation and by unscheduling; a result that carries an older number is
  // dropped.
  uint64_t generation = 0;
  // Empty after scheduling, so the first result is reported whatever it is.
  std::optional<ReachabilityFlags> lastReported;

  // Held while the callback runs, so that unscheduling from another thread can wait for it.
  std::mutex callbackMutex;

  // Starts a fresh evaluation; only the newest one is reported. REQUIRES: mutex held.
  void evaluateLocked() {
    // If evaluation 3 is still resolving when a change starts evaluation 4, the result of 3 no
    // longer matches and is discarded, even if it arrives last.
    uint64_t evaluation = ++generation;
    std::weak_ptr<ReachabilityState> weak = weak_from_this();
    std::string name = host;
    // Name resolution may block for long; it gets its own short-lived thread.
    std::thread([weak, evaluation, name] {
      ReachabilityFlags flags = reachabilityFlagsForHost(name.c_str());
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->mutex);
      // The loop pointer is used only while scheduled and under the mutex. deliver() repeats this
      // check, since unscheduling can happen between the post and its turn.
      if (!self->scheduled || self->generation != evaluation) return;
      self->loop->post([weak, evaluation, flags] {
        if (auto state = weak.lock()) state->deliver(evaluation, flags);
      });
    }).detach();
  }

  // On the loop's thread.
  void deliver(uint64_t evaluation, ReachabilityFlags flags) {
    // Taken before `mutex`. Unscheduling lets go of `mutex` before it waits for this one, so the
    // two cannot block each other.
    std::lock_guard callbackLock(callbackMutex);
    ReachabilityCallback cb = nullptr;
    void* context = nullptr;
    {
      std::lock_guard lock(mutex);
      if (!scheduled || generation != evaluation) return;
      if (lastReported == flags) return;
      lastReported = flags;
      cb = callback;
      context = info;
    }
    // `mutex` is free here, so the callback may itself set another callback or unschedule the
    // target.
    if (cb) cb(target, flags, context);
  }

  // On the loop's thread: the kernel reported a change; evaluate once things settle.
  void onMonitorReadable() {
    int fd;
    {
      std::lock_guard lock(mutex);
      fd = monitorFd;
      if (!scheduled || fd < 0) return;
    }
    char buffer[8192];
    // The messages are read just to empty the socket; their content is not needed, because the
    // whole answer is computed anew.
    while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
    std::lock_guard lock(mutex);
    // A pending timer will cover this change too; it is not restarted.
    if (!scheduled || settleTimer != 0) return;
    std::weak_ptr<ReachabilityState> weak = weak_from_this();
    settleTimer = loop->addTimer(kChangeSettleTime, [weak] {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->mutex);
      // Cleared before evaluating, so that a later change can arm a new timer.
      self->settleTimer = 0;
      if (self->scheduled) self->evaluateLocked();
    });
  }
};

struct ReachabilityTarget {
  std::shared_ptr<ReachabilityState> state;
};

ReachabilityTarget* reachabilityCreateWithName(const char* host) {
  if (!host || !*host) return nullptr;
  auto* target = new ReachabilityTarget{std::make_shared<ReachabilityState>(host)};
  target->state->target = target;
  return target;
}

bool reachabilitySetCallback(ReachabilityTarget* target, ReachabilityCallback callback, void* info) {
  if (!target) return false;
  std::lock_guard lock(target->state->mutex);
  target->state->callback = callback;
  // A cleared callback leaves no stale context behind.
  target->state->info = callback ? info : nullptr;
  return true;
}

bool reachabilityScheduleWithRunLoop(ReachabilityTarget* target, RunLoop* loop) {
  if (!target || !loop) return false;
  auto& state = *target->state;
  std::lock_guard lock(state.mutex);
  if (state.scheduled) return false;
  state.loop = loop;
  state.scheduled = true;
  state.lastReported.reset();
  state.monitorFd = openRouteMonitor();
  // Without a monitor socket the target still reports its first evaluation, but no later changes.
  if (state.monitorFd >= 0) {
    std::weak_ptr<ReachabilityState> weak = target->state;
    state.watcher = loop->addWatcher(state.monitorFd, RunLoop::kReadable, [weak](uint32_t) {
      if (auto self = weak.lock()) self->onMonitorReadable();
    });
  }
  // Comes after `loop` and `scheduled` are set, as the evaluation thread checks both under the
  // mutex held here.
  state.evaluateLocked();
  return true;
}

bool reachabilityUnscheduleFromRunLoop(ReachabilityTarget* target, RunLoop* loop) {
  if (!target) return false;
  auto& state = *target->state;
  int fd = -1;
  {
    std::lock_guard lock(state.mutex);
    if (!state.scheduled || state.loop != loop) return false;
    state.scheduled = false;
    // Makes evaluations already under way stale, even if the target is scheduled again before they
    // finish.
    ++state.generation;
    state.lastReported.reset();
    if (state.watcher) loop->removeWatcher(state.watcher);
    if (state.settleTimer) loop->cancelTimer(state.settleTimer);
    state.watcher = 0;
    state.settleTimer = 0;
    fd = state.monitorFd;
    state.monitorFd = -1;
  }
  // On the loop's own thread the caller may be the callback, which runs with callbackMutex held;
  // waiting for that mutex here would deadlock.
  if (loop->isCurrent()) {
    if (fd >= 0) ::close(fd);
  } else {
    // A watcher callback may still be running on the loop; close the socket after it.
    if (fd >= 0) loop->post([fd] { ::close(fd); });
    // Waits out a delivery in progress. One that starts later finds the target unscheduled and
    // returns without calling back.
    std::lock_guard wait(state.callbackMutex);
  }
  return true;
}

void reachabilityRelease(ReachabilityTarget* target) {
  if (!target) return;
  RunLoop* loop = nullptr;
  {
    std::lock_guard lock(target->state->mutex);
    if (target->state->scheduled) loop = target->state->loop;
  }
  // The lock above is released first because unscheduling takes the same non-recursive mutex.
  if (loop) reachabilityUnscheduleFromRunLoop(target, loop);
  {
    std::lock_guard lock(target->state->mutex);
    target->state->target = nullptr;
    target->state->callback = nullptr;
  }
  delete target;
}

ReachabilityFlags reachabilityFlagsForHost(const char* host) {
  if (!host || !*host) return 0;
  for (const auto& address : addressesFor(host)) {
    // One routable address is enough; a name that does not resolve yields no addresses and so 0.
    if (hasRoute(address)) return kReachabilityFlagReachable;
  }
  return 0;
}

} // namespace vod
