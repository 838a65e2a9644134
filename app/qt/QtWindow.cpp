#include "app/qt/QtWindow.h"

#include "app/qt/HostWindow.h"

#include <QApplication>
#include <QMetaObject>

namespace vod::qtui {

int runQtWindow(int argc, char** argv, const std::function<void()>& launch) {
  QApplication application(argc, argv);
  MainLoopBridge bridge; // from here this thread runs the main queue
  HostWindow host(bridge);
  if (launch) launch();
  host.sync(true);
  host.show();
  return application.exec();
}

void requestQuit() {
  QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

} // namespace vod::qtui
