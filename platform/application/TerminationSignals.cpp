/*
 * Turns SIGINT and SIGTERM into bytes in one process-wide pipe, which an event loop polls through
 * readFd() and empties through drain().
 */
#include "platform/application/TerminationSignals.h"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace vod {
namespace {

// Made on first use, never closed: a signal may arrive at any time after.
int gTerminationPipe[2] = {-1, -1};

void onTerminationSignal(int) {
  char byte = 1;
  [[maybe_unused]] ssize_t written = ::write(gTerminationPipe[1], &byte, 1);
}

} // namespace

struct TerminationSignals::Saved {
  struct sigaction oldInt {};
  struct sigaction oldTerm {};
};

TerminationSignals::TerminationSignals() {
  // A later instance reuses the pipe. When pipe2 fails, saved_ stays null, so ok() is false and
  // the destructor has no handlers to restore.
  if (gTerminationPipe[0] < 0 && ::pipe2(gTerminationPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  saved_ = std::make_unique<Saved>();
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &saved_->oldInt);
  ::sigaction(SIGTERM, &action, &saved_->oldTerm);
}

TerminationSignals::~TerminationSignals() {
  if (!saved_) return;
  ::sigaction(SIGINT, &saved_->oldInt, nullptr);
  ::sigaction(SIGTERM, &saved_->oldTerm, nullptr);
}

int TerminationSignals::readFd() const {
  return gTerminationPipe[0];
}

void TerminationSignals::drain() {
  char drained[16];
  // Several signals may have left several bytes. The pipe is non-blocking, so read returns -1 once
  // it is empty and the loop ends instead of hanging.
  while (::read(gTerminationPipe[0], drained, sizeof drained) > 0) {
  }
}

} // namespace vod
