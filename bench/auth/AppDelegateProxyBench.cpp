// A remote notification delivered through the platform application, the delegate's hook table and
// the authentication app-delegate proxy to a handler that declines it (so the app's own method runs
// after), against the baseline of calling the delegate's method directly.
#include "auth/VODAuthAppDelegateProxy.h"
#include "platform/application/Application.h"
#include "platform/threads/NotificationCenter.h"

#include <benchmark/benchmark.h>

namespace {

using namespace vod;

struct BenchDelegate : ApplicationDelegate {
  size_t received = 0;
};

class Declining : public VODAuthAppDelegateHandler {
 public:
  void setAPNSToken(Bytes) override {}
  void handleAPNSTokenError(const Error&) override {}
  bool canHandleNotification(const Dictionary& userInfo) override {
    return userInfo.find("com.duzive.rivudiza.auth") != nullptr;
  }
  bool canHandleURL(const Url&) override { return false; }
};

Dictionary notification() {
  return Dictionary{{"aps", Value(Dictionary{{"content-available", Value(1)}})}};
}

std::shared_ptr<BenchDelegate> countingDelegate() {
  auto delegate = std::make_shared<BenchDelegate>();
  BenchDelegate* self = delegate.get();
  delegate->didReceiveRemoteNotification = [self](Application&, const Dictionary& userInfo) {
    self->received += userInfo.size();
  };
  return delegate;
}

void BM_NotificationThroughProxy(benchmark::State& state) {
  NotificationCenter center;
  auto application = std::make_shared<Application>(center);
  auto delegate = countingDelegate();
  application->setDelegate(delegate);
  auto proxy = VODAuthAppDelegateProxy::create(application, Dictionary{});
  auto handler = std::make_shared<Declining>();
  proxy->addHandler(handler);
  const Dictionary userInfo = notification();
  for (auto _ : state) benchmark::DoNotOptimize(application->deliverRemoteNotification(userInfo, nullptr));
  if (delegate->received != static_cast<size_t>(state.iterations()))
    state.SkipWithError("the app's method was skipped");
}
BENCHMARK(BM_NotificationThroughProxy);

// Baseline: the app's delegate method called directly.
void BM_NotificationDirectCall(benchmark::State& state) {
  NotificationCenter center;
  auto application = std::make_shared<Application>(center);
  auto delegate = countingDelegate();
  const Dictionary userInfo = notification();
  for (auto _ : state) {
    delegate->didReceiveRemoteNotification(*application, userInfo);
    benchmark::DoNotOptimize(delegate->received);
  }
}
BENCHMARK(BM_NotificationDirectCall);

} // namespace

BENCHMARK_MAIN();
