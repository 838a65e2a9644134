// db: a command-line client of the realtime database and of the account service, built on the
// public interfaces.
// `db --help` says how to use it (kHelp below); the configuration and token search order and the
// exit codes are stated there.
#include "auth/VODAuth.h"
#include "auth/VODUser.h"
#include "core/VODApp.h"
#include "core/VODLogger.h"
#include "core/VODOptions.h"
#include "database/sync/VODDataSnapshot.h"
#include "database/sync/VODDatabase.h"
#include "database/sync/VODDatabaseQuery.h"
#include "database/sync/VODDatabaseReference.h"
#include "database/transport/FDatabaseQueue.h"
#include "platform/application/Terminal.h"
#include "platform/crypto/Crypto.h"
#include "platform/network/Http.h"
#include "platform/network/SocketStream.h"
#include "platform/stores/Sandbox.h"
#include "platform/text/Json.h"
#include "platform/text/Plist.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/LogSink.h"
#include "platform/threads/RunLoop.h"
#include "tools/JsonErrorPosition.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace vod;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

std::atomic<bool> gInterrupted{false};

void onSignal(int) {
  gInterrupted = true;
}

const char* kUsageLine = "usage: db [OPTIONS] COMMAND PATH [VALUE] (db --help for more)\n";

const char* kHelp =
    "usage: db [OPTIONS] COMMAND PATH [VALUE]\n"
    "       db [OPTIONS] signup|signin EMAIL | whoami | reset EMAIL [CODE] | signout\n"
    "A command-line client of the local backend's realtime database and account service.\n"
    "\n"
    "Commands:\n"
    "  get PATH             print the value at PATH as JSON\n"
    "  watch PATH           print the value at PATH now and after every change, until Ctrl-C;\n"
    "                       reconnects by itself when the backend restarts\n"
    "  set PATH VALUE       write VALUE (JSON) at PATH, replacing what is there\n"
    "  update PATH VALUE    write each child of VALUE (a JSON object; keys may be paths like \"a/b\")\n"
    "                       under PATH, keeping the other children\n"
    "  remove PATH          remove PATH and everything under it\n"
    "  tx-increment PATH    add 1 to the whole number at PATH (none counts as 0) in a transaction;\n"
    "                       print the new number\n"
    "  signup EMAIL         make an account and sign in as it (asks for the password)\n"
    "  signin EMAIL         sign in (asks for the password); later commands act as this user\n"
    "  whoami               print the signed-in user's id and e-mail (exit 1 when nobody is)\n"
    "  reset EMAIL          send EMAIL a password reset message (the backend's outbox)\n"
    "  reset EMAIL CODE     set a new password with the message's code (asks for it)\n"
    "  signout              sign out\n"
    "  help                 print this help\n"
    "\n"
    "VALUE is JSON text, '-' to read it from standard input, or @FILE to read it from FILE.\n"
    "PATH is a slash-separated path such as /tasks/global/t1; keys may not contain . # $ [ or ].\n"
    "\n"
    "Options (anywhere on the line; '--' ends them):\n"
    "  --config PLIST          the client configuration (default: see below)\n"
    "  --token TOKEN           the ID token (default: see below)\n"
    "  --timeout SECONDS       how long get, set, update, remove and tx-increment wait for the\n"
    "                          database (default: 30)\n"
    "  --order-by-child KEY    watch: order the children by their child KEY (default: by key)\n"
    "  --limit-to-last N       watch: only the last N children in that order (default: all)\n"
    "  --data-dir DIR          where the signed-in user is kept (default: $VOD_HOME, else\n"
    "                          ${XDG_DATA_HOME:-~/.local/share}/vod)\n"
    "  --verbose               also print the database client's own log lines\n"
    "  -h, --help              print this help\n"
    "\n"
    "Configuration, the first that is given:\n"
    "  1. --config PLIST\n"
    "  2. $VOD_BACKEND_DIR/DuziveService-Info.plist\n"
    "  3. ${XDG_DATA_HOME:-~/.local/share}/vod-backend/DuziveService-Info.plist\n"
    "  (scripts/run writes it into the backend's data folder.)\n"
    "ID token, the first that is given:\n"
    "  1. --token TOKEN\n"
    "  2. the environment variable VOD_DATABASE_TOKEN (keeps it out of the process list)\n"
    "  3. the user signed in with signin or signup (its token is renewed as it expires)\n"
    "  4. keys/dev-id-token beside the configuration: the local developer's token, renewed at each\n"
    "     start of the backend and valid for 24 hours\n"
    "Passwords are read from the terminal without echo (or as one line of standard input).\n"
    "\n"
    "Exit status: 0 done; 1 the database refused, could not be reached or did not answer in time;\n"
    "2 bad command line, path or value; 130 interrupted.\n";

// A mistake in what the person typed: exit status 2.
struct UsageError {
  std::string message;
  bool showUsage = false; // for malformed command lines
};

// A failure outside the command line (configuration, backend): exit status 1.
struct Failure {
  std::string message;
};

std::string jsonText(const Value& value) {
  auto text = writeJson(value);
  return text.ok() ? text.value() : std::string("null");
}

// The snapshot's value as the model exports it (arrays where it gives arrays); an object's children
// in the snapshot's (query) order.
std::string orderedJson(const VODDataSnapshot& snapshot) {
  if (!snapshot.hasChildren()) return jsonText(snapshot.value());
  Value exported = snapshot.value();
  if (exported.isArray()) return jsonText(exported);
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

// An exception's reason in the terms of the command line: without the method name the database
// client puts first ("(child:) ..."), and with the place in the value as a path under `path`
// ("at path: a/b. Keys..." becomes "at /x/a/b: keys...").
std::string userReason(std::string reason, const std::string& path = "") {
  if (!reason.empty() && reason.front() == '(') {
    size_t close = reason.find(") ");
    if (close != std::string::npos) reason.erase(0, close + 2);
  }
  const std::string marker = " at path: ";
  if (size_t at = reason.find(marker); at != std::string::npos && !path.empty()) {
    size_t end = reason.find(". ", at + marker.size());
    if (end == std::string::npos) end = reason.size();
    std::string inner = reason.substr(at + marker.size(), end - at - marker.size());
    std::string where = inner == "." || inner.empty() ? path : (path == "/" ? "" : path) + "/" + inner;
    std::string rest = end + 2 <= reason.size() ? reason.substr(end + 2) : std::string();
    if (!rest.empty())
      rest.front() = static_cast<char>(std::tolower(static_cast<unsigned char>(rest.front())));
    reason = reason.substr(0, at) + " at " + where + (rest.empty() ? "" : ": " + rest);
  }
  if (!reason.empty())
    reason.front() = static_cast<char>(std::tolower(static_cast<unsigned char>(reason.front())));
  while (!reason.empty() && reason.back() == '.') reason.pop_back();
  return reason;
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
    throw UsageError{"no --config given and neither VOD_BACKEND_DIR, XDG_DATA_HOME nor HOME is set"};
  }
  return base / "vod-backend" / "DuziveService-Info.plist";
}

// The text of a VALUE argument: itself, standard input for "-", or a file for "@FILE"; `source`
// names it for messages.
std::string valueText(const std::string& argument, std::string& source) {
  if (argument == "-") {
    source = "standard input";
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (std::cin.bad()) throw UsageError{"cannot read standard input"};
    return text;
  }
  if (!argument.empty() && argument.front() == '@') {
    std::filesystem::path file = argument.substr(1);
    source = file.string();
    std::ifstream in(file, std::ios::binary);
    if (!in) throw UsageError{"cannot read " + file.string() + ": " + std::strerror(errno)};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw UsageError{"cannot read " + file.string() + ": " + std::strerror(errno)};
    return text;
  }
  source = "the value";
  return argument;
}

Value parseValue(const std::string& argument) {
  std::string source;
  std::string text = valueText(argument, source);
  auto parsed = parseJson(text, JsonReadOptions{true});
  if (parsed.ok()) return parsed.value();
  std::string where;
  if (std::optional<tools::TextPosition> position = tools::jsonSyntaxErrorPosition(text)) {
    where = " at line " + std::to_string(position->line) + ", column " + std::to_string(position->column);
  }
  const Value* detail = parsed.error().userInfo.find(kDebugDescriptionKey);
  std::string why = detail && detail->isString() ? detail->asString() : parsed.error().localizedDescription();
  throw UsageError{"invalid JSON in " + source + where + ": " + why};
}

// Refuses a value that the connection could not carry: a write travels inside a message envelope
// ({"t":"d","d":{"r":N,"a":"p","b":{"p":PATH,"d":VALUE}}}, a merge one level more) that must still
// be writable as JSON (a merge sends its object as VALUE). The database client would otherwise
// take the write and never send it.
void checkSendable(const Value& data) {
  Value envelope = data;
  for (int level = 0; level < 3; ++level) envelope = Value(Dictionary{{"d", envelope}});
  if (!writeJson(envelope).ok()) {
    throw UsageError{
        "the value nests too deep to be sent (a few levels less than the 1000 a JSON value may have)"};
  }
}

uint64_t parseCount(const std::string& text, const std::string& option) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) {
    throw UsageError{option + " needs a positive whole number, not \"" + text + "\""};
  }
  return value;
}

// The host and port of the database URL, for messages and the reachability check.
struct Endpoint {
  std::string host;
  uint16_t port = 443;
  std::string text() const { return host + ":" + std::to_string(port); }
};

Endpoint endpointOf(const std::string& url) {
  Endpoint endpoint;
  std::string rest = url.substr(url.find("://") == std::string::npos ? 0 : url.find("://") + 3);
  rest = rest.substr(0, rest.find('/'));
  size_t colon = rest.rfind(':');
  endpoint.host = rest.substr(0, colon);
  if (colon != std::string::npos) {
    unsigned port = 0;
    std::string digits = rest.substr(colon + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec == std::errc() && port > 0 && port < 65536) endpoint.port = static_cast<uint16_t>(port);
  } else if (url.rfind("http://", 0) == 0) {
    endpoint.port = 80;
  }
  return endpoint;
}

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Whether something accepts connections at the endpoint within `timeout` (names under "localhost"
// are loopback, as the platform's resolver has them).
bool acceptsConnections(const Endpoint& endpoint, std::chrono::milliseconds timeout) {
  std::string host =
      endpoint.host == "localhost" || endsWith(endpoint.host, ".localhost") ? "127.0.0.1" : endpoint.host;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(endpoint.port).c_str(), &hints, &found) != 0) return false;
  bool accepted = false;
  for (addrinfo* address = found; address && !accepted; address = address->ai_next) {
    int fd = ::socket(address->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0) {
      accepted = true;
    } else if (errno == EINPROGRESS) {
      pollfd wait{fd, POLLOUT, 0};
      int error = 0;
      socklen_t length = sizeof error;
      accepted = ::poll(&wait, 1, static_cast<int>(timeout.count())) == 1 &&
                 ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return accepted;
}

// The "exp" claim of a JWS ID token, or nullopt when the text is not one.
std::optional<int64_t> tokenExpiry(const std::string& token) {
  size_t first = token.find('.');
  size_t second = first == std::string::npos ? first : token.find('.', first + 1);
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) return std::nullopt;
  std::optional<Bytes> payload = webSafeBase64Decode(token.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  auto claims = parseJson(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
  if (!claims.ok() || !claims.value().isDictionary()) return std::nullopt;
  const Value* exp = claims.value().asDictionary().find("exp");
  if (!exp || !exp->isInteger()) return std::nullopt;
  return exp->asInt64();
}

constexpr const char* kTokenAdvice = "token expired: restart scripts/run or pass --token";

// State that callbacks (on the main queue and the logger's thread) and the main thread share.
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
      printError("the database did not answer within " + std::to_string(timeout->count()) +
                 " s (--timeout changes the wait)");
      return kExitFailed;
    }
    RunLoop::main().runUntil([&] { return outcome.isDone() || gInterrupted.load(); },
                             std::chrono::milliseconds(50));
  }
  if (!outcome.isDone()) return kExitInterrupted;
  std::lock_guard<std::mutex> guard(outcome.lock);
  return outcome.status;
}

struct CommandLine {
  std::optional<std::filesystem::path> configPath;
  std::optional<std::filesystem::path> dataDir;
  std::optional<std::string> token;
  std::chrono::seconds timeout{30};
  bool verbose = false;
  bool help = false;
  std::optional<std::string> orderByChild;
  std::optional<uint64_t> limitToLast;
  std::vector<std::string> words; // the command and its arguments
};

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool isOption = !optionsEnded && (arg.rfind("--", 0) == 0 || arg == "-h");
    if (!isOption) {
      line.words.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    std::string name = arg;
    std::optional<std::string> inlineValue;
    if (size_t equals = arg.find('='); equals != std::string::npos) {
      name = arg.substr(0, equals);
      inlineValue = arg.substr(equals + 1);
    }
    auto value = [&]() -> std::string {
      if (inlineValue) return *inlineValue;
      if (i + 1 >= args.size()) throw UsageError{name + " needs a value", true};
      return args[++i];
    };
    if (name == "-h" || name == "--help") {
      line.help = true;
    } else if (name == "--verbose") {
      line.verbose = true;
    } else if (name == "--config") {
      line.configPath = value();
    } else if (name == "--data-dir") {
      line.dataDir = value();
    } else if (name == "--token") {
      line.token = value();
    } else if (name == "--timeout") {
      line.timeout = std::chrono::seconds(parseCount(value(), name));
    } else if (name == "--order-by-child") {
      line.orderByChild = value();
    } else if (name == "--limit-to-last") {
      line.limitToLast = parseCount(value(), name);
    } else {
      throw UsageError{"unknown option " + name, true};
    }
  }
  return line;
}

// The client configuration: the property list of the backend (with its CA trusted).
struct Configuration {
  std::filesystem::path plist;
  std::shared_ptr<VODOptions> options;
};

Configuration loadConfiguration(const CommandLine& line) {
  std::filesystem::path plist = line.configPath ? *line.configPath : defaultConfigPath();
  std::error_code missing;
  if (!std::filesystem::exists(plist, missing)) {
    throw Failure{
        "no configuration at " + plist.string() +
        (line.configPath ? std::string() : " (start the backend with scripts/run, or pass --config)")};
  }
  auto dictionary = readPlistDictionaryFile(plist);
  if (!dictionary.ok()) {
    throw Failure{"cannot read the configuration " + plist.string() + ": " +
                  dictionary.error().localizedDescription()};
  }
  if (const Value* ca = dictionary.value().find("LocalBackendCAFile"); ca && ca->isString()) {
    setExtraTrustedCAFile(ca->asString());
    Http::setExtraTrustedCAFile(ca->asString());
  }
  std::shared_ptr<VODOptions> options = VODOptions::initWithContentsOfFile(plist);
  if (!options) throw Failure{"cannot read the configuration " + plist.string()};
  return Configuration{plist, options};
}

// A password from the terminal without echo, or one line of standard input.
std::string readPassword(const char* prompt) {
  std::optional<std::string> password = readSecretLine(prompt);
  if (!password) throw UsageError{"no password given"};
  return *password;
}

// The app of this client; its signed-in user is kept in the data folder's keychain.
std::shared_ptr<VODApp> clientApp(const Configuration& configuration) {
  return VODApp::initInstanceWithName("db-cli", *configuration.options);
}

std::string describeUser(const VODUser& user) {
  return user.uid().value_or("?") + (user.email() ? " " + *user.email() : std::string());
}

// ---- Account commands: each runs on its own, against the account client of the data folder.

struct AccountCommand {
  const CommandLine& line;
  const std::string& name;
  const std::vector<std::string>& rest;
  VODAuth& auth;
};

int whoami(AccountCommand& command) {
  std::shared_ptr<VODUser> user = command.auth.currentUser();
  if (!user) {
    printLine("not signed in");
    return kExitFailed;
  }
  printLine(describeUser(*user));
  return 0;
}

int signOut(AccountCommand& command) {
  if (OptionalError error = command.auth.signOut()) {
    printError("sign-out failed: " + error->localizedDescription());
    return kExitFailed;
  }
  printLine("signed out");
  return 0;
}

// signup and signin: the password is asked for, the user said once the account service answers.
int signUpOrIn(AccountCommand& command) {
  Outcome& outcome = *new Outcome; // callbacks may still arrive while the process exits
  const std::string& email = command.rest[0];
  auto onUser = [&outcome, name = command.name](std::shared_ptr<VODUser> user, OptionalError error) {
    if (error) {
      printError(name + " failed: " + error->localizedDescription());
      outcome.finish(kExitFailed);
      return;
    }
    printLine((name == "signup" ? "signed up as " : "signed in as ") + describeUser(*user));
    outcome.finish(0);
  };
  if (command.name == "signup") {
    command.auth.createUserWithEmail(email, readPassword("Password: "), onUser);
  } else {
    command.auth.signInWithEmail(email, readPassword("Password: "), onUser);
  }
  return waitFor(outcome, command.line.timeout);
}

// reset EMAIL sends the message; reset EMAIL CODE sets the new password (asked for).
int reset(AccountCommand& command) {
  Outcome& outcome = *new Outcome; // callbacks may still arrive while the process exits
  const std::string& email = command.rest[0];
  auto onDone = [&outcome](std::string done) {
    return [&outcome, done](OptionalError error) {
      if (error) {
        printError("reset failed: " + error->localizedDescription());
        outcome.finish(kExitFailed);
        return;
      }
      printLine(done);
      outcome.finish(0);
    };
  };
  if (command.rest.size() == 1) {
    command.auth.sendPasswordResetWithEmail(email, onDone("a password reset message was sent to " + email));
  } else {
    command.auth.confirmPasswordResetWithCode(command.rest[1], readPassword("New password: "),
                                              onDone("the password of " + email + " was changed"));
  }
  return waitFor(outcome, command.line.timeout);
}

// ---- Database commands: each is started on the reference of its path once the client is set up,
// and ends its outcome when the database has answered.

struct DatabaseCommand {
  const std::string& name;
  const std::string& path;
  const CommandLine& line;
  const Value& data; // the value of set and update
  VODDatabaseReference& ref;
  Outcome& outcome;
  std::function<void(const OptionalError&, const VODDatabaseReference&)> onWrite;
  std::function<void(const Error&)> onCancel;
};

void startGet(DatabaseCommand& command) {
  command.ref.observeSingleEventOfType(
      VODDataEventTypeValue,
      [&outcome = command.outcome](const VODDataSnapshot& snapshot) {
        printLine(orderedJson(snapshot));
        outcome.finish(0);
      },
      command.onCancel);
}

void startWatch(DatabaseCommand& command) {
  const CommandLine& line = command.line;
  VODDatabaseQuery query = command.ref;
  if (line.orderByChild) {
    if (line.orderByChild->rfind('$', 0) == 0) {
      throw UsageError{"--order-by-child takes the key of a child, not \"" + *line.orderByChild +
                       "\" (without the option, watch orders by key)"};
    }
    try {
      query = query.queryOrderedByChild(*line.orderByChild);
    } catch (const Exception& exception) {
      throw UsageError{"invalid --order-by-child \"" + *line.orderByChild +
                       "\": " + userReason(exception.reason())};
    }
  }
  if (line.limitToLast) query = query.queryLimitedToLast(*line.limitToLast);
  query.observeEventType(
      VODDataEventTypeValue, [](const VODDataSnapshot& snapshot) { printLine(orderedJson(snapshot)); },
      command.onCancel);
}

void startSet(DatabaseCommand& command) {
  command.ref.setValue(command.data, command.onWrite);
}

void startUpdate(DatabaseCommand& command) {
  command.ref.updateChildValues(command.data.asDictionary(), command.onWrite);
}

void startRemove(DatabaseCommand& command) {
  command.ref.removeValue(command.onWrite);
}

void startTxIncrement(DatabaseCommand& command) {
  command.ref.runTransactionBlock(
      [](VODMutableData& current) {
        Value value = current.value();
        if (!value.isNull() && !value.isInteger()) return VODTransactionResult::abort();
        current.setValue(Value(value.isNull() ? int64_t{1} : value.asInt64() + 1));
        return VODTransactionResult::successWithValue(current);
      },
      [&outcome = command.outcome, path = command.path](const OptionalError& error, bool committed,
                                                        const std::optional<VODDataSnapshot>& snapshot) {
        if (committed && snapshot) {
          printLine(jsonText(snapshot->value()));
          outcome.finish(0);
        } else if (error) {
          printError("tx-increment " + path + " failed: " + error->localizedDescription());
          outcome.finish(kExitFailed);
        } else {
          printError("tx-increment: the value at " + path + " is not a whole number: " +
                     (snapshot ? jsonText(snapshot->value()) : std::string("?")));
          outcome.finish(kExitFailed);
        }
      });
}

// ---- The command table.

struct Command {
  std::string_view name;
  size_t fewest; // arguments
  size_t most;
  const char* takes; // said when the count is wrong
  // One of the two.
  int (*account)(AccountCommand&) = nullptr;
  void (*start)(DatabaseCommand&) = nullptr;
};

const Command kCommands[] = {
    {"signup", 1, 1, "an e-mail address", signUpOrIn},
    {"signin", 1, 1, "an e-mail address", signUpOrIn},
    {"whoami", 0, 0, "no arguments", whoami},
    {"reset", 1, 2, "an e-mail address and maybe a code", reset},
    {"signout", 0, 0, "no arguments", signOut},
    {"get", 1, 1, "a path", nullptr, startGet},
    {"watch", 1, 1, "a path", nullptr, startWatch},
    {"remove", 1, 1, "a path", nullptr, startRemove},
    {"tx-increment", 1, 1, "a path", nullptr, startTxIncrement},
    {"set", 2, 2, "a path and a value", nullptr, startSet},
    {"update", 2, 2, "a path and a value", nullptr, startUpdate},
};

const Command* findCommand(std::string_view name) {
  for (const Command& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// The token to connect with and where it came from: --token, the environment, the signed-in user
// (none here: the client fetches it), or the developer's token file beside the configuration.
struct TokenSource {
  std::optional<std::string> token;
  bool signedIn = false;
  bool fromDevFile = false;
  std::filesystem::path devTokenFile;

  std::optional<std::string> readDevToken() const {
    std::ifstream devToken(devTokenFile);
    std::string text;
    if (devToken && std::getline(devToken, text) && !text.empty()) return text;
    return std::nullopt;
  }
};

TokenSource findToken(const CommandLine& line, const Configuration& configuration, VODAuth& auth) {
  TokenSource source;
  source.devTokenFile = configuration.plist.parent_path() / "keys" / "dev-id-token";
  source.token = line.token;
  if (!source.token) {
    if (const char* envToken = std::getenv("VOD_DATABASE_TOKEN"); envToken && *envToken)
      source.token = envToken;
  }
  // Without a token given, the signed-in user's (kept by the account client) comes next.
  source.signedIn = !source.token && auth.currentUser() != nullptr;
  source.fromDevFile = !source.token && !source.signedIn;
  if (source.fromDevFile) source.token = source.readDevToken();
  if (source.token) {
    // A token that cannot be used is said at once instead of after a refused connection.
    std::optional<int64_t> expiry = tokenExpiry(*source.token);
    if (!expiry) throw Failure{"the token is not an ID token (malformed): pass the token scripts/run issued"};
    if (*expiry <= static_cast<int64_t>(std::time(nullptr))) throw Failure{kTokenAdvice};
  }
  return source;
}

// The database client's log lines are shown with --verbose only; an authentication refusal among
// them ends the command.
void watchTheLog(Outcome& outcome, const std::string& advice, bool verbose) {
  LogSink::setHandler([&outcome, advice, verbose](int, std::string_view text) {
    if (verbose) {
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fputc('\n', stderr);
      std::fflush(stderr);
    }
    for (std::string_view marker : {"Authentication failed: ", "Auth token revoked: "}) {
      size_t at = text.find(marker);
      if (at == std::string_view::npos) continue;
      if (outcome.isDone()) return;
      printError(advice + " (the database said: " + std::string(text.substr(at + marker.size())) + ")");
      outcome.finish(kExitFailed);
    }
  });
}

// Asked again after a refusal or a reconnection: the developer's token is read again (the backend
// renews it at each start), and one that has expired meanwhile ends the command.
void supplyToken(VODApp& app, const TokenSource& source, Outcome& outcome) {
  auto current = std::make_shared<std::string>(*source.token);
  app.setGetTokenImplementation(
      [current, source, &outcome](bool forceRefresh, VODApp::TokenCallback callback) {
        if (forceRefresh && source.fromDevFile) {
          if (std::optional<std::string> renewed = source.readDevToken()) *current = *renewed;
        }
        std::optional<int64_t> expiry = tokenExpiry(*current);
        if (expiry && *expiry <= static_cast<int64_t>(std::time(nullptr)) && !outcome.isDone()) {
          printError(kTokenAdvice);
          outcome.finish(kExitFailed);
        }
        callback(*current, std::nullopt);
      });
}

// `watch` says when the backend goes away and when it is back (the client reconnects by itself);
// the other commands fail when the connection closes before their answer (the backend stopped, or
// closed it on a message larger than it accepts).
void followTheConnection(VODDatabase& database, const Endpoint& endpoint, bool reachable, bool watching,
                         Outcome& outcome) {
  const std::string unreachable = "cannot connect to " + endpoint.text() + " (is scripts/run running?)";
  auto connection = std::make_shared<std::atomic<int>>(reachable ? 0 : -1); // 1 up, -1 down and said
  if (!reachable) printError(unreachable + "; retrying");
  database.referenceWithPath(".info/connected")
      .observeEventType(VODDataEventTypeValue, [connection, unreachable, watching, endpoint,
                                                &outcome](const VODDataSnapshot& snapshot) {
        // A refusal of the token reaches us as a log line, written on the logger's own queue, which
        // can lag behind the connection's changes that follow it (closed, then connected again):
        // what was logged so far is handled first, so that a refusal ends the command before
        // anything is said about the connection.
        VODLoggerFlush();
        if (outcome.isDone()) return;
        // true/1 when connected, false/0 when not (the client gives both forms).
        const Value value = snapshot.value();
        bool connected = value.isBool() ? value.asBool() : value.isInteger() && value.asInt64() != 0;
        if (connected) {
          if (connection->exchange(1) == -1) printError("connected again");
        } else if (connection->load() == 1) {
          connection->store(-1);
          if (watching) {
            printError(unreachable + "; retrying");
          } else if (!outcome.isDone()) {
            // The database closes the connection right after refusing a token, and that refusal
            // reaches us through the logger's own thread: give it a moment to come first, so the
            // user is told about the token rather than about a closed connection.
            DispatchQueue::main()->after(std::chrono::seconds(1), [endpoint, &outcome] {
              if (outcome.isDone()) return;
              printError(
                  "the connection to " + endpoint.text() +
                  " closed before the database answered (the backend stopped, or the value is larger than "
                  "it accepts)");
              outcome.finish(kExitFailed);
            });
          }
        }
      });
}

int runDatabaseCommand(const CommandLine& line, const Command& spec, const std::vector<std::string>& rest,
                       const Value& data) {
  const std::string name(spec.name);
  // Paths are checked before connecting.
  const std::string& pathText = rest[0];
  auto invalidPath = [&](const std::string& why) {
    return UsageError{"invalid path \"" + pathText + "\": " + why};
  };

  // Configuration: the client property list of the backend.
  Configuration configuration = loadConfiguration(line);
  const std::filesystem::path& plist = configuration.plist;
  std::shared_ptr<VODOptions> options = configuration.options;
  if (!options->databaseURL()) {
    throw Failure{"the configuration " + plist.string() + " has no DATABASE_URL"};
  }
  Endpoint endpoint = endpointOf(*options->databaseURL());

  std::shared_ptr<VODApp> app = clientApp(configuration);
  std::shared_ptr<VODAuth> auth = VODAuth::authWithApp(app);
  TokenSource token = findToken(line, configuration, *auth);

  // Never destroyed: the logger's thread may still write while the process exits.
  Outcome& outcome = *new Outcome;
  watchTheLog(outcome,
              token.signedIn ? "the signed-in user's token was refused: sign in again" : kTokenAdvice,
              line.verbose);

  const bool watching = spec.start == startWatch;
  bool reachable = acceptsConnections(endpoint, std::chrono::milliseconds(2000));
  if (!reachable && !watching) {
    throw Failure{"cannot connect to " + endpoint.text() + " (is scripts/run running?)"};
  }

  if (token.token) supplyToken(*app, token, outcome);
  std::shared_ptr<VODDatabase> database = VODDatabase::databaseForApp(app);
  // Leaves the connection closed, not cut, whatever the command's end.
  auto closeConnection = [&] {
    database->goOffline();
    databaseWorkerQueue()->sync([] {});
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the close frame's round trip
  };

  std::optional<VODDatabaseReference> ref;
  try {
    ref = database->reference().child(pathText);
  } catch (const Exception& exception) {
    throw invalidPath(userReason(exception.reason()));
  }

  DatabaseCommand command{name, pathText, line, data, *ref, outcome, nullptr, nullptr};
  command.onWrite = [&outcome, name, pathText](const OptionalError& error, const VODDatabaseReference&) {
    if (error) {
      printError(name + " " + pathText + " failed: " + error->localizedDescription());
      outcome.finish(kExitFailed);
    } else {
      outcome.finish(0);
    }
  };
  command.onCancel = [&outcome, pathText](const Error& error) {
    printError("cannot read " + pathText + ": " + error.localizedDescription());
    outcome.finish(kExitFailed);
  };
  followTheConnection(*database, endpoint, reachable, watching, outcome);
  int status = 0;
  try {
    spec.start(command);
    status = waitFor(outcome, watching ? std::nullopt : std::optional(line.timeout));
  } catch (const Exception& exception) {
    // Values the database cannot store (bad keys, too deep) are refused on this thread.
    closeConnection();
    throw UsageError{"cannot write this value at " + pathText + ": " +
                     userReason(exception.reason(), pathText)};
  } catch (...) {
    closeConnection();
    throw;
  }
  closeConnection();
  return status;
}

int run(const std::vector<std::string>& args) {
  CommandLine line = parseCommandLine(args);
  if (line.help || (!line.words.empty() && line.words[0] == "help")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (line.words.empty()) throw UsageError{"no command given", true};
  const std::string name = line.words[0];
  std::vector<std::string> rest(line.words.begin() + 1, line.words.end());

  // The command's arguments are checked before anything else.
  const Command* command = findCommand(name);
  if (!command) throw UsageError{"unknown command " + name, true};
  if (rest.size() < command->fewest || rest.size() > command->most) {
    throw UsageError{name + " takes " + command->takes, true};
  }
  if ((line.orderByChild || line.limitToLast) && command->start != startWatch) {
    throw UsageError{std::string(line.orderByChild ? "--order-by-child" : "--limit-to-last") +
                     " is an option of watch only"};
  }
  Value data;
  if (command->start == startSet || command->start == startUpdate) {
    data = parseValue(rest[1]);
    if (command->start == startUpdate && !data.isDictionary()) throw UsageError{"update needs a JSON object"};
    checkSendable(data);
  }
  if (line.verbose) {
    VODDatabase::setLoggingEnabled(true);
    VODLoggerSetLevel(7);
  }
  if (line.dataDir) Sandbox::setRoot(*line.dataDir);
  if (command->account) {
    Configuration configuration = loadConfiguration(line);
    std::shared_ptr<VODAuth> auth = VODAuth::authWithApp(clientApp(configuration));
    AccountCommand account{line, name, rest, *auth};
    return command->account(account);
  }
  return runDatabaseCommand(line, *command, rest, data);
}

} // namespace

int main(int argc, char** argv) {
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = 0;
  try {
    status = run(args);
  } catch (const UsageError& error) {
    printError(error.message);
    if (error.showUsage) std::fputs(kUsageLine, stderr);
    status = kExitUsage;
  } catch (const Failure& failure) {
    printError(failure.message);
    status = kExitFailed;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // The database's threads are left running; nothing more needs their work.
  std::_Exit(status);
}
