#pragma once
// An in-process rescue on the virtual drive and a virtual clock, for the tests of the rescue
// procedure: a discovery of the drive as the program makes it, then the rescue on events that
// draw nothing. The interface, port, drive and view stay for the test to look at.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "archive/Atr.h"
#include "archive/SectorStates.h"
#include "platform/headless/HeadlessApplication.h"
#include "sim/VirtualInterface.h"
#include "sio/Atari.h"
#include "sio/Protocol.h"
#include "sio/Tenfifty.h"
#include "tests/support/InProcessRescue.h"
#include "tests/support/ProgramFixture.h"
#include "tests/support/PtyDrive.h"
#include "tests/support/RecordingView.h"
#include "tests/support/TempDir.h"
#include "tests/support/VirtualClock.h"
#include "transfer/Rescue.h"

namespace testsupport {

class TRescueFixture : public ::testing::Test {
 protected:
  // One rescue of image with the virtual drive's options (pace=fast unless they say), after a
  // discovery of the drive, at the speed asked for.
  transfer::TRescueResult Rescue(const TTestImage& image, const std::string& options,
                                 sio::TLinkTiming rescueLink = {},
                                 sio::TLinkTiming discoveryLink = {},
                                 sio::TSpeedChoice speed = {}) {
    WriteBytes(Dir / "source.atr", image.File);
    std::string error;
    std::string spec = "image=" + (Dir / "source.atr").string();
    if (options.find("pace=") == std::string::npos) spec += ",pace=fast";
    if (!options.empty()) spec += "," + options;
    Interface = sim::CreateVirtualInterface(spec, error);
    EXPECT_NE(Interface, nullptr) << error;
    if (Interface == nullptr) return {};
    Port =
        std::make_unique<sio::TAtari>(*Interface, sio::TCommandWiring{},
                                      [this](const std::string& text) { Errors.push_back(text); });
    Port->SetLinkTiming(discoveryLink);
    EXPECT_TRUE(Port->Open());
    EXPECT_TRUE(Port->SetPokeyDivisor(sio::kStandardDivisor));
    Drive = std::make_unique<sio::TTenfifty>(*Port, sio::kDeviceD1);
    EXPECT_TRUE(Drive->GetStatus());
    Drive->GetPercom();
    Port->SetLinkTiming(rescueLink);
    View = std::make_unique<TRecordingView>((Dir / OutName).string(), &Time.Clock);
    transfer::TRescueContext context{App, *View, *Port, AtrImage, States, speed, Options};
    context.StopAsked = StopAsked;
    return RescueInProcess(context, *Drive, View->Out);
  }

  Bytes Image() const { return ReadBytes(Dir / OutName); }

  std::string OutName = "disk.atr";  // the image's name in Dir; .atx gives an ATX image
  TTempDir Dir{"pelmo-faults"};
  TVirtualClockScope Time;
  platform::THeadlessApplication App{-1, stderr};
  std::unique_ptr<sim::TVirtualInterface> Interface;
  std::unique_ptr<sio::TAtari> Port;
  std::unique_ptr<sio::TTenfifty> Drive;
  std::unique_ptr<TRecordingView> View;
  archive::TAtr* AtrImage = nullptr;
  std::unique_ptr<archive::TSectorStates> States;
  transfer::TRescueOptions Options;  // passes, report, picture, resume
  std::function<bool()> StopAsked;   // asked between exchanges: true stops the reading
  std::vector<std::string> Errors;
};

}  // namespace testsupport
