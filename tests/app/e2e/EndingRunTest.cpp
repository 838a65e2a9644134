// The app always ends when asked to: window_peer (the app as tavorin-quilo starts it) with the
// login's "Login Error" alert on screen, whose only action is "Cerrar", ends with status 0 on
// SIGTERM, on "quit" and when its window is closed.
#include "tests/app/e2e/PeerFixture.h"

#include <csignal>

namespace vod::app::e2e {
namespace {

using EndingRunTest = PeerFixture;

TEST_F(EndingRunTest, TheAppEndsUnderAnAlertThatOnlyAChoiceCloses) {
  enum class Ending { kSigterm, kQuit, kWindowClosed };
  const std::pair<Ending, const char*> endings[] = {
      {Ending::kSigterm, "SIGTERM"}, {Ending::kQuit, "quit"}, {Ending::kWindowClosed, "close"}};
  for (const auto& [ending, name] : endings) {
    SCOPED_TRACE(name);
    auto peer = startPeer(std::string("device-") + name);
    ASSERT_NO_FATAL_FAILURE(
        peer->run({"wait-for 30 window: title=\"Login\"", "fill txtCorreo nadie@tienda.mx",
                   "type txtPass equivocada", "tap btLogin", "wait-for 30 dialog: \"Login Error\""}));
    switch (ending) {
    case Ending::kSigterm:
      peer->process().terminate();
      break;
    case Ending::kQuit:
      EXPECT_TRUE(peer->send("quit").ok);
      break;
    case Ending::kWindowClosed:
      EXPECT_TRUE(peer->send("close").ok);
      break;
    }
    // Its input stays open: the end of it would end the app by itself.
    EXPECT_EQ(peer->process().waitWithin(std::chrono::seconds(60)), 0) << peer->errorTail();
  }
}

} // namespace
} // namespace vod::app::e2e
