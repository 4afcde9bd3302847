// Signals that end a batch command's work.
#include "app/BatchSignals.h"

#include "platform/Signals.h"

namespace app {
namespace {

constexpr uint32_t kTickMs = 20;

}  // namespace

TBatchSignals::TBatchSignals(platform::TApplication& app) : Timer(app.CreateTimer()) {
  Timer->SetInterval(kTickMs);
  Timer->SetOnTimer([&app] {
    if (platform::StopRequested() && !app.Terminated()) app.Terminate();
  });
  Timer->SetEnabled(true);
}

TBatchSignals::~TBatchSignals() {
  Timer->SetEnabled(false);
  Timer->SetOnTimer(nullptr);
}

}  // namespace app
