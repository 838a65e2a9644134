// Each test program has a network of its own (NetworkOfItsOwn.h): the ports a backend of one keeps
// for its restart are never taken by a backend of another test program running beside it, even one
// that draws exactly the same ports, while the programs a test starts share the test's network.
#include "tests/support/NetworkOfItsOwn.h"

#include "backend/Backend.h"
#include "tests/support/ChildProcess.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace vod::testing {
namespace {

using Ports = std::array<unsigned, 4>; // HTTP, HTTPS, push socket, push gateway

Ports portsOf(const backend::Backend& backend) {
  const backend::ClientConfig& config = backend.clientConfig();
  return {config.httpPort, config.httpsPort, config.pushSocketPort, config.pushGatewayPort};
}

// support_kept_ports_child, starting a backend on the ports kept in `folder`, as a test program
// ctest runs beside this one (`beside`: without the variable that keeps a program this test starts
// in its network) or as a program this test starts. It runs until destroyed.
class KeptPortsChild {
 public:
  KeptPortsChild(const std::filesystem::path& folder, bool beside) {
    std::vector<std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
      std::string text(*entry);
      if (!(beside && text.starts_with(std::string(kNetworkOfTestVariable) + "=")))
        environment.push_back(text);
    }
    environment.push_back("VOD_KEPT_PORTS_OF=" + folder.string());
    child_ =
        std::make_unique<ChildProcess>(std::vector<std::string>{KEPT_PORTS_CHILD_PATH, "--gtest_brief=1"},
                                       environment, ChildProcess::OpenInput{});
  }
  // "started ..." or "failed: ..." as the child wrote it; empty when it wrote neither in time.
  std::string answer() {
    std::string line;
    child_->waitForOutput([&line](const std::string& out) {
      for (const char* start : {"started ", "failed: "}) {
        size_t at = out.find(start);
        size_t end = at == std::string::npos ? at : out.find('\n', at);
        if (end != std::string::npos) {
          line = out.substr(at, end - at);
          return true;
        }
      }
      return false;
    });
    return line;
  }
  std::string err() const { return child_->err(); }
  // Stops its backend and ends; its exit status.
  int end() {
    child_->closeInput();
    return child_->wait();
  }

 private:
  std::unique_ptr<ChildProcess> child_;
};

std::string started(const Ports& ports) {
  std::ostringstream text;
  text << "started " << ports[0] << " " << ports[1] << " " << ports[2] << " " << ports[3];
  return text.str();
}

class NetworkOfItsOwnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (enterNetworkOfItsOwn() == TestNetwork::MachineNetwork)
      GTEST_SKIP() << "this machine gives a test program no network namespace of its own";
    backend::BackendOptions options;
    options.dataDir = std::filesystem::temp_directory_path() / "backend";
    std::filesystem::remove_all(options.dataDir); // a fresh folder: no ports kept yet
    backend_ = std::make_unique<backend::Backend>(options);
    OptionalError error = backend_->start();
    ASSERT_FALSE(error) << error->localizedDescription();
    ports_ = portsOf(*backend_);
  }

  std::unique_ptr<backend::Backend> backend_;
  Ports ports_{};
};

// Two backends of two test programs on the very same ports at once, where on one network the
// second could take none of them; a program the test starts shares its network, and finds them
// taken.
TEST_F(NetworkOfItsOwnTest, ABackendOfAnotherTestProgramTakesTheSamePortsAtOnce) {
  struct Case {
    const char* name;
    bool beside;
  } cases[] = {{"a test program running beside this one", true}, {"a program this test starts", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeptPortsChild child(backend_->dataDir(), c.beside);
    std::string answer = child.answer();
    if (c.beside) {
      EXPECT_EQ(answer, started(ports_)) << child.err();
    } else {
      EXPECT_TRUE(answer.starts_with("failed: ")) << answer << child.err();
      EXPECT_NE(answer.find("Address already in use"), std::string::npos) << answer;
    }
    EXPECT_EQ(child.end(), 0) << child.err();
  }
}

// The backend stops; a backend of another test program takes exactly the ports it keeps, as one
// that drew them from the same candidates would; the restart finds them free all the same.
TEST_F(NetworkOfItsOwnTest, ARestartFindsItsKeptPortsFreeWhileAnotherTestProgramsBackendHoldsThem) {
  backend_->stop();
  KeptPortsChild other(backend_->dataDir(), /*beside=*/true);
  ASSERT_EQ(other.answer(), started(ports_)) << other.err();
  OptionalError error = backend_->start();
  ASSERT_FALSE(error) << error->localizedDescription();
  EXPECT_EQ(portsOf(*backend_), ports_);
  EXPECT_EQ(other.end(), 0) << other.err();
}

} // namespace
} // namespace vod::testing
