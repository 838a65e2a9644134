// CompletedViewController: the finished task list, tab 1 (TaskListViewController with "Status" 1
// and the cell CompTableViewCell, "LabelCell"). Each load shows the overlay, without ignoring
// touches, until its initial data has come (also when it is empty or its read is cancelled); each
// appearance loads segment 0 when the user has any task.
//
// Thread safety: main queue only.
#pragma once

#include "app/TaskListViewController.h"

namespace vod::app {

class CompTableViewCell : public TaskTableViewCell {
 public:
  CompTableViewCell() : TaskTableViewCell("LabelCell") {}
};

class CompletedViewController : public TaskListViewController {
 public:
  CompletedViewController();

  void viewDidLoad() override;
  void viewDidAppear(bool animated) override;

 protected:
  void loadStarted(bool fromAppearance) override;
  void initialLoadFinished() override;

 private:
  bool overlayShown_ = false;
};

} // namespace vod::app
