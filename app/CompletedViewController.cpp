#include "app/CompletedViewController.h"

namespace vod::app {

CompletedViewController::CompletedViewController()
    : TaskListViewController(Kind{1, "LabelCell", "¿Desea revisar esta tarea?", "Revisar",
                                  [] { return std::make_shared<CompTableViewCell>(); }}) {
  setTitle("Completadas");
}

void CompletedViewController::viewDidLoad() {
  TaskListViewController::viewDidLoad();
  navigationItem().setHidesBackButton(true);
}

void CompletedViewController::viewDidAppear(bool) {
  loadOnAppearance();
}

void CompletedViewController::loadStarted(bool) {
  overlayShown_ = true;
  actInd_->showActivityIndicator(view());
}

void CompletedViewController::initialLoadFinished() {
  if (!overlayShown_) return;
  overlayShown_ = false;
  actInd_->hideActivityIndicator();
}

} // namespace vod::app
