// The virtual interface and its drive, driven through the FT_* calls alone, as the program does:
// the device list and statuses, bit rates from divisor codes, which command frames the drive
// takes, its answers for each drive kind, fault and density, pacing, timeouts, purge, the trace
// and the option string.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/Resources.h"
#include "platform/System.h"
#include "sim/Options.h"
#include "sim/VirtualDrive.h"
#include "sim/VirtualInterface.h"
#include "sio/Geometry.h"
#include "tests/support/VirtualClock.h"

namespace {

using Clock = std::chrono::steady_clock;
using platform::FT_HANDLE;
using platform::FT_OK;
using platform::FT_STATUS;
using sim::TTraceEvent;

constexpr uint32_t kDivisor40 = 0x9F;

// A file name of this process alone, so that builds running the suite at once never share one.
std::string TempPath(const std::string& name) {
  return testing::TempDir() + "sim_" + std::to_string(getpid()) + "_" + name;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

uint8_t PatternByte(uint16_t sector, size_t i) { return static_cast<uint8_t>(sector * 7 + i); }

// An ATR file of the given density whose sector n holds PatternByte(n, i).
std::string MakeAtr(const std::string& name, sim::TDensity density) {
  const sio::TDiskGeometry& geometry = sim::GeometryOf(density);
  std::vector<uint8_t> data;
  for (uint32_t n = 1; n <= geometry.Total(); ++n) {
    for (size_t i = 0; i < geometry.SectorLength(n); ++i) {
      data.push_back(PatternByte(static_cast<uint16_t>(n), i));
    }
  }
  const auto header = sio::AtrHeader(geometry.SectorSize, data.size());
  std::vector<uint8_t> atr(header.begin(), header.end());
  atr.insert(atr.end(), data.begin(), data.end());
  std::string path = TempPath(name + ".atr");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(atr.data()), static_cast<std::streamsize>(atr.size()));
  return path;
}

std::vector<uint8_t> CommandFrame(uint8_t command, uint16_t aux, uint8_t device = 0x31) {
  std::vector<uint8_t> frame = {device, command, static_cast<uint8_t>(aux & 0xFF),
                                static_cast<uint8_t>(aux >> 8)};
  frame.push_back(sim::Checksum(frame));
  return frame;
}

std::vector<uint8_t> DataFrame(std::vector<uint8_t> data) {
  data.push_back(sim::Checksum(data));
  return data;
}

std::vector<uint8_t> PatternSector(uint16_t sector, size_t length) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < length; ++i) bytes.push_back(PatternByte(sector, i));
  return bytes;
}

enum THold { hold_whole_frame, hold_long_after, release_at_once, assert_after_write };

// The program's side of the bus, one opened device.
class THost {
 public:
  explicit THost(const std::string& options, int device = 0) {
    std::string error;
    Vi = sim::CreateVirtualInterface(options, error);
    if (Vi == nullptr) throw std::runtime_error(error);
    EXPECT_EQ(Vi->FT_Open(device, &Handle), FT_OK);
    EXPECT_EQ(Vi->FT_SetDataCharacteristics(Handle, 8, 0, 0), FT_OK);
    EXPECT_EQ(Vi->FT_SetDivisor(Handle, kDivisor40), FT_OK);
    EXPECT_EQ(Vi->FT_ClrRts(Handle), FT_OK);
    EXPECT_EQ(Vi->FT_SetTimeouts(Handle, 50, 50), FT_OK);
  }

  // Puts bytes on the bus with COMMAND (RTS) held as asked.
  void Send(const std::vector<uint8_t>& bytes, THold hold = hold_whole_frame) {
    uint32_t written = 0;
    if (hold != assert_after_write) Vi->FT_SetRts(Handle);
    EXPECT_EQ(Vi->FT_Write(Handle, bytes.data(), static_cast<uint32_t>(bytes.size()), &written),
              FT_OK);
    EXPECT_EQ(written, bytes.size());
    if (hold == assert_after_write) Vi->FT_SetRts(Handle);
    if (hold != release_at_once) {
      // On the interface's clock, which may be a test's virtual one.
      const double wire = bytes.size() * 10.0 / Vi->Line(0).BitRate;
      const auto until =
          platform::Now() +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(wire + (hold == hold_long_after ? 0.030 : 0.0008)));
      // Windows' sleeps may end a little early: waited for again.
      while (platform::Now() < until) platform::SleepUntil(until);
    }
    Vi->FT_ClrRts(Handle);
  }

  std::vector<uint8_t> Read(uint32_t n) {
    std::vector<uint8_t> bytes(n);
    uint32_t got = 0;
    EXPECT_EQ(Vi->FT_Read(Handle, bytes.data(), n, &got), FT_OK);
    bytes.resize(got);
    return bytes;
  }

  // The whole answer to a command: everything that comes within the read timeout.
  std::vector<uint8_t> Exchange(const std::vector<uint8_t>& frame, uint32_t expected = 300) {
    Send(frame);
    return Read(expected);
  }

  std::string LastRefusal() const {
    std::string reason;
    for (const TTraceEvent& event : Vi->Trace()) {
      if (event.Kind == sim::trace_frame_refused) reason = event.Text;
    }
    return reason;
  }

  std::unique_ptr<sim::TVirtualInterface> Vi;
  FT_HANDLE Handle = nullptr;
};

std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SimChecksum, AddsWithEndAroundCarry) {
  struct {
    std::vector<uint8_t> Bytes;
    uint8_t Sum;
  } const cases[] = {{{0x31, 0x53, 0x00, 0x00}, 0x84},
                     {{0x31, 0x4E, 0x00, 0x00}, 0x7F},
                     {{0x31, 0x52, 0xD0, 0x02}, 0x56},
                     {{0xFF, 0x01}, 0x01},
                     {{0xFF, 0xFF}, 0xFF},
                     {{}, 0x00}};
  for (const auto& c : cases) EXPECT_EQ(sim::Checksum(c.Bytes), c.Sum);
}

TEST(SimInterface, DeviceListWithSerialsPerEntry) {
  std::string error;
  auto vi = sim::CreateVirtualInterface("devices=3,serial=ABC0099", error);
  ASSERT_NE(vi, nullptr) << error;
  uint32_t n = 0;
  EXPECT_EQ(vi->FT_ListDevices(&n, nullptr, platform::FT_LIST_NUMBER_ONLY), FT_OK);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(vi->FT_CreateDeviceInfoList(&n), FT_OK);
  std::vector<platform::FT_DEVICE_LIST_INFO_NODE> list(n);
  EXPECT_EQ(vi->FT_GetDeviceInfoList(list.data(), &n), FT_OK);
  ASSERT_EQ(n, 3u);
  const char* serials[] = {"ABC0099", "ABC0100", "ABC0101"};
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_STREQ(list[i].SerialNumber, serials[i]);
    EXPECT_STREQ(list[i].Description, "Virtual SIO interface");
    EXPECT_EQ(list[i].ID, 0x04036001u);
  }

  EXPECT_EQ(sim::DeviceSerial("VIRT0001", 0), "VIRT0001");
  EXPECT_EQ(sim::DeviceSerial("VIRT0001", 1), "VIRT0002");
  EXPECT_EQ(sim::DeviceSerial("PORT", 1), "PORT-2");
  EXPECT_EQ(sim::DeviceSerial("X9", 1), "X9-2");  // no room for 10 in one digit
  EXPECT_EQ(sim::DeviceSerial("ABCDEFGHIJKLMNOP", 2), "ABCDEFGHIJKLMN-3");

  auto none = sim::CreateVirtualInterface("devices=0", error);
  ASSERT_NE(none, nullptr) << error;
  EXPECT_EQ(none->FT_ListDevices(&n, nullptr, platform::FT_LIST_NUMBER_ONLY), FT_OK);
  EXPECT_EQ(n, 0u);
  FT_HANDLE h = nullptr;
  EXPECT_EQ(none->FT_Open(0, &h), platform::FT_DEVICE_NOT_FOUND);
}

TEST(SimInterface, StatusesOfOpenAndClosedHandles) {
  std::string error;
  auto vi = sim::CreateVirtualInterface("pace=fast", error);
  ASSERT_NE(vi, nullptr) << error;
  FT_HANDLE h = nullptr;
  EXPECT_EQ(vi->FT_Open(1, &h), platform::FT_DEVICE_NOT_FOUND);
  EXPECT_EQ(vi->FT_Open(-1, &h), platform::FT_DEVICE_NOT_FOUND);
  EXPECT_EQ(vi->FT_SetRts(nullptr), platform::FT_INVALID_HANDLE);
  ASSERT_EQ(vi->FT_Open(0, &h), FT_OK);
  ASSERT_NE(h, nullptr);
  FT_HANDLE second = nullptr;
  EXPECT_EQ(vi->FT_Open(0, &second), platform::FT_DEVICE_NOT_OPENED);
  EXPECT_EQ(vi->FT_Close(h), FT_OK);

  // Every call on the closed handle, including a second close.
  uint8_t byte = 0;
  uint32_t n = 7;
  EXPECT_EQ(vi->FT_Close(h), platform::FT_INVALID_HANDLE);
  EXPECT_EQ(vi->FT_Read(h, &byte, 1, &n), platform::FT_INVALID_HANDLE);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(vi->FT_Write(h, &byte, 1, &n), platform::FT_INVALID_HANDLE);
  EXPECT_EQ(vi->FT_SetBaudRate(h, 19200), platform::FT_INVALID_HANDLE);
  EXPECT_EQ(vi->FT_SetDivisor(h, kDivisor40), platform::FT_INVALID_HANDLE);
  EXPECT_EQ(vi->FT_SetDataCharacteristics(h, 8, 0, 0), platform::FT_INVALID_HANDLE);
  EXPECT_EQ(vi->FT_SetFlowControl(h, 0, 0x11, 0x13), platform::FT_INVALID_HANDLE);
  EXPECT_EQ(vi->FT_ClrDtr(h), platform::FT_INVALID_HANDLE);
  EXPECT_EQ(vi->FT_Purge(h, platform::FT_PURGE_RX), platform::FT_INVALID_HANDLE);
  EXPECT_EQ(vi->FT_SetTimeouts(h, 10, 10), platform::FT_INVALID_HANDLE);
  EXPECT_EQ(vi->FT_SetBitMode(h, 0x80, 0x20), platform::FT_INVALID_HANDLE);

  // A new open gives a handle of its own; the old one stays invalid.
  FT_HANDLE again = nullptr;
  ASSERT_EQ(vi->FT_Open(0, &again), FT_OK);
  EXPECT_NE(again, h);
  EXPECT_EQ(vi->FT_SetRts(h), platform::FT_INVALID_HANDLE);
  EXPECT_EQ(vi->FT_SetRts(again), FT_OK);
}

TEST(SimInterface, BitRateFromDivisorCodeAndBaudRate) {
  THost host("pace=fast");
  struct {
    uint32_t Code;
    double Rate;
  } const codes[] = {
      {0x9F, 3e6 / 159},
      {0x14017, 3e6 / 23.625},
      {0x18032, 3e6 / 50.75},
      {0xC01B, 3e6 / 27.125},
      {0x1C021, 3e6 / 33.875},
      {0x8025, 3e6 / 37.25},
      {0x1002F, 3e6 / 47.375},
      {162, 3e6 / 162},
      {0, 3e6},
      {1, 2e6},
  };
  for (const auto& c : codes) {
    ASSERT_EQ(host.Vi->FT_SetDivisor(host.Handle, c.Code), FT_OK);
    EXPECT_NEAR(host.Vi->Line(0).BitRate, c.Rate, 0.01) << std::hex << c.Code;
  }
  EXPECT_EQ(host.Vi->FT_SetDivisor(host.Handle, 0x20000), platform::FT_INVALID_PARAMETER);
  EXPECT_EQ(host.Vi->FT_SetBaudRate(host.Handle, 19200), FT_OK);
  EXPECT_NEAR(host.Vi->Line(0).BitRate, 19200, 0.01);
  EXPECT_EQ(host.Vi->FT_SetBaudRate(host.Handle, 0), platform::FT_INVALID_BAUD_RATE);
  EXPECT_EQ(host.Vi->FT_SetBaudRate(host.Handle, 100), platform::FT_INVALID_BAUD_RATE);
  EXPECT_EQ(host.Vi->FT_SetDataCharacteristics(host.Handle, 9, 0, 0),
            platform::FT_INVALID_PARAMETER);
}

TEST(SimFrames, TakenOnlyWhenEveryRuleHolds) {
  const std::vector<uint8_t> status = CommandFrame('S', 0);
  std::vector<uint8_t> badSum = status;
  badSum[4] ^= 1;
  struct TCase {
    const char* Name;
    std::vector<uint8_t> Frame;
    THold Hold;
    std::function<void(THost&)> Setup;
    const char* Reason;  // nullptr: taken
  };
  const auto none = [](THost&) {};
  const TCase cases[] = {
      {"whole frame under COMMAND", status, hold_whole_frame, none, nullptr},
      {"COMMAND released long after the frame", status, hold_long_after, none, nullptr},
      {"COMMAND released before the frame left the wire", status, release_at_once, none,
       "before the frame's last byte left the wire"},
      {"COMMAND active after the first byte", status, assert_after_write, none,
       "COMMAND became active"},
      {"bad checksum", badSum, hold_whole_frame, none, "bad checksum"},
      {"other device", CommandFrame('S', 0, 0x32), hold_whole_frame, none, "for device 0x32"},
      {"four bytes", std::vector<uint8_t>(status.begin(), status.begin() + 4), hold_whole_frame,
       none, "4 bytes"},
      {"19,200 bit/s is within 3%", status, hold_whole_frame,
       [](THost& h) { h.Vi->FT_SetBaudRate(h.Handle, 19200); }, nullptr},
      {"19,500 bit/s is not", status, hold_whole_frame,
       [](THost& h) { h.Vi->FT_SetBaudRate(h.Handle, 19500); }, "more than 3%"},
      {"18,200 bit/s is not", status, hold_whole_frame,
       [](THost& h) { h.Vi->FT_SetBaudRate(h.Handle, 18200); }, "more than 3%"},
      {"seven data bits", status, hold_whole_frame,
       [](THost& h) { h.Vi->FT_SetDataCharacteristics(h.Handle, 7, 0, 0); }, "not 8N1"},
      {"two stop bits", status, hold_whole_frame,
       [](THost& h) { h.Vi->FT_SetDataCharacteristics(h.Handle, 8, 2, 0); }, "not 8N1"},
      {"even parity", status, hold_whole_frame,
       [](THost& h) { h.Vi->FT_SetDataCharacteristics(h.Handle, 8, 0, 2); }, "not 8N1"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    THost host("pace=fast,bad=");
    c.Setup(host);
    host.Send(c.Frame, c.Hold);
    const std::vector<uint8_t> answer = host.Read(1);
    if (c.Reason == nullptr) {
      EXPECT_EQ(answer, std::vector<uint8_t>{'A'});
      EXPECT_EQ(host.Vi->FramesTaken(), 1u);
    } else {
      EXPECT_TRUE(answer.empty());
      EXPECT_EQ(host.Vi->FramesTaken(), 0u);
      EXPECT_NE(host.LastRefusal().find(c.Reason), std::string::npos) << host.LastRefusal();
    }
  }
}

TEST(SimFrames, CommandOnTheConfiguredLine) {
  using sio::TCommandWiring;
  const TCommandWiring wirings[] = {{TCommandWiring::line_rts, false},
                                    {TCommandWiring::line_rts, true},
                                    {TCommandWiring::line_dtr, false},
                                    {TCommandWiring::line_dtr, true}};
  const std::vector<uint8_t> frame = CommandFrame('S', 0);
  for (const auto& w : wirings) {
    SCOPED_TRACE(std::to_string(w.Line) + (w.Inverted ? " inverted" : ""));
    THost host("pace=fast");
    host.Vi->SetCommandWiring(w);
    auto setLine = [&](bool asserted) {
      if (w.Line == TCommandWiring::line_rts) {
        asserted ? host.Vi->FT_SetRts(host.Handle) : host.Vi->FT_ClrRts(host.Handle);
      } else {
        asserted ? host.Vi->FT_SetDtr(host.Handle) : host.Vi->FT_ClrDtr(host.Handle);
      }
    };
    setLine(w.Inverted);   // idle
    setLine(!w.Inverted);  // active
    EXPECT_TRUE(host.Vi->Line(0).CommandActive);
    uint32_t written = 0;
    host.Vi->FT_Write(host.Handle, frame.data(), 5, &written);
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
    // The other line moves nothing.
    if (w.Line == TCommandWiring::line_rts) {
      host.Vi->FT_SetDtr(host.Handle);
    } else {
      host.Vi->FT_SetRts(host.Handle);
    }
    EXPECT_TRUE(host.Read(1).empty());
    setLine(w.Inverted);
    EXPECT_EQ(host.Read(1), std::vector<uint8_t>{'A'});
  }
}

TEST(SimDrive, StatusPercomAndSectorsPerDensity) {
  struct {
    sim::TDensity Density;
    const char* Name;
    uint8_t Flags;
    std::vector<uint8_t> Percom;
    uint16_t LastSector;
    uint16_t Lengths[3];  // of sectors 3, 4 and LastSector
  } const cases[] = {
      {sim::density_single,
       "sd",
       0x00,
       {40, 1, 0, 18, 0, 0, 0, 128, 0xFF, 0, 0, 0},
       720,
       {128, 128, 128}},
      {sim::density_enhanced,
       "ed",
       0x80,
       {40, 1, 0, 26, 0, 4, 0, 128, 0xFF, 0, 0, 0},
       1040,
       {128, 128, 128}},
      {sim::density_double,
       "dd",
       0x20,
       {40, 1, 0, 18, 0, 4, 1, 0, 0xFF, 0, 0, 0},
       720,
       {128, 256, 256}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = MakeAtr(c.Name, c.Density);
    for (const char* kind : {"1050", "percom"}) {
      SCOPED_TRACE(kind);
      THost host(std::string("pace=fast,drive=") + kind + ",image=" + path);
      const std::vector<uint8_t> status = {c.Flags, 0xFF, 0xE0, 0x00};
      EXPECT_EQ(host.Exchange(CommandFrame('S', 0)), Concat({'A', 'C'}, DataFrame(status)));
      if (std::string(kind) == "1050") {
        EXPECT_EQ(host.Exchange(CommandFrame('N', 0)), std::vector<uint8_t>{'N'});
      } else {
        EXPECT_EQ(host.Exchange(CommandFrame('N', 0)), Concat({'A', 'C'}, DataFrame(c.Percom)));
      }
      const uint16_t sectors[] = {3, 4, c.LastSector};
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(host.Exchange(CommandFrame('R', sectors[i])),
                  Concat({'A', 'C'}, DataFrame(PatternSector(sectors[i], c.Lengths[i]))))
            << "sector " << sectors[i];
      }
      EXPECT_EQ(host.Exchange(CommandFrame('R', 0)), std::vector<uint8_t>{'N'});
      EXPECT_EQ(host.Exchange(CommandFrame('R', c.LastSector + 1)), std::vector<uint8_t>{'N'});
      EXPECT_EQ(host.Exchange(CommandFrame('Z', 1)), std::vector<uint8_t>{'N'});
    }
  }
  THost failing("pace=fast,drive=percom,percom=error");
  const std::vector<uint8_t> answer = failing.Exchange(CommandFrame('N', 0));
  ASSERT_EQ(answer.size(), 15u);
  EXPECT_EQ(answer[1], 'E');
  EXPECT_NE(sim::Checksum(std::vector<uint8_t>(answer.begin() + 2, answer.end() - 1)),
            answer.back());
  // A geometry of the drive's own, whatever the image holds.
  THost own("pace=fast,drive=percom,percom=80/18/256");
  EXPECT_EQ(own.Exchange(CommandFrame('N', 0)),
            Concat({'A', 'C'}, DataFrame({80, 1, 0, 18, 0, 0, 1, 0, 0xFF, 0, 0, 0})));
}

// Up to four drives on one bus, each with its own disk and kind, each answering its own device
// ID only; a number left out is no drive, and its frames are passed by.
TEST(SimDrive, EveryDriveAnswersItsOwnDeviceId) {
  const std::string sd = MakeAtr("drives_sd", sim::density_single);
  const std::string ed = MakeAtr("drives_ed", sim::density_enhanced);
  const std::string dd = MakeAtr("drives_dd", sim::density_double);
  THost host("pace=fast,image=" + sd + ",d2.image=" + ed + ",d2.drive=percom,d4.image=" + dd);
  struct {
    uint8_t Device;
    uint8_t Flags;  // the status's first byte: the density
    bool Percom;
    uint16_t LastSector;
    uint16_t Length;
  } const drives[] = {
      {0x31, 0x00, false, 720, 128}, {0x32, 0x80, true, 1040, 128}, {0x34, 0x20, false, 720, 256}};
  for (const auto& d : drives) {
    SCOPED_TRACE(d.Device);
    EXPECT_EQ(host.Exchange(CommandFrame('S', 0, d.Device)),
              Concat({'A', 'C'}, DataFrame({d.Flags, 0xFF, 0xE0, 0x00})));
    const std::vector<uint8_t> percom = host.Exchange(CommandFrame('N', 0, d.Device));
    ASSERT_FALSE(percom.empty());
    EXPECT_EQ(percom.front(), d.Percom ? 'A' : 'N');
    EXPECT_EQ(host.Exchange(CommandFrame('R', d.LastSector, d.Device)),
              Concat({'A', 'C'}, DataFrame(PatternSector(d.LastSector, d.Length))));
  }
  EXPECT_TRUE(host.Exchange(CommandFrame('S', 0, 0x33)).empty());
  EXPECT_EQ(host.LastRefusal(), "for device 0x33");
  // D1 left out (drive=none), D2 there: the bus has a drive, D1's frames are for nobody.
  THost second("pace=fast,drive=none,d2.image=" + sd);
  EXPECT_TRUE(second.Exchange(CommandFrame('S', 0)).empty());
  EXPECT_EQ(second.LastRefusal(), "for device 0x31");
  EXPECT_EQ(second.Exchange(CommandFrame('S', 0, 0x32)),
            Concat({'A', 'C'}, DataFrame({0x00, 0xFF, 0xE0, 0x00})));
}

// disks=: once the last sector has been asked for, the second status in a row finds the door
// open (the controller's inverted "not ready" bit 7 clear) and reads are refused; change=
// seconds later the next disk is in. After the last disk the door stays open.
TEST(SimDrive, DisksChangeWithTheDoorOpenBetweenThem) {
  const std::string sd = MakeAtr("change_sd", sim::density_single);
  const std::string ed = MakeAtr("change_ed", sim::density_enhanced);
  THost host("pace=fast,d3.disks=" + sd + "+" + ed + ",d3.change=0.3,drive=none");
  const auto status = [&host] { return host.Exchange(CommandFrame('S', 0, 0x33)); };
  const std::vector<uint8_t> ready = Concat({'A', 'C'}, DataFrame({0x00, 0xFF, 0xE0, 0x00}));
  const std::vector<uint8_t> open = Concat({'A', 'C'}, DataFrame({0x00, 0x7F, 0xE0, 0x00}));
  // Two statuses in a row before the disk was read through change nothing.
  EXPECT_EQ(status(), ready);
  EXPECT_EQ(status(), ready);
  EXPECT_EQ(host.Exchange(CommandFrame('R', 720, 0x33)),
            Concat({'A', 'C'}, DataFrame(PatternSector(720, 128))));
  EXPECT_EQ(status(), ready);
  EXPECT_EQ(status(), open);
  EXPECT_EQ(host.Exchange(CommandFrame('R', 1, 0x33)), std::vector<uint8_t>{'N'});
  // The refused read shows in the status, as any refused command frame does.
  EXPECT_EQ(status(), Concat({'A', 'C'}, DataFrame({0x01, 0x7F, 0xE0, 0x00})));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(status(), Concat({'A', 'C'}, DataFrame({0x80, 0xFF, 0xE0, 0x00})));
  EXPECT_EQ(host.Exchange(CommandFrame('R', 1040, 0x33)),
            Concat({'A', 'C'}, DataFrame(PatternSector(1040, 128))));
  EXPECT_EQ(status(), Concat({'A', 'C'}, DataFrame({0x80, 0xFF, 0xE0, 0x00})));
  EXPECT_EQ(status(), Concat({'A', 'C'}, DataFrame({0x80, 0x7F, 0xE0, 0x00})));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(status(), Concat({'A', 'C'}, DataFrame({0x80, 0x7F, 0xE0, 0x00})));
}

TEST(SimDrive, NoDriveNeverAnswers) {
  THost host("pace=fast,drive=none");
  for (uint8_t command : {'S', 'N', 'R'}) {
    EXPECT_TRUE(host.Exchange(CommandFrame(command, 1)).empty());
  }
  EXPECT_EQ(host.Vi->FramesTaken(), 0u);
  // The other entries of a list have no drive either.
  THost second("pace=fast,devices=2", 1);
  EXPECT_TRUE(second.Exchange(CommandFrame('S', 0)).empty());
}

TEST(SimDrive, FaultsPerSector) {
  const std::string path = MakeAtr("faults", sim::density_single);
  THost host("pace=fast,image=" + path + ",bad=10,flaky=11-12,silent=13,nak=14");
  const std::vector<uint8_t> good10 = DataFrame(PatternSector(10, 128));
  std::vector<uint8_t> corrupt10 = good10;
  corrupt10.back() = static_cast<uint8_t>(corrupt10.back() + 1);
  std::vector<uint8_t> corrupt11 = DataFrame(PatternSector(11, 128));
  corrupt11.back() = static_cast<uint8_t>(corrupt11.back() + 1);

  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(host.Exchange(CommandFrame('R', 10)), Concat({'A', 'E'}, corrupt10));
  }
  EXPECT_EQ(host.Exchange(CommandFrame('R', 11)), Concat({'A', 'E'}, corrupt11));
  EXPECT_EQ(host.Exchange(CommandFrame('R', 11)),
            Concat({'A', 'C'}, DataFrame(PatternSector(11, 128))));
  EXPECT_EQ(host.Exchange(CommandFrame('R', 11)),
            Concat({'A', 'C'}, DataFrame(PatternSector(11, 128))));
  EXPECT_EQ(host.Exchange(CommandFrame('R', 12)).at(1), 'E');  // each flaky sector fails once

  const auto before = Clock::now();
  EXPECT_TRUE(host.Exchange(CommandFrame('R', 13)).empty());
  EXPECT_GE(Seconds(Clock::now() - before), 0.050);  // the read timeout holds when fast too
  EXPECT_EQ(host.Exchange(CommandFrame('R', 14)), std::vector<uint8_t>{'N'});
  EXPECT_EQ(host.Exchange(CommandFrame('R', 15)),
            Concat({'A', 'C'}, DataFrame(PatternSector(15, 128))));
}

TEST(SimDrive, DemoDiskHasDos2LayoutAndDemoFaults) {
  THost host("pace=fast");
  const std::vector<uint8_t> vtoc = host.Exchange(CommandFrame('R', 360));
  ASSERT_EQ(vtoc.size(), 131u);
  EXPECT_EQ(vtoc[1], 'C');
  EXPECT_EQ(vtoc[2], 2);                     // DOS 2
  EXPECT_EQ(vtoc[3] | (vtoc[4] << 8), 707);  // usable sectors
  const std::vector<uint8_t> dir = host.Exchange(CommandFrame('R', 361));
  ASSERT_EQ(dir.size(), 131u);
  EXPECT_EQ(dir[2], 0x42);  // the first entry is in use
  const uint16_t start = static_cast<uint16_t>(dir[2 + 3] | (dir[2 + 4] << 8));
  EXPECT_EQ(start, 4);

  // Follow the first file's chain: file number 0, the byte counts add up to a whole file.
  uint16_t sector = start;
  int sectors = 0;
  while (sector != 0 && sectors < 20) {
    const std::vector<uint8_t> s = host.Exchange(CommandFrame('R', sector));
    ASSERT_EQ(s.size(), 131u);
    const uint8_t* data = s.data() + 2;
    if (sector == sim::TOptions::kDemoFlakySector && s[1] == 'E') continue;  // its retry
    EXPECT_EQ(data[125] >> 2, 0);
    EXPECT_LE(data[127], 125);
    sector = static_cast<uint16_t>(((data[125] & 3) << 8) | data[126]);
    ++sectors;
  }
  EXPECT_EQ(sectors, dir[2 + 1] | (dir[2 + 2] << 8));

  EXPECT_EQ(host.Exchange(CommandFrame('R', sim::TOptions::kDemoBadSector)).at(1), 'E');
  EXPECT_EQ(host.Exchange(CommandFrame('R', sim::TOptions::kDemoBadSector)).at(1), 'E');
  EXPECT_EQ(host.Exchange(CommandFrame('R', 700)).at(1), 'C');

  // The same disk with an empty fault list has no faults.
  THost clean("pace=fast,bad=");
  EXPECT_EQ(clean.Exchange(CommandFrame('R', sim::TOptions::kDemoBadSector)).at(1), 'C');
}

// The host's data frame after a write's acknowledge: sent with COMMAND idle.
void SendData(THost& host, const std::vector<uint8_t>& frame) {
  uint32_t written = 0;
  EXPECT_EQ(
      host.Vi->FT_Write(host.Handle, frame.data(), static_cast<uint32_t>(frame.size()), &written),
      FT_OK);
  EXPECT_EQ(written, frame.size());
}

// A whole write: the command, its acknowledge, the data frame, and what the drive answers it.
std::vector<uint8_t> Write(THost& host, uint8_t command, uint16_t n,
                           const std::vector<uint8_t>& data) {
  std::vector<uint8_t> ack = host.Exchange(CommandFrame(command, n));
  if (ack != std::vector<uint8_t>{'A'}) return ack;
  SendData(host, DataFrame(data));
  return host.Read(300);
}

std::vector<uint8_t> Status(THost& host) {
  const std::vector<uint8_t> answer = host.Exchange(CommandFrame('S', 0));
  return answer.size() == 7 ? std::vector<uint8_t>(answer.begin() + 2, answer.end() - 1) : answer;
}

// The format's answer: its completion byte and the list of bad sectors up to $FFFF, from a
// frame of frameLength bytes with a right checksum.
std::pair<uint8_t, std::vector<uint16_t>> FormatAnswer(THost& host, uint8_t command,
                                                       size_t frameLength) {
  const std::vector<uint8_t> answer = host.Exchange(CommandFrame(command, 0));
  if (answer.size() != frameLength + 3 || answer[0] != 'A') return {0, {}};
  const std::vector<uint8_t> list(answer.begin() + 2, answer.end() - 1);
  EXPECT_EQ(sim::Checksum(list), answer.back());
  std::vector<uint16_t> bad;
  for (size_t at = 0; at + 1 < list.size(); at += 2) {
    const uint16_t n = static_cast<uint16_t>(list[at] | list[at + 1] << 8);
    if (n == 0xFFFF) break;
    bad.push_back(n);
  }
  return {answer[1], bad};
}

TEST(SimWrites, TheDiskKeepsWhatIsWrittenAndTheStatusHowItWent) {
  const std::string path = MakeAtr("writes", sim::density_single);
  THost host("pace=fast,image=" + path + ",wbad=7,wcorrupt=9");
  const std::vector<uint8_t> mine(128, 0x5C);
  for (uint8_t command : {'W', 'P'}) {
    SCOPED_TRACE(command);
    const uint16_t n = command == 'W' ? 5 : 6;
    EXPECT_EQ(Write(host, command, n, mine), (std::vector<uint8_t>{'A', 'C'}));
    EXPECT_EQ(host.Exchange(CommandFrame('R', n)), Concat({'A', 'C'}, DataFrame(mine)));
  }
  EXPECT_EQ(Status(host), (std::vector<uint8_t>{0x00, 0xFF, 0xE0, 0x00}));

  // A data frame with a wrong checksum is refused and changes nothing.
  ASSERT_EQ(host.Exchange(CommandFrame('W', 8)), std::vector<uint8_t>{'A'});
  std::vector<uint8_t> broken = DataFrame(mine);
  broken.back() = static_cast<uint8_t>(broken.back() + 1);
  SendData(host, broken);
  EXPECT_EQ(host.Read(300), std::vector<uint8_t>{'N'});
  EXPECT_EQ(Status(host)[0], 0x02);
  EXPECT_EQ(host.Exchange(CommandFrame('R', 8)),
            Concat({'A', 'C'}, DataFrame(PatternSector(8, 128))));

  // wbad=: the write fails, the controller cannot find the sector; the old data stays.
  EXPECT_EQ(Write(host, 'W', 7, mine), (std::vector<uint8_t>{'A', 'E'}));
  EXPECT_EQ(Status(host), (std::vector<uint8_t>{0x04, 0xEF, 0xE0, 0x00}));
  EXPECT_EQ(host.Exchange(CommandFrame('R', 7)),
            Concat({'A', 'C'}, DataFrame(PatternSector(7, 128))));
  // wcorrupt=: success reported, one byte stored wrong.
  EXPECT_EQ(Write(host, 'W', 9, mine), (std::vector<uint8_t>{'A', 'C'}));
  std::vector<uint8_t> stored = mine;
  stored[0] = static_cast<uint8_t>(~stored[0]);
  EXPECT_EQ(host.Exchange(CommandFrame('R', 9)), Concat({'A', 'C'}, DataFrame(stored)));
  // A sector the disk does not have is refused at the command.
  EXPECT_EQ(host.Exchange(CommandFrame('W', 721)), std::vector<uint8_t>{'N'});
  EXPECT_EQ(Status(host)[0], 0x01);

  // A data frame never sent: the next command frame ends the wait for it, and bytes after
  // that are no data frame.
  ASSERT_EQ(host.Exchange(CommandFrame('W', 10)), std::vector<uint8_t>{'A'});
  EXPECT_EQ(Status(host), (std::vector<uint8_t>{0x01, 0xFF, 0xE0, 0x00}));
  SendData(host, DataFrame(mine));
  EXPECT_TRUE(host.Read(300).empty());
  // (Those bytes still take their time on the wire.)
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(host.Exchange(CommandFrame('R', 10)),
            Concat({'A', 'C'}, DataFrame(PatternSector(10, 128))));

  // Sent at another rate than the drive listens at, the frame reaches it garbled.
  ASSERT_EQ(host.Exchange(CommandFrame('W', 11)), std::vector<uint8_t>{'A'});
  EXPECT_EQ(host.Vi->FT_SetDivisor(host.Handle, 0x4091), FT_OK);  // POKEY divisor 36
  SendData(host, DataFrame(mine));
  EXPECT_EQ(host.Vi->FT_SetDivisor(host.Handle, kDivisor40), FT_OK);
  const std::vector<uint8_t> garbled = host.Read(300);
  ASSERT_EQ(garbled.size(), 1u);
  EXPECT_NE(garbled[0], 'A');
}

TEST(SimWrites, WriteProtectedDiskRefusesWritesAndFormats) {
  const std::string path = MakeAtr("protected", sim::density_single);
  THost host("pace=fast,drive=percom,image=" + path + ",protect=1");
  EXPECT_EQ(Status(host), (std::vector<uint8_t>{0x08, 0xFF, 0xE0, 0x00}));
  EXPECT_EQ(Write(host, 'W', 1, std::vector<uint8_t>(128, 1)), (std::vector<uint8_t>{'A', 'E'}));
  // Write protected, the operation failed, the controller's write-protect bit (inverted).
  EXPECT_EQ(Status(host), (std::vector<uint8_t>{0x0C, 0xBF, 0xE0, 0x00}));
  EXPECT_EQ(FormatAnswer(host, '!', 128).first, 'E');
  EXPECT_EQ(host.Exchange(CommandFrame('R', 1)),
            Concat({'A', 'C'}, DataFrame(PatternSector(1, 128))));
}

TEST(SimWrites, FormatsToTheDensityAskedFor) {
  // A 1050: '!' single density, '"' enhanced; no PERCOM to set.
  THost tenfifty("pace=fast,blank=SD");
  EXPECT_EQ(tenfifty.Exchange(CommandFrame('R', 1)).at(1), 'E');  // nothing there yet
  EXPECT_EQ(Status(tenfifty), (std::vector<uint8_t>{0x04, 0xEF, 0xE0, 0x00}));
  EXPECT_EQ(Write(tenfifty, 'W', 1, std::vector<uint8_t>(128, 1)),
            (std::vector<uint8_t>{'A', 'E'}));
  EXPECT_EQ(tenfifty.Exchange(CommandFrame('O', 0)), std::vector<uint8_t>{'N'});
  EXPECT_EQ(FormatAnswer(tenfifty, '"', 128), (std::pair<uint8_t, std::vector<uint16_t>>{'C', {}}));
  EXPECT_EQ(Status(tenfifty), (std::vector<uint8_t>{0x80, 0xFF, 0xE0, 0x00}));
  EXPECT_EQ(tenfifty.Exchange(CommandFrame('R', 1040)),
            Concat({'A', 'C'}, DataFrame(std::vector<uint8_t>(128, 0))));
  EXPECT_EQ(FormatAnswer(tenfifty, '!', 128).first, 'C');
  EXPECT_EQ(Status(tenfifty)[0], 0x00);
  EXPECT_EQ(tenfifty.Exchange(CommandFrame('R', 721)), std::vector<uint8_t>{'N'});

  // A PERCOM drive formats in the format set with 'O'; the list comes in a frame of its sector
  // size and names the sectors it could not write.
  THost percom("pace=fast,drive=percom,blank=SD,wbad=4/700");
  ASSERT_EQ(percom.Exchange(CommandFrame('O', 0)), std::vector<uint8_t>{'A'});
  SendData(percom, DataFrame({40, 1, 0, 17, 0, 4, 1, 0, 0xFF, 0, 0, 0}));
  EXPECT_EQ(percom.Read(300), (std::vector<uint8_t>{'A', 'E'}));  // no format of this drive
  const std::vector<uint8_t> dd = {40, 1, 0, 18, 0, 4, 1, 0, 0xFF, 0, 0, 0};
  ASSERT_EQ(percom.Exchange(CommandFrame('O', 0)), std::vector<uint8_t>{'A'});
  SendData(percom, DataFrame(dd));
  EXPECT_EQ(percom.Read(300), (std::vector<uint8_t>{'A', 'C'}));
  EXPECT_EQ(percom.Exchange(CommandFrame('N', 0)), Concat({'A', 'C'}, DataFrame(dd)));
  EXPECT_EQ(FormatAnswer(percom, '!', 256),
            (std::pair<uint8_t, std::vector<uint16_t>>{'E', {4, 700}}));
  EXPECT_EQ(Status(percom), (std::vector<uint8_t>{0x24, 0xEF, 0xE0, 0x00}));
  EXPECT_EQ(percom.Exchange(CommandFrame('R', 4)),
            Concat({'A', 'C'}, DataFrame(std::vector<uint8_t>(256, 0))));
  EXPECT_EQ(Write(percom, 'P', 3, std::vector<uint8_t>(128, 3)), (std::vector<uint8_t>{'A', 'C'}));
  EXPECT_EQ(Write(percom, 'P', 5, std::vector<uint8_t>(256, 5)), (std::vector<uint8_t>{'A', 'C'}));
}

TEST(SimWrites, SaveWritesTheChangedDiskWhenTheDeviceCloses) {
  const std::string path = MakeAtr("save_source", sim::density_enhanced);
  const std::string saved = TempPath("saved.atr");
  std::filesystem::remove(saved);
  {
    // Nothing written: nothing saved.
    THost host("pace=fast,image=" + path + ",save=" + saved);
    EXPECT_EQ(host.Exchange(CommandFrame('R', 1)).at(1), 'C');
    EXPECT_EQ(host.Vi->FT_Close(host.Handle), FT_OK);
  }
  EXPECT_FALSE(std::filesystem::exists(saved));
  THost host("pace=fast,image=" + path + ",save=" + saved);
  EXPECT_EQ(Write(host, 'W', 1040, std::vector<uint8_t>(128, 0xEE)),
            (std::vector<uint8_t>{'A', 'C'}));
  EXPECT_EQ(host.Vi->FT_Close(host.Handle), FT_OK);
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> expected((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  std::fill(expected.end() - 128, expected.end(), uint8_t{0xEE});
  std::ifstream out(saved, std::ios::binary);
  EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(out), {}), expected);
  // Windows removes no file that is open.
  out.close();
  std::filesystem::remove(saved);
}

TEST(SimWrites, PacedDataFrameIsAnsweredAfterItHasLeftTheWire) {
  const std::string path = MakeAtr("paced_write", sim::density_single);
  THost host("image=" + path);
  host.Vi->FT_SetTimeouts(host.Handle, 1000, 1000);
  host.Send(CommandFrame('P', 20));
  ASSERT_EQ(host.Read(1), std::vector<uint8_t>{'A'});
  const auto sent = Clock::now();
  SendData(host, DataFrame(std::vector<uint8_t>(128, 7)));
  EXPECT_EQ(host.Read(1), std::vector<uint8_t>{'A'});
  const double byteTime = 10.0 / (3e6 / 159);
  EXPECT_GE(Seconds(Clock::now() - sent), 129 * byteTime * 0.97);
  EXPECT_EQ(host.Read(1), std::vector<uint8_t>{'C'});
}

// crc=, rnf= and weak=: what a real drive answers for a damaged disk, 'E' and then a whole data
// frame with its right checksum: the bytes the controller read, what its buffer held (the last
// sector read, zeros after a power-up), or bytes that change from a read to the next; the next
// status says the operation failed (byte 0 bit 2) and the controller's inverted error bit.
TEST(SimDrive, DiskErrorsAnswerEAndAWholeGoodFrame) {
  const std::string path = MakeAtr("disk_errors", sim::density_single);
  THost host("pace=fast,image=" + path + ",crc=10/13:2,rnf=11/14:1,weak=12");
  const std::vector<uint8_t> zeros(128, 0);
  struct {
    uint16_t Sector;
    uint8_t Completion;
    std::vector<uint8_t> Data;
    uint8_t Controller;  // the next status's byte 1
  } const steps[] = {
      {11, 'E', zeros, 0xEF},                   // nothing read yet: the buffer's zeros
      {10, 'E', PatternSector(10, 128), 0xF7},  // the bytes read, CRC error
      {11, 'E', PatternSector(10, 128), 0xEF},  // what the last read left in the buffer
      {5, 'C', PatternSector(5, 128), 0xFF},
      {11, 'E', PatternSector(5, 128), 0xEF},
      {13, 'E', PatternSector(13, 128), 0xF7},  // 13:2, the first two reads
      {13, 'E', PatternSector(13, 128), 0xF7},
      {13, 'C', PatternSector(13, 128), 0xFF},
      {14, 'E', PatternSector(13, 128), 0xEF},  // 14:1, the first read
      {14, 'C', PatternSector(14, 128), 0xFF},
      {10, 'E', PatternSector(10, 128), 0xF7},  // no count: every read
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.Sector);
    EXPECT_EQ(host.Exchange(CommandFrame('R', step.Sector)),
              Concat({'A', step.Completion}, DataFrame(step.Data)));
    const uint8_t failed = step.Completion == 'E' ? 0x04 : 0x00;
    EXPECT_EQ(Status(host), (std::vector<uint8_t>{failed, step.Controller, 0xE0, 0x00}));
  }

  // weak=: the bytes from an offset within the sector to its end differ from read to read; the
  // seed repeats them.
  const auto weakReads = [&path](const std::string& seed) {
    THost weak("pace=fast,image=" + path + ",weak=12" + seed);
    std::vector<std::vector<uint8_t>> reads;
    for (int i = 0; i < 3; ++i) {
      const std::vector<uint8_t> answer = weak.Exchange(CommandFrame('R', 12));
      EXPECT_EQ(answer.size(), 131u);
      if (answer.size() != 131u) break;
      EXPECT_EQ(answer[1], 'E');
      const std::vector<uint8_t> data(answer.begin() + 2, answer.end() - 1);
      EXPECT_EQ(sim::Checksum(data), answer.back());
      EXPECT_EQ(Status(weak), (std::vector<uint8_t>{0x04, 0xF7, 0xE0, 0x00}));
      reads.push_back(data);
    }
    return reads;
  };
  const auto reads = weakReads("");
  ASSERT_EQ(reads.size(), 3u);
  const std::vector<uint8_t> truth = PatternSector(12, 128);
  size_t same = 0;
  while (same < 128 && reads[0][same] == truth[same]) ++same;
  EXPECT_GE(same, 16u);  // the sector's start reads true
  EXPECT_LT(same, 128u);
  for (size_t i = 1; i < reads.size(); ++i) {
    EXPECT_TRUE(std::equal(truth.begin(), truth.begin() + static_cast<std::ptrdiff_t>(same),
                           reads[i].begin()));
    EXPECT_NE(reads[i], reads[i - 1]);
  }
  EXPECT_EQ(weakReads(",seed=1"), reads);
  EXPECT_NE(weakReads(",seed=2"), reads);
}

// drive=xf551 (and speed=xf551 on a PERCOM drive): a command with bit 7 set is taken and
// acknowledged at the standard speed; only after the 'A' the drive goes to divisor 16, for its
// completion and data frame and for a write's data frame from the computer. A format's answers
// stay at the standard speed. A drive of no XF551 speed refuses $D3.
TEST(SimDrive, Xf551AnswersAtItsHighSpeedAfterTheAcknowledge) {
  const std::string dd = MakeAtr("xf551_dd", sim::density_double);
  constexpr uint32_t kDivisor16 = 0xC04E;  // 3 MHz / 78.125: 38,400 bit/s
  // The rates of the drive's answer parts since the trace was cleared, as the trace gives them.
  const auto rates = [](THost& host) {
    std::vector<double> out;
    for (const TTraceEvent& e : host.Vi->Trace()) {
      if (e.Kind == sim::trace_drive_bytes) out.push_back(std::stod(e.Text.substr(3)));
    }
    host.Vi->ClearTrace();
    return out;
  };
  const auto near = [](const std::vector<double>& got, const std::vector<double>& want) {
    if (got.size() != want.size()) return false;
    for (size_t i = 0; i < got.size(); ++i) {
      if (std::fabs(got[i] - want[i]) > 0.03 * want[i]) return false;
    }
    return true;
  };
  const std::vector<double> fastAfterAck = {19200, 38400};
  for (const char* kind : {"drive=xf551", "drive=percom,speed=xf551"}) {
    SCOPED_TRACE(kind);
    THost host(std::string("pace=fast,image=") + dd + "," + kind);
    const auto standard = [&host] { host.Vi->FT_SetDivisor(host.Handle, kDivisor40); };
    const auto high = [&host] { host.Vi->FT_SetDivisor(host.Handle, kDivisor16); };
    host.Vi->ClearTrace();

    host.Send(CommandFrame('R' | 0x80, 4));
    EXPECT_EQ(host.Read(1), std::vector<uint8_t>{'A'});
    high();
    EXPECT_EQ(host.Read(300), Concat({'C'}, DataFrame(PatternSector(4, 256))));
    EXPECT_TRUE(near(rates(host), fastAfterAck));
    // Read at the standard speed, what follows the 'A' is garbage.
    standard();
    host.Send(CommandFrame('R' | 0x80, 4));
    const std::vector<uint8_t> garbled = host.Read(300);
    ASSERT_EQ(garbled.size(), 259u);
    EXPECT_EQ(garbled[0], 'A');
    EXPECT_NE(garbled[1], 'C');
    rates(host);

    const std::vector<uint8_t> mine = PatternSector(99, 256);
    host.Send(CommandFrame('W' | 0x80, 5));
    EXPECT_EQ(host.Read(1), std::vector<uint8_t>{'A'});
    high();
    SendData(host, DataFrame(mine));
    EXPECT_EQ(host.Read(300), (std::vector<uint8_t>{'A', 'C'}));
    EXPECT_TRUE(near(rates(host), {19200, 38400, 38400}));
    standard();
    EXPECT_EQ(host.Exchange(CommandFrame('R', 5)), Concat({'A', 'C'}, DataFrame(mine)));
    // A data frame sent at the standard speed reaches the drive garbled.
    host.Send(CommandFrame('W' | 0x80, 6));
    EXPECT_EQ(host.Read(1), std::vector<uint8_t>{'A'});
    SendData(host, DataFrame(mine));
    high();
    EXPECT_EQ(host.Read(300), std::vector<uint8_t>{'N'});
    standard();
    rates(host);

    host.Send(CommandFrame('S' | 0x80, 0));
    EXPECT_EQ(host.Read(1), std::vector<uint8_t>{'A'});
    high();
    const uint8_t timeout = std::string(kind) == "drive=xf551" ? 0xFE : 0xE0;
    // DD, and the data frame just refused.
    EXPECT_EQ(host.Read(300), Concat({'C'}, DataFrame({0x22, 0xFF, timeout, 0x00})));
    EXPECT_TRUE(near(rates(host), fastAfterAck));
    standard();

    const auto [completion, bad] = FormatAnswer(host, '!' | 0x80, 256);
    EXPECT_EQ(completion, 'C');
    EXPECT_TRUE(bad.empty());
    EXPECT_TRUE(near(rates(host), {19200, 19200}));
  }
  THost tenfifty("pace=fast,image=" + dd);
  EXPECT_EQ(tenfifty.Exchange(CommandFrame('S' | 0x80, 0)), std::vector<uint8_t>{'N'});
}

// A disk of two sides (QD, 40 x 18 x 256 x 2): a PERCOM drive says so in its block (byte 4 is 1)
// and reads sectors 721 to 1,440; percomsides=1 says one side and still reads them. set-PERCOM
// to the two-sided format and a format make a QD disk of any other.
TEST(SimDrive, TwoSidedDisksOnPercomDrives) {
  const std::string qd = MakeAtr("qd", sim::density_quad);
  const std::vector<uint8_t> twoSides = {40, 1, 0, 18, 1, 4, 1, 0, 0xFF, 0, 0, 0};
  std::vector<uint8_t> oneSide = twoSides;
  oneSide[4] = 0;
  struct {
    const char* Options;
    uint8_t Timeout;
    const std::vector<uint8_t>& Percom;
  } const cases[] = {{"drive=percom", 0xE0, twoSides},
                     {"drive=xf551", 0xFE, twoSides},
                     {"drive=percom,percomsides=1", 0xE0, oneSide}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Options);
    THost host(std::string("pace=fast,image=") + qd + "," + c.Options);
    EXPECT_EQ(Status(host), (std::vector<uint8_t>{0x20, 0xFF, c.Timeout, 0x00}));
    EXPECT_EQ(host.Exchange(CommandFrame('N', 0)), Concat({'A', 'C'}, DataFrame(c.Percom)));
    for (uint16_t n : {3, 720, 721, 1440}) {
      EXPECT_EQ(host.Exchange(CommandFrame('R', n)),
                Concat({'A', 'C'}, DataFrame(PatternSector(n, n <= 3 ? 128 : 256))))
          << n;
    }
    EXPECT_EQ(host.Exchange(CommandFrame('R', 1441)), std::vector<uint8_t>{'N'});
  }
  for (const char* start : {"blank=QD,drive=xf551", "blank=DD,drive=percom"}) {
    SCOPED_TRACE(start);
    THost host(std::string("pace=fast,") + start);
    ASSERT_EQ(host.Exchange(CommandFrame('O', 0)), std::vector<uint8_t>{'A'});
    SendData(host, DataFrame(twoSides));
    EXPECT_EQ(host.Read(300), (std::vector<uint8_t>{'A', 'C'}));
    EXPECT_EQ(FormatAnswer(host, '!', 256).first, 'C');
    EXPECT_EQ(host.Exchange(CommandFrame('N', 0)), Concat({'A', 'C'}, DataFrame(twoSides)));
    EXPECT_EQ(Write(host, 'W', 1440, std::vector<uint8_t>(256, 0x77)),
              (std::vector<uint8_t>{'A', 'C'}));
    EXPECT_EQ(host.Exchange(CommandFrame('R', 1440)),
              Concat({'A', 'C'}, DataFrame(std::vector<uint8_t>(256, 0x77))));
  }
}

// reports=sd: a doubler's misreport after a disk change, its status saying single density
// (bit 7 clear) with an ED disk in; the sectors past 720 still read.
TEST(SimDrive, ReportsSdOfAnEdDisk) {
  const std::string ed = MakeAtr("reports_ed", sim::density_enhanced);
  THost host("pace=fast,reports=sd,image=" + ed);
  EXPECT_EQ(Status(host), (std::vector<uint8_t>{0x00, 0xFF, 0xE0, 0x00}));
  for (uint16_t n : {720, 721, 1040}) {
    EXPECT_EQ(host.Exchange(CommandFrame('R', n)),
              Concat({'A', 'C'}, DataFrame(PatternSector(n, 128))))
        << n;
  }
}

// ---- the 1050's mechanics, from its published figures ----

constexpr double kTurn = 60.0 / 288;  // 288 rpm
constexpr double kStep = 0.0203;      // a track
constexpr double kSettle = 0.0202;    // after the last step
constexpr double kSpinUp = 0.5;
constexpr double kSdSector = 0.00992;  // an FM sector under the head

// Where sector s (1 to 18) of a track laid out odd sectors first comes under the head, in
// seconds after a turn's start: the odd sectors a pitch apart from the track's start, the even
// ones from 9 pitches on, each track's layout skew later than the one before.
double OddEvenAngle(int s, int track, double pitch, double turn, double skew) {
  const int slot = s % 2 == 1 ? (s - 1) / 2 : 9 + s / 2 - 1;
  return std::fmod(slot * pitch + track * skew, turn);
}

// Sector n of an SD disk in a 1050: odd sectors 11,072 us apart, tracks 13,414 us later.
double SdAngle(uint16_t n) {
  return OddEvenAngle((n - 1) % 18 + 1, (n - 1) / 18, 0.011072, kTurn, 0.013414);
}

// The first time from t on that a place at angle is under the head (the disk turns from time 0
// of the interface's clock on).
double NextUnder(double t, double angle, double turn = kTurn) {
  return t + std::fmod(angle - std::fmod(t, turn) + 2 * turn, turn);
}

// When the drive took the last command frame, on the interface's clock.
double TakenAt(const THost& host) {
  double t = -1;
  for (const TTraceEvent& event : host.Vi->Trace()) {
    if (event.Kind == sim::trace_frame_taken) t = event.Time;
  }
  return t;
}

TEST(SimPace, WireTimeOfASectorRead) {
  const std::string path = MakeAtr("paced", sim::density_single);
  THost host("image=" + path);
  host.Vi->FT_SetTimeouts(host.Handle, 2000, 2000);
  host.Send(CommandFrame('R', 100));
  const auto released = Clock::now();
  EXPECT_EQ(host.Read(1), std::vector<uint8_t>{'A'});
  const std::vector<uint8_t> rest = host.Read(130);
  const double elapsed = Seconds(Clock::now() - released);
  ASSERT_EQ(rest.size(), 130u);
  EXPECT_EQ(rest[0], 'C');
  // 'A' after the acknowledge delay; the motor up to speed (the head stepping to track 5 the
  // while), sector 100 coming round and passing under the head; then 'C' and 129 bytes.
  const double byteTime = 10.0 / (3e6 / 159);
  const double taken = TakenAt(host);
  const double done =
      NextUnder(taken + sim::k1050Timings.Ack + byteTime + kSpinUp, SdAngle(100)) + kSdSector;
  const double expected = done - taken + 130 * byteTime;
  EXPECT_GE(elapsed, expected * 0.97);
  EXPECT_LE(elapsed, expected * 1.5);

  // The ideal bus time counts the frame, the drive's latencies and its answer.
  EXPECT_NEAR(host.Vi->IdealBusTime(), expected + 5 * byteTime, 1e-6);
}

constexpr uint32_t kDivisor16 = 0xC04E;  // 3 MHz / 78.125: 38,400 bit/s

// A read at the wire's pace, its answer after the 'A' read with the port at answerDivisor: the
// answer, when the drive began the work (its 'A' sent) and when it had the sector (the
// completion's first byte due), on the interface's clock.
struct TPacedRead {
  std::vector<uint8_t> Answer;
  double Start = 0;
  double Done = 0;
};
TPacedRead PacedRead(THost& host, uint8_t command, uint16_t n, size_t frameBytes,
                     uint32_t answerDivisor = kDivisor40) {
  host.Vi->ClearTrace();
  host.Send(CommandFrame(command, n));
  TPacedRead read;
  read.Answer = host.Read(1);
  host.Vi->FT_SetDivisor(host.Handle, answerDivisor);
  read.Answer = Concat(read.Answer, host.Read(static_cast<uint32_t>(1 + frameBytes)));
  host.Vi->FT_SetDivisor(host.Handle, kDivisor40);
  for (const TTraceEvent& e : host.Vi->Trace()) {
    if (e.Kind != sim::trace_drive_bytes || e.Bytes.empty()) continue;
    // Each part's time is its first byte's end.
    const double byteTime = 10.0 / std::stod(e.Text.substr(3));
    if (e.Bytes[0] == 'A') read.Start = e.Time;
    if (e.Bytes[0] != 'A') read.Done = e.Time - byteTime;
  }
  return read;
}

std::vector<uint8_t> PacedStatus(THost& host) {
  host.Send(CommandFrame('S', 0));
  const std::vector<uint8_t> answer = host.Read(7);
  return answer.size() == 7 ? std::vector<uint8_t>(answer.begin() + 2, answer.end() - 1) : answer;
}

// A virtual clock and a paced drive on it, with reads timed so that the head is ready just
// before or just after a sector comes round: a cost off by a step shows as a turn more or less.
class TMechanicsBench {
 public:
  // angle: where sector n comes under the head after a turn's start.
  TMechanicsBench(const std::string& options, double turn, double sectorTime, size_t sectorSize,
                  std::function<double(uint16_t)> angle)
      : Origin(platform::Now()),
        Host(options),
        Turn(turn),
        SectorTime(sectorTime),
        SectorSize(sectorSize),
        Angle(std::move(angle)) {
    Host.Vi->FT_SetTimeouts(Host.Handle, 10000, 10000);
  }

  // The interface's clock.
  double Now() const { return Seconds(platform::Now() - Origin); }
  void SleepUntil(double t) const {
    platform::SleepUntil(Origin + std::chrono::duration_cast<platform::TClockPoint::duration>(
                                      std::chrono::duration<double>(t)));
  }

  // A read of sector n whose work begins so that the drive, ready `ready` later, finds the
  // sector `early` seconds past the head (early < 0: still |early| away); it checks the sector
  // comes then, at the next time its place is under the head, and returns when it did. After
  // a Read, which times the lag from sending a frame to the work's start.
  double Probe(uint16_t n, double ready, double early) {
    double start = Now() + Lag;
    start += std::fmod(std::fmod(Angle(n) + early - ready - start, Turn) + Turn, Turn);
    SleepUntil(start - Lag);
    const TPacedRead read = Read(n);
    EXPECT_NEAR(read.Start, start, 1e-6);
    const double expected = NextUnder(read.Start + ready, Angle(n), Turn) + SectorTime;
    EXPECT_NEAR(read.Done, expected, 1e-6) << "sector " << n << ", " << early * 1000 << " ms";
    return read.Done;
  }

  TPacedRead Read(uint16_t n) {
    const double since = Now();
    TPacedRead read = PacedRead(Host, 'R', n, (n <= 3 ? 128 : SectorSize) + 1);
    EXPECT_EQ(read.Answer.at(1), 'C');
    Lag = read.Start - since;
    return read;
  }

  platform::TClockPoint Origin;
  THost Host;
  double Turn;
  double SectorTime;
  size_t SectorSize;
  std::function<double(uint16_t)> Angle;
  double Lag = 0;
};

// At the wire's pace: a read's sector comes once the motor is up to speed, the head has stepped
// to its track (one step further and back, moving inward) and settled, and its place on the
// track turns under the head; the motor runs on 8 s after the last read (the status's bit 4).
// A sector not found costs 15 turns of the drive's own retries.
TEST(SimMechanics, The1050sMotorHeadAndTurningDisk) {
  testsupport::TVirtualClockScope time;
  const std::string sd = MakeAtr("mechanics_sd", sim::density_single);
  TMechanicsBench bench("image=" + sd + ",rnf=30", kTurn, kSdSector, 128, SdAngle);
  struct {
    const char* Name;
    uint16_t From;
    uint16_t To;
    double Ready;
  } const moves[] = {
      {"ten tracks inward", 1, 181, 11 * kStep + kSettle},
      {"ten tracks outward", 181, 1, 10 * kStep + kSettle},
      {"the next track", 1, 19, 2 * kStep + kSettle},
      {"the track before", 19, 1, kStep + kSettle},
      {"the same track", 1, 3, 0},
  };
  for (const auto& move : moves) {
    SCOPED_TRACE(move.Name);
    for (const double early : {0.005, -0.005}) {
      bench.Read(move.From);
      bench.Probe(move.To, move.Ready, early);
    }
  }
  // The motor stops 8 s after the last read, and needs 0.5 s to be up to speed again.
  for (const double early : {0.005, -0.005}) {
    const double done = bench.Read(3).Done;
    bench.SleepUntil(done + 7.95);
    EXPECT_EQ(PacedStatus(bench.Host).at(0), 0x10);
    bench.SleepUntil(done + 8.0);
    EXPECT_EQ(PacedStatus(bench.Host).at(0), 0x00);
    bench.Probe(5, kSpinUp, early);
  }
  bench.Read(20);
  const TPacedRead missing = PacedRead(bench.Host, 'R', 30, 129);
  EXPECT_EQ(missing.Answer.at(1), 'E');
  EXPECT_NEAR(missing.Done - missing.Start, 15 * kTurn, 1e-6);  // about 3.1 s
}

// The XF551 turns at 300 rpm and steps 6 ms a track with 30 ms of settling, never past the
// track; its second side runs backwards, sector 721 on the last track.
TEST(SimMechanics, TheXf551sOwnMechanism) {
  testsupport::TVirtualClockScope time;
  const std::string qd = MakeAtr("mechanics_qd", sim::density_quad);
  // DD on the XF551: odd sectors first, 10,880 us apart; no skew between tracks.
  const auto angle = [](uint16_t n) { return OddEvenAngle((n - 1) % 18 + 1, 0, 0.010880, 0.2, 0); };
  TMechanicsBench bench("drive=xf551,image=" + qd, 0.2, 0.0056 + 128 * 32e-6, 256, angle);
  struct {
    const char* Name;
    uint16_t From;
    uint16_t To;
    double Ready;
  } const moves[] = {
      {"ten tracks inward", 4, 181, 10 * 0.006 + 0.030},
      {"sector 721: the second side's first, on the last track", 4, 721, 39 * 0.006 + 0.030},
      {"sector 1,440: the second side's last, on the first track", 721, 1440, 39 * 0.006 + 0.030},
      {"the same track on the other side", 1440, 5, 0},
  };
  for (const auto& move : moves) {
    SCOPED_TRACE(move.Name);
    for (const double early : {0.005, -0.005}) {
      bench.Read(move.From);
      bench.Probe(move.To, move.Ready, early);
    }
  }
}

// Read in sector order at the wire's pace, a stock 1050 gets about two sectors a turn: the next
// sector of its layout comes round half a turn on, once the last one's frames are through. A
// doubler's DD layout leaves room for 257 bytes at 19,200 bit/s, the XF551's for 38,400.
TEST(SimMechanics, SectorsReadInOrder) {
  const std::string sd = MakeAtr("order_sd", sim::density_single);
  const std::string ed = MakeAtr("order_ed", sim::density_enhanced);
  const std::string dd = MakeAtr("order_dd", sim::density_double);
  struct {
    const char* Name;
    std::string Options;
    uint8_t Command;
    uint16_t First;
    uint16_t Last;
    size_t Frame;
    uint32_t Divisor;  // of the answer after the 'A'
    double Turn;
    double Fewest;  // sectors a turn
    double Most;
  } const cases[] = {
      {"SD on a 1050", "image=" + sd, 'R', 1, 36, 129, kDivisor40, kTurn, 1.8, 2.1},
      {"ED on a 1050", "image=" + ed, 'R', 1, 52, 129, kDivisor40, kTurn, 1.8, 2.1},
      {"DD on a doubler", "drive=percom,image=" + dd, 'R', 4, 36, 257, kDivisor40, kTurn, 1.05,
       1.35},
      {"DD on the XF551 at its speed", "drive=xf551,image=" + dd, 'R' | 0x80, 4, 36, 257,
       kDivisor16, 0.2, 1.8, 2.1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    testsupport::TVirtualClockScope time;
    THost host(c.Options);
    host.Vi->FT_SetTimeouts(host.Handle, 10000, 10000);
    double first = 0;
    double last = 0;
    for (uint16_t n = c.First; n <= c.Last; ++n) {
      const TPacedRead read = PacedRead(host, c.Command, n, c.Frame, c.Divisor);
      ASSERT_EQ(read.Answer.size(), c.Frame + 2) << n;
      EXPECT_EQ(read.Answer[1], 'C') << n;
      (n == c.First ? first : last) = read.Done;
    }
    const double perTurn = (c.Last - c.First) / ((last - first) / c.Turn);
    EXPECT_GE(perTurn, c.Fewest);
    EXPECT_LE(perTurn, c.Most);
  }
  // After sector 1, sector 2 (the next in the layout) comes within half a turn; sector 3 (the
  // next on the track) has just passed, and comes a turn later.
  for (const uint16_t next : {2, 3}) {
    testsupport::TVirtualClockScope time;
    THost host("image=" + sd);
    host.Vi->FT_SetTimeouts(host.Handle, 10000, 10000);
    const double one = PacedRead(host, 'R', 1, 129).Done;
    const double gap = PacedRead(host, 'R', next, 129).Done - one;
    EXPECT_EQ(gap < kTurn / 2, next == 2) << gap;
    EXPECT_EQ(gap > kTurn, next == 3) << gap;
  }
}

// The drive's latencies as the ideal bus time counts them when fast, beside the bytes' wire
// time: a drive with a mechanism waits for a sector to come round (a turn shared by 18 or 26
// sectors, at 288 rpm or the XF551's 300), reads a 'W' back a turn later, formats in two turns a
// track and looks for a missing sector 15 turns; one that answers at an ultra speed is taken for
// an emulator and has it all at once, whatever speed it is asked at.
TEST(SimPace, EveryKindOfDriveTakesItsOwnTime) {
  const std::string sd = MakeAtr("kinds_sd", sim::density_single);
  const std::string ed = MakeAtr("kinds_ed", sim::density_enhanced);
  const double ack = sim::k1050Timings.Ack;
  const double emulator = sim::kEmulatorTimings.EmulatorLatency;
  const std::vector<uint8_t> sector(128, 0x5A);
  struct TCase {
    const char* Name;
    std::string Options;
    uint8_t Command;
    double Latency;
    uint8_t Completion = 'C';
  };
  const TCase cases[] = {
      {"read SD", "image=" + sd, 'R', ack + kTurn / 18},
      {"read on the XF551", "drive=xf551,image=" + sd, 'R', ack + 0.2 / 18},
      {"a sector not found", "rnf=100,image=" + sd, 'R', ack + 15 * kTurn, 'E'},
      {"read ED", "image=" + ed, 'R', ack + kTurn / 26},
      {"read on an XF551", "speed=xf551,image=" + sd, 'R', ack + kTurn / 18},
      {"read on an emulator", "speed=ultra:8,image=" + sd, 'R', ack + emulator},
      {"put", "image=" + sd, 'P', 2 * ack + kTurn / 18},
      {"write, read back", "drive=percom,image=" + sd, 'W', 2 * ack + kTurn / 18 + kTurn},
      {"write on an emulator", "speed=ultra:8,image=" + sd, 'W', 2 * ack + emulator},
      {"format", "blank=SD", '!', ack + 40 * 2 * kTurn},
      {"format on an emulator", "speed=ultra:8,blank=SD", '!', ack + emulator},
  };
  const double byteTime = 10.0 / (3e6 / 159);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    THost host("pace=fast,bad=," + c.Options);
    std::vector<uint8_t> answer;
    size_t bytes = 5;  // the command frame
    if (c.Command == 'R' || c.Command == '!') {
      answer = host.Exchange(CommandFrame(c.Command, 100));
      ASSERT_EQ(answer.size(), 131u);
      EXPECT_EQ(answer[1], c.Completion);
    } else {
      answer = Write(host, c.Command, 100, sector);
      EXPECT_EQ(answer, (std::vector<uint8_t>{'A', 'C'}));
      bytes += 1 + 129;  // the acknowledge, the data frame
    }
    EXPECT_NEAR(host.Vi->IdealBusTime(), c.Latency + (bytes + answer.size()) * byteTime, 1e-9);
  }
}

TEST(SimPace, FastAnswersAtOnce) {
  THost host("pace=fast,bad=");
  host.Vi->FT_SetTimeouts(host.Handle, 1000, 1000);
  host.Send(CommandFrame('R', 100));
  const auto released = Clock::now();
  EXPECT_EQ(host.Read(131).size(), 131u);
  EXPECT_LT(Seconds(Clock::now() - released), 0.010);
}

TEST(SimTimeouts, ReadReturnsWhatCameByTheTimeout) {
  THost host("pace=fast");
  host.Vi->FT_SetTimeouts(host.Handle, 60, 60);
  auto before = Clock::now();
  EXPECT_TRUE(host.Read(1).empty());  // nothing asked for, nothing comes: FT_OK, 0 bytes
  EXPECT_GE(Seconds(Clock::now() - before), 0.060);
  EXPECT_LT(Seconds(Clock::now() - before), 1.0);

  // Fewer bytes than asked: what came, after the whole timeout.
  host.Send(CommandFrame('S', 0));
  before = Clock::now();
  EXPECT_EQ(host.Read(10).size(), 7u);
  EXPECT_GE(Seconds(Clock::now() - before), 0.060);
  const auto trace = host.Vi->Trace();
  EXPECT_EQ(trace.back().Kind, sim::trace_read_timeout);
}

TEST(SimTimeouts, WriteTakesWhatTheWireDrainsInTime) {
  THost host("pace=fast");
  host.Vi->FT_SetTimeouts(host.Handle, 20, 20);
  const std::vector<uint8_t> bytes(2000, 0x55);
  uint32_t written = 0;
  const auto before = Clock::now();
  EXPECT_EQ(host.Vi->FT_Write(host.Handle, bytes.data(), 2000, &written), FT_OK);
  EXPECT_LT(Seconds(Clock::now() - before), 1.0);
  // 256 bytes fit at once, about 37 more leave the wire in 20 ms at divisor 40.
  EXPECT_GT(written, 256u);
  EXPECT_LT(written, 320u);
}

TEST(SimPurge, ReceiveDropsWhatArrivedTransmitWhatWaits) {
  {
    THost host("pace=fast");
    host.Send(CommandFrame('S', 0));
    EXPECT_EQ(host.Vi->FT_Purge(host.Handle, platform::FT_PURGE_RX), FT_OK);
    EXPECT_TRUE(host.Read(1).empty());
  }
  {
    // Paced: right after the frame nothing has arrived yet, so the answer survives a purge.
    THost host("");
    host.Vi->FT_SetTimeouts(host.Handle, 200, 200);
    host.Send(CommandFrame('S', 0));
    EXPECT_EQ(host.Vi->FT_Purge(host.Handle, platform::FT_PURGE_RX), FT_OK);
    EXPECT_EQ(host.Read(7).size(), 7u);
  }
  {
    // A long write still on its way loses its tail; the drive sees only what left the wire.
    THost host("pace=fast");
    const std::vector<uint8_t> bytes(200, 0x00);
    uint32_t written = 0;
    host.Vi->FT_Write(host.Handle, bytes.data(), 200, &written);
    EXPECT_EQ(host.Vi->FT_Purge(host.Handle, platform::FT_PURGE_TX), FT_OK);
    const std::string text = host.Vi->Trace().back().Text;
    EXPECT_EQ(text.rfind("TX, ", 0), 0u);
    EXPECT_GT(std::stoi(text.substr(4)), 150);
    // The wire is free once the byte under way has left it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(host.Exchange(CommandFrame('S', 0)).size(), 7u);
  }
  {
    // A new command cuts off an answer still on its way.
    THost host("bad=");
    host.Vi->FT_SetTimeouts(host.Handle, 300, 300);
    host.Send(CommandFrame('R', 20));
    EXPECT_EQ(host.Read(1), std::vector<uint8_t>{'A'});
    EXPECT_EQ(host.Exchange(CommandFrame('S', 0), 7).size(), 7u);
    EXPECT_TRUE(host.Read(1).empty());
  }
}

TEST(SimOptions, FailMakesOneCallReturnItsStatus) {
  std::string error;
  auto vi = sim::CreateVirtualInterface("fail=FT_Open:2", error);
  ASSERT_NE(vi, nullptr) << error;
  FT_HANDLE h = nullptr;
  EXPECT_EQ(vi->FT_Open(0, &h), platform::FT_DEVICE_NOT_FOUND);

  THost host("fail=FT_Purge_RX:4,fail=FT_SetBitMode:18");
  EXPECT_EQ(host.Vi->FT_Purge(host.Handle, platform::FT_PURGE_RX), platform::FT_IO_ERROR);
  EXPECT_EQ(host.Vi->FT_Purge(host.Handle, platform::FT_PURGE_TX), FT_OK);
  EXPECT_EQ(host.Vi->FT_SetBitMode(host.Handle, 0x80, 0x20), 18u);
  EXPECT_EQ(host.Vi->FT_SetRts(host.Handle), FT_OK);
}

TEST(SimOptions, ErrorsNameTheKeyOrValue) {
  const std::string sd = MakeAtr("opt_sd", sim::density_single);
  const std::string qd = MakeAtr("opt_qd", sim::density_quad);
  const std::string dir = testing::TempDir();
  const std::string truncated = TempPath("truncated.atr");
  {
    std::ifstream in(sd, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes.pop_back();
    std::ofstream(truncated, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
  }
  const std::string noSignature = TempPath("nosig.atr");
  std::ofstream(noSignature, std::ios::binary) << std::string(92176, 'x');
  const std::string tiny = TempPath("tiny.atr");
  std::ofstream(tiny, std::ios::binary) << "\x96\x02";

  struct {
    std::string Options;
    std::string Named;
  } const cases[] = {
      {"colour=blue", "colour"},
      {"drive=810", "drive=810"},
      {"pace=slow", "pace=slow"},
      {"percom=error", "percom=error"},
      {"drive=percom,percom=maybe", "percom=maybe"},
      {"drive=percom,percom=40/18", "percom=40/18"},
      {"devices=x", "devices=x"},
      {"devices=17", "devices=17"},
      {"bad=0", "bad=0"},
      {"bad=17/", "bad=17/"},
      {"flaky=9-3", "9-3"},
      {"nak=1-2-3", "nak=1-2-3"},
      {"silent=70000", "silent=70000"},
      {"bad=5,nak=5", "sector 5"},
      {"bad=721", "bad=721"},
      {"fail=FT_Fly:2", "FT_Fly"},
      {"fail=FT_Open", "fail=FT_Open"},
      {"fail=FT_Open:0", "fail=FT_Open:0"},
      {"serial=", "serial="},
      {"serial=ABCDEFGHIJKLMNOPQ", "serial="},
      {"pace=fast,pace=wire", "pace="},
      {"image", "image"},
      {"image=" + dir + "sim_missing.atr", "sim_missing.atr"},
      {"image=" + dir, dir},
      {"image=" + truncated, truncated},
      {"image=" + noSignature, noSignature},
      {"image=" + tiny, tiny},
      {"trace=" + dir + "no/such/dir/trace.txt", "trace="},
      // The drives of the bus and their disks.
      {"d5.image=" + sd, "d5."},
      {"d0.drive=1050", "d0."},
      {"d2.pace=fast", "d2.pace= is a key of the interface"},
      {"d3.fail=FT_Open:2", "d3.fail="},
      {"d2.drive=810", "D2: bad value \"drive=810\""},
      {"d2.image=" + dir + "sim_missing.atr", "D2: image="},
      {"image=" + sd + ",d1.image=" + sd, "image= is given twice"},
      {"change=1", "change= needs disks="},
      {"disks=" + sd + "++" + sd, "disks="},
      {"disks=" + sd + ",image=" + sd, "cannot go together"},
      {"disks=" + sd + ",change=-1", "change=-1"},
      {"disks=" + sd + "+" + tiny, tiny},
      {"d4.disks=" + sd + "+" + sd + ",d4.bad=721", "D4: bad=721"},
      {"blank=QD", "blank=QD"},
      {"blank=SD,image=" + sd, "blank="},
      {"protect=yes", "protect=yes"},
      {"protect=1@0", "protect=1@0"},
      {"wbad=0", "wbad=0"},
      {"wcorrupt=3-1", "3-1"},
      {"image=" + sd + ",wbad=721", "wbad=721"},
      {"blank=DD,wcorrupt=800", "wcorrupt=800"},
      {"save=", "save="},
      {"save=" + dir + "no/such/dir/disk.atr", "save="},
      {"blank=SD,disks=" + sd + "+" + sd, "blank= and disks="},
      {"save=" + dir + "saved.atr,disks=" + sd + "+" + sd, "save= and disks="},
      {"d2.save=" + dir + "no/such/dir/disk.atr", "D2: save="},
      {"d3.image=" + sd + ",d3.wbad=721", "D3: wbad=721"},
      // The drive's own errors, the drives and their disks.
      {"crc=5:0", "crc=5:0"},
      {"weak=0", "weak=0"},
      {"bad=5:2", "bad=5:2"},
      {"crc=5,rnf=5", "sector 5"},
      {"rnf=721", "rnf=721"},
      {"image=" + qd, "two sides"},  // a 1050 has one head
      {"d2.disks=" + sd + "+" + qd, "D2: image=" + qd},
      {"drive=xf551,speed=ultra:8", "drive=xf551"},
      {"percomsides=1", "percomsides=1"},
      {"drive=percom,percomsides=2", "percomsides=2"},
      {"reports=ed", "reports=ed"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(sim::CreateVirtualInterface(c.Options, error), nullptr) << c.Options;
    EXPECT_NE(error.find(c.Named), std::string::npos) << c.Options << " -> " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
  std::string error;
  EXPECT_NE(sim::CreateVirtualInterface("", error), nullptr) << error;
  EXPECT_NE(sim::CreateVirtualInterface("image=" + sd + ",bad=17/400-402,,pace=fast", error),
            nullptr)
      << error;
  EXPECT_NE(sim::CreateVirtualInterface("fail=FT_Open:2,fail=FT_Read:4", error), nullptr) << error;
  for (const std::string& fine : std::vector<std::string>{
           "drive=xf551,image=" + qd, "drive=percom,blank=QD", "crc=5:3/9-11,rnf=12:1,weak=13",
           "drive=xf551,speed=xf551,percomsides=1,reports=sd"}) {
    EXPECT_NE(sim::CreateVirtualInterface(fine, error), nullptr) << fine << ": " << error;
  }

  platform::HideResource("DEMODISK", true);
  EXPECT_EQ(sim::CreateVirtualInterface("", error), nullptr);
  EXPECT_NE(error.find("demo disk"), std::string::npos) << error;
  platform::HideResource("DEMODISK", false);
}

// The keys' help for --help: the same words at any width, no line longer than it.
TEST(SimOptions, HelpIsWrappedToTheWidthGiven) {
  const auto words = [](std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
  };
  const std::string wide = sim::OptionsHelp(4000);
  EXPECT_EQ(wide.find('\n'), std::string::npos) << wide;
  for (const size_t width : {58u, 40u}) {
    const std::string text = sim::OptionsHelp(width);
    EXPECT_EQ(words(text), wide) << width;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_LE(line.size(), width) << line;
      EXPECT_FALSE(line.empty() || line.front() == ' ' || line.back() == ' ') << '"' << line << '"';
    }
  }
}

TEST(SimTrace, EventsAndTheTraceFile) {
  const std::string path = TempPath("trace.txt");
  std::filesystem::remove(path);
  {
    THost host("pace=fast,trace=" + path);
    host.Send(CommandFrame('S', 0));
    host.Send(CommandFrame('S', 0, 0x32));
    host.Read(7);
    std::vector<sim::TTraceKind> kinds;
    for (const TTraceEvent& e : host.Vi->Trace()) kinds.push_back(e.Kind);
    const auto count = [&](sim::TTraceKind k) { return std::count(kinds.begin(), kinds.end(), k); };
    EXPECT_EQ(count(sim::trace_command_active), 2);
    EXPECT_EQ(count(sim::trace_command_idle), 2);
    EXPECT_EQ(count(sim::trace_host_bytes), 2);
    EXPECT_EQ(count(sim::trace_frame_taken), 1);
    EXPECT_EQ(count(sim::trace_frame_refused), 1);
    EXPECT_EQ(count(sim::trace_drive_bytes), 2);  // 'A', then 'C' with the status frame
    // Times never run backwards within one kind of event.
    double last = 0;
    for (const TTraceEvent& e : host.Vi->Trace()) {
      if (e.Kind == sim::trace_command_active) {
        EXPECT_GE(e.Time, last);
        last = e.Time;
      }
    }
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  EXPECT_NE(all.find("frame-taken 31 53 00 00 84"), std::string::npos) << all;
  EXPECT_NE(all.find("frame-refused 32 53 00 00 85: for device 0x32"), std::string::npos) << all;
  EXPECT_NE(all.find("ideal bus time"), std::string::npos) << all;
}

TEST(SimTrace, ReadableFromAnotherThread) {
  THost host("pace=fast");
  std::atomic<bool> done{false};
  std::thread reader([&] {
    size_t seen = 0;
    while (!done) {
      const auto events = host.Vi->Trace();
      EXPECT_GE(events.size(), seen);
      seen = events.size();
    }
  });
  for (int i = 0; i < 20; ++i) host.Exchange(CommandFrame('S', 0), 7);
  done = true;
  reader.join();
  EXPECT_EQ(host.Vi->FramesTaken(), 20u);
}

}  // namespace
