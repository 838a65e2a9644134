/*
 * Checks that a URL is https with a host, then passes it as one argument to an opener program.
 * openURL builds the argument vector and gives it to the injected launcher or, without one, to
 * spawnDetached. isAvailable makes the matching check beforehand without starting anything. The
 * shared presenter is created and replaced under one mutex.
 */
#include "platform/application/WebPresenter.h"

#include "platform/network/Url.h"
#include "platform/threads/DispatchQueue.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vod {

namespace {

std::mutex& sharedMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<WebPresenter>& sharedPresenter() {
  // Never destroyed: a page may be opened while the process exits.
  static auto* presenter = new std::shared_ptr<WebPresenter>();
  return *presenter;
}

Error webPresenterError(int64_t code, std::string description) {
  return Error(kWebPresenterErrorDomain, code, {{kLocalizedDescriptionKey, Value(std::move(description))}});
}

// The error_code overload makes a missing or unreadable path answer false instead of throwing. The
// regular-file test matters because access with X_OK also succeeds on searchable directories.
bool isExecutableFile(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

} // namespace

std::shared_ptr<WebPresenter> WebPresenter::shared() {
  std::lock_guard lock(sharedMutex());
  std::shared_ptr<WebPresenter>& presenter = sharedPresenter();
  if (!presenter) presenter = std::make_shared<WebPresenter>();
  return presenter;
}

void WebPresenter::setSharedForTesting(std::shared_ptr<WebPresenter> presenter) {
  std::lock_guard lock(sharedMutex());
  sharedPresenter() = std::move(presenter);
}

WebPresenter::WebPresenter(std::string opener, Launcher launcher)
    : opener_(std::move(opener)), launcher_(std::move(launcher)) {}

bool WebPresenter::isAvailable() const {
  if (launcher_) return true;
  if (opener_.empty()) return false;
  // A name with a slash is a path to posix_spawnp too, which then does not search PATH.
  if (opener_.find('/') != std::string::npos) return isExecutableFile(opener_);
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  // Tries each PATH folder in turn and skips empty entries: "/usr/bin::/bin" tests two folders. An
  // unset PATH gives one empty entry and so false.
  while (true) {
    size_t colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    if (!folder.empty() && isExecutableFile(std::filesystem::path(folder) / opener_)) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

OptionalError WebPresenter::openURL(std::string_view url) const {
  std::optional<Url> parsed = Url::parse(url);
  if (!parsed || parsed->scheme() != "https" || parsed->host().empty())
    return webPresenterError(kWebPresenterErrorRefusedURL, "Only an https URL can be opened in the browser.");
  std::vector<std::string> argv{opener_, std::string(url)};
  return launcher_ ? launcher_(argv) : spawnDetached(argv);
}

OptionalError WebPresenter::spawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty())
    return webPresenterError(kWebPresenterErrorCannotLaunch, "Nothing to start.");
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  // posix_spawnp wants char* but leaves the strings unchanged. The pointers borrow from `argv`,
  // which outlives the call, and the list must end in a null pointer.
  for (const std::string& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
  pointers.push_back(nullptr);
  pid_t child = 0;
  // The error number is the return value, not errno, hence strerror(status) below.
  int status = ::posix_spawnp(&child, pointers[0], nullptr, nullptr, pointers.data(), environ);
  if (status != 0)
    return webPresenterError(kWebPresenterErrorCannotLaunch,
                             "Cannot start " + argv[0] + ": " + std::strerror(status));
  // An exited child stays a zombie until it is waited for. The wait holds one queue worker until
  // the opener exits and retries when a signal interrupts it. The exit status is dropped, so a
  // nullopt answer means only that the opener was started.
  DispatchQueue::global()->async([child] {
    int exitStatus = 0;
    while (::waitpid(child, &exitStatus, 0) < 0 && errno == EINTR) {
    }
  });
  return std::nullopt;
}

} // namespace vod
