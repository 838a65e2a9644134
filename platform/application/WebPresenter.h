// WebPresenter: opens a web page in the person's own browser, by starting the desktop's URL opener
// ("xdg-open") with the page's URL as its single argument. The opener is started with posix_spawnp
// and an argument vector, never through a shell, so nothing in the URL is read as a command; only an
// absolute https URL is opened (anything else, "http:" included, is refused before anything runs).
// The opener runs on its own and is reaped when it exits; the page itself is the browser's.
//
// Tests replace the launcher (what starts the argument vector) to see the vector without starting
// anything, or point the opener at a program of their own.
//
// Thread safety: a presenter is immutable; every member may be called from any thread.
#pragma once

#include "platform/text/Error.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vod {

inline constexpr const char* kWebPresenterErrorDomain = "WebPresenterErrorDomain";
// The URL is not an absolute https URL.
inline constexpr int64_t kWebPresenterErrorRefusedURL = 1;
// The opener could not be started.
inline constexpr int64_t kWebPresenterErrorCannotLaunch = 2;

class WebPresenter {
 public:
  // Starts argv (argv[0] is looked up on PATH) and returns at once: nothing, or why it could not.
  using Launcher = std::function<OptionalError(const std::vector<std::string>& argv)>;

  // The process's presenter (xdg-open through posix_spawnp), made on first use.
  static std::shared_ptr<WebPresenter> shared();
  // Test support: replaces the shared presenter (nullptr makes the next shared() new).
  static void setSharedForTesting(std::shared_ptr<WebPresenter> presenter);

  // `launcher` empty: spawnDetached.
  explicit WebPresenter(std::string opener = "xdg-open", Launcher launcher = nullptr);

  const std::string& opener() const { return opener_; }
  // Whether a page can be opened: the opener is an executable on PATH (or a path to one); always
  // true with a launcher of the caller's.
  bool isAvailable() const;
  // Starts {opener, url}; kWebPresenterErrorRefusedURL for anything but an absolute https URL,
  // else the launcher's answer.
  OptionalError openURL(std::string_view url) const;

  // posix_spawnp of argv with the process's environment; the child is waited for on a global
  // queue. kWebPresenterErrorCannotLaunch (with the system's reason) when it cannot be started.
  static OptionalError spawnDetached(const std::vector<std::string>& argv);

 private:
  const std::string opener_;
  const Launcher launcher_;
};

} // namespace vod
