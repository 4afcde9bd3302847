// The process-wide platform instances and their defaults: a silent sound output, and dialogs
// that answer nothing and print their boxes on stderr, until start-up installs the real ones.
#include <atomic>
#include <cstdio>
#include <exception>

#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "platform/Errors.h"
#include "platform/FtdiLibrary.h"
#include "platform/SoundOutput.h"

namespace platform {
namespace {

class TSilentSound final : public TSoundOutput {
 public:
  void PlayResource(const std::string& /*name*/) override {}
};

class TStderrDialogs final : public TDialogs {
 public:
  bool ExecuteSave(const TSaveDialogOptions& /*options*/, std::string& /*fileName*/) override {
    return false;
  }
  bool ExecuteOpen(const TOpenDialogOptions& /*options*/, std::string& /*fileName*/) override {
    return false;
  }
  TModalResult Question(const std::string& /*caption*/, const std::string& /*message*/,
                        TModalResult /*preferred*/ = TModalResult::mrYes) override {
    return TModalResult::mrNo;
  }
  void ShowMessage(const std::string& text) override { std::fprintf(stderr, "%s\n", text.c_str()); }
  void ShowError(const std::string& text) override { std::fprintf(stderr, "%s\n", text.c_str()); }
};

TSilentSound gSilentSound;
TStderrDialogs gStderrDialogs;
TApplication* gApp = nullptr;
TDialogs* gDialogs = &gStderrDialogs;
// Player threads read it while start-up or shut-down may replace it.
std::atomic<TSoundOutput*> gSound{&gSilentSound};
TFtdiLibrary* gFtdi = nullptr;

}  // namespace

void TApplication::Guarded(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& error) {
    ReportError(error.what());
  } catch (...) {
    ReportError("Unknown error");
  }
}

TApplication& App() {
  if (gApp == nullptr) throw EProgramError("no application installed");
  return *gApp;
}
void SetApp(TApplication* app) { gApp = app; }

TDialogs& Dialogs() { return *gDialogs; }
void SetDialogs(TDialogs* dialogs) { gDialogs = dialogs != nullptr ? dialogs : &gStderrDialogs; }

TSoundOutput& Sound() { return *gSound; }
void SetSound(TSoundOutput* sound) { gSound = sound != nullptr ? sound : &gSilentSound; }
bool SoundIsSilent() { return gSound.load() == &gSilentSound; }

TFtdiLibrary& Ftdi() {
  if (gFtdi == nullptr) throw EProgramError("no FTDI library installed");
  return *gFtdi;
}
void SetFtdi(TFtdiLibrary* library) { gFtdi = library; }

}  // namespace platform
