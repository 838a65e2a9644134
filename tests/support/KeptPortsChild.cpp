// A test program run by NetworkOfItsOwnTest: its one test starts a local backend on the ports
// another backend keeps, as a test program running beside that backend's would draw them. It
// copies the kept ports of the data folder VOD_KEPT_PORTS_OF names (the "ports" file and the push
// gateway's) into a data folder of its own and starts a backend there, which takes those ports
// again. It writes "started HTTP HTTPS PUSH-SOCKET PUSH-GATEWAY" (the ports it serves on) or
// "failed: ERROR" on its standard output, then keeps the backend running until its standard input
// ends.
//   VOD_KEPT_PORTS_OF=FOLDER support_kept_ports_child
#include "backend/Backend.h"
#include "backend/datafolder/DataFolder.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <string>

namespace {

TEST(KeptPortsChild, StartsABackendOnTheKeptPortsOfAnotherFolder) {
  const char* other = std::getenv("VOD_KEPT_PORTS_OF");
  if (!other) GTEST_SKIP() << "runs only as the child of NetworkOfItsOwnTest";
  const std::filesystem::path from(other);
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "backend";
  std::filesystem::create_directories(folder / "push-gateway");
  std::filesystem::copy_file(from / vod::backend::kPortsFileName, folder / vod::backend::kPortsFileName);
  std::filesystem::copy_file(from / "push-gateway" / "port", folder / "push-gateway" / "port");

  vod::backend::BackendOptions options;
  options.dataDir = folder;
  vod::backend::Backend backend(options);
  if (vod::OptionalError error = backend.start()) {
    std::printf("failed: %s\n", error->localizedDescription().c_str());
    std::fflush(stdout);
    return;
  }
  const vod::backend::ClientConfig& config = backend.clientConfig();
  std::printf("started %u %u %u %u\n", config.httpPort, config.httpsPort, config.pushSocketPort,
              config.pushGatewayPort);
  std::fflush(stdout);
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  backend.stop();
}

} // namespace
