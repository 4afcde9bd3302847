// The rescue procedure on drives and links that misbehave, in-process on the virtual drive and a
// virtual clock: the counts always agree with the image, a sector is never another's, and a
// drive that has gone costs seconds, not the whole disk's timeouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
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
#include "tests/support/PtyDrive.h"
#include "tests/support/RecordingView.h"
#include "tests/support/RescueFixture.h"
#include "tests/support/TempDir.h"
#include "tests/support/VirtualClock.h"
#include "transfer/Rescue.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using testsupport::ReadBytes;

using RescueFaults = testsupport::TRescueFixture;

// A PERCOM geometry beyond the disk: the image has the drive's geometry, the sectors the drive
// cannot give are counted bad, and counts, states and file agree.
TEST_F(RescueFaults, CountsAndImageAgreeForAGeometryBeyondTheDisk) {
  const testsupport::TTestImage source = testsupport::MakeTestImage("SD", 3);
  const transfer::TRescueResult result = Rescue(source, "drive=percom,percom=40/26/128");
  EXPECT_EQ(result.Outcome, transfer::rescue_completed);
  EXPECT_EQ(result.Total, 1040);
  EXPECT_EQ(result.SectorsRead, 720);
  EXPECT_EQ(result.BadSectors, 320);
  ASSERT_NE(States, nullptr);
  EXPECT_EQ(States->Count(archive::sect_bad_status), 320);
  EXPECT_EQ(States->Count(archive::sect_ok_status) + States->Count(archive::sect_empty_status),
            720);
  const Bytes image = Image();
  ASSERT_EQ(image.size(), 16u + 1040 * 128);
  EXPECT_TRUE(std::equal(source.File.begin() + 16, source.File.end(), image.begin() + 16));
  EXPECT_TRUE(
      std::all_of(image.begin() + 16 + 720 * 128, image.end(), [](uint8_t b) { return b == 0; }));
}

// A drive switched off: three sectors without any answer end the reading well within 30 s, and
// what was read is kept.
TEST_F(RescueFaults, ADriveSwitchedOffEndsTheReadingWithinThirtySeconds) {
  for (const char* density : {"SD", "DD"}) {
    SCOPED_TRACE(density);
    // The other density's partial image is of another disk: never resumed, so gone first.
    fs::remove(Dir / "disk.partial.atr");
    fs::remove(Dir / "disk.partial.txt");
    const testsupport::TTestImage source = testsupport::MakeTestImage(density, 5);
    const transfer::TRescueResult result = Rescue(source, "drive=percom,off=100");
    EXPECT_EQ(result.Outcome, transfer::rescue_drive_silent);
    EXPECT_EQ(result.Done, 102);
    EXPECT_EQ(result.SectorsRead, 99);
    const double since = View->EndTime - View->FirstAttempt(100);
    EXPECT_LT(since, 30.0);
    const Bytes partial = ReadBytes(Dir / "disk.partial.atr");
    ASSERT_EQ(partial.size(), source.File.size());
    for (uint16_t n = 1; n < 100; ++n) {
      ASSERT_TRUE(std::equal(partial.begin() + static_cast<std::ptrdiff_t>(source.Place(n)),
                             partial.begin() + static_cast<std::ptrdiff_t>(source.Place(n + 1)),
                             source.File.begin() + static_cast<std::ptrdiff_t>(source.Place(n))))
          << n;
    }
    EXPECT_FALSE(fs::exists(Dir / "disk.atr"));
  }
}

// Frames shorter than the format are waited for as long as a frame takes, not the completion's
// ten seconds: a short sector costs its recoveries, seconds in all.
TEST_F(RescueFaults, ShortFramesCostSecondsNotMinutes) {
  const testsupport::TTestImage source = testsupport::MakeTestImage("SD", 7);
  const transfer::TRescueResult result = Rescue(source, "short=5");
  EXPECT_EQ(result.Outcome, transfer::rescue_completed);
  EXPECT_EQ(result.BadSectors, 1);
  EXPECT_LT(View->FirstAttempt(6) - View->FirstAttempt(5), 5.0);
  // Nothing of the short frames is left on the line for the next command.
  EXPECT_EQ(Drive->GetStatus().Failure, sio::fail_none);
}

// A link that holds every answer 60 ms: with an acknowledge timeout that allows for it the disk
// reads byte for byte. With the standard 50 ms no answer is ever in time, and none of the late
// ones is taken for a later request: the drive counts as not answering, and a read once the
// timeout allows for the link again brings its own sector.
TEST_F(RescueFaults, LateAnswersAreNeverTakenForTheNextRequest) {
  const testsupport::TTestImage source = testsupport::MakeTestImage("SD", 9);
  {
    const transfer::TRescueResult result = Rescue(source, "latency=60", {100}, {100});
    EXPECT_EQ(result.Outcome, transfer::rescue_completed);
    EXPECT_EQ(result.BadSectors, 0);
    EXPECT_EQ(Image(), source.File);
  }
  {
    const transfer::TRescueResult result = Rescue(source, "latency=60", {}, {100});
    EXPECT_EQ(result.Outcome, transfer::rescue_no_drive);
    EXPECT_FALSE(fs::exists(Dir / "disk.partial.atr"));
    // Sector by sector: every read too late is a failure, and the late answers it leaves on
    // the line never reach the next read.
    for (uint16_t n = 10; n < 15; ++n) {
      const sio::TAnswer late = Drive->ReadSector(n);
      EXPECT_FALSE(late) << n;
      EXPECT_EQ(late.Failure, sio::fail_no_answer) << n;
    }
    Port->SetLinkTiming({100});
    const sio::TAnswer twenty = Drive->ReadSector(20);
    ASSERT_TRUE(twenty);
    EXPECT_EQ(twenty.Data, source.Sector(20));
    const sio::TAnswer twentyOne = Drive->ReadSector(21);
    ASSERT_TRUE(twentyOne);
    EXPECT_EQ(twentyOne.Data, source.Sector(21));
  }
}

// The interface pulled out during the reading: one error for the whole loss, the drive's
// commands fail at once, the partial image keeps what was read.
TEST_F(RescueFaults, AnUnpluggedInterfaceIsOneErrorAndAPartialImage) {
  const testsupport::TTestImage source = testsupport::MakeTestImage("ED", 11);
  const transfer::TRescueResult result = Rescue(source, "drive=percom,unplug=500");
  EXPECT_EQ(result.Outcome, transfer::rescue_interface_lost);
  EXPECT_EQ(result.Done, 499);
  EXPECT_EQ(Errors.size(), 1u);
  EXPECT_TRUE(Port->DeviceLost());
  EXPECT_LT(View->EndTime - View->FirstAttempt(500), 2.0);
  const Bytes partial = ReadBytes(Dir / "disk.partial.atr");
  EXPECT_TRUE(std::equal(partial.begin(),
                         partial.begin() + static_cast<std::ptrdiff_t>(source.Place(500)),
                         source.File.begin()));
}

}  // namespace
