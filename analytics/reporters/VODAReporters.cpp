#include "analytics/reporters/VODAReporters.h"

#include "analytics/engine/VODAMeasurement.h"
#include "analytics/interface/ZEDUrazodivu.h"
#include "analytics/reporters/VODAScreenViewReporter.h"
#include "analytics/reporters/VODASessionReporter.h"

namespace vod {

void VODARegisterReporters() {
  ZEDUrazodivu::setScreenParametersSource(
      [] { return VODAScreenViewReporter::sharedInstance()->screenParameters(); });
  VODAScreenViewReporter::installHooks();
  VODAMeasurement::registerStartUpReporter("session", [](VODAMeasurement& engine) {
    engine.setSessionReporterOnWorkerQueue(std::make_shared<VODASessionReporter>(engine.persistedConfig()));
  });
}

} // namespace vod
