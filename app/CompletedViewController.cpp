/*
 * Puts the overlay around each load of the shared task list: loadStarted raises it and
 * initialLoadFinished takes it down, with overlayShown_ remembering whether it is up.
 */
#include "app/CompletedViewController.h"

#include "platform/threads/DispatchQueue.h"

namespace vod::app {

CompletedViewController::CompletedViewController()
    : TaskListViewController(Kind{1, "LabelCell", "¿Desea revisar esta tarea?", "Revisar",
                                  [] { return std::make_shared<CompTableViewCell>(); }}) {
  setTitle("Completadas");
}

void CompletedViewController::viewDidLoad() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  TaskListViewController::viewDidLoad();
  navigationItem().setHidesBackButton(true);
}

void CompletedViewController::viewDidAppear(bool) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  loadOnAppearance();
}

void CompletedViewController::loadStarted(bool) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  overlayShown_ = true;
  actInd_->showActivityIndicator(view());
}

void CompletedViewController::initialLoadFinished() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  // A finish with no overlay up, such as a second one for the same load, is dropped here, so the
  // overlay is not hidden twice.
  if (!overlayShown_) return;
  overlayShown_ = false;
  actInd_->hideActivityIndicator();
}

} // namespace vod::app
