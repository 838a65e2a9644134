// local-backend: serves the local stand-ins of the app's cloud services on loopback until SIGINT
// or SIGTERM.
//
//   local-backend --data-dir DIR [--http-port N] [--https-port N] [--bundle-id ID]
//
// Once serving it prints, one per line: "http-port=N", "https-port=N", "config=PATH" (the client
// configuration to give the app) and "ca=PATH" (the CA certificate clients must trust), then
// "ready".
#include "backend/Backend.h"
#include "backend/ClearlogDecoder.h"
#include "backend/DatabaseService.h"
#include "backend/Files.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <signal.h>
#include <string>
#include <string_view>

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: local-backend --data-dir DIR [--http-port N] [--https-port N] [--bundle-id ID]\n");
}

bool parsePort(std::string_view text, uint16_t& port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

} // namespace

int main(int argc, char** argv) {
  vod::backend::BackendOptions options;
  options.realtimeDatabase = true;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    }
    if (i + 1 >= argc) {
      usage();
      return 2;
    }
    std::string_view value = argv[++i];
    if (arg == "--data-dir") {
      options.dataDir = std::string(value);
    } else if (arg == "--http-port") {
      if (!parsePort(value, options.httpPort)) return usage(), 2;
    } else if (arg == "--https-port") {
      if (!parsePort(value, options.httpsPort)) return usage(), 2;
    } else if (arg == "--bundle-id") {
      options.identity.bundleId = std::string(value);
    } else {
      usage();
      return 2;
    }
  }
  if (options.dataDir.empty()) {
    usage();
    return 2;
  }

  // Block the stop signals in every thread; the main thread waits for them below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A peer that goes away mid-write must not kill the process.
  signal(SIGPIPE, SIG_IGN);

  vod::backend::Backend backend(options);
  vod::backend::installClearlogDecoder(backend.logCollector());
  if (vod::OptionalError error = backend.start()) {
    std::fprintf(stderr, "local-backend: %s\n", error->localizedDescription().c_str());
    return 1;
  }
  // A sign-in for command-line use on this machine: an ID token for the local developer, readable
  // only by the owner of the data folder (0600), as the keys beside it are.
  std::filesystem::path devToken = std::filesystem::path(options.dataDir) / "keys" / "dev-id-token";
  if (options.realtimeDatabase) {
    std::string token = backend.database().mintIdToken("local-developer", std::chrono::hours(24));
    if (vod::OptionalError error = vod::backend::writeFileAtomically(devToken, token, 0600)) {
      std::fprintf(stderr, "local-backend: cannot write %s: %s\n", devToken.c_str(),
                   error->localizedDescription().c_str());
      devToken.clear();
    }
  }
  std::printf("http-port=%u\nhttps-port=%u\nconfig=%s\nca=%s\n", backend.httpPort(), backend.httpsPort(),
              backend.clientConfigFile().c_str(), backend.caFile().c_str());
  if (options.realtimeDatabase && !devToken.empty()) std::printf("dev-token=%s\n", devToken.c_str());
  std::printf("ready\n");
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  std::fprintf(stderr, "local-backend: stopping (%s)\n", received == SIGINT ? "SIGINT" : "SIGTERM");
  backend.stop();
  return 0;
}
