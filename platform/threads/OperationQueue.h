// Operations and the queue that runs them.
//
// An Operation is one piece of asynchronous work: the queue calls start() on its own dispatch queue,
// the work may go on elsewhere (a network reply, a timer), and the operation ends only when it calls
// markFinished() itself. A queue starts operations in the order they were added and runs at most
// maxConcurrentOperationCount() of them at once (1 unless set): the next one starts once a running
// one has finished. Cancelling sets the operation's cancelled flag
// and lets the subclass stop; an operation that finishes while it still waits in the queue is taken
// out of it and never started.
//
// Thread safety: every member of both classes may be called from any thread. start() runs on the
// queue's serial dispatch queue; markFinished() may be called from any thread, once or more (only
// the first call counts).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace vod {

class DispatchQueue;

class Operation : public std::enable_shared_from_this<Operation> {
 public:
  Operation() = default;
  virtual ~Operation() = default;
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // Begins the work. REQUIRES: called once, by the queue (or by a test driving it by hand).
  virtual void start() = 0;
  // Sets the cancelled flag. Subclasses stop their work and finish; the base does nothing more.
  virtual void cancel();

  bool isCancelled() const;
  bool isExecuting() const;
  bool isFinished() const;

 protected:
  // Marks the operation as running.
  void markExecuting();
  // Marks it finished and not running and tells its queue; false (and nothing done) when it had
  // already finished.
  bool markFinished();

 private:
  friend class OperationQueue;
  void setFinishObserver(std::function<void()> observer);

  mutable std::mutex mutex_;
  bool cancelled_ = false;
  bool executing_ = false;
  bool finished_ = false;
  std::function<void()> finishObserver_;
};

class OperationQueue {
 public:
  // A serial queue whose operations start on a dispatch queue labelled `name`.
  explicit OperationQueue(std::string name);
  // Cancels every operation still waiting or running.
  ~OperationQueue();
  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  // Queues `operation`; it starts when every operation added before it has finished.
  // REQUIRES: the operation is not in any queue yet.
  void addOperation(std::shared_ptr<Operation> operation);
  // Cancels every waiting operation (in the order they were added), then the running one, so that
  // none of them starts meanwhile.
  void cancelAllOperations();
  // Operations waiting or running.
  size_t operationCount() const;
  // How many operations may run at once (at least 1). Raising it starts waiting operations.
  void setMaxConcurrentOperationCount(size_t count);
  size_t maxConcurrentOperationCount() const;
  const std::string& name() const { return name_; }

 private:
  struct State;
  const std::string name_;
  std::shared_ptr<State> state_;
};

} // namespace vod
