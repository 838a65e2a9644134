// local-backend: serves the local stand-ins of the app's cloud services on loopback until SIGINT
// or SIGTERM.
//
//   local-backend --data-dir DIR [--http-port N] [--https-port N] [--bundle-id ID]
//                 [--max-message-bytes N]
//   local-backend add-user [--data-dir DIR] --email E --name N --level L --level-name T
//
// add-user makes an account of the task app and its user record past the access rules (how the
// first administrator comes to exist), reading the password from standard input (without echo at
// a terminal), never from the command line. It needs the data folder free: stop the backend first.
// Its data folder defaults as scripts/run's does ($VOD_BACKEND_DIR, else
// ${XDG_DATA_HOME:-~/.local/share}/vod-backend). It prints "uid=<uid>"; exit status 0 when made, 1
// when it could not be made (the message says why), 2 on a bad command line.
//
// At start the soft limit on open descriptors is raised to the hard limit; the listeners close a
// new connection at once while fewer than an eighth of the limit (at least 128) is left for files.
//
// One backend serves a data folder at a time (a second start on it exits with status 1, naming the
// process that serves it). The ports of the last start are kept in the folder and taken again.
// Each start issues a new ID token for the local developer (keys/dev-id-token, 0600, valid 24 hours);
// the token itself is never printed.
//
// Once serving it prints, one per line: "http-port=N", "https-port=N", "config=PATH" (the client
// configuration to give the app), "ca=PATH" (the CA certificate clients must trust),
// "dev-token=PATH" (the file holding the developer's token), "push-gateway-port=N" (the push
// gateway's TLS port, see PushGateway.md) and "push-socket-port=N" (the push socket, TLS, as
// "pushsocket.localhost"), then "ready".
// Exit status: 0 after SIGINT or SIGTERM, 1 when it cannot start, 2 on a bad command line.
#include "backend/Backend.h"
#include "backend/database/AppRules.h"
#include "backend/database/DatabaseService.h"
#include "backend/datafolder/Files.h"
#include "backend/measurement/ClearlogDecoder.h"
#include "backend/push/PushGateway.h"
#include "backend/push/PushSocketService.h"
#include "platform/application/Descriptors.h"
#include "platform/application/Terminal.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <signal.h>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace {

const char* kUsage =
    "usage: local-backend --data-dir DIR [--http-port N] [--https-port N] [--bundle-id ID]\n"
    "                     [--max-message-bytes N]\n"
    "Serves the local stand-ins of the cloud services on 127.0.0.1 until SIGINT or SIGTERM.\n"
    "  --data-dir DIR    the backend's data folder (created 0700; one backend per folder)\n"
    "  --http-port N     plain HTTP port (default: the one kept from the last start, else a free one)\n"
    "  --https-port N    HTTPS and websocket port (default: as --http-port)\n"
    "  --bundle-id ID    bundle id written into the client configuration (default: org.vod.tasks)\n"
    "  --max-message-bytes N  the largest realtime database message it takes (default: 1048576); a\n"
    "                    connection may leave four times as much unread (at least 16 MiB)\n"
    "Exit status: 0 when stopped by a signal, 1 when it cannot start, 2 on a bad command line.\n"
    "\n"
    "usage: local-backend add-user [--data-dir DIR] --email E --name N --level L --level-name T\n"
    "Makes an account of the task app and its user record (\"Nombre\" N, \"Type\" T, \"TypeID\" L),\n"
    "e.g. the first administrator: --level 0 --level-name Administrador. The password is read from\n"
    "standard input (typed without echo at a terminal). Stop the backend on that folder first.\n"
    "  --data-dir DIR    default: $VOD_BACKEND_DIR, else ${XDG_DATA_HOME:-~/.local/share}/vod-backend\n"
    "  --level L         a whole number from 0 up; a smaller number is a higher rank (below 2:\n"
    "                    administrators, 10: sellers)\n"
    "Exit status: 0 when made (it prints uid=...), 1 when it cannot be made, 2 on a bad command line.\n";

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

// The data folder scripts/run uses when none is given.
std::string defaultDataDir() {
  if (const char* dir = std::getenv("VOD_BACKEND_DIR"); dir && *dir) return dir;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data)
    return std::string(data) + "/vod-backend";
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::string(home) + "/.local/share/vod-backend";
  return {};
}

int addUser(int argc, char** argv) {
  vod::backend::BackendOptions options;
  vod::backend::NewAppUser user;
  bool levelGiven = false;
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    bool known = arg == "--data-dir" || arg == "--email" || arg == "--name" || arg == "--level" ||
                 arg == "--level-name";
    if (!known) {
      return usageError("add-user: unknown option " + std::string(arg) +
                        (arg == "--password" ? " (the password is read from standard input)" : ""));
    }
    if (i + 1 >= argc) return usageError("add-user: " + std::string(arg) + " needs a value");
    std::string value = argv[++i];
    if (arg == "--data-dir") {
      options.dataDir = value;
    } else if (arg == "--email") {
      user.email = value;
    } else if (arg == "--name") {
      user.name = value;
    } else if (arg == "--level-name") {
      user.levelName = value;
    } else {
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), user.level);
      if (ec != std::errc() || end != value.data() + value.size() || user.level < 0) {
        return usageError("add-user: --level needs a whole number from 0 up, not \"" + value + "\"");
      }
      levelGiven = true;
    }
  }
  for (auto [given, option] :
       {std::pair{!user.email.empty(), "--email"}, std::pair{!user.name.empty(), "--name"},
        std::pair{levelGiven, "--level"}, std::pair{!user.levelName.empty(), "--level-name"}}) {
    if (!given) return usageError(std::string("add-user: ") + option + " is required");
  }
  if (options.dataDir.empty()) options.dataDir = defaultDataDir();
  if (options.dataDir.empty())
    return usageError("add-user: no --data-dir given and neither VOD_BACKEND_DIR nor HOME is set");
  ::umask(077);
  bool passwordMissing = false;
  std::variant<std::string, vod::Error> made =
      vod::backend::Backend::addUserToFolder(options, user, [&]() -> std::optional<std::string> {
        std::optional<std::string> password =
            vod::readSecretLine(("Password for " + user.email + ": ").c_str());
        passwordMissing = !password;
        return password;
      });
  if (passwordMissing) return usageError("add-user: no password given on standard input");
  if (auto* error = std::get_if<vod::Error>(&made)) {
    std::fprintf(stderr, "local-backend: add-user: %s\n", error->localizedDescription().c_str());
    return 1;
  }
  std::fprintf(stderr, "Made %s in %s: level %lld (%s).\n", user.email.c_str(), options.dataDir.c_str(),
               static_cast<long long>(user.level), user.levelName.c_str());
  std::printf("uid=%s\n", std::get<std::string>(made).c_str());
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "add-user") return addUser(argc, argv);
  vod::backend::BackendOptions options;
  options.realtimeDatabase = true;
  options.appRules = true;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    bool known = arg == "--data-dir" || arg == "--http-port" || arg == "--https-port" ||
                 arg == "--bundle-id" || arg == "--max-message-bytes";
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
    } else if (arg == "--max-message-bytes") {
      unsigned long long bytes = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), bytes);
      if (ec != std::errc() || end != value.data() + value.size() || bytes == 0 ||
          bytes > options.maxBodyBytes) {
        return usageError("--max-message-bytes needs a number of bytes from 1 to " +
                          std::to_string(options.maxBodyBytes) + ", not \"" + std::string(value) + "\"");
      }
      options.maxDatabaseMessageBytes = static_cast<size_t>(bytes);
      // A connection may leave a few such messages unread (a value and the reads that answer it).
      options.maxDatabaseQueuedBytes =
          std::max(options.maxDatabaseQueuedBytes, 4 * options.maxDatabaseMessageBytes);
    } else {
      options.identity.bundleId = std::string(value);
    }
  }
  if (options.dataDir.empty()) return usageError("--data-dir is required");
  // Everything the backend creates in its folder (store, keys, lock) is the owner's alone.
  ::umask(077);
  // Every connection and file takes a descriptor: the soft limit's usual 1,024 would be met long
  // before anything else runs short. The listeners keep a share of the limit free for files
  // (Listen.h), whatever number of connections clients open.
  vod::raiseDescriptorLimit();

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
    std::string token =
        backend.database().mintIdToken(vod::backend::kLocalDeveloperUid, std::chrono::hours(24));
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
  std::printf("push-socket-port=%u\n", backend.pushSocket().port());
  std::printf("ready\n");
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  std::fprintf(stderr, "local-backend: stopping (%s)\n", received == SIGINT ? "SIGINT" : "SIGTERM");
  backend.stop();
  return 0;
}
