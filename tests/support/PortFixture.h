#pragma once
// What the tests of the bus port and the FTDI layer set up around the code under test: dialogs
// that record what they show, a configuration over an INI file of the test's own, the field a
// port reads it through, and the virtual interface installed as the FTDI library.
// Trap: TearDown uninstalls the library and the dialogs; a fixture that owns a port or a drive
// must release it before calling TPortTest::TearDown.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "app/Pelmo.h"
#include "platform/FtdiLibrary.h"
#include "sim/VirtualInterface.h"
#include "sio/Atari.h"
#include "sio/D2XX.h"
#include "tests/support/RecordingDialogs.h"
#include "ui/Config.h"

namespace testsupport {

// A path in the temporary folder that only the running test uses: the process, the suite and
// the test's names, then stem.
std::filesystem::path TempPath(const std::string& stem);

// The virtual interface of options, installed as the FTDI library; null (and a failure) when
// options are refused.
std::unique_ptr<sim::TVirtualInterface> InstallVirtual(const std::string& options);

// Base is ::testing::Test or a ::testing::TestWithParam.
template <typename Base = ::testing::Test>
class TPortTest : public Base {
 protected:
  void SetUp() override {
    platform::SetDialogs(&Dialogs);
    IniPath = TempPath(".ini");
    Config = std::make_unique<ui::TConfig>(IniPath.string());
    Field = Config.get();
  }
  void TearDown() override {
    Ftdi.reset();
    platform::SetFtdi(nullptr);
    platform::SetDialogs(nullptr);
    std::filesystem::remove(IniPath);
  }

  sim::TVirtualInterface& Install(const std::string& options) {
    Ftdi.reset();
    Interface = InstallVirtual(options);
    return *Interface;
  }

  // A bus port on the installed FTDI library, wired as the configuration says, its failures
  // shown in Dialogs as the program shows them.
  sio::TAtari MakePort() {
    return sio::TAtari(platform::Ftdi(), app::CommandWiring(*Config), Report());
  }
  sio::TD2XX::TErrorReport Report() {
    return [this](const std::string& text) { Dialogs.ShowError(text); };
  }
  // The FTDI layer on the installed library, made at the first use in a test.
  sio::TD2XX& D2XX() {
    if (Ftdi == nullptr) Ftdi = std::make_unique<sio::TD2XX>(platform::Ftdi(), Report());
    return *Ftdi;
  }

  // How many events of kind the virtual interface has traced.
  size_t Count(sim::TTraceKind kind) const {
    size_t n = 0;
    for (const sim::TTraceEvent& event : Interface->Trace()) n += event.Kind == kind;
    return n;
  }

  TRecordingDialogs Dialogs;
  std::filesystem::path IniPath;
  std::unique_ptr<ui::TConfig> Config;
  ui::TConfig* Field = nullptr;
  std::unique_ptr<sim::TVirtualInterface> Interface;
  std::unique_ptr<sio::TD2XX> Ftdi;
};

}  // namespace testsupport
