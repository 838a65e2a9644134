// db: a command-line client of the realtime database, built on the public interface.
//
//   db [--config PLIST] [--token TOKEN] [--timeout SECONDS] COMMAND ...
//     get PATH                         prints the value at PATH as JSON
//     watch PATH [--order-by-child K] [--limit-to-last N]
//                                      prints the value (children in query order) at each change,
//                                      until interrupted
//     set PATH JSON                    writes JSON at PATH
//     update PATH JSON                 merges the JSON object's children into PATH
//     remove PATH                      removes PATH
//     tx-increment PATH                adds 1 to the number at PATH by transaction, prints the result
//
// The configuration is the client property list the local backend writes (DATABASE_URL and
// LocalBackendCAFile); by default ${VOD_BACKEND_DIR:-${XDG_DATA_HOME:-~/.local/share}/vod-backend}/
// DuziveService-Info.plist. The ID token comes from --token, the environment variable
// VOD_DATABASE_TOKEN (which keeps it out of the process list), or else the local developer's token
// that the local backend keeps beside its configuration (keys/dev-id-token).
//
// Exit status: 0 on success, 1 when the database refused or did not answer, 2 on bad usage or input.
#include "core/VODApp.h"
#include "core/VODOptions.h"
#include "database/sync/VODDataSnapshot.h"
#include "database/sync/VODDatabase.h"
#include "database/sync/VODDatabaseQuery.h"
#include "database/sync/VODDatabaseReference.h"
#include "platform/Http.h"
#include "platform/Json.h"
#include "platform/Plist.h"
#include "platform/RunLoop.h"
#include "platform/SocketStream.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace vod;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

std::atomic<bool> gInterrupted{false};

void onSignal(int) {
  gInterrupted = true;
}

const char* kUsage = "usage: db [--config PLIST] [--token TOKEN] [--timeout SECONDS] COMMAND ...\n"
                     "  get PATH\n"
                     "  watch PATH [--order-by-child KEY] [--limit-to-last N]\n"
                     "  set PATH JSON\n"
                     "  update PATH JSON\n"
                     "  remove PATH\n"
                     "  tx-increment PATH\n"
                     "The ID token may also be given in the environment variable VOD_DATABASE_TOKEN.\n";

struct UsageError {
  std::string message;
  bool showUsage = false; // for malformed command lines
};

std::string jsonText(const Value& value) {
  auto text = writeJson(value);
  return text.ok() ? text.value() : std::string("null");
}

// The snapshot's value; a parent's children in the snapshot's (query) order.
std::string orderedJson(const VODDataSnapshot& snapshot) {
  if (!snapshot.hasChildren()) return jsonText(snapshot.value());
  std::string out = "{";
  bool first = true;
  VODDataSnapshotEnumerator children = snapshot.children();
  while (std::optional<VODDataSnapshot> child = children.nextObject()) {
    if (!first) out += ",";
    first = false;
    out += jsonText(Value(child->key().value_or(""))) + ":" + orderedJson(*child);
  }
  return out + "}";
}

void printLine(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void printError(const std::string& message) {
  std::fprintf(stderr, "db: %s\n", message.c_str());
  std::fflush(stderr);
}

std::filesystem::path defaultConfigPath() {
  if (const char* dir = std::getenv("VOD_BACKEND_DIR"); dir && *dir) {
    return std::filesystem::path(dir) / "DuziveService-Info.plist";
  }
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    throw UsageError{"no --config given and neither XDG_DATA_HOME nor HOME is set"};
  }
  return base / "vod-backend" / "DuziveService-Info.plist";
}

Value parseJsonArgument(const std::string& text) {
  auto parsed = parseJson(text, JsonReadOptions{true});
  if (!parsed.ok()) throw UsageError{"invalid JSON: " + parsed.error().localizedDescription()};
  return parsed.value();
}

uint64_t parseCount(const std::string& text, const std::string& option) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) {
    throw UsageError{option + " needs a positive whole number, not \"" + text + "\""};
  }
  return value;
}

// State that callbacks (on the main queue) and the main thread share.
struct Outcome {
  std::mutex lock;
  bool done = false;
  int status = 0;
  void finish(int code) {
    std::lock_guard<std::mutex> guard(lock);
    if (done) return;
    done = true;
    status = code;
  }
  bool isDone() {
    std::lock_guard<std::mutex> guard(lock);
    return done;
  }
};

// Pumps the main run loop until the outcome is decided, the process is interrupted or the timeout
// passes (none: no timeout).
int waitFor(Outcome& outcome, std::optional<std::chrono::seconds> timeout) {
  auto deadline =
      timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point::max();
  while (!outcome.isDone() && !gInterrupted) {
    if (std::chrono::steady_clock::now() >= deadline) {
      printError("timed out waiting for the database");
      return kExitFailed;
    }
    RunLoop::main().runUntil([&] { return outcome.isDone() || gInterrupted.load(); },
                             std::chrono::milliseconds(200));
  }
  if (!outcome.isDone()) return 130; // interrupted
  std::lock_guard<std::mutex> guard(outcome.lock);
  return outcome.status;
}

int run(std::vector<std::string> args) {
  std::optional<std::filesystem::path> configPath;
  std::optional<std::string> token;
  std::chrono::seconds timeout{30};
  if (const char* envToken = std::getenv("VOD_DATABASE_TOKEN"); envToken && *envToken) token = envToken;

  // Global options come before the command.
  size_t i = 0;
  auto needValue = [&](const std::string& option) -> std::string {
    if (i + 1 >= args.size()) throw UsageError{option + " needs a value", true};
    return args[++i];
  };
  for (; i < args.size() && args[i].rfind("--", 0) == 0; ++i) {
    const std::string& option = args[i];
    if (option == "--config") {
      configPath = needValue(option);
    } else if (option == "--token") {
      token = needValue(option);
    } else if (option == "--timeout") {
      timeout = std::chrono::seconds(parseCount(needValue(option), option));
    } else if (option == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      throw UsageError{"unknown option " + option, true};
    }
  }
  if (i >= args.size()) throw UsageError{"no command given", true};
  const std::string command = args[i++];
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());

  // Check the command's arguments before connecting.
  auto expectArgs = [&](size_t count) {
    if (rest.size() != count) {
      throw UsageError{command + " takes " + std::to_string(count) + " argument" + (count == 1 ? "" : "s"),
                       true};
    }
  };
  std::optional<std::string> orderByChild;
  std::optional<uint64_t> limitToLast;
  Value data;
  if (command == "get" || command == "remove" || command == "tx-increment") {
    expectArgs(1);
  } else if (command == "set" || command == "update") {
    expectArgs(2);
    data = parseJsonArgument(rest[1]);
    if (command == "update" && !data.isDictionary()) throw UsageError{"update needs a JSON object"};
  } else if (command == "watch") {
    if (rest.empty()) throw UsageError{"watch takes a path", true};
    for (size_t j = 1; j < rest.size(); ++j) {
      if (rest[j] == "--order-by-child" && j + 1 < rest.size()) {
        orderByChild = rest[++j];
      } else if (rest[j] == "--limit-to-last" && j + 1 < rest.size()) {
        limitToLast = parseCount(rest[++j], "--limit-to-last");
      } else {
        throw UsageError{"unexpected argument to watch: " + rest[j]};
      }
    }
  } else {
    throw UsageError{"unknown command " + command, true};
  }

  // Configuration: the client property list of the backend.
  std::filesystem::path plist = configPath ? *configPath : defaultConfigPath();
  auto dictionary = readPlistDictionaryFile(plist);
  if (!dictionary.ok()) {
    throw UsageError{"cannot read the configuration " + plist.string() + ": " +
                     dictionary.error().localizedDescription()};
  }
  if (const Value* ca = dictionary.value().find("LocalBackendCAFile"); ca && ca->isString()) {
    setExtraTrustedCAFile(ca->asString());
    Http::setExtraTrustedCAFile(ca->asString());
  }
  std::shared_ptr<VODOptions> options = VODOptions::initWithContentsOfFile(plist);
  if (!options || !options->databaseURL()) {
    throw UsageError{"the configuration " + plist.string() + " has no DATABASE_URL"};
  }
  std::shared_ptr<VODApp> app = VODApp::initInstanceWithName("db-cli", *options);
  if (!token) {
    std::ifstream devToken(plist.parent_path() / "keys" / "dev-id-token");
    std::string text;
    if (devToken && std::getline(devToken, text) && !text.empty()) token = text;
  }
  if (token) {
    std::string idToken = *token;
    app->setGetTokenImplementation(
        [idToken](bool, VODApp::TokenCallback callback) { callback(idToken, std::nullopt); });
  }
  std::shared_ptr<VODDatabase> database = VODDatabase::databaseForApp(app);

  std::optional<VODDatabaseReference> ref;
  try {
    ref = database->reference().child(rest[0]);
  } catch (const Exception& exception) {
    throw UsageError{"invalid path \"" + rest[0] + "\": " + exception.reason()};
  }

  Outcome outcome;
  auto onWrite = [&outcome, command](const OptionalError& error, const VODDatabaseReference&) {
    if (error) {
      printError(command + " failed: " + error->localizedDescription());
      outcome.finish(kExitFailed);
    } else {
      outcome.finish(0);
    }
  };
  auto onCancel = [&outcome](const Error& error) {
    printError("cannot read: " + error.localizedDescription());
    outcome.finish(kExitFailed);
  };
  try {
    if (command == "get") {
      ref->observeSingleEventOfType(
          VODDataEventTypeValue,
          [&outcome](const VODDataSnapshot& snapshot) {
            printLine(orderedJson(snapshot));
            outcome.finish(0);
          },
          onCancel);
      return waitFor(outcome, timeout);
    }
    if (command == "watch") {
      VODDatabaseQuery query = *ref;
      if (orderByChild) query = query.queryOrderedByChild(*orderByChild);
      if (limitToLast) query = query.queryLimitedToLast(*limitToLast);
      query.observeEventType(
          VODDataEventTypeValue, [](const VODDataSnapshot& snapshot) { printLine(orderedJson(snapshot)); },
          onCancel);
      return waitFor(outcome, std::nullopt);
    }
    if (command == "set") {
      ref->setValue(data, onWrite);
    } else if (command == "update") {
      ref->updateChildValues(data.asDictionary(), onWrite);
    } else if (command == "remove") {
      ref->removeValue(onWrite);
    } else if (command == "tx-increment") {
      ref->runTransactionBlock(
          [](VODMutableData& current) {
            Value value = current.value();
            if (!value.isNull() && !value.isInteger()) return VODTransactionResult::abort();
            current.setValue(Value(value.isNull() ? int64_t{1} : value.asInt64() + 1));
            return VODTransactionResult::successWithValue(current);
          },
          [&outcome](const OptionalError& error, bool committed,
                     const std::optional<VODDataSnapshot>& snapshot) {
            if (committed && snapshot) {
              printLine(jsonText(snapshot->value()));
              outcome.finish(0);
            } else if (error) {
              printError("tx-increment failed: " + error->localizedDescription());
              outcome.finish(kExitFailed);
            } else {
              printError("tx-increment: the value is not a whole number: " +
                         (snapshot ? jsonText(snapshot->value()) : std::string("?")));
              outcome.finish(kExitFailed);
            }
          });
    }
  } catch (const Exception& exception) {
    // Values the database cannot store (bad keys, nesting) are refused on this thread.
    throw UsageError{"invalid data: " + exception.reason()};
  }
  return waitFor(outcome, timeout);
}

} // namespace

int main(int argc, char** argv) {
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = 0;
  try {
    status = run(std::move(args));
  } catch (const UsageError& error) {
    printError(error.message);
    if (error.showUsage) std::fputs(kUsage, stderr);
    status = kExitUsage;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // The database's threads are left running; nothing more needs their work.
  std::_Exit(status);
}
