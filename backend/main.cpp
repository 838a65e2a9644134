// local-backend: serves the local stand-ins of the app's cloud services on loopback until SIGINT
// or SIGTERM.
//
//   local-backend --data-dir DIR [--http-port N] [--https-port N] [--bundle-id ID]
//
// One backend serves a data folder at a time (a second start on it exits with status 1, naming the
// process that serves it). The ports of the last start are kept in the folder and taken again.
// Each start issues a new ID token for the local developer (keys/dev-id-token, 0600, valid 24 hours);
// the token itself is never printed.
//
// Once serving it prints, one per line: "http-port=N", "https-port=N", "config=PATH" (the client
// configuration to give the app), "ca=PATH" (the CA certificate clients must trust) and
// "dev-token=PATH" (the file holding the developer's token), "push-gateway-port=N" (the push
// gateway's TLS port, see PushGateway.md), then "ready".
// Exit status: 0 after SIGINT or SIGTERM, 1 when it cannot start, 2 on a bad command line.
#include "backend/Backend.h"
#include "backend/ClearlogDecoder.h"
#include "backend/DatabaseService.h"
#include "backend/Files.h"
#include "backend/PushGateway.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <signal.h>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace {

const char* kUsage =
    "usage: local-backend --data-dir DIR [--http-port N] [--https-port N] [--bundle-id ID]\n"
    "Serves the local stand-ins of the cloud services on 127.0.0.1 until SIGINT or SIGTERM.\n"
    "  --data-dir DIR    the backend's data folder (created 0700; one backend per folder)\n"
    "  --http-port N     plain HTTP port (default: the one kept from the last start, else a free one)\n"
    "  --https-port N    HTTPS and websocket port (default: as --http-port)\n"
    "  --bundle-id ID    bundle id written into the client configuration (default: org.vod.tasks)\n"
    "Exit status: 0 when stopped by a signal, 1 when it cannot start, 2 on a bad command line.\n";

int usageError(const std::string& message) {
  std::fprintf(stderr, "local-backend: %s\n", message.c_str());
  std::fprintf(stderr, "Run local-backend --help for the options.\n");
  return 2;
}

bool parsePort(std::string_view text, uint16_t& port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return false;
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
      std::fputs(kUsage, stdout);
      return 0;
    }
    bool known = arg == "--data-dir" || arg == "--http-port" || arg == "--https-port" || arg == "--bundle-id";
    if (!known) return usageError("unknown option " + std::string(arg));
    if (i + 1 >= argc) return usageError(std::string(arg) + " needs a value");
    std::string_view value = argv[++i];
    if (arg == "--data-dir") {
      options.dataDir = std::string(value);
    } else if (arg == "--http-port" || arg == "--https-port") {
      if (!parsePort(value, arg == "--http-port" ? options.httpPort : options.httpsPort)) {
        return usageError(std::string(arg) + " needs a port number from 1 to 65535, not \"" +
                          std::string(value) + "\"");
      }
    } else {
      options.identity.bundleId = std::string(value);
    }
  }
  if (options.dataDir.empty()) return usageError("--data-dir is required");
  // Everything the backend creates in its folder (store, keys, lock) is the owner's alone.
  ::umask(077);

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
  std::printf("push-gateway-port=%u\n", backend.pushGateway().port());
  std::printf("ready\n");
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  std::fprintf(stderr, "local-backend: stopping (%s)\n", received == SIGINT ? "SIGINT" : "SIGTERM");
  backend.stop();
  return 0;
}
