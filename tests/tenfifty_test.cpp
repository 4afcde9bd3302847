// The disk drive protocol against the virtual drive: checksums, status, PERCOM and sector reads
// with the drive's faults, the six attempts of a silent drive, and the status line. The
// exchanges run twice: on the virtual interface itself, and through the d2xx backend loading a
// stand-in for the vendor's library that hands its calls to the virtual interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/Dialogs.h"
#include "platform/d2xx/D2xxLibrary.h"
#include "sim/VirtualInterface.h"
#include "sio/Atari.h"
#include "sio/D2XX.h"
#include "sio/Geometry.h"
#include "sio/Tenfifty.h"
#include "tests/support/PortFixture.h"
#include "ui/Config.h"

#include <dlfcn.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using platform::FT_HANDLE;
using platform::FT_STATUS;

// Sits on the line between the program and the interface and may alter what the drive sends,
// as noise on a real cable would.
class TLineTap final : public platform::TFtdiLibrary {
 public:
  explicit TLineTap(platform::TFtdiLibrary& inner) : Inner(inner) {}
  std::function<void(uint8_t* bytes, uint32_t n)> OnRead;

  FT_STATUS FT_ListDevices(void* a, void* b, uint32_t f) override {
    return Inner.FT_ListDevices(a, b, f);
  }
  FT_STATUS FT_Open(int n, FT_HANDLE* h) override { return Inner.FT_Open(n, h); }
  FT_STATUS FT_Close(FT_HANDLE h) override { return Inner.FT_Close(h); }
  FT_STATUS FT_Read(FT_HANDLE h, void* b, uint32_t n, uint32_t* r) override {
    const FT_STATUS status = Inner.FT_Read(h, b, n, r);
    if (OnRead && r != nullptr) OnRead(static_cast<uint8_t*>(b), *r);
    return status;
  }
  FT_STATUS FT_Write(FT_HANDLE h, const void* b, uint32_t n, uint32_t* w) override {
    return Inner.FT_Write(h, b, n, w);
  }
  FT_STATUS FT_SetBaudRate(FT_HANDLE h, uint32_t r) override { return Inner.FT_SetBaudRate(h, r); }
  FT_STATUS FT_SetDivisor(FT_HANDLE h, uint32_t c) override { return Inner.FT_SetDivisor(h, c); }
  FT_STATUS FT_SetDataCharacteristics(FT_HANDLE h, uint8_t w, uint8_t s, uint8_t p) override {
    return Inner.FT_SetDataCharacteristics(h, w, s, p);
  }
  FT_STATUS FT_SetFlowControl(FT_HANDLE h, uint16_t f, uint8_t on, uint8_t off) override {
    return Inner.FT_SetFlowControl(h, f, on, off);
  }
  FT_STATUS FT_SetRts(FT_HANDLE h) override { return Inner.FT_SetRts(h); }
  FT_STATUS FT_ClrRts(FT_HANDLE h) override { return Inner.FT_ClrRts(h); }
  FT_STATUS FT_SetDtr(FT_HANDLE h) override { return Inner.FT_SetDtr(h); }
  FT_STATUS FT_ClrDtr(FT_HANDLE h) override { return Inner.FT_ClrDtr(h); }
  FT_STATUS FT_Purge(FT_HANDLE h, uint32_t m) override { return Inner.FT_Purge(h, m); }
  FT_STATUS FT_SetTimeouts(FT_HANDLE h, uint32_t r, uint32_t w) override {
    return Inner.FT_SetTimeouts(h, r, w);
  }
  FT_STATUS FT_CreateDeviceInfoList(uint32_t* n) override {
    return Inner.FT_CreateDeviceInfoList(n);
  }
  FT_STATUS FT_GetDeviceInfoList(platform::FT_DEVICE_LIST_INFO_NODE* l, uint32_t* n) override {
    return Inner.FT_GetDeviceInfoList(l, n);
  }
  FT_STATUS FT_SetBitMode(FT_HANDLE h, uint8_t m, uint8_t b) override {
    return Inner.FT_SetBitMode(h, m, b);
  }

 private:
  platform::TFtdiLibrary& Inner;
};

// An ATR file whose sector n holds (n * 7 + i) & 0xFF at byte i, except the sectors listed
// as blank, which hold zeros.
class TImage {
 public:
  TImage(const std::string& name, uint16_t sectorSize, uint16_t sectors,
         std::vector<uint16_t> blank)
      : Path(std::filesystem::temp_directory_path() / name),
        SectorSize(sectorSize),
        Blank(std::move(blank)) {
    std::vector<uint8_t> data;
    for (uint16_t n = 1; n <= sectors; ++n) {
      const std::vector<uint8_t> bytes = Sector(n);
      data.insert(data.end(), bytes.begin(), bytes.end());
    }
    const auto header = sio::AtrHeader(sectorSize, data.size());
    std::ofstream out(Path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(header.data()), header.size());
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
  }
  ~TImage() { std::filesystem::remove(Path); }

  std::vector<uint8_t> Sector(uint16_t n) const {
    const uint16_t length = sio::TDiskGeometry::OfSectors(n, SectorSize).SectorLength(n);
    std::vector<uint8_t> bytes(length, 0);
    if (std::find(Blank.begin(), Blank.end(), n) == Blank.end()) {
      for (uint16_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(n * 7 + i);
    }
    return bytes;
  }

  std::filesystem::path Path;

 private:
  uint16_t SectorSize;
  std::vector<uint16_t> Blank;
};

TEST(TenfiftyChecksum, CarryIsAddedBackIn) {
  struct TCase {
    std::vector<uint8_t> Bytes;
    uint8_t Sum;
  };
  const std::vector<TCase> cases = {
      {{0x31, 0x53, 0x00, 0x00}, 0x84},
      {{0x31, 0x4E, 0x00, 0x00}, 0x7F},
      {{0x31, 0x52, 0xD0, 0x02}, 0x56},
      {{0xFF, 0x01}, 0x01},
      {{0x20, 0xFF, 0xE0, 0x00}, 0x01},
      {{}, 0x00},
      {{0xFF, 0xFF}, 0xFF},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(sio::TTenfifty::Checksum(c.Bytes.data(), static_cast<uint32_t>(c.Bytes.size())),
              c.Sum);
  }
}

class ExchangeTest : public testsupport::TPortTest<::testing::TestWithParam<const char*>> {
 protected:
  void TearDown() override {
    Drive.reset();
    Port.reset();
    if (Attach != nullptr) Attach(nullptr);
    TPortTest::TearDown();
  }

  static std::string Unique() {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    // The process's id too: the same test of another build may run beside this one.
    return "tenfifty_test_" + std::to_string(::getpid()) + "_" + name;
  }

  // The drive on an open port at POKEY divisor 40, as discovery leaves it.
  sio::TTenfifty& Start(const std::string& options) {
    std::string error;
    Interface = sim::CreateVirtualInterface(options, error);
    EXPECT_NE(Interface, nullptr) << error;
    Tap = std::make_unique<TLineTap>(*Interface);
    if (std::string(GetParam()) == "d2xx") {
      Library = platform::LoadD2xxLibrary(FAKE_FTD2XX_PATH, error);
      EXPECT_NE(Library, nullptr) << error;
      void* module = dlopen(FAKE_FTD2XX_PATH, RTLD_NOW);
      Attach =
          reinterpret_cast<void (*)(platform::TFtdiLibrary*)>(dlsym(module, "FakeFtd2xxAttach"));
      EXPECT_NE(Attach, nullptr);
      Attach(Tap.get());
      dlclose(module);
      platform::SetFtdi(Library.get());
    } else {
      platform::SetFtdi(Tap.get());
    }
    Port = std::make_unique<sio::TAtari>(MakePort());
    EXPECT_TRUE(Port->Open());
    EXPECT_TRUE(Port->SetPokeyDivisor(40));
    Drive = std::make_unique<sio::TTenfifty>(*Port, 0x31);
    Interface->ClearTrace();
    return *Drive;
  }

  std::string ImageOption(const TImage& image) const { return "image=" + image.Path.string(); }

  std::unique_ptr<TLineTap> Tap;
  std::unique_ptr<platform::TFtdiLibrary> Library;
  void (*Attach)(platform::TFtdiLibrary*) = nullptr;
  std::unique_ptr<sio::TAtari> Port;
  std::unique_ptr<sio::TTenfifty> Drive;
};

TEST_P(ExchangeTest, StatusOfADoubleDensityDisk) {
  TImage image(Unique() + ".atr", 256, 720, {});
  sio::TTenfifty& drive = Start(ImageOption(image) + ",pace=fast");
  EXPECT_EQ(drive.StatusLine(), "D1:-- -");
  const sio::TAnswer answer = drive.GetStatus();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(drive.DrivePresent);
  EXPECT_EQ(drive.DensityText(), "DD");
  EXPECT_EQ(std::vector<uint8_t>(drive.Status, drive.Status + 4),
            (std::vector<uint8_t>{0x20, 0xFF, 0xE0, 0x00}));
  EXPECT_EQ(answer.Completion, 'C');
  EXPECT_EQ(drive.StatusLine(), "D1:DD u");
  bool taken = false;
  for (const sim::TTraceEvent& event : Interface->Trace()) {
    taken |= event.Kind == sim::trace_frame_taken &&
             event.Bytes == std::vector<uint8_t>{0x31, 0x53, 0x00, 0x00, 0x84};
  }
  EXPECT_TRUE(taken);
  EXPECT_TRUE(Dialogs.Errors.empty());
}

TEST_P(ExchangeTest, StatusFrameWithAWrongChecksum) {
  TImage image(Unique() + ".atr", 256, 720, {});
  sio::TTenfifty& drive = Start(ImageOption(image) + ",pace=fast");
  Tap->OnRead = [](uint8_t* bytes, uint32_t n) {
    if (n == 5) ++bytes[4];
  };
  EXPECT_FALSE(drive.GetStatus());
  EXPECT_FALSE(drive.DrivePresent);
  EXPECT_EQ(drive.DensityText(), "SD");
  EXPECT_EQ(std::vector<uint8_t>(drive.Status, drive.Status + 4), std::vector<uint8_t>(4, 0));
  EXPECT_EQ(drive.StatusLine(), "D1:-- -");
}

TEST_P(ExchangeTest, SilentDriveCostsSixAttempts) {
  sio::TTenfifty& drive = Start("drive=none,pace=fast");
  testing::internal::CaptureStdout();
  const auto start = Clock::now();
  const sio::TAnswer answer = drive.GetStatus();
  EXPECT_FALSE(answer);
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "get status send failed\n");
  EXPECT_FALSE(drive.DrivePresent);
  EXPECT_EQ(answer.Failure, sio::fail_no_answer);
  EXPECT_EQ(Count(sim::trace_host_bytes), 6u);
  EXPECT_EQ(Count(sim::trace_command_active), 6u);
  EXPECT_EQ(Count(sim::trace_command_idle), 6u);
  // Six acknowledges waited for, and before each of the five frames sent again the line waited
  // out (a late answer to the earlier frame would arrive there) and purged.
  EXPECT_EQ(Count(sim::trace_read_timeout), 11u);
  EXPECT_EQ(Count(sim::trace_purge), 2u + 5 * 2u);
  EXPECT_GE(elapsed, std::chrono::milliseconds(6 * 50 + 5 * 50));
  // Each attempt asserts COMMAND, writes, releases, then waits for the acknowledge; the next one
  // first waits for the line to be quiet and purges it.
  std::vector<sim::TTraceKind> order;
  for (const sim::TTraceEvent& event : Interface->Trace()) {
    if (event.Kind == sim::trace_command_active || event.Kind == sim::trace_host_bytes ||
        event.Kind == sim::trace_command_idle || event.Kind == sim::trace_read_timeout ||
        (event.Kind == sim::trace_purge && event.Text.rfind("RX", 0) == 0)) {
      order.push_back(event.Kind);
    }
  }
  std::vector<sim::TTraceKind> expected = {sim::trace_purge};
  for (int attempt = 0; attempt < 6; ++attempt) {
    if (attempt > 0) {
      expected.insert(expected.end(), {sim::trace_read_timeout, sim::trace_purge});
    }
    expected.insert(expected.end(), {sim::trace_command_active, sim::trace_host_bytes,
                                     sim::trace_command_idle, sim::trace_read_timeout});
  }
  EXPECT_EQ(order, expected);
  EXPECT_EQ(Interface->Line(0).ReadTimeout, 10000u);
  EXPECT_EQ(Interface->Line(0).WriteTimeout, 10000u);
}

TEST_P(ExchangeTest, PercomAnswered) {
  struct TCase {
    uint16_t SectorSize, Sectors;
    uint8_t Tracks;
    uint16_t SectorsPerTrack, BytesPerSector;
    uint8_t Density;
  };
  const std::vector<TCase> cases = {
      {128, 720, 40, 18, 128, 0x00}, {128, 1040, 40, 26, 128, 0x04}, {256, 720, 40, 18, 256, 0x04}};
  for (const TCase& c : cases) {
    TImage image(Unique() + ".atr", c.SectorSize, c.Sectors, {});
    sio::TTenfifty& drive = Start(ImageOption(image) + ",drive=percom,pace=fast");
    ASSERT_TRUE(drive.GetStatus());
    ASSERT_TRUE(drive.GetPercom()) << c.Sectors;
    EXPECT_EQ(drive.Tracks(), c.Tracks);
    EXPECT_EQ(drive.SectorsPerTrack(), c.SectorsPerTrack);
    EXPECT_EQ(drive.BytesPerSector(), c.BytesPerSector);
    EXPECT_EQ(drive.Percom.Sides, 0);
    EXPECT_EQ(drive.Percom.Density, c.Density);
    EXPECT_EQ(drive.Percom.StepRate, 1);
  }
}

TEST_P(ExchangeTest, PercomRefusedGivesTheDefaultFormat) {
  struct TCase {
    uint16_t Sectors;
    uint16_t SectorsPerTrack;
    uint8_t Density;
  };
  for (const TCase& c : std::vector<TCase>{{1040, 26, 0x04}, {720, 18, 0x00}}) {
    TImage image(Unique() + ".atr", 128, c.Sectors, {});
    sio::TTenfifty& drive = Start(ImageOption(image) + ",drive=1050,pace=fast");
    ASSERT_TRUE(drive.GetStatus());
    EXPECT_EQ(drive.StatusLine(), c.Sectors == 1040 ? "D1:ED u" : "D1:SD u");
    testing::internal::CaptureStdout();
    const sio::TAnswer answer = drive.GetPercom();
    EXPECT_FALSE(answer);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "get PERCOM -- ack <> ACK_ACK\n");
    EXPECT_EQ(answer.Acknowledge, 'N');
    EXPECT_EQ(drive.Tracks(), 40);
    EXPECT_EQ(drive.SectorsPerTrack(), c.SectorsPerTrack);
    EXPECT_EQ(drive.BytesPerSector(), 128);
    EXPECT_EQ(drive.Percom.Sides, 0);
    EXPECT_EQ(drive.Percom.Density & 0x04, c.Density);
  }
}

TEST_P(ExchangeTest, PercomOfASilentDriveStaysZero) {
  sio::TTenfifty& drive = Start("drive=none,pace=fast");
  drive.Percom.Tracks = 40;
  drive.Percom.BytesPerSector = 128;
  EXPECT_FALSE(drive.GetPercom());
  EXPECT_EQ(drive.Tracks(), 0);
  EXPECT_EQ(drive.SectorsPerTrack(), 0);
  EXPECT_EQ(drive.BytesPerSector(), 0);
}

TEST_P(ExchangeTest, ReadSectorsOfADoubleDensityDisk) {
  TImage image(Unique() + ".atr", 256, 720, {});
  sio::TTenfifty& drive = Start(ImageOption(image) + ",drive=percom,pace=fast");
  ASSERT_TRUE(drive.GetStatus());
  ASSERT_TRUE(drive.GetPercom());
  struct TCase {
    uint16_t Sector;
    uint32_t Frame;
  };
  for (const TCase& c : std::vector<TCase>{{1, 129}, {3, 129}, {4, 257}, {720, 257}}) {
    const sio::TAnswer answer = drive.ReadSector(c.Sector);
    ASSERT_TRUE(answer) << c.Sector;
    EXPECT_EQ(answer.Data.size() + 1, c.Frame);
    EXPECT_EQ(answer.Data, image.Sector(c.Sector)) << c.Sector;
  }
  bool sent720 = false;
  for (const sim::TTraceEvent& event : Interface->Trace()) {
    sent720 |= event.Kind == sim::trace_frame_taken &&
               event.Bytes == std::vector<uint8_t>{0x31, 0x52, 0xD0, 0x02, 0x56};
  }
  EXPECT_TRUE(sent720);
}

// A drive that answers 'E' has not read the sector, whatever its frame: the read fails, and the
// bytes of the frame are kept for the caller (what the controller saw of a sector with a CRC
// error).
TEST_P(ExchangeTest, ErrorCompletionWithAGoodFrameIsAFailedReadThatKeepsItsBytes) {
  TImage image(Unique() + ".atr", 128, 720, {});
  sio::TTenfifty& drive = Start(ImageOption(image) + ",drive=percom,bad=7,pace=fast");
  ASSERT_TRUE(drive.GetStatus());
  ASSERT_TRUE(drive.GetPercom());
  // The drive sends 'E' and a frame whose checksum is one too high: put it right on the way.
  Tap->OnRead = [](uint8_t* bytes, uint32_t n) {
    if (n == 129) --bytes[128];
  };
  const sio::TAnswer answer = drive.ReadSector(7);
  EXPECT_FALSE(answer);
  EXPECT_EQ(answer.Failure, sio::fail_error);
  EXPECT_EQ(answer.Completion, 'E');
  EXPECT_EQ(answer.Data, image.Sector(7));
}

TEST_P(ExchangeTest, FailedReads) {
  TImage image(Unique() + ".atr", 128, 720, {});
  sio::TTenfifty& drive =
      Start(ImageOption(image) + ",drive=percom,bad=7,nak=9,silent=11,pace=fast");
  ASSERT_TRUE(drive.GetStatus());
  ASSERT_TRUE(drive.GetPercom());
  struct TCase {
    uint16_t Sector;
    bool Pause;
    sio::TFailure Failure;
  };
  // A wrong checksum gets no pause; a refusal waits 500 ms; a silent sector costs six attempts.
  for (const TCase& c : std::vector<TCase>{{7, false, sio::fail_checksum},
                                           {9, true, sio::fail_refused},
                                           {11, false, sio::fail_no_answer}}) {
    const auto start = Clock::now();
    const sio::TAnswer answer = drive.ReadSector(c.Sector);
    EXPECT_FALSE(answer) << c.Sector;
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(answer.Failure, c.Failure) << c.Sector;
    if (c.Pause) {
      EXPECT_GE(elapsed, std::chrono::milliseconds(500)) << c.Sector;
    } else if (c.Failure == sio::fail_checksum) {
      EXPECT_LT(elapsed, std::chrono::milliseconds(500)) << c.Sector;
    }
  }
  const sio::TAnswer eight = drive.ReadSector(8);
  EXPECT_TRUE(eight);
  EXPECT_EQ(eight.Data, image.Sector(8));
}

TEST_P(ExchangeTest, SectorsLargerThanTheBufferAreRefused) {
  TImage image(Unique() + ".atr", 256, 720, {});
  sio::TTenfifty& drive = Start(ImageOption(image) + ",drive=percom,pace=fast");
  ASSERT_TRUE(drive.GetStatus());
  ASSERT_TRUE(drive.GetPercom());
  drive.Percom.BytesPerSector = 512;
  Interface->ClearTrace();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(drive.ReadSector(5));
  EXPECT_FALSE(testing::internal::GetCapturedStdout().empty());
  EXPECT_EQ(Count(sim::trace_host_bytes), 0u);
}

TEST_P(ExchangeTest, EmptySectorsAreAllZeroOverTheirOwnLength) {
  TImage image(Unique() + ".atr", 256, 720, {1, 5});
  sio::TTenfifty& drive = Start(ImageOption(image) + ",drive=percom,pace=fast");
  ASSERT_TRUE(drive.GetStatus());
  ASSERT_TRUE(drive.GetPercom());
  const auto empty = [&drive](uint16_t n) {
    const sio::TAnswer answer = drive.ReadSector(n);
    EXPECT_TRUE(answer) << n;
    return sio::TTenfifty::IsSectorEmpty(answer);
  };
  EXPECT_FALSE(empty(4));
  // Sector 1 is 128 zero bytes; the bus buffer still holds sector 4's bytes beyond them.
  EXPECT_TRUE(empty(1));
  EXPECT_TRUE(empty(5));
  EXPECT_FALSE(empty(6));
}

// The interface's write returns before the frame has left the wire; the drive takes a frame
// only if COMMAND is still active after its last bit.
TEST_P(ExchangeTest, CommandStaysActiveUntilTheFrameHasLeftTheWire) {
  TImage image(Unique() + ".atr", 128, 720, {});
  sio::TTenfifty& drive = Start(ImageOption(image) + ",drive=percom,pace=wire");
  ASSERT_TRUE(drive.GetStatus());
  ASSERT_TRUE(drive.GetPercom());
  ASSERT_TRUE(drive.ReadSector(1));
  EXPECT_EQ(Count(sim::trace_frame_taken), 3u);
  EXPECT_EQ(Count(sim::trace_frame_refused), 0u);
  double sentAt = -1;
  for (const sim::TTraceEvent& event : Interface->Trace()) {
    if (event.Kind == sim::trace_host_bytes) sentAt = event.Time;
    if (event.Kind == sim::trace_command_idle && sentAt >= 0) {
      EXPECT_GE(event.Time - sentAt, 50 / Port->BitRate());
      sentAt = -1;
    }
  }
}

TEST_P(ExchangeTest, WrittenSectorsReadBackInTheirOwnLength) {
  TImage image(Unique() + ".atr", 256, 720, {});
  sio::TTenfifty& drive = Start(ImageOption(image) + ",drive=percom,pace=fast");
  ASSERT_TRUE(drive.GetStatus());
  ASSERT_TRUE(drive.GetPercom());
  struct TCase {
    uint16_t Sector;
    bool Verify;
    uint8_t Command;
    uint32_t Frame;  // the data frame on the wire, checksum included
  };
  for (const TCase& c : std::vector<TCase>{{1, true, 'W', 129},
                                           {3, false, 'P', 129},
                                           {4, true, 'W', 257},
                                           {720, false, 'P', 257}}) {
    std::vector<uint8_t> data(c.Frame - 1);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(c.Sector + i * 3);
    Interface->ClearTrace();
    ASSERT_TRUE(drive.WriteSector(c.Sector, data.data(), c.Verify)) << c.Sector;
    std::vector<char> commands;
    std::vector<size_t> frames;
    for (const sim::TTraceEvent& event : Interface->Trace()) {
      if (event.Kind == sim::trace_frame_taken)
        commands.push_back(static_cast<char>(event.Bytes[1]));
      if (event.Kind == sim::trace_data_taken) frames.push_back(event.Bytes.size());
    }
    EXPECT_EQ(commands, std::vector<char>{static_cast<char>(c.Command)});
    EXPECT_EQ(frames, std::vector<size_t>{c.Frame});
    const sio::TAnswer back = drive.ReadSector(c.Sector);
    ASSERT_TRUE(back);
    EXPECT_EQ(back.Data, data) << c.Sector;
  }
}

TEST_P(ExchangeTest, FailedWrites) {
  TImage image(Unique() + ".atr", 128, 720, {});
  const std::vector<uint8_t> data(128, 0x42);
  struct TCase {
    std::string Options;
    uint16_t Sector;
    sio::TFailure Failure;
    uint8_t Completion;
  };
  for (const TCase& c : std::vector<TCase>{{"protect=1", 5, sio::fail_error, 'E'},
                                           {"wbad=5", 5, sio::fail_error, 'E'},
                                           {"", 721, sio::fail_refused, 0},
                                           {"silent=5,drive=none", 5, sio::fail_no_answer, 0}}) {
    SCOPED_TRACE(c.Options);
    sio::TTenfifty& drive = Start(ImageOption(image) + ",pace=fast," + c.Options);
    drive.Percom.BytesPerSector = 128;
    const sio::TAnswer answer = drive.WriteSector(c.Sector, data.data(), true);
    EXPECT_FALSE(answer);
    EXPECT_EQ(answer.Failure, c.Failure);
    EXPECT_EQ(answer.Completion, c.Completion);
    Drive.reset();
    Port.reset();
  }
  // Nothing the buffer cannot hold goes out, nor a sector of no length.
  sio::TTenfifty& drive = Start(ImageOption(image) + ",pace=fast");
  std::vector<uint8_t> big(512, 1);
  testing::internal::CaptureStdout();
  for (uint16_t size : {uint16_t{512}, uint16_t{0}}) {
    drive.Percom.BytesPerSector = size;
    const sio::TAnswer answer = drive.WriteSector(5, big.data(), true);
    EXPECT_FALSE(answer);
    EXPECT_EQ(answer.Failure, sio::fail_send);
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(Count(sim::trace_host_bytes), 0u);
}

TEST_P(ExchangeTest, FormatsWithThePercomSetAndListsTheBadSectors) {
  const sio::TPercom dd{40, 1, 18, 0, 4, 256, {0xFF, 0, 0, 0}};
  sio::TTenfifty& drive = Start("pace=fast,drive=percom,blank=SD,wbad=4/700");
  ASSERT_TRUE(drive.GetStatus());
  ASSERT_TRUE(drive.SetPercom(dd));
  EXPECT_EQ(drive.BytesPerSector(), 256);
  const sio::TAnswer formatted = drive.Format(false);
  EXPECT_FALSE(formatted);
  EXPECT_EQ(formatted.Failure, sio::fail_error);
  EXPECT_EQ(sio::TTenfifty::BadSectorsOf(formatted), (std::vector<uint16_t>{4, 700}));
  ASSERT_TRUE(drive.GetStatus());
  EXPECT_EQ(drive.DensityText(), "DD");
  const sio::TAnswer five = drive.ReadSector(5);
  ASSERT_TRUE(five);
  EXPECT_TRUE(sio::TTenfifty::IsSectorEmpty(five));
  EXPECT_EQ(five.Data.size() + 1, 257u);
  Drive.reset();
  Port.reset();

  // A 1050 takes no PERCOM; its enhanced format has no bad sectors here.
  sio::TTenfifty& tenfifty = Start("pace=fast,drive=1050,blank=SD");
  ASSERT_TRUE(tenfifty.GetStatus());
  const sio::TAnswer set = tenfifty.SetPercom(dd);
  EXPECT_FALSE(set);
  EXPECT_EQ(set.Failure, sio::fail_refused);
  const sio::TAnswer enhanced = tenfifty.Format(true);
  ASSERT_TRUE(enhanced);
  EXPECT_TRUE(sio::TTenfifty::BadSectorsOf(enhanced).empty());
  ASSERT_TRUE(tenfifty.GetStatus());
  EXPECT_EQ(tenfifty.DensityText(), "ED");
}

// A format takes its time; the caller is asked between waits and may stop waiting.
TEST_P(ExchangeTest, FormatWaitsAsLongAsTheCallerWants) {
  sio::TTenfifty& drive = Start("pace=wire,blank=SD");
  ASSERT_TRUE(drive.GetStatus());
  drive.DefaultFormat();
  int calls = 0;
  const auto start = Clock::now();
  const sio::TAnswer answer = drive.Format(false, [&calls] { return ++calls < 3; });
  EXPECT_FALSE(answer);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(answer.Failure, sio::fail_no_completion);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

INSTANTIATE_TEST_SUITE_P(Backends, ExchangeTest, ::testing::Values("virtual", "d2xx"));

}  // namespace

// Two interfaces at once, each with a drive of its own: every port keeps its own FTDI state
// (handle, device list, buffers), so what one reads never comes from the other.
TEST(TwoInterfaces, EachPortTalksToItsOwnDrive) {
  TImage single("pelmo_two_sd_" + std::to_string(::getpid()) + ".atr", 128, 720, {});
  TImage dual("pelmo_two_dd_" + std::to_string(::getpid()) + ".atr", 256, 720, {});
  std::string error;
  auto first =
      sim::CreateVirtualInterface("pace=fast,serial=FIRST001,image=" + single.Path.string(), error);
  ASSERT_NE(first, nullptr) << error;
  auto second = sim::CreateVirtualInterface(
      "pace=fast,drive=percom,serial=SECOND01,image=" + dual.Path.string(), error);
  ASSERT_NE(second, nullptr) << error;
  std::vector<std::string> errors;
  const auto report = [&errors](const std::string& text) { errors.push_back(text); };
  sio::TAtari a(*first, {}, report);
  sio::TAtari b(*second, {}, report);
  EXPECT_EQ(a.DeviceSerial(0), "FIRST001");
  EXPECT_EQ(b.DeviceSerial(0), "SECOND01");
  ASSERT_TRUE(a.Open());
  ASSERT_TRUE(b.Open());
  ASSERT_TRUE(a.SetPokeyDivisor(40));
  ASSERT_TRUE(b.SetPokeyDivisor(40));
  sio::TTenfifty d1(a, 0x31);
  sio::TTenfifty d2(b, 0x31);
  // Interleaved, so that each exchange follows one on the other interface.
  ASSERT_TRUE(d1.GetStatus());
  ASSERT_TRUE(d2.GetStatus());
  ASSERT_TRUE(d2.GetPercom());
  d1.GetPercom();
  EXPECT_EQ(d1.DensityText(), "SD");
  EXPECT_EQ(d2.DensityText(), "DD");
  EXPECT_EQ(d2.BytesPerSector(), 256);
  for (uint16_t n : {uint16_t{5}, uint16_t{400}}) {
    const sio::TAnswer one = d1.ReadSector(n);
    const sio::TAnswer two = d2.ReadSector(n);
    ASSERT_TRUE(one);
    ASSERT_TRUE(two);
    EXPECT_EQ(one.Data, single.Sector(n)) << n;
    EXPECT_EQ(two.Data, dual.Sector(n)) << n;
  }
  // Closing one leaves the other working.
  ASSERT_TRUE(a.Close());
  const sio::TAnswer last = d2.ReadSector(720);
  EXPECT_TRUE(last);
  EXPECT_EQ(last.Data, dual.Sector(720));
  EXPECT_EQ(first->FramesTaken(), 4u);
  EXPECT_TRUE(errors.empty());
  b.Close();
}
