// The ground a batch command works on.
#include "app/BatchJob.h"

#include <exception>

#include "app/BatchCommands.h"

namespace app {

TBatchJob::TBatchJob(TFtdiChoice& ftdi, const TCommandLine& line)
    : Scope(&App, &Dialogs, nullptr, ftdi.Library.get()) {
  Console.SetQuiet(line.Quiet);
  try {
    Session = std::make_unique<TSession>(App);
  } catch (const std::exception& error) {
    Say(error.what());
    return;
  }
  Session->UseInterface(ftdi, line.Interface);
  if (line.SpeedGiven) Session->SpeedChoice = line.Speed;
  Events = std::make_unique<TConsoleEvents>(App, Console, Session->ConfigRef());
}

// The events and the session go before the platform they use is uninstalled.
TBatchJob::~TBatchJob() {
  Events.reset();
  Session.reset();
}

TDiscovery TBatchJob::Discover(uint8_t n) {
  Session->Sought = {};
  Session->Sought[n] = true;
  return Session->Discover(
      [this](const std::string& text, bool newLine) { Events->Print(text, newLine); });
}

int OpenInterface(const TInterfaceFactory& createInterface, const std::string& spec,
                  TFtdiChoice& ftdi) {
  std::string error;
  if (createInterface(spec, ftdi, error) && ftdi.Library != nullptr) return 0;
  Say(error.empty() ? "cannot use the interface " + spec : error);
  return ftdi.Missing ? batch_no_drive : batch_usage;
}

}  // namespace app
