#pragma once
// TBatchJob: what a batch command runs on, made once the command line is read and its
// interface opened: the headless platform over that interface, the signals that end the work,
// the console, the session with the command line's interface and speed, and the console's
// events; then discovery of D1 and of the one drive the command works on.
// Trap: declared in the command's body, it must outlive everything that uses the session; a
// session that could not be made leaves it not Ready (the reason said in one line).
#include <cstdint>
#include <memory>

#include "app/BatchCommands.h"
#include "app/BatchConsole.h"
#include "app/BatchSignals.h"
#include "app/CommandLine.h"
#include "app/ConsoleEvents.h"
#include "app/Options.h"
#include "app/PlatformScope.h"
#include "app/Session.h"
#include "platform/headless/HeadlessApplication.h"
#include "platform/headless/OptionDialogs.h"

namespace app {

class TBatchJob {
 public:
  TBatchJob(TFtdiChoice& ftdi, const TCommandLine& line);
  ~TBatchJob();
  TBatchJob(const TBatchJob&) = delete;
  TBatchJob& operator=(const TBatchJob&) = delete;

  bool Ready() const { return Session != nullptr; }
  // D1 is always asked first, as the window asks it; of D2 to D4 only drive n.
  TDiscovery Discover(uint8_t n);

  platform::THeadlessApplication App{-1, stderr};
  TBatchConsole Console;
  std::unique_ptr<TSession> Session;
  std::unique_ptr<TConsoleEvents> Events;

 private:
  platform::TOptionDialogs Dialogs{{}, stderr};
  TPlatformScope Scope;
  TBatchSignals Signals{App};
};

// Makes the FTDI library of the command line's --interface: 0, or the exit status with its
// line (a library that is not there is no usable interface; anything else is the command
// line's).
int OpenInterface(const TInterfaceFactory& createInterface, const std::string& spec,
                  TFtdiChoice& ftdi);

}  // namespace app
