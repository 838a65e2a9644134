// The app in a real X server: window_peer under Xvfb with Qt's xcb platform reaches the login scene.
// Skipped, saying why, where Xvfb or Qt's xcb platform plugin is not installed.
#include "tests/app/e2e/PeerFixture.h"
#include "tests/support/ProgramInPath.h"
#include "tests/support/XServerProcess.h"

#include <QLibraryInfo>

namespace vod::app::e2e {
namespace {

using XcbPeerTest = PeerFixture;

TEST_F(XcbPeerTest, ThePeerUnderXvfbReachesTheLoginScene) {
  std::optional<std::filesystem::path> xvfb = vod::testing::programInPath("Xvfb");
  if (!xvfb) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs the xvfb package)";
  std::filesystem::path plugins = QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString();
  if (!std::filesystem::exists(plugins / "platforms" / "libqxcb.so"))
    GTEST_SKIP() << "Qt's xcb platform plugin is not installed in " << plugins;

  // A display number of its own, and only the abstract local socket: nothing listens on the network.
  vod::testing::XServerProcess server(xvfb->string(), {"-screen", "0", "640x900x24"},
                                      {"HOME=" + root_.string()});
  ASSERT_TRUE(server.running()) << server.whyNot();
  const std::string display = server.display();

  std::vector<std::string> env = environment("xcb");
  env.push_back("DISPLAY=" + display);
  WindowPeer peer("xcb", root_ / "device", env);
  PeerAnswer login = peer.send("wait-for 30 window: title=\"Login\"");
  ASSERT_TRUE(login.ok) << login.text() << peer.process().err();
  EXPECT_NE(login.screen.find("TextField \"txtCorreo\""), std::string::npos) << login.screen;
  auto picture = root_ / "login-xcb.png";
  ASSERT_TRUE(peer.send("png " + picture.string()).ok);
  expectWindowPicture(picture);
  EXPECT_EQ(peer.quit(), 0) << peer.process().err();

  EXPECT_TRUE(server.stop());
}

} // namespace
} // namespace vod::app::e2e
