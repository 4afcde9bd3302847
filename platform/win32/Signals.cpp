#include "platform/Signals.h"

#include <windows.h>

#include <atomic>

namespace platform {
namespace {

std::atomic<bool> gStop{false};
std::atomic<bool> gInstalled{false};

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      gStop = true;
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends when this returns: held here, the main thread writes the partial
      // image and exits, which ends this thread too. The system waits a few seconds at most.
      gStop = true;
      ::Sleep(10000);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void InstallSignalHandlers() {
  gStop = false;
  if (gInstalled.exchange(true)) return;
  // A process started with Ctrl-C ignored (start /b) stays so: Ctrl-Break still stops it.
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool StopRequested() { return gStop; }

void RequestStop() { gStop = true; }

}  // namespace platform
