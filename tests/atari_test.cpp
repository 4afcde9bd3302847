// The SIO bus port over the virtual interface: enumeration, the open sequence, POKEY divisors,
// COMMAND wiring, purge and transfers.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Dialogs.h"
#include "sim/VirtualInterface.h"
#include "sio/Atari.h"
#include "sio/D2XX.h"
#include "tests/support/PortFixture.h"
#include "ui/Config.h"

namespace {

class AtariTest : public testsupport::TPortTest<> {};

TEST_F(AtariTest, NoInterfaceNeverAsksForTheList) {
  // A failing list call would show a box and enter LastStatus if it were made.
  Install("devices=0,fail=FT_CreateDeviceInfoList:4,fail=FT_GetDeviceInfoList:4");
  sio::TAtari port = MakePort();
  EXPECT_EQ(port.DeviceCount(), 0u);
  EXPECT_EQ(port.LastStatus, 0u);
  EXPECT_TRUE(Dialogs.Errors.empty());
  EXPECT_EQ(port.Handle(), nullptr);
  EXPECT_EQ(port.PokeyDivisor, 40);
  EXPECT_EQ(port.BaudRate, 19200u);
}

TEST_F(AtariTest, ListsEveryInterfaceOnce) {
  sim::TVirtualInterface& vi = Install("devices=3,serial=AB7");
  sio::TAtari port = MakePort();
  ASSERT_EQ(port.DeviceCount(), 3u);
  EXPECT_EQ(port.LastStatus, 0u);
  std::vector<platform::FT_DEVICE_LIST_INFO_NODE> own(3);
  uint32_t count = 3;
  ASSERT_EQ(vi.FT_GetDeviceInfoList(own.data(), &count), platform::FT_OK);
  EXPECT_EQ(port.DeviceSerial(0), "AB7");
  EXPECT_EQ(port.DeviceSerial(2), "AB9");
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(port.DeviceId(i), std::to_string(own[i].ID));
    EXPECT_EQ(port.DeviceDescription(i), sio::NodeText(own[i].Description));
  }
  EXPECT_EQ(port.DeviceSerial(3), "");
}

TEST_F(AtariTest, OpenSetsTheLineUpForSio) {
  sim::TVirtualInterface& vi = Install("pace=fast");
  sio::TAtari port = MakePort();
  ASSERT_TRUE(port.Open());
  EXPECT_EQ(port.LastStatus, 0u);
  EXPECT_NE(port.Handle(), nullptr);
  const sim::TLineState line = vi.Line(0);
  EXPECT_TRUE(line.Opened);
  EXPECT_DOUBLE_EQ(line.BitRate, 19200.0);
  EXPECT_EQ(line.WordLength, 8);
  EXPECT_EQ(line.StopBits, 0);
  EXPECT_EQ(line.Parity, 0);
  EXPECT_EQ(line.FlowControl, 0);
  EXPECT_FALSE(line.Rts);
  EXPECT_FALSE(line.Dtr);
  EXPECT_FALSE(line.CommandActive);
  EXPECT_EQ(line.ReadTimeout, 10000u);
  EXPECT_EQ(line.WriteTimeout, 10000u);
  EXPECT_EQ(line.BitMask, 0x80);
  EXPECT_EQ(line.BitMode, 0x20);
  EXPECT_EQ(Count(sim::trace_purge), 2u);
  EXPECT_TRUE(Dialogs.Errors.empty());
}

TEST_F(AtariTest, OpenRunsEveryStepAfterAFailure) {
  sim::TVirtualInterface& vi = Install("pace=fast,fail=FT_SetFlowControl:4");
  sio::TAtari port = MakePort();
  EXPECT_FALSE(port.Open());
  EXPECT_EQ(port.LastStatus, platform::FT_IO_ERROR);
  EXPECT_EQ(Dialogs.Errors, std::vector<std::string>{"FT_SetFlowControl - General IO error..."});
  const sim::TLineState line = vi.Line(0);
  EXPECT_EQ(line.ReadTimeout, 10000u);
  EXPECT_EQ(line.BitMode, 0x20);
  EXPECT_EQ(Count(sim::trace_purge), 2u);
}

TEST_F(AtariTest, OpenOrsTheStatusesOfFailingSteps) {
  Install("pace=fast,fail=FT_SetBaudRate:7,fail=FT_SetTimeouts:16");
  sio::TAtari port = MakePort();
  EXPECT_FALSE(port.Open());
  EXPECT_EQ(port.LastStatus, 7u | 16u);
  EXPECT_EQ(Dialogs.Errors.size(), 2u);
}

// An interface that cannot be opened is one box: the steps after it would only fail on the
// invalid handle.
TEST_F(AtariTest, OpenWithoutADeviceShowsOneBox) {
  Install("devices=0");
  sio::TAtari port = MakePort();
  EXPECT_FALSE(port.Open());
  EXPECT_EQ(Dialogs.Errors, std::vector<std::string>{"FT_Open - Device not found..."});
  EXPECT_EQ(port.LastStatus, platform::FT_DEVICE_NOT_FOUND);
  EXPECT_EQ(port.Handle(), nullptr);
}

TEST_F(AtariTest, CloseKeepsTheHandle) {
  sim::TVirtualInterface& vi = Install("pace=fast");
  sio::TAtari port = MakePort();
  ASSERT_TRUE(port.Open());
  const platform::FT_HANDLE handle = port.Handle();
  EXPECT_TRUE(port.Close());
  EXPECT_EQ(port.Handle(), handle);
  EXPECT_FALSE(vi.Line(0).Opened);
  EXPECT_FALSE(port.Close());
  EXPECT_EQ(port.LastStatus, platform::FT_INVALID_HANDLE);
}

// The table is C x (d + 7) to the nearest eighth, C = 6,000,000 / 1,773,447, in FTDI's
// sub-integer code; above 40 the nearest whole divisor.
TEST(AtariDivisor, TableFollowsThePalPokeyClock) {
  const double c = 6000000.0 / 1773447.0;
  const uint32_t codeOfEighths[8] = {0, 3, 2, 4, 1, 5, 6, 7};
  for (uint16_t d = 0; d <= 40; ++d) {
    const long eighths = std::lround(c * (d + 7) * 8);
    const uint32_t expected = static_cast<uint32_t>(eighths / 8) | codeOfEighths[eighths % 8] << 14;
    EXPECT_EQ(sio::TAtari::DivisorCode(d), expected) << d;
  }
  EXPECT_EQ(sio::TAtari::DivisorCode(41), 162u);
  EXPECT_EQ(sio::TAtari::DivisorCode(255), 886u);
}

TEST_F(AtariTest, PokeyDivisorSetsTheRateOfItsCode) {
  struct TCase {
    uint16_t D;
    double Divisor;
  };
  const std::vector<TCase> cases = {{0, 23.625}, {8, 50.75}, {40, 159}, {41, 162}, {100, 362}};
  sim::TVirtualInterface& vi = Install("pace=fast");
  sio::TAtari port = MakePort();
  ASSERT_TRUE(port.Open());
  for (const TCase& c : cases) {
    ASSERT_TRUE(port.SetPokeyDivisor(c.D)) << c.D;
    EXPECT_EQ(port.PokeyDivisor, c.D & 0xFF);
    EXPECT_NEAR(vi.Line(0).BitRate, 3000000.0 / c.Divisor, 0.01) << c.D;
    EXPECT_NEAR(port.BitRate(), 3000000.0 / c.Divisor, 0.01) << c.D;
  }
}

TEST_F(AtariTest, SetPokeyDivisorReportsAFailure) {
  Install("pace=fast,fail=FT_SetDivisor:7");
  sio::TAtari port = MakePort();
  ASSERT_TRUE(port.Open());
  EXPECT_FALSE(port.SetPokeyDivisor(40));
  EXPECT_EQ(Dialogs.Errors, std::vector<std::string>{"FT_SetDivisor - Invalid baud rate..."});
}

TEST_F(AtariTest, CommandFollowsTheConfigurationAtEachCall) {
  struct TCase {
    ui::TModemLine Line;
    bool Inverted;
    bool RtsActive, DtrActive;  // the modem lines while COMMAND is active
    bool RtsIdle, DtrIdle;      // and while it is idle
  };
  const std::vector<TCase> cases = {
      {ui::RTS, false, true, false, false, false},
      {ui::DTR, false, false, true, false, false},
      {ui::RTS, true, false, false, true, false},
      {ui::DTR, true, false, false, false, true},
      // Anything else counts as RTS.
      {static_cast<ui::TModemLine>(7), false, true, false, false, false},
  };
  sim::TVirtualInterface& vi = Install("pace=fast");
  sio::TAtari port = MakePort();
  for (const TCase& c : cases) {
    Config->CommandLine = c.Line;
    Config->CommandInverted = c.Inverted;
    port.SetWiring(app::CommandWiring(*Config));
    vi.SetCommandWiring(app::CommandWiring(*Config));
    ASSERT_TRUE(port.Open());
    EXPECT_EQ(vi.Line(0).Rts, c.RtsIdle) << c.Line << c.Inverted;
    EXPECT_EQ(vi.Line(0).Dtr, c.DtrIdle) << c.Line << c.Inverted;
    EXPECT_FALSE(vi.Line(0).CommandActive);
    ASSERT_TRUE(port.AssertCommand());
    EXPECT_EQ(vi.Line(0).Rts, c.RtsActive) << c.Line << c.Inverted;
    EXPECT_EQ(vi.Line(0).Dtr, c.DtrActive) << c.Line << c.Inverted;
    EXPECT_TRUE(vi.Line(0).CommandActive);
    ASSERT_TRUE(port.ReleaseCommand());
    EXPECT_EQ(vi.Line(0).Rts, c.RtsIdle) << c.Line << c.Inverted;
    EXPECT_EQ(vi.Line(0).Dtr, c.DtrIdle) << c.Line << c.Inverted;
    EXPECT_FALSE(vi.Line(0).CommandActive);
    ASSERT_TRUE(port.Close());
  }
  EXPECT_TRUE(Dialogs.Errors.empty());
}

TEST_F(AtariTest, PurgeTriesBothQueues) {
  Install("pace=fast,fail=FT_Purge_RX:4");
  sio::TAtari port = MakePort();
  port.Open();
  Interface->ClearTrace();
  Dialogs.Errors.clear();
  EXPECT_FALSE(port.Purge());
  EXPECT_EQ(Dialogs.Errors, std::vector<std::string>{"FT_Purge RX - General IO error..."});
  bool purgedTx = false;
  for (const sim::TTraceEvent& event : Interface->Trace()) {
    purgedTx |= event.Kind == sim::trace_purge && event.Text.rfind("TX", 0) == 0;
  }
  EXPECT_TRUE(purgedTx);
}

TEST_F(AtariTest, ReadFromASilentBusReturnsZeroAtTheTimeout) {
  Install("drive=none,pace=fast");
  sio::TAtari port = MakePort();
  ASSERT_TRUE(port.Open());
  ASSERT_TRUE(port.SetTimeouts(50, 50));
  uint8_t byte = 0xAA;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(port.Read(&byte, 1), 0u);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(45));
  EXPECT_LT(elapsed, std::chrono::seconds(2));
  EXPECT_EQ(byte, 0xAA);
  EXPECT_TRUE(Dialogs.Errors.empty());
}

TEST_F(AtariTest, WritePutsTheBytesOnTheWire) {
  Install("drive=none,pace=fast");
  sio::TAtari port = MakePort();
  ASSERT_TRUE(port.Open());
  Interface->ClearTrace();
  const uint8_t bytes[] = {0x31, 0x53, 0x00, 0x00, 0x84};
  EXPECT_EQ(port.Write(bytes, 5), 5u);
  bool seen = false;
  for (const sim::TTraceEvent& event : Interface->Trace()) {
    seen |= event.Kind == sim::trace_host_bytes &&
            event.Bytes == std::vector<uint8_t>(bytes, bytes + 5);
  }
  EXPECT_TRUE(seen);
  // Counts beyond the module buffers stop at their end.
  ASSERT_TRUE(port.SetTimeouts(10, 10));
  std::vector<uint8_t> large(sio::TD2XX::kBufferSize + 10, 0x55);
  EXPECT_LE(port.Write(large.data(), static_cast<uint32_t>(large.size())), sio::TD2XX::kBufferSize);
  EXPECT_LE(port.Read(large.data(), static_cast<uint32_t>(large.size())), sio::TD2XX::kBufferSize);
}

}  // namespace
