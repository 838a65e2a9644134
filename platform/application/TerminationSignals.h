// TerminationSignals: SIGINT and SIGTERM delivered to an event loop as a readable descriptor.
//
// While a TerminationSignals lives, either signal only writes a byte to a pipe (which is all a
// signal handler may safely do); the event loop watches readFd() and, when it becomes readable,
// calls drain() and ends the app. The previous handlers come back when it goes. The pipe is made
// once per process and kept.
//
// Thread safety: make and destroy it on the thread that runs the event loop; one at a time.
#pragma once

#include <memory>

namespace vod {

class TerminationSignals {
 public:
  // Installs the handlers; when no pipe can be made, nothing is installed and ok() is false.
  TerminationSignals();
  ~TerminationSignals(); // restores the previous handlers
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  bool ok() const { return saved_ != nullptr; }
  // The pipe's reading end (non-blocking): readable once a signal has arrived. REQUIRES: ok().
  int readFd() const;
  // Reads what the signals wrote, so that the descriptor is no longer readable.
  void drain();

 private:
  struct Saved; // the handlers to restore
  std::unique_ptr<Saved> saved_;
};

} // namespace vod
