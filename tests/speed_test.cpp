// Reading at high speed: which speed the rescue finds for each kind of drive, the sector read
// again at standard speed when it fails at high speed, the rest of the disk at standard speed
// after three such sectors, and every density byte for byte at the wire's own timing. In-process
// on the virtual drive and a virtual clock; the batch command's choice of speed on the binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "sim/Trace.h"
#include "sio/Protocol.h"
#include "tests/support/PtyDrive.h"
#include "tests/support/RescueFixture.h"
#include "transfer/Rescue.h"
#include "transfer/Speed.h"

namespace {

using testsupport::MakeTestImage;
using testsupport::TTestImage;

using SpeedTest = testsupport::TRescueFixture;

struct TDetectCase {
  const char* Name;
  std::string Drive;  // the virtual drive's options
  sio::TSpeed::TKind Kind;
  uint16_t Divisor;
};

class SpeedDetection : public SpeedTest, public ::testing::WithParamInterface<TDetectCase> {};

// The fastest speed the drive answers correctly is the one the disk is read at, and the screen
// says which; the image is the disk's whatever the speed.
TEST_P(SpeedDetection, FindsTheFastestTheDriveAnswers) {
  const TDetectCase& c = GetParam();
  const TTestImage source = MakeTestImage("SD", 21);
  const transfer::TRescueResult result = Rescue(source, c.Drive);
  EXPECT_EQ(result.Outcome, transfer::rescue_completed);
  EXPECT_EQ(result.Speed.Kind, c.Kind);
  EXPECT_EQ(result.Speed.Divisor, c.Divisor);
  EXPECT_EQ(Image(), source.File);
  EXPECT_EQ(View->Lines.at(2), transfer::SpeedLine(c.Divisor));  // after the format line
  // The bus is back at its standard speed afterwards.
  EXPECT_EQ(Drive->Speed().Kind, sio::TSpeed::speed_standard);
  EXPECT_NEAR(Port->BitRate(), 3000000.0 / 159, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Drives, SpeedDetection,
    ::testing::Values(
        TDetectCase{"standard", "", sio::TSpeed::speed_standard, 40},
        TDetectCase{"ultra10", "speed=ultra:10", sio::TSpeed::speed_ultra, 10},
        TDetectCase{"ultra9", "speed=ultra:9", sio::TSpeed::speed_ultra, 9},
        TDetectCase{"ultra8", "speed=ultra:8", sio::TSpeed::speed_ultra, 8},
        TDetectCase{"ultra6", "speed=ultra:6", sio::TSpeed::speed_ultra, 6},
        TDetectCase{"xf551", "drive=percom,speed=xf551", sio::TSpeed::speed_xf551, 16},
        TDetectCase{"garbage_answer", "speed=garbage", sio::TSpeed::speed_standard, 40}),
    [](const auto& info) { return std::string(info.param.Name); });

// Every density, at a high speed, with the wire's own timing (COMMAND, bytes, the drive's
// latencies all as on a real bus), byte for byte.
TEST_F(SpeedTest, EveryDensityReadsByteForByteAtHighSpeed) {
  for (const char* density : {"SD", "ED", "DD"}) {
    SCOPED_TRACE(density);
    const TTestImage source = MakeTestImage(density, 23);
    const transfer::TRescueResult result = Rescue(source, "drive=percom,speed=ultra:8,pace=wire");
    EXPECT_EQ(result.Outcome, transfer::rescue_completed);
    EXPECT_EQ(result.Speed.Divisor, 8);
    EXPECT_EQ(result.BadSectors, 0);
    EXPECT_EQ(Image(), source.File);
  }
}

// A sector that fails at high speed is asked again at standard speed before any recovery: read
// there, it is good; the next sector is at high speed again.
TEST_F(SpeedTest, ASectorFailingAtHighSpeedIsReadAtStandardSpeed) {
  const TTestImage source = MakeTestImage("SD", 25);
  const transfer::TRescueResult result = Rescue(source, "speed=ultra:8,hsbad=100/300");
  EXPECT_EQ(result.Outcome, transfer::rescue_completed);
  EXPECT_EQ(result.BadSectors, 0);
  EXPECT_EQ(result.AtStandard, 2);
  EXPECT_FALSE(result.SwitchedToStandard);
  EXPECT_EQ(Image(), source.File);
  for (const std::string& line : View->Lines) {
    EXPECT_EQ(line.find("Trying to recover"), std::string::npos) << line;
  }
  // The speed's end line comes after the counts.
  const auto bad = std::find(View->Lines.begin(), View->Lines.end(), "0 bad sectors detected.");
  ASSERT_NE(bad, View->Lines.end());
  ASSERT_NE(bad + 1, View->Lines.end());
  EXPECT_EQ(bad[1], "Speed: divisor 8, 2 sectors at standard speed.");
  // Sector 101 went out at high speed again: its frame was taken at divisor 8's rate.
  bool highAfter = false;
  double rate = 0;
  for (const sim::TTraceEvent& event : Interface->Trace()) {
    if (event.Kind == sim::trace_settings && event.Text.rfind("bit rate ", 0) == 0) {
      rate = std::stod(event.Text.substr(9));
    }
    if (event.Kind == sim::trace_frame_taken && event.Bytes.size() == 5 && event.Bytes[1] == 'R' &&
        event.Bytes[2] == 101 && event.Bytes[3] == 0) {
      highAfter = std::fabs(rate - 3000000.0 / 50.75) < 1;
    }
  }
  EXPECT_TRUE(highAfter);
}

// Three sectors in a row that fail at high speed: the rest of the disk at standard speed, said
// in one line.
TEST_F(SpeedTest, ThreeHighSpeedFailuresInARowPutTheRestAtStandardSpeed) {
  const TTestImage source = MakeTestImage("SD", 27);
  const transfer::TRescueResult result = Rescue(source, "speed=ultra:8,hsbad=50-52/200");
  EXPECT_EQ(result.Outcome, transfer::rescue_completed);
  EXPECT_TRUE(result.SwitchedToStandard);
  EXPECT_EQ(result.AtStandard, 3);  // 200 comes after the switch: read at standard anyway
  EXPECT_EQ(result.BadSectors, 0);
  EXPECT_EQ(Image(), source.File);
  size_t said = 0;
  for (const std::string& line : View->Lines) {
    said += line == "High speed failed on 3 sectors in a row: the rest at standard speed.";
  }
  EXPECT_EQ(said, 1u);
}

// --speed standard reads at the standard speed and asks no drive for another.
TEST_F(SpeedTest, StandardMeansNoProbe) {
  const TTestImage source = MakeTestImage("SD", 29);
  const transfer::TRescueResult result =
      Rescue(source, "speed=ultra:8", {}, {}, {sio::TSpeedChoice::choose_standard, 40});
  EXPECT_EQ(result.Speed.Kind, sio::TSpeed::speed_standard);
  EXPECT_EQ(Image(), source.File);
  for (const sim::TTraceEvent& event : Interface->Trace()) {
    if (event.Kind == sim::trace_frame_taken) {
      EXPECT_NE(event.Bytes.at(1), 0x3F);
      EXPECT_EQ(event.Bytes.at(1) & 0x80, 0);
    }
  }
  for (const std::string& line : View->Lines) EXPECT_EQ(line.rfind("Speed:", 0), std::string::npos);
}

// A divisor asked for that the interface cannot make is refused before any sector is read; one
// the interface makes but the drive does not answer at is read at standard speed.
TEST_F(SpeedTest, ADivisorAskedForMustBeMadeAndAnswered) {
  const TTestImage source = MakeTestImage("SD", 31);
  {
    const transfer::TRescueResult result = Rescue(source, "speed=ultra:0,maxrate=100000", {}, {},
                                                  {sio::TSpeedChoice::choose_divisor, 0});
    EXPECT_EQ(result.Outcome, transfer::rescue_speed_refused);
    EXPECT_EQ(View->Lines.back(), "Can't read at divisor 0: the interface cannot make that speed");
    EXPECT_FALSE(std::filesystem::exists(Dir / "disk.atr"));
  }
  {
    const transfer::TRescueResult result =
        Rescue(source, "", {}, {}, {sio::TSpeedChoice::choose_divisor, 8});
    EXPECT_EQ(result.Outcome, transfer::rescue_completed);
    EXPECT_EQ(result.Speed.Kind, sio::TSpeed::speed_standard);
    EXPECT_EQ(View->Lines.at(1), "No answer at divisor 8: reading at standard speed.");
    EXPECT_EQ(Image(), source.File);
  }
}

}  // namespace
