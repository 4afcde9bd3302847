// The default interface end to end: the real program with --interface libftdi, the real libftdi1
// over libfakeusb.so (FTDI chips emulated at the USB layer, loaded with LD_PRELOAD) and the
// virtual drive behind the chip; and the emulated chip itself, on a virtual clock, against
// FTDI's documented behaviour.
// Under AddressSanitizer the sanitizer's runtime must come first among the loaded libraries:
// the preload list names it before the fake (the path of the runtime this test itself runs
// on), which keeps ASan's check of the load order on.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libusb.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/libftdi/LibFtdiLibrary.h"
#include "platform/tty/TtyLine.h"
#include "sim/VirtualInterface.h"
#include "sio/Atari.h"
#include "tests/fakeusb/Chip.h"
#include "tests/fakeusb/Config.h"
#include "tests/support/ProgramFixture.h"
#include "tests/support/PtyDrive.h"
#include "tests/support/TempDir.h"
#include "tests/support/VirtualClock.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __asan_init();
#endif

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;
using fakeusb::TChipKind;

// Cases print as their names, in the test's output and in ctest's list of tests.
template <typename T>
requires requires(const T& c) { c.Name; }
void PrintTo(const T& c, std::ostream* os) { *os << c.Name; }

// ---- the baud-rate request ----

struct TBaudRow {
  bool HType;
  uint16_t Value;
  uint16_t Index;
  double BitRate;
};

// FTDI's examples (AN232B-05, AN_120, the FT232H data sheet) and the codes one step either side
// of each edge: the special codes 0 and 1, the first ordinary divisor 2, the largest divisor,
// the sub-integer's top bit carried in the index, the 12 MHz clock bit of the H chips.
const TBaudRow BaudRows[] = {
    // 3 MHz / divisor: the R chip (the sub-integer's top bit in index bit 0)
    {false, 0x0000, 0x0000, 3000000},
    {false, 0x0001, 0x0000, 2000000},
    {false, 0x0002, 0x0000, 1500000},
    {false, 0x0003, 0x0000, 1000000},
    {false, 0x4001, 0x0000, 2000000},  // 1.5: the same rate as code 1
    {false, 0x8003, 0x0000, 3000000 / 3.25},
    {false, 0x001A, 0x0000, 3000000 / 26.0},  // 115,200 requested
    {false, 0x4138, 0x0000, 9600},
    {false, 0x809C, 0x0000, 19200},
    {false, 0xC04E, 0x0000, 38400},
    {false, 0xC034, 0x0000, 3000000 / 52.125},  // 57,600 requested
    {false, 0x0064, 0x0001, 3000000 / 100.375},
    {false, 0x800A, 0x0001, 3000000 / 10.75},
    {false, 0xC007, 0x0001, 3000000 / 7.875},
    {false, 0x1002, 0x0001, 3000000 / 4098.375},
    {false, 0x2710, 0x0000, 300},
    {false, 0x3FFE, 0x0000, 3000000 / 16382.0},
    {false, 0x3FFF, 0x0000, 3000000 / 16383.0},
    {false, 0xFFFF, 0x0001, 3000000 / 16383.875},
    {false, 0x0000, 0x0100, 3000000},  // index bit 8 is no divisor bit on an R chip
    // H chips, 12 MHz clock bit set (index bit 9), channel A
    {true, 0x0000, 0x0201, 12000000},
    {true, 0x0001, 0x0201, 8000000},
    {true, 0x0002, 0x0201, 6000000},
    {true, 0x0003, 0x0201, 4000000},
    {true, 0x0004, 0x0201, 3000000},
    {true, 0x8004, 0x0301, 12000000 / 4.75},
    {true, 0x000C, 0x0201, 1000000},
    {true, 0x0271, 0x0201, 19200},
    {true, 0x04E2, 0x0201, 9600},
    {true, 0x00D0, 0x0301, 12000000 / 208.375},    // 57,600 requested
    {true, 0xC068, 0x0201, 12000000 / 104.125},    // 115,200 requested
    {true, 0xFFF3, 0x0201, 12000000 / 16371.125},  // 733 requested
    {true, 0xFFFF, 0x0301, 12000000 / 16383.875},
    // H chips, 12 MHz bit clear: 3 MHz as on the R chip, channel B as well
    {true, 0x0000, 0x0001, 3000000},
    {true, 0x0001, 0x0001, 2000000},
    {true, 0x0002, 0x0001, 1500000},
    {true, 0x2710, 0x0001, 300},
    {true, 0x1002, 0x0101, 3000000 / 4098.375},
    {true, 0x409B, 0x0102, 3000000 / 155.625},
    {true, 0x0001, 0x0000, 2000000},  // index bit 0 is the channel, no divisor bit, on H chips
};

TEST(FakeUsbBaud, DecodesFtdisExamplesAndTheEdges) {
  for (const TBaudRow& row : BaudRows) {
    const fakeusb::TBaudRate baud = fakeusb::DecodeBaudRate(row.HType, row.Value, row.Index);
    EXPECT_NEAR(baud.BitRate, row.BitRate, row.BitRate * 1e-9)
        << (row.HType ? "H " : "R ") << std::hex << row.Value << " " << row.Index;
  }
}

// What the program sends for POKEY divisors 0 to 40, on both families: 3,000,000 / divisor,
// the H chips with the 12 MHz bit clear.
TEST(FakeUsbBaud, PokeyDivisorsReachEveryChipAsThreeMegahertzOverTheDivisor) {
  for (const bool hType : {false, true}) {
    for (uint16_t channel : {uint16_t{1}, uint16_t{2}}) {
      if (!hType && channel == 2) continue;
      for (uint16_t d = 0; d <= 40; ++d) {
        const uint32_t code = sio::TAtari::DivisorCode(d);
        const platform::TDivisorRequest request =
            platform::EncodeDivisorRequest(code, hType, channel);
        const fakeusb::TBaudRate baud =
            fakeusb::DecodeBaudRate(hType, request.Value, request.Index);
        EXPECT_FALSE(baud.Clock12) << d;
        EXPECT_EQ(baud.Code, code) << d;
        EXPECT_NEAR(baud.BitRate, sio::TAtari::CodeBitRate(code), 1e-6) << d;
      }
    }
  }
}

// ---- FAKEUSB ----

struct TConfigCase {
  const char* Text;
  size_t Devices;     // when it is read
  std::string Error;  // a part of the message when it is not
};

TEST(FakeUsbConfig, ReadsTheDevicesAndNamesWhatIsWrong) {
  const TConfigCase cases[] = {
      {"ft232r", 1, ""},
      {"ft232r,serial=A6008XYZ,image=x.atr;ft2232h,description=Dual;;ft232h", 3, ""},
      // The virtual drive's own sector fault, not a USB one.
      {"ft232r,short=5", 1, ""},
      {"ft232r,unplug=300,replug=0.5,latein=40@300,shortout=7", 1, ""},
      {"ft232r,pty=/dev/pts/9", 1, ""},
      {"", 0, ""},
      {"ft9999", 0, "device 1: \"ft9999\" is no chip"},
      {"ft232r;ft232h,bogus=1", 0, "device 2: virtual interface: unknown key \"bogus\""},
      {"ft232r,image=x.atr,pty=/dev/pts/9", 0, "pty= is the serial side"},
      {"ft232r,pty=/dev/pts/9,command=dtr", 0, "pty= is the serial side"},
      {"ft232r,replug=1", 0, "replug= needs unplug="},
      {"ft232r,latein=40", 0, "latein=MS@N"},
      {"ft232r,shortin=0", 0, "shortin=N"},
      {"ft232r,command=cts", 0, "command= is rts, dtr"},
      {"ft232r,devices=2", 0, "devices= is a key of the virtual interface"},
      {"ft232r,serial=A,serial=B", 0, "serial= is given twice"},
      {"ft232r,detach=yes", 0, "detach= is fail"},
      {"ft232r,bad=800", 1, ""},  // checked against the image when the drive is made
  };
  for (const TConfigCase& c : cases) {
    std::vector<fakeusb::TDeviceConfig> devices;
    std::string error;
    const bool ok = fakeusb::ParseFakeUsb(c.Text, devices, error);
    if (c.Error.empty()) {
      EXPECT_TRUE(ok) << c.Text << ": " << error;
      EXPECT_EQ(devices.size(), c.Devices) << c.Text;
    } else {
      EXPECT_FALSE(ok) << c.Text;
      EXPECT_NE(error.find(c.Error), std::string::npos) << c.Text << ": " << error;
    }
  }
}

TEST(FakeUsbConfig, EveryChipHasItsOwnDefaultsAndTheKeysOverThem) {
  std::vector<fakeusb::TDeviceConfig> devices;
  std::string error;
  ASSERT_TRUE(fakeusb::ParseFakeUsb(
      "ft232r;ft232h,serial=FT1ZX9QK;ft2232h,description=USB-SIO Pro,manufacturer=Acme,"
      "command=dtr-inverted,image=/tmp/x.atr,pace=wire",
      devices, error))
      << error;
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].Serial, "A6000001");
  EXPECT_EQ(devices[0].Description, "FT232R USB UART");
  EXPECT_EQ(devices[0].Wiring.Line, sio::TCommandWiring::line_rts);
  EXPECT_EQ(devices[1].Serial, "FT1ZX9QK");
  EXPECT_EQ(devices[1].Description, "Single RS232-HS");
  EXPECT_EQ(devices[2].Serial, "FTD00003");
  EXPECT_EQ(devices[2].Description, "USB-SIO Pro");
  EXPECT_EQ(devices[2].Manufacturer, "Acme");
  EXPECT_EQ(devices[2].Wiring.Line, sio::TCommandWiring::line_dtr);
  EXPECT_TRUE(devices[2].Wiring.Inverted);
  // The virtual drive's keys go to it as they came; the chip's keys stay out.
  EXPECT_EQ(devices[2].VirtualOptions, "image=/tmp/x.atr,pace=wire");
}

// ---- the chip, on a virtual clock ----

constexpr uint8_t kVendorOut = 0x40;
constexpr uint8_t kVendorIn = 0xC0;

// A chip of the given kind with the virtual drive on channel A; time stands still except while
// the chip or the drive waits.
class FakeUsbChip : public ::testing::Test {
 protected:
  std::unique_ptr<fakeusb::TChip> MakeChip(TChipKind kind, const std::string& options = "") {
    Image = testsupport::MakeTestImage("DD", 3);
    std::ofstream(Dir / "disk.atr", std::ios::binary)
        .write(reinterpret_cast<const char*>(Image.File.data()),
               static_cast<std::streamsize>(Image.File.size()));
    std::string error;
    auto drive = sim::CreateVirtualInterface("drive=percom,image=" + (Dir / "disk.atr").string() +
                                                 (options.empty() ? "" : ",") + options,
                                             error);
    EXPECT_NE(drive, nullptr) << error;
    std::vector<std::unique_ptr<fakeusb::TFarEnd>> farEnds;
    farEnds.push_back(fakeusb::CreateVirtualFarEnd(std::move(drive)));
    return std::make_unique<fakeusb::TChip>(
        kind, fakeusb::TChipStrings{"FTDI", fakeusb::Model(kind).Description, "TEST0001"},
        std::move(farEnds));
  }

  static int Out(fakeusb::TChip& chip, uint8_t request, uint16_t value, uint16_t index = 1) {
    return chip.Control(kVendorOut, request, value, index, nullptr, 0);
  }

  // Sets channel A up as the program does, then sends a command frame the way the program
  // does: COMMAND (RTS) active, the frame, COMMAND released once the frame has left the wire.
  static void SendCommand(fakeusb::TChip& chip, const Bytes& frame4) {
    ASSERT_EQ(Out(chip, 0x03, 0x009F, 0), 0);  // POKEY divisor 40 (R chip's index)
    ASSERT_EQ(Out(chip, 0x04, 0x0008), 0);
    Bytes frame = frame4;
    frame.push_back(testsupport::SioChecksum(frame.data(), frame.size()));
    ASSERT_EQ(Out(chip, 0x01, 0x0202), 0);
    int sent = 0;
    ASSERT_EQ(chip.Bulk(0x02, frame.data(), 5, &sent, 1000), 0);
    ASSERT_EQ(sent, 5);
    platform::Sleep(4);
    ASSERT_EQ(Out(chip, 0x01, 0x0200), 0);
  }

  // Every packet of a bulk-in transfer: its status bytes checked, its payload appended.
  static Bytes Payload(const Bytes& transfer, size_t packet) {
    Bytes payload;
    for (size_t at = 0; at < transfer.size(); at += packet) {
      EXPECT_GE(transfer.size() - at, 2u);
      EXPECT_EQ(transfer[at], 0x01) << at;
      EXPECT_EQ(transfer[at + 1] & 0x60, 0x60) << at;
      const size_t end = std::min(transfer.size(), at + packet);
      payload.insert(payload.end(), transfer.begin() + static_cast<std::ptrdiff_t>(at + 2),
                     transfer.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return payload;
  }

  static Bytes BulkIn(fakeusb::TChip& chip, int& result, unsigned timeoutMs = 1000,
                      int length = 4096, uint8_t endpoint = 0x81) {
    Bytes buffer(static_cast<size_t>(length));
    int got = 0;
    result = chip.Bulk(endpoint, buffer.data(), length, &got, timeoutMs);
    buffer.resize(static_cast<size_t>(got));
    return buffer;
  }

  testsupport::TVirtualClockScope Clock;
  testsupport::TTempDir Dir{"fakeusb-chip"};
  testsupport::TTestImage Image;
};

struct TRequest {
  uint8_t Type;
  uint8_t Request;
  uint16_t Value;
  uint16_t Index;
};

struct TRequestCase {
  const char* Name;
  TChipKind Chip;
  std::vector<TRequest> Before;  // each must succeed
  TRequest Request;
  int Result;  // bytes of the data stage, or the libusb error
  Bytes Reply;
  std::function<bool(const fakeusb::TChip&)> State;  // what the request left; may be empty
};

TEST_F(FakeUsbChip, VendorRequestsAreDecodedAndActedOn) {
  using fakeusb::chip_ft2232h;
  using fakeusb::chip_ft232h;
  using fakeusb::chip_ft232r;
  const auto a = [](const fakeusb::TChip& chip) { return chip.State(0); };
  const TRequestCase cases[] = {
      {"dtr_alone",
       chip_ft232r,
       {},
       {kVendorOut, 0x01, 0x0101, 1},
       0,
       {},
       [&](const auto& chip) { return a(chip).Dtr && !a(chip).Rts; }},
      {"rts_alone",
       chip_ft232r,
       {},
       {kVendorOut, 0x01, 0x0202, 1},
       0,
       {},
       [&](const auto& chip) { return a(chip).Rts && !a(chip).Dtr; }},
      {"levels_without_their_mask_bits",
       chip_ft232r,
       {},
       {kVendorOut, 0x01, 0x0003, 1},
       0,
       {},
       [&](const auto& chip) { return !a(chip).Rts && !a(chip).Dtr; }},
      {"rts_cleared_dtr_kept",
       chip_ft232r,
       {{kVendorOut, 0x01, 0x0303, 1}},
       {kVendorOut, 0x01, 0x0200, 1},
       0,
       {},
       [&](const auto& chip) { return !a(chip).Rts && a(chip).Dtr; }},
      {"latency_set_and_read",
       chip_ft232r,
       {{kVendorOut, 0x09, 2, 1}},
       {kVendorIn, 0x0A, 0, 1},
       1,
       {2},
       nullptr},
      {"latency_of_a_fresh_chip", chip_ft232h, {}, {kVendorIn, 0x0A, 0, 1}, 1, {16}, nullptr},
      {"latency_zero", chip_ft232r, {}, {kVendorOut, 0x09, 0, 1}, LIBUSB_ERROR_PIPE, {}, nullptr},
      {"modem_status_idle", chip_ft232r, {}, {kVendorIn, 0x05, 0, 1}, 2, {0x01, 0x60}, nullptr},
      {"baud_r",
       chip_ft232r,
       {},
       {kVendorOut, 0x03, 0x809C, 0},
       0,
       {},
       [&](const auto& chip) { return std::fabs(a(chip).Baud.BitRate - 19200) < 1e-6; }},
      {"baud_h_12mhz",
       chip_ft232h,
       {},
       {kVendorOut, 0x03, 0x0271, 0x0201},
       0,
       {},
       [&](const auto& chip) {
         return a(chip).Baud.Clock12 && std::fabs(a(chip).Baud.BitRate - 19200) < 1e-6;
       }},
      {"baud_channel_b",
       chip_ft2232h,
       {},
       {kVendorOut, 0x03, 0x0271, 0x0202},
       0,
       {},
       [&](const auto& chip) {
         return std::fabs(chip.State(1).Baud.BitRate - 19200) < 1e-6 &&
                std::fabs(a(chip).Baud.BitRate - 9600) < 1e-6;
       }},
      {"modem_lines_of_channel_b",
       chip_ft2232h,
       {},
       {kVendorOut, 0x01, 0x0202, 2},
       0,
       {},
       [&](const auto& chip) { return chip.State(1).Rts && !a(chip).Rts; }},
      {"no_channel_b_on_a_single_chip",
       chip_ft232h,
       {},
       {kVendorOut, 0x01, 0x0202, 2},
       LIBUSB_ERROR_PIPE,
       {},
       nullptr},
      {"line_8n1",
       chip_ft232r,
       {{kVendorOut, 0x04, 0x1207, 1}},
       {kVendorOut, 0x04, 0x0008, 1},
       0,
       {},
       [&](const auto& chip) {
         return a(chip).DataBits == 8 && a(chip).Parity == 0 && a(chip).StopBits == 0;
       }},
      {"line_7e2_break",
       chip_ft232r,
       {},
       {kVendorOut, 0x04, 0x5207, 1},
       0,
       {},
       [&](const auto& chip) {
         return a(chip).DataBits == 7 && a(chip).Parity == 2 && a(chip).StopBits == 2 &&
                a(chip).Break;
       }},
      {"line_5_bits",
       chip_ft232r,
       {},
       {kVendorOut, 0x04, 0x0005, 1},
       LIBUSB_ERROR_PIPE,
       {},
       nullptr},
      {"flow_rts_cts",
       chip_ft232r,
       {},
       {kVendorOut, 0x02, 0x0000, 0x0101},
       0,
       {},
       [&](const auto& chip) { return a(chip).FlowControl == 0x0100; }},
      {"flow_xon_xoff",
       chip_ft232r,
       {},
       {kVendorOut, 0x02, 0x1311, 0x0401},
       0,
       {},
       [&](const auto& chip) {
         return a(chip).FlowControl == 0x0400 && a(chip).Xon == 0x11 && a(chip).Xoff == 0x13;
       }},
      {"flow_unknown",
       chip_ft232r,
       {},
       {kVendorOut, 0x02, 0, 0x0801},
       LIBUSB_ERROR_PIPE,
       {},
       nullptr},
      {"cbus_bitbang",
       chip_ft232r,
       {},
       {kVendorOut, 0x0B, 0x2080, 1},
       0,
       {},
       [&](const auto& chip) { return a(chip).BitMode == 0x20 && a(chip).BitMask == 0x80; }},
      {"two_modes_at_once",
       chip_ft232r,
       {},
       {kVendorOut, 0x0B, 0x0380, 1},
       LIBUSB_ERROR_PIPE,
       {},
       nullptr},
      // CBUS3 an output driven low, the other three inputs pulled up.
      {"pins_in_cbus_mode",
       chip_ft232r,
       {{kVendorOut, 0x0B, 0x2080, 1}},
       {kVendorIn, 0x0C, 0, 1},
       1,
       {0x07},
       nullptr},
      // RTS# active low on D2.
      {"pins_of_the_uart",
       chip_ft232r,
       {{kVendorOut, 0x01, 0x0202, 1}},
       {kVendorIn, 0x0C, 0, 1},
       1,
       {0xFB},
       nullptr},
      {"eeprom_vendor", chip_ft232r, {}, {kVendorIn, 0x90, 0, 1}, 2, {0x03, 0x04}, nullptr},
      {"eeprom_wraps_round", chip_ft232r, {}, {kVendorIn, 0x90, 0, 65}, 2, {0x03, 0x04}, nullptr},
      {"eeprom_product_h", chip_ft232h, {}, {kVendorIn, 0x90, 0, 2}, 2, {0x14, 0x60}, nullptr},
      {"reset_with_no_meaning",
       chip_ft232r,
       {},
       {kVendorOut, 0x00, 3, 1},
       LIBUSB_ERROR_PIPE,
       {},
       nullptr},
      {"unknown_vendor_request",
       chip_ft232r,
       {},
       {kVendorOut, 0x42, 0, 1},
       LIBUSB_ERROR_PIPE,
       {},
       nullptr},
      {"unknown_vendor_read",
       chip_ft232r,
       {},
       {kVendorIn, 0x42, 0, 1},
       LIBUSB_ERROR_PIPE,
       {},
       nullptr},
      {"class_request", chip_ft232r, {}, {0x21, 0x20, 0, 0}, LIBUSB_ERROR_PIPE, {}, nullptr},
      {"serial_string",
       chip_ft232r,
       {},
       {0x80, 0x06, 0x0303, 0x0409},
       6,
       {18, 3, 'T', 0, 'E', 0},
       nullptr},
  };
  for (const TRequestCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto chip = MakeChip(c.Chip);
    for (const TRequest& r : c.Before) {
      ASSERT_EQ(chip->Control(r.Type, r.Request, r.Value, r.Index, nullptr, 0), 0);
    }
    Bytes reply(6, 0xEE);
    const int result = chip->Control(c.Request.Type, c.Request.Request, c.Request.Value,
                                     c.Request.Index, reply.data(), 6);
    EXPECT_EQ(result, c.Result);
    if (result > 0) {
      reply.resize(static_cast<size_t>(result));
      EXPECT_EQ(reply, c.Reply);
    }
    if (c.State) {
      EXPECT_TRUE(c.State(*chip));
    }
  }
}

TEST_F(FakeUsbChip, EepromHoldsTheIdsAndAChecksumOverTheRest) {
  for (const TChipKind kind : {fakeusb::chip_ft232r, fakeusb::chip_ft232h, fakeusb::chip_ft2232h}) {
    const auto chip = MakeChip(kind);
    const std::vector<uint16_t>& words = chip->Eeprom();
    EXPECT_EQ(words.size(), kind == fakeusb::chip_ft232r ? 64u : 128u);
    EXPECT_EQ(words[1], 0x0403);
    EXPECT_EQ(words[2], fakeusb::Model(kind).Product);
    EXPECT_EQ(words.back(), fakeusb::EepromChecksum(words));
    // The serial number's string descriptor, where its pointer says.
    const uint8_t at = (words[0x12 / 2] & 0xFF) & 0x7F;
    const uint8_t length = words[0x12 / 2] >> 8;
    ASSERT_EQ(length, 2 + 2 * 8);
    std::string serial;
    for (int i = 2; i < length; i += 2) {
      const size_t byte = at + static_cast<size_t>(i);
      serial += static_cast<char>(byte % 2 == 0 ? words[byte / 2] & 0xFF : words[byte / 2] >> 8);
    }
    EXPECT_EQ(serial, "TEST0001");
    // A word written changes what is read, and the checksum no longer fits.
    ASSERT_EQ(chip->Control(kVendorOut, 0x91, 0x1234, 5, nullptr, 0), 0);
    uint8_t word[2] = {};
    ASSERT_EQ(chip->Control(kVendorIn, 0x90, 0, 5, word, 2), 2);
    EXPECT_EQ(word[0] | word[1] << 8, 0x1234);
    EXPECT_NE(chip->Eeprom().back(), fakeusb::EepromChecksum(chip->Eeprom()));
  }
}

// With nothing received, a status-only packet at every latency tick; a transfer that gives up
// before the next tick times out.
TEST_F(FakeUsbChip, NothingReceivedIsAStatusPacketAtTheLatencyTick) {
  const auto chip = MakeChip(fakeusb::chip_ft232r);
  ASSERT_TRUE(chip->Start(0));
  ASSERT_EQ(Out(*chip, 0x09, 10), 0);
  int result = 0;
  Bytes first = BulkIn(*chip, result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(first, (Bytes{0x01, 0x60}));
  const auto sent = platform::Now();
  EXPECT_EQ(BulkIn(*chip, result, 4), Bytes{});
  EXPECT_EQ(result, LIBUSB_ERROR_TIMEOUT);
  EXPECT_EQ(BulkIn(*chip, result), (Bytes{0x01, 0x60}));
  EXPECT_EQ(result, 0);
  // The next packet went at the tick, 10 ms after the one before.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(platform::Now() - sent).count(),
            10);
}

struct TFramingCase {
  const char* Name;
  TChipKind Chip;
  uint16_t Sector;  // read from the DD image: sectors 1 to 3 are 128 bytes
};

class FakeUsbFraming : public FakeUsbChip, public ::testing::WithParamInterface<TFramingCase> {};

// A sector's answer that waited in the chip: full packets of the chip's size, each starting
// with its status bytes, a short one last; what they carry is the drive's answer whole.
TEST_P(FakeUsbFraming, EveryPacketStartsWithTheStatusBytes) {
  const TFramingCase& c = GetParam();
  const auto chip = MakeChip(c.Chip);
  const size_t packet = fakeusb::Model(c.Chip).PacketSize();
  ASSERT_TRUE(chip->Start(0));
  // The H chips take the channel in the index: divisor code 0x9F has no high bits.
  SendCommand(*chip, {0x31, 'R', static_cast<uint8_t>(c.Sector & 0xFF),
                      static_cast<uint8_t>(c.Sector >> 8)});
  // The whole answer is in the chip by then: the drive's motor up to speed (0.5 s), the sector
  // come round, its frames through.
  platform::Sleep(1000);
  int result = 0;
  const Bytes transfer = BulkIn(*chip, result);
  ASSERT_EQ(result, 0);
  Bytes expected = {'A', 'C'};
  const Bytes sector = Image.Sector(c.Sector);
  expected.insert(expected.end(), sector.begin(), sector.end());
  expected.push_back(testsupport::SioChecksum(sector.data(), sector.size()));
  const size_t full = expected.size() / (packet - 2);
  EXPECT_EQ(transfer.size(), expected.size() + 2 * (full + 1));
  EXPECT_EQ(Payload(transfer, packet), expected);
  // Nothing is left behind: the next packet is a status packet.
  EXPECT_EQ(BulkIn(*chip, result), (Bytes{0x01, 0x60}));
}

INSTANTIATE_TEST_SUITE_P(Chips, FakeUsbFraming,
                         ::testing::Values(TFramingCase{"ft232r_128", fakeusb::chip_ft232r, 2},
                                           TFramingCase{"ft232r_256", fakeusb::chip_ft232r, 200},
                                           TFramingCase{"ft232h_256", fakeusb::chip_ft232h, 200},
                                           TFramingCase{"ft2232h_256", fakeusb::chip_ft2232h, 200}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(FakeUsbChip, PurgesAreNamedFromTheChipsSide) {
  const auto chip = MakeChip(fakeusb::chip_ft232r);
  ASSERT_TRUE(chip->Start(0));
  SendCommand(*chip, {0x31, 'R', 5, 0});
  platform::Sleep(500);
  // 1 purges what the host sent, which is long gone: the answer stays.
  ASSERT_EQ(Out(*chip, 0x00, 1), 0);
  int result = 0;
  EXPECT_GT(BulkIn(*chip, result).size(), 2u);
  SendCommand(*chip, {0x31, 'R', 5, 0});
  platform::Sleep(500);
  // 2 purges what the chip received.
  ASSERT_EQ(Out(*chip, 0x00, 2), 0);
  EXPECT_EQ(BulkIn(*chip, result), (Bytes{0x01, 0x60}));
}

TEST_F(FakeUsbChip, TransmitFifoDrainsAtTheBitRate) {
  const auto chip = MakeChip(fakeusb::chip_ft232r);
  ASSERT_TRUE(chip->Start(0));
  ASSERT_EQ(Out(*chip, 0x03, 0x009F, 0), 0);  // 18,868 bit/s: 0.53 ms a byte
  Bytes bytes(138, 0x55);
  int sent = 0;
  // The FT232R's 128 bytes go in at once; the other 10 wait for room.
  const auto start = platform::Now();
  ASSERT_EQ(chip->Bulk(0x02, bytes.data(), 128, &sent, 1000), 0);
  EXPECT_EQ(sent, 128);
  EXPECT_EQ(platform::Now(), start);
  uint8_t status[2] = {};
  ASSERT_EQ(chip->Control(kVendorIn, 0x05, 0, 1, status, 2), 2);
  EXPECT_EQ(status[1] & 0x60, 0);  // neither holding nor shift register empty
  ASSERT_EQ(chip->Bulk(0x02, bytes.data(), 10, &sent, 1000), 0);
  EXPECT_EQ(sent, 10);
  const double waited = std::chrono::duration<double>(platform::Now() - start).count();
  EXPECT_NEAR(waited, 10 * 10 / (3e6 / 159), 0.6e-3);
  // A transfer with no time to wait takes what fits by its timeout.
  ASSERT_EQ(chip->Bulk(0x02, bytes.data(), 10, &sent, 1), LIBUSB_ERROR_TIMEOUT);
  EXPECT_LT(sent, 10);
  // Purged, the FIFO is empty at once.
  ASSERT_EQ(Out(*chip, 0x00, 1), 0);
  ASSERT_EQ(chip->Control(kVendorIn, 0x05, 0, 1, status, 2), 2);
  EXPECT_EQ(status[1], 0x60);
}

// ---- the libusb calls, as libftdi1 makes them ----

// The fake loaded into this process as a library of its own (RTLD_LOCAL: the real libusb this
// test links stays what the test's own code calls); FAKEUSB is read as it loads.
class FakeUsbApi : public ::testing::Test {
 protected:
  template <typename T>
  static T Get(const char* name) {
    return reinterpret_cast<T>(dlsym(Library, name));
  }

  static void SetUpTestSuite() {
    ::setenv("FAKEUSB",
             "ft2232h,serial=APIT0001,pace=fast;ft232r,serial=APIT0002,drive=none,unplugbytes=1",
             1);
    Library = dlopen(FAKEUSB_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ::unsetenv("FAKEUSB");
  }

  void SetUp() override {
    ASSERT_NE(Library, nullptr) << dlerror();
    ASSERT_EQ(Init(&Context), 0);
    Device = Find(0x6010);
    ASSERT_NE(Device, nullptr);
  }

  // The device of that product on the bus now, with a reference of the caller's; or nullptr.
  libusb_device* Find(uint16_t product) {
    libusb_device** list = nullptr;
    const ssize_t count = GetDeviceList(Context, &list);
    libusb_device* found = nullptr;
    for (ssize_t i = 0; i < count; ++i) {
      libusb_device_descriptor descriptor{};
      if (DeviceDescriptor(list[i], &descriptor) == 0 && descriptor.idProduct == product) {
        found = Ref(list[i]);
      }
    }
    if (count >= 0) FreeDeviceList(list, 1);
    return found;
  }

  void TearDown() override {
    if (Device != nullptr) Unref(Device);
    Exit(Context);
  }

  static inline void* Library = nullptr;
  decltype(&libusb_init) Init = Get<decltype(&libusb_init)>("libusb_init");
  decltype(&libusb_exit) Exit = Get<decltype(&libusb_exit)>("libusb_exit");
  decltype(&libusb_get_device_list) GetDeviceList =
      Get<decltype(&libusb_get_device_list)>("libusb_get_device_list");
  decltype(&libusb_free_device_list) FreeDeviceList =
      Get<decltype(&libusb_free_device_list)>("libusb_free_device_list");
  decltype(&libusb_ref_device) Ref = Get<decltype(&libusb_ref_device)>("libusb_ref_device");
  decltype(&libusb_unref_device) Unref = Get<decltype(&libusb_unref_device)>("libusb_unref_device");
  decltype(&libusb_get_device_descriptor) DeviceDescriptor =
      Get<decltype(&libusb_get_device_descriptor)>("libusb_get_device_descriptor");
  decltype(&libusb_get_config_descriptor) ConfigDescriptor =
      Get<decltype(&libusb_get_config_descriptor)>("libusb_get_config_descriptor");
  decltype(&libusb_free_config_descriptor) FreeConfigDescriptor =
      Get<decltype(&libusb_free_config_descriptor)>("libusb_free_config_descriptor");
  decltype(&libusb_open) Open = Get<decltype(&libusb_open)>("libusb_open");
  decltype(&libusb_close) Close = Get<decltype(&libusb_close)>("libusb_close");
  decltype(&libusb_claim_interface) Claim =
      Get<decltype(&libusb_claim_interface)>("libusb_claim_interface");
  decltype(&libusb_release_interface) Release =
      Get<decltype(&libusb_release_interface)>("libusb_release_interface");
  decltype(&libusb_detach_kernel_driver) Detach =
      Get<decltype(&libusb_detach_kernel_driver)>("libusb_detach_kernel_driver");
  decltype(&libusb_set_auto_detach_kernel_driver) AutoDetach =
      Get<decltype(&libusb_set_auto_detach_kernel_driver)>("libusb_set_auto_detach_kernel_driver");
  decltype(&libusb_get_string_descriptor_ascii) String =
      Get<decltype(&libusb_get_string_descriptor_ascii)>("libusb_get_string_descriptor_ascii");
  decltype(&libusb_bulk_transfer) Bulk =
      Get<decltype(&libusb_bulk_transfer)>("libusb_bulk_transfer");
  decltype(&libusb_get_device_address) Address =
      Get<decltype(&libusb_get_device_address)>("libusb_get_device_address");
  decltype(&libusb_control_transfer) Control =
      Get<decltype(&libusb_control_transfer)>("libusb_control_transfer");
  decltype(&libusb_alloc_transfer) Alloc =
      Get<decltype(&libusb_alloc_transfer)>("libusb_alloc_transfer");
  decltype(&libusb_free_transfer) Free =
      Get<decltype(&libusb_free_transfer)>("libusb_free_transfer");
  decltype(&libusb_submit_transfer) Submit =
      Get<decltype(&libusb_submit_transfer)>("libusb_submit_transfer");
  decltype(&libusb_cancel_transfer) Cancel =
      Get<decltype(&libusb_cancel_transfer)>("libusb_cancel_transfer");
  decltype(&libusb_handle_events_timeout_completed) HandleEvents =
      Get<decltype(&libusb_handle_events_timeout_completed)>(
          "libusb_handle_events_timeout_completed");

  libusb_context* Context = nullptr;
  libusb_device* Device = nullptr;
};

// What libftdi1 reads of a dual chip: the ids and the release, both interfaces with the IN
// endpoint first, 512-byte packets at high speed, the strings (cut to the buffer, NUL ended).
TEST_F(FakeUsbApi, DescriptorsAndStringsAreTheDualChips) {
  libusb_device_descriptor device{};
  ASSERT_EQ(DeviceDescriptor(Device, &device), 0);
  EXPECT_EQ(device.idVendor, 0x0403);
  EXPECT_EQ(device.idProduct, 0x6010);
  EXPECT_EQ(device.bcdDevice, 0x0700);
  EXPECT_EQ(device.bNumConfigurations, 1);
  libusb_config_descriptor* config = nullptr;
  ASSERT_EQ(ConfigDescriptor(Device, 0, &config), 0);
  EXPECT_EQ(config->bConfigurationValue, 1);
  EXPECT_EQ(config->wTotalLength, 55);
  ASSERT_EQ(config->bNumInterfaces, 2);
  for (uint8_t i = 0; i < 2; ++i) {
    const libusb_interface& interface = config->interface[i];
    ASSERT_EQ(interface.num_altsetting, 1);
    const libusb_interface_descriptor& setting = interface.altsetting[0];
    EXPECT_EQ(setting.bInterfaceNumber, i);
    ASSERT_EQ(setting.bNumEndpoints, 2);
    EXPECT_EQ(setting.endpoint[0].bEndpointAddress, 0x81 + 2 * i);
    EXPECT_EQ(setting.endpoint[1].bEndpointAddress, 0x02 + 2 * i);
    EXPECT_EQ(setting.endpoint[0].wMaxPacketSize, 512);
    EXPECT_EQ(setting.endpoint[0].bmAttributes, LIBUSB_TRANSFER_TYPE_BULK);
  }
  FreeConfigDescriptor(config);
  libusb_device_handle* handle = nullptr;
  ASSERT_EQ(Open(Device, &handle), 0);
  unsigned char text[32];
  EXPECT_EQ(String(handle, device.iSerialNumber, text, sizeof text), 8);
  EXPECT_STREQ(reinterpret_cast<char*>(text), "APIT0001");
  EXPECT_EQ(String(handle, device.iProduct, text, 5), 4);
  EXPECT_STREQ(reinterpret_cast<char*>(text), "Dual");
  EXPECT_EQ(String(handle, 0, text, sizeof text), LIBUSB_ERROR_INVALID_PARAM);
  EXPECT_EQ(String(handle, 9, text, sizeof text), LIBUSB_ERROR_PIPE);
  Close(handle);
}

// An interface belongs to one handle at a time, and to none while the kernel's serial driver
// has it: detached by hand, or by libusb on the claim once asked to.
TEST_F(FakeUsbApi, InterfacesAreClaimedOnceAndOnlyWithoutTheKernelsDriver) {
  libusb_device_handle* first = nullptr;
  libusb_device_handle* second = nullptr;
  ASSERT_EQ(Open(Device, &first), 0);
  ASSERT_EQ(Open(Device, &second), 0);
  EXPECT_EQ(Claim(first, 0), LIBUSB_ERROR_BUSY);
  ASSERT_EQ(AutoDetach(first, 1), 0);
  EXPECT_EQ(Claim(first, 0), 0);
  EXPECT_EQ(Claim(second, 0), LIBUSB_ERROR_BUSY);
  EXPECT_EQ(Detach(second, 1), 0);
  EXPECT_EQ(Detach(second, 1), LIBUSB_ERROR_NOT_FOUND);
  EXPECT_EQ(Claim(second, 1), 0);
  EXPECT_EQ(Claim(first, 2), LIBUSB_ERROR_NOT_FOUND);
  EXPECT_EQ(Release(second, 0), LIBUSB_ERROR_NOT_FOUND);
  // Released, the auto-detached interface goes back to the kernel's driver.
  EXPECT_EQ(Release(first, 0), 0);
  EXPECT_EQ(Claim(second, 0), LIBUSB_ERROR_BUSY);
  Close(first);
  Close(second);
}

// Pulled out (here after its first byte), a device leaves the list; its handles fail every
// call with LIBUSB_ERROR_NO_DEVICE but close; the device object stays valid while referenced.
TEST_F(FakeUsbApi, PulledDeviceLeavesTheListAndFailsEveryCall) {
  libusb_device* device = Find(0x6001);
  ASSERT_NE(device, nullptr);
  const uint8_t address = Address(device);
  libusb_device_handle* handle = nullptr;
  ASSERT_EQ(Open(device, &handle), 0);
  ASSERT_EQ(AutoDetach(handle, 1), 0);
  ASSERT_EQ(Claim(handle, 0), 0);
  unsigned char byte = 0x31;
  int sent = 0;
  ASSERT_EQ(Bulk(handle, 0x02, &byte, 1, &sent, 1000), 0);
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(Find(0x6001), nullptr);
  libusb_device* other = Find(0x6010);
  EXPECT_NE(other, nullptr);
  if (other != nullptr) Unref(other);
  EXPECT_EQ(Bulk(handle, 0x02, &byte, 1, &sent, 1000), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(Control(handle, kVendorOut, 0x01, 0x0202, 1, nullptr, 0, 1000), LIBUSB_ERROR_NO_DEVICE);
  unsigned char text[16];
  EXPECT_EQ(String(handle, 3, text, sizeof text), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(Release(handle, 0), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(Release(handle, 0), LIBUSB_ERROR_NOT_FOUND);
  Close(handle);
  libusb_device_handle* again = nullptr;
  EXPECT_EQ(Open(device, &again), LIBUSB_ERROR_NO_DEVICE);
  libusb_device_descriptor descriptor{};
  EXPECT_EQ(DeviceDescriptor(device, &descriptor), 0);
  EXPECT_EQ(descriptor.idProduct, 0x6001);
  EXPECT_EQ(Address(device), address);
  Unref(device);
}

void Completed(libusb_transfer* transfer) { *static_cast<int*>(transfer->user_data) += 1; }

// Transfers submitted complete in the event handling, in their order, each calling back once;
// one cancelled before that comes back cancelled.
TEST_F(FakeUsbApi, SubmittedTransfersCompleteWhenEventsAreHandled) {
  libusb_device_handle* handle = nullptr;
  ASSERT_EQ(Open(Device, &handle), 0);
  ASSERT_EQ(AutoDetach(handle, 1), 0);
  ASSERT_EQ(Claim(handle, 1), 0);
  // Channel B's latency timer at 1 ms: the status packet comes soon.
  ASSERT_EQ(Control(handle, kVendorOut, 0x09, 1, 2, nullptr, 0, 1000), 0);

  int calls = 0;
  unsigned char setup[LIBUSB_CONTROL_SETUP_SIZE + 1] = {kVendorIn, 0x0A, 0, 0, 2, 0, 1, 0};
  libusb_transfer* control = Alloc(0);
  libusb_fill_control_transfer(control, handle, setup, Completed, &calls, 1000);
  Bytes buffer(4096);
  libusb_transfer* bulk = Alloc(0);
  libusb_fill_bulk_transfer(bulk, handle, 0x83, buffer.data(), 4096, Completed, &calls, 1000);
  Bytes other(4096);
  libusb_transfer* cancelled = Alloc(0);
  libusb_fill_bulk_transfer(cancelled, handle, 0x83, other.data(), 4096, Completed, &calls, 1000);
  ASSERT_EQ(Submit(control), 0);
  ASSERT_EQ(Submit(bulk), 0);
  EXPECT_EQ(Submit(bulk), LIBUSB_ERROR_BUSY);
  ASSERT_EQ(Submit(cancelled), 0);
  ASSERT_EQ(Cancel(cancelled), 0);
  EXPECT_EQ(calls, 0);
  timeval none{0, 0};
  ASSERT_EQ(HandleEvents(Context, &none, nullptr), 0);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(control->status, LIBUSB_TRANSFER_COMPLETED);
  EXPECT_EQ(control->actual_length, 1);
  EXPECT_EQ(setup[LIBUSB_CONTROL_SETUP_SIZE], 1);
  EXPECT_EQ(bulk->status, LIBUSB_TRANSFER_COMPLETED);
  ASSERT_EQ(bulk->actual_length, 2);  // channel B has nothing on its bus
  EXPECT_EQ(buffer[0], 0x01);
  EXPECT_EQ(cancelled->status, LIBUSB_TRANSFER_CANCELLED);
  EXPECT_EQ(Cancel(cancelled), LIBUSB_ERROR_NOT_FOUND);
  Free(control);
  Free(bulk);
  Free(cancelled);
  Close(handle);
}

// ---- the real program on the emulated chips ----

using testsupport::ReadBytes;
using testsupport::ReadText;
using testsupport::SplitLines;
using testsupport::TRun;
using testsupport::WriteBytes;

bool Has(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

size_t Count(const Lines& lines, const std::string& part) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&part](const auto& line) {
    return line.find(part) != std::string::npos;
  }));
}

// The same image with the given sectors zeroed: what a rescue writes when they stay bad.
Bytes Without(const testsupport::TTestImage& image, const std::set<uint16_t>& missing) {
  Bytes bytes = image.File;
  for (uint16_t n : missing) {
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(image.Place(n)), image.Sector(n).size(),
                0);
  }
  return bytes;
}

// How many sectors from sector 1 on an image holds as the source holds them.
uint16_t SameFromTheStart(const Bytes& bytes, const testsupport::TTestImage& source) {
  uint16_t n = 0;
  while (n < source.SectorCount) {
    const size_t at = source.Place(n + 1);
    const size_t length = source.Sector(n + 1).size();
    if (bytes.size() < at + length ||
        !std::equal(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    bytes.begin() + static_cast<std::ptrdiff_t>(at + length),
                    source.File.begin() + static_cast<std::ptrdiff_t>(at))) {
      break;
    }
    ++n;
  }
  return n;
}

// What LD_PRELOAD gets: the fake, after the sanitizer's runtime when there is one.
std::string Preload() {
  std::string preload;
#if defined(__SANITIZE_ADDRESS__)
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&__asan_init), &info) != 0 && info.dli_fname != nullptr) {
    preload = std::string(info.dli_fname) + " ";
  }
#endif
  return preload + FAKEUSB_LIBRARY;
}

// The real program, linked into a folder of its own (its INI file lives beside it), with the
// fake in front of libusb and FAKEUSB naming what is on the bus.
class UsbProgram : public testsupport::Program {
 protected:
  UsbProgram() { Deadline = std::chrono::seconds(240); }

  // The source disk in the folder; its path.
  std::string Source(const testsupport::TTestImage& image) {
    WriteBytes(File("source.atr"), image.File);
    return File("source.atr").string();
  }

  // The program's streams go to in.txt, out.txt and err.txt, each name after streams (two
  // programs at once take two).
  pid_t Start(const std::string& fakeusb, const std::vector<std::string>& args,
              const std::string& input, const std::string& streams = "") {
    testsupport::TChild child;
    child.Env = {"FAKEUSB=" + fakeusb, "LD_PRELOAD=" + Preload()};
    child.Streams = streams;
    return Program::Start(args, input, child);
  }

  TRun Run(const std::string& fakeusb, const std::vector<std::string>& args,
           const std::string& input = "") {
    return Wait(Start(fakeusb, args, input));
  }

  // pelmo rescue --out disk.atr --interface libftdi
  TRun Batch(const std::string& fakeusb) {
    return Run(fakeusb, {"rescue", "--out", "disk.atr", "--interface", "libftdi"});
  }

  Lines LogLines() const { return SplitLines(ReadText(File("usb.log"))); }
  std::string LogKey() const { return ",log=" + File("usb.log").string(); }
};

// What the program lists of the chips FAKEUSB names by default, one line per channel.
Lines Listing(TChipKind chip) {
  switch (chip) {
    case fakeusb::chip_ft232h:
      return {"1 FTDI device(s) found:", "FTH00001|Single RS232-HS|67330068"};
    case fakeusb::chip_ft2232h:
      return {"2 FTDI device(s) found:", "FTD00001A|Dual RS232-HS A|67330064",
              "FTD00001B|Dual RS232-HS B|67330064"};
    case fakeusb::chip_ft232r:
      break;
  }
  return {"1 FTDI device(s) found:", "A6000001|FT232R USB UART|67330049"};
}

// No FTDI call failed along the way: the program reports each failure as a line naming it.
void ExpectNoFtdiError(const TRun& run) { EXPECT_EQ(Count(run.ErrLines(), "FT_"), 0u) << run.Err; }

struct TDiskCase {
  const char* Name;
  TChipKind Chip;
  std::string Density;
  std::string Format;
};

class UsbDisks : public UsbProgram, public ::testing::WithParamInterface<TDiskCase> {};

TEST_P(UsbDisks, BatchReadsTheDiskByteForByte) {
  const TDiskCase& c = GetParam();
  const testsupport::TTestImage image = testsupport::MakeTestImage(c.Density, 11);
  const std::string trace = File("trace.txt").string();
  const TRun run = Batch(std::string(fakeusb::Model(c.Chip).Name) + ",image=" + Source(image) +
                         (c.Density == "SD" ? "" : ",drive=percom") + ",pace=fast,trace=" + trace);
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(ReadBytes(File("disk.atr")), image.File);
  const Lines lines = run.ErrLines();
  Lines expected = Listing(c.Chip);
  expected.insert(expected.end(), {"", "Device opened succesfully", "Checking for D1: found."});
  ASSERT_GE(lines.size(), expected.size());
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(expected.size())),
            expected);
  EXPECT_TRUE(Has(lines, c.Format)) << run.Err;
  ExpectNoFtdiError(run);
  // The rates the drive saw: libftdi's 9600 at the open, the program's 19,200, then POKEY
  // divisor 40 as the exact 3 MHz code on every chip.
  const Lines events = SplitLines(ReadText(trace));
  EXPECT_EQ(Count(events, " settings bit rate 9600.0 "), 2u);
  EXPECT_EQ(Count(events, " settings bit rate 19200.0 "), 1u);
  EXPECT_GE(Count(events, " settings bit rate 18867.9 (divisor code 0x9F)"), 1u);
  // No frame is refused for its rate, its line or its bytes. One may be for COMMAND released
  // before its end, when a loaded host hands the write to the chip late; it is sent again.
  for (const std::string& line : events) {
    if (line.find("frame-refused") == std::string::npos) continue;
    EXPECT_NE(line.find("COMMAND released"), std::string::npos) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Chips, UsbDisks,
    ::testing::Values(
        TDiskCase{"ft232r_single", fakeusb::chip_ft232r, "SD", "tracks:40 sec/tr:18 sec.size:128"},
        TDiskCase{"ft232r_enhanced", fakeusb::chip_ft232r, "ED",
                  "tracks:40 sec/tr:26 sec.size:128"},
        TDiskCase{"ft232r_double", fakeusb::chip_ft232r, "DD", "tracks:40 sec/tr:18 sec.size:256"},
        TDiskCase{"ft232h_single", fakeusb::chip_ft232h, "SD", "tracks:40 sec/tr:18 sec.size:128"},
        TDiskCase{"ft232h_enhanced", fakeusb::chip_ft232h, "ED",
                  "tracks:40 sec/tr:26 sec.size:128"},
        TDiskCase{"ft232h_double", fakeusb::chip_ft232h, "DD", "tracks:40 sec/tr:18 sec.size:256"},
        TDiskCase{"ft2232h_single", fakeusb::chip_ft2232h, "SD",
                  "tracks:40 sec/tr:18 sec.size:128"},
        TDiskCase{"ft2232h_enhanced", fakeusb::chip_ft2232h, "ED",
                  "tracks:40 sec/tr:26 sec.size:128"},
        TDiskCase{"ft2232h_double", fakeusb::chip_ft2232h, "DD",
                  "tracks:40 sec/tr:18 sec.size:256"}),
    [](const auto& info) { return std::string(info.param.Name); });

struct THighSpeedCase {
  const char* Name;
  std::string Density;
  std::string Speed;  // the drive's speed= key; empty: the drive's own
  std::string Line;   // the screen's speed line
  std::string Rate;   // the bit rate the drive saw its sectors at
  // The drive's pace: an XF551 answers at its speed only after its acknowledge, and only a drive
  // that takes its time for a sector (as a real one does) leaves the interface the time to
  // follow it there.
  std::string Pace = "fast";
  std::string Drive = "percom";  // of a disk that is not SD
};

class UsbHighSpeed : public UsbProgram, public ::testing::WithParamInterface<THighSpeedCase> {};

// The fast speeds reach the chip as its own divisor codes, and every byte at them arrives as the
// disk holds it.
TEST_P(UsbHighSpeed, DiskReadsByteForByteThroughTheFt232r) {
  const THighSpeedCase& c = GetParam();
  const testsupport::TTestImage image = testsupport::MakeTestImage(c.Density, 23);
  const std::string trace = File("trace.txt").string();
  const TRun run =
      Batch("ft232r,image=" + Source(image) + (c.Density == "SD" ? "" : ",drive=" + c.Drive) +
            (c.Speed.empty() ? "" : ",speed=" + c.Speed) + ",pace=" + c.Pace + ",trace=" + trace);
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(ReadBytes(File("disk.atr")), image.File);
  EXPECT_TRUE(Has(run.ErrLines(), c.Line)) << run.Err;
  ExpectNoFtdiError(run);
  const Lines events = SplitLines(ReadText(trace));
  EXPECT_GE(Count(events, " settings bit rate " + c.Rate), 1u);
  // No sector had to go back to the standard speed.
  EXPECT_TRUE(
      Has(run.ErrLines(), c.Line.substr(0, c.Line.find(" (")) + ", 0 sectors at standard speed."))
      << run.Err;
}

INSTANTIATE_TEST_SUITE_P(
    Drives, UsbHighSpeed,
    ::testing::Values(
        THighSpeedCase{"ultra8_single", "SD", "ultra:8", "Speed: divisor 8 (59,659 bit/s)",
                       "59113.3 (divisor code 0x18032)"},
        THighSpeedCase{"ultra6_enhanced", "ED", "ultra:6", "Speed: divisor 6 (68,837 bit/s)",
                       "68181.8 (divisor code 0x2C)"},
        THighSpeedCase{"ultra8_double", "DD", "ultra:8", "Speed: divisor 8 (59,659 bit/s)",
                       "59113.3 (divisor code 0x18032)"},
        THighSpeedCase{"xf551_double", "DD", "", "Speed: divisor 16 (38,908 bit/s)",
                       "38523.3 (divisor code 0x1C04D)", "wire", "xf551"}),
    [](const auto& info) { return std::string(info.param.Name); });

struct TWriteCase {
  const char* Name;
  std::string Density;
  std::string Drive;  // the drive's keys besides its blank disk
};

class UsbWrite : public UsbProgram, public ::testing::WithParamInterface<TWriteCase> {};

// An image written onto a blank disk through the chip, formatted and verified, is what the
// disk then holds, and what a rescue through the chip reads back.
TEST_P(UsbWrite, ImageGoesOntoABlankDiskAndComesBackByteForByte) {
  const TWriteCase& c = GetParam();
  const testsupport::TTestImage image = testsupport::MakeTestImage(c.Density, 31);
  const std::string source = Source(image);
  const std::string disk = File("written.atr").string();
  const TRun write = Run("ft232r,blank=SD,save=" + disk + ",pace=fast" + c.Drive,
                         {"write", source, "--format", "--verify", "--interface", "libftdi"});
  ASSERT_EQ(write.Status, 0) << write.Err;
  ExpectNoFtdiError(write);
  EXPECT_EQ(ReadBytes(disk), image.File);

  const TRun rescue = Batch("ft232r,image=" + disk + ",pace=fast" + c.Drive);
  ASSERT_EQ(rescue.Status, 0) << rescue.Err;
  EXPECT_EQ(ReadBytes(File("disk.atr")), image.File);
}

INSTANTIATE_TEST_SUITE_P(
    Disks, UsbWrite,
    ::testing::Values(TWriteCase{"single", "SD", ""}, TWriteCase{"enhanced_1050", "ED", ""},
                      TWriteCase{"double_ultra8", "DD", ",drive=percom,speed=ultra:8"}),
    [](const auto& info) { return std::string(info.param.Name); });

struct TWiringCase {
  const char* Name;
  std::string Ini;      // the [Comm] lines of the pelmo.ini beside the program; empty: none
  std::string Command;  // the line the drive takes COMMAND from
  bool Found;
  std::string Interface = "libftdi";  // --interface, whose command= goes before the INI's
};

class UsbWiring : public UsbProgram, public ::testing::WithParamInterface<TWiringCase> {};

// COMMAND on the line the INI file names, or --interface libftdi:command=, inverted as the INI
// says: the drive answers only when it watches that line.
TEST_P(UsbWiring, CommandGoesOnTheLineTheIniNames) {
  const TWiringCase& c = GetParam();
  const testsupport::TTestImage image = testsupport::MakeTestImage("SD", 5);
  if (!c.Ini.empty()) WriteBytes(File("pelmo.ini"), Bytes(c.Ini.begin(), c.Ini.end()));
  const TRun run = Run("ft232r,image=" + Source(image) + ",pace=fast,command=" + c.Command,
                       {"rescue", "--out", "disk.atr", "--interface", c.Interface});
  if (c.Found) {
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(ReadBytes(File("disk.atr")), image.File);
    ExpectNoFtdiError(run);
  } else {
    EXPECT_EQ(run.Status, 3) << run.Err;
    EXPECT_TRUE(Has(run.ErrLines(), "Checking for D1: not found.")) << run.Err;
    EXPECT_FALSE(fs::exists(File("disk.atr")));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, UsbWiring,
    ::testing::Values(TWiringCase{"rts_by_default", "", "rts", true},
                      TWiringCase{"dtr", "[Comm]\nCommand=DTR\nCommandInverted=0\n", "dtr", true},
                      TWiringCase{"rts_inverted", "[Comm]\nCommand=RTS\nCommandInverted=1\n",
                                  "rts-inverted", true},
                      TWiringCase{"dtr_inverted", "[Comm]\nCommand=DTR\nCommandInverted=1\n",
                                  "dtr-inverted", true},
                      TWiringCase{"rts_to_a_drive_on_dtr", "", "dtr", false},
                      TWiringCase{"dtr_to_a_drive_on_rts", "[Comm]\nCommand=DTR\n", "rts", false},
                      TWiringCase{"not_inverted_to_an_inverted_line", "[Comm]\nCommand=DTR\n",
                                  "dtr-inverted", false},
                      TWiringCase{"dtr_by_the_interface", "", "dtr", true, "libftdi:command=dtr"},
                      TWiringCase{"rts_by_the_interface_over_the_ini", "[Comm]\nCommand=DTR\n",
                                  "rts", true, "libftdi:command=rts"},
                      TWiringCase{"dtr_by_the_interface_inverted_by_the_ini",
                                  "[Comm]\nCommandInverted=1\n", "dtr-inverted", true,
                                  "libftdi:command=dtr"},
                      TWiringCase{"the_interface_on_the_other_line", "[Comm]\nCommand=DTR\n", "dtr",
                                  false, "libftdi:command=rts"}),
    [](const auto& info) { return std::string(info.param.Name); });

struct TSectorCase {
  const char* Name;
  std::string Faults;
  std::vector<uint16_t> Recovered;  // read on a second try
  std::set<uint16_t> Bad;
};

class UsbSectors : public UsbProgram, public ::testing::WithParamInterface<TSectorCase> {};

// The drive's faults through the chip as through the virtual interface: a flaky sector is
// read again, a bad or silent one is counted and left as zeros; no FTDI call fails on the way
// (a silent drive ends a read by its timeout, which the chip's USB transfers must survive).
TEST_P(UsbSectors, FaultsOfTheDiskAreTheDrivesAlone) {
  const TSectorCase& c = GetParam();
  const testsupport::TTestImage image = testsupport::MakeTestImage("SD", 9);
  const TRun run = Batch("ft232r,image=" + Source(image) + ",pace=fast," + c.Faults);
  EXPECT_EQ(run.Status, c.Bad.empty() ? 0 : 1) << run.Err;
  EXPECT_EQ(ReadBytes(File("disk.atr")), Without(image, c.Bad));
  const Lines lines = run.ErrLines();
  for (uint16_t n : c.Recovered) {
    EXPECT_EQ(Count(lines, "Trying to recover sector: " + std::to_string(n)), 1u) << run.Err;
  }
  for (uint16_t n : c.Bad) EXPECT_TRUE(Has(lines, "BadSector:" + std::to_string(n))) << run.Err;
  EXPECT_TRUE(Has(lines, std::to_string(c.Bad.size()) + " bad sectors detected.")) << run.Err;
  ExpectNoFtdiError(run);
}

INSTANTIATE_TEST_SUITE_P(Faults, UsbSectors,
                         ::testing::Values(TSectorCase{"flaky", "flaky=17", {17}, {}},
                                           TSectorCase{"bad", "bad=30", {}, {30}},
                                           TSectorCase{"silent", "silent=40", {}, {40}},
                                           TSectorCase{"refused", "nak=50", {}, {50}}),
                         [](const auto& info) { return std::string(info.param.Name); });

struct TTransferCase {
  const char* Name;
  TChipKind Chip;
  std::string Faults;
  std::string Logged;  // the chip's line about the fault
};

class UsbTransfers : public UsbProgram, public ::testing::WithParamInterface<TTransferCase> {};

// A bulk transfer that completes late, times out or comes short changes nothing of what is
// read: the status bytes of every packet stay out of the sectors.
TEST_P(UsbTransfers, LateAndShortTransfersLoseNothing) {
  const TTransferCase& c = GetParam();
  const testsupport::TTestImage image = testsupport::MakeTestImage("DD", 4);
  const TRun run = Batch(std::string(fakeusb::Model(c.Chip).Name) + ",image=" + Source(image) +
                         ",drive=percom,pace=fast," + c.Faults + LogKey());
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(ReadBytes(File("disk.atr")), image.File);
  ExpectNoFtdiError(run);
  EXPECT_EQ(Count(LogLines(), c.Logged), 1u) << ReadText(File("usb.log"));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UsbTransfers,
    ::testing::Values(
        // Held while the rest of a sector's answer comes in.
        TTransferCase{"in_late_ft232r", fakeusb::chip_ft232r, "latein=40@500",
                      "bulk in 500 held 40 ms late: "},
        TTransferCase{"in_late_ft2232h", fakeusb::chip_ft2232h, "latein=40@500",
                      "bulk in 500 held 40 ms late: "},
        // Later than any read waits: the transfer times out with the bytes still in the chip.
        TTransferCase{"in_timed_out", fakeusb::chip_ft232r, "latein=100000@500",
                      "bulk in, held late, timed out"},
        TTransferCase{"in_short", fakeusb::chip_ft232r, "shortin=500",
                      "bulk in 500 cut short: 1 packets, 3 bytes"},
        TTransferCase{"out_late", fakeusb::chip_ft232r, "lateout=30@100",
                      "bulk out 100 took 5 of 5 bytes, 30 ms late"},
        TTransferCase{"out_short", fakeusb::chip_ft232h, "shortout=100",
                      "bulk out 100 took 2 of 5 bytes"}),
    [](const auto& info) { return std::string(info.param.Name); });

struct TUnplugCase {
  const char* Name;
  std::string Faults;
  int ReadBefore;  // sectors read before the device went; below 0: wherever it happens
};

class UsbUnplug : public UsbProgram, public ::testing::WithParamInterface<TUnplugCase> {};

// The device pulled out in the middle of the disk: one error line, exit status 3, and what was
// read before is in disk.partial.atr.
TEST_P(UsbUnplug, BatchKeepsWhatWasReadAndSaysItOnce) {
  const TUnplugCase& c = GetParam();
  const testsupport::TTestImage image = testsupport::MakeTestImage("SD", 6);
  const TRun run = Batch("ft232r,image=" + Source(image) + ",pace=fast," + c.Faults + LogKey());
  EXPECT_EQ(run.Status, 3) << run.Err;
  const Lines lines = run.ErrLines();
  EXPECT_EQ(Count(lines, " error..."), 1u) << run.Err;
  EXPECT_FALSE(fs::exists(File("disk.atr")));
  const uint16_t read = SameFromTheStart(ReadBytes(File("disk.partial.atr")), image);
  if (c.ReadBefore >= 0) {
    EXPECT_EQ(read, c.ReadBefore);
  }
  EXPECT_GT(read, 0);
  EXPECT_LT(read, 720);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "pelmo: the interface was lost after sector " + std::to_string(read) +
                              "; what was read is in " + File("disk.partial.atr").string() + " (" +
                              std::to_string(read) + " of 720 sectors read, 0 bad); " +
                              File("disk.atr").string() +
                              " was left as it was; pelmo rescue --resume --out " +
                              File("disk.atr").string() + " reads the rest");
  EXPECT_EQ(Count(LogLines(), "unplugged"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Moments, UsbUnplug,
                         ::testing::Values(TUnplugCase{"at_a_sector", "unplug=300", 299},
                                           TUnplugCase{"after_bytes", "unplugbytes=40000", -1},
                                           TUnplugCase{"at_a_time", "unplugat=2.5", -1}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Plugged in again, the device comes back as a new device; ENTER in the menu finds it and the
// disk is read again, whole.
TEST_F(UsbProgram, HeadlessDevicePluggedInAgainIsFoundByEnter) {
  const testsupport::TTestImage image = testsupport::MakeTestImage("SD", 8);
  const TRun run =
      Run("ft232r,image=" + Source(image) + ",pace=fast,unplug=300,replug=0" + LogKey(),
          {"--headless", "--interface", "libftdi", "--save-as", "disk.atr", "--discard-partial"},
          "1\r\r1\r");
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_NE(run.Err.find("Interface lost at sector 300"), std::string::npos) << run.Err;
  EXPECT_EQ(Count(run.ErrLines(), "1 FTDI device(s) found:"), 2u) << run.Err;
  EXPECT_EQ(ReadBytes(File("disk.atr")), image.File);
  const Lines log = LogLines();
  EXPECT_EQ(Count(log, "unplugged"), 1u);
  EXPECT_EQ(Count(log, "plugged in as device 2"), 1u);
  EXPECT_EQ(Count(log, "plugged in as device 3"), 1u);
}

// Where a newcomer is stuck, the lines say what to check: no interface on the bus, or a drive
// that does not answer the line COMMAND is on (with the way to put it on the other line).
TEST_F(UsbProgram, NoInterfaceAndNoDriveSayWhatToCheck) {
  const TRun none = Batch("");
  EXPECT_EQ(none.Status, 3) << none.Err;
  const Lines lines = none.ErrLines();
  const auto at = std::find(lines.begin(), lines.end(), "No FTDI devices found ...");
  ASSERT_NE(at, lines.end()) << none.Err;
  EXPECT_EQ(Lines(at + 1, at + std::min<std::ptrdiff_t>(5, lines.end() - at)),
            (Lines{"Check that the interface is plugged in", "and the udev rule is installed",
                   "(packaging/70-pelmo-ftdi.rules).", "Without hardware: --interface virtual"}))
      << none.Err;

  const testsupport::TTestImage image = testsupport::MakeTestImage("SD", 5);
  const TRun silent = Batch("ft232r,image=" + Source(image) + ",pace=fast,command=dtr");
  EXPECT_EQ(silent.Status, 3) << silent.Err;
  EXPECT_EQ(Count(silent.ErrLines(),
                  "pelmo: check that D1 is on, its drive number switch set "
                  "to 1, and its SIO cable in; this interface may carry "
                  "COMMAND on DTR: [Comm] Command=DTR in "),
            1u)
      << silent.Err;
  EXPECT_EQ(Count(silent.ErrLines(), ", or --interface libftdi:command=dtr"), 1u) << silent.Err;
  // Taken as said, the hint finds the drive.
  const TRun hinted = Run("ft232r,image=" + Source(image) + ",pace=fast,command=dtr",
                          {"rescue", "--out", "disk.atr", "--interface", "libftdi:command=dtr"});
  EXPECT_EQ(hinted.Status, 0) << hinted.Err;
}

// Two devices at once: each listed with its serial number and description (every channel of
// the dual chip an entry of its own); the first is the one read.
TEST_F(UsbProgram, TwoDevicesAreListedWithTheirSerialNumbers) {
  const testsupport::TTestImage image = testsupport::MakeTestImage("SD", 2);
  const TRun run = Batch("ft232r,serial=A6008XYZ,image=" + Source(image) +
                         ",pace=fast;ft2232h,serial=FT4Q7M2C,description=USB-SIO Pro,"
                         "manufacturer=Acme,drive=none");
  EXPECT_EQ(run.Status, 0) << run.Err;
  const Lines lines = run.ErrLines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 4),
            (Lines{"3 FTDI device(s) found:", "A6008XYZ|FT232R USB UART|67330049",
                   "FT4Q7M2CA|USB-SIO Pro A|67330064", "FT4Q7M2CB|USB-SIO Pro B|67330064"}));
  EXPECT_EQ(ReadBytes(File("disk.atr")), image.File);
}

// Two batch commands at once on the bus of two interfaces, each opening the one its serial
// number names (the second of the list too): each reads the disk behind its own interface,
// byte for byte. A serial number no device has opens nothing and says so.
TEST_F(UsbProgram, TwoBatchCommandsReadTwoDevicesAtOnceEachByItsSerialNumber) {
  const testsupport::TTestImage first = testsupport::MakeTestImage("SD", 3);
  const testsupport::TTestImage second = testsupport::MakeTestImage("ED", 5);
  WriteBytes(File("first.atr"), first.File);
  WriteBytes(File("second.atr"), second.File);
  const std::string bus =
      "ft232r,serial=A6008XYZ,image=" + File("first.atr").string() +
      ",pace=fast;ft232h,serial=FT1ZX9QK,drive=percom,image=" + File("second.atr").string() +
      ",pace=fast";
  struct {
    const char* Serial;
    const char* Out;
    const Bytes& Disk;
    pid_t Pid = 0;
  } commands[] = {{"FT1ZX9QK", "second-read.atr", second.File},
                  {"A6008XYZ", "first-read.atr", first.File}};
  for (auto& c : commands) {
    c.Pid = Start(
        bus, {"rescue", "--out", c.Out, "--interface", std::string("libftdi:serial=") + c.Serial},
        "", c.Serial);
  }
  for (auto& c : commands) {
    SCOPED_TRACE(c.Serial);
    const TRun run = Wait(c.Pid, c.Serial);
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(ReadBytes(File(c.Out)), c.Disk);
    ExpectNoFtdiError(run);
    const fs::path report = fs::path(File(c.Out)).replace_extension(".txt");
    EXPECT_NE(ReadText(report).find(std::string("Interface:     libftdi ") + c.Serial),
              std::string::npos)
        << ReadText(report);
  }
  const TRun none =
      Run(bus, {"rescue", "--out", "none.atr", "--interface", "libftdi:serial=NOSUCH1"});
  EXPECT_EQ(none.Status, 3) << none.Err;
  EXPECT_FALSE(fs::exists(File("none.atr")));
  EXPECT_FALSE(none.ErrLines().empty() ||
               none.ErrLines().back() !=
                   "pelmo: no usable interface (no FTDI device has the serial number NOSUCH1)")
      << none.Err;
}

// The kernel's serial driver holds the device and will not let go: the program names the
// reason, and nothing is read.
TEST_F(UsbProgram, KernelDriverThatCannotBeDetachedIsNamed) {
  const testsupport::TTestImage image = testsupport::MakeTestImage("SD", 2);
  const TRun run = Batch("ft232r,image=" + Source(image) + ",detach=fail");
  EXPECT_EQ(run.Status, 3) << run.Err;
  const Lines lines = run.ErrLines();
  EXPECT_TRUE(Has(lines, "A6000001|FT232R USB UART|67330049")) << run.Err;
  EXPECT_TRUE(Has(lines,
                  "FT_Open - Device not opened: unable to claim usb device. Make sure "
                  "the default FTDI driver is not in use"))
      << run.Err;
  EXPECT_FALSE(lines.empty() || lines.back() != "pelmo: no usable interface") << run.Err;
}

struct TMistakeCase {
  const char* Name;
  std::string FakeUsb;
  std::string Says;
};

class UsbMistakes : public UsbProgram, public ::testing::WithParamInterface<TMistakeCase> {};

// A mistake in FAKEUSB is one line at load, and the bus stays empty.
TEST_P(UsbMistakes, AreOneLineAndAnEmptyBus) {
  const TMistakeCase& c = GetParam();
  const TRun run = Batch(c.FakeUsb);
  EXPECT_EQ(run.Status, 3) << run.Err;
  const Lines lines = run.ErrLines();
  EXPECT_EQ(Count(lines, "fakeusb: "), 1u) << run.Err;
  EXPECT_EQ(Count(lines, c.Says), 1u) << run.Err;
  EXPECT_TRUE(Has(lines, "No FTDI devices found ...")) << run.Err;
}

INSTANTIATE_TEST_SUITE_P(
    Keys, UsbMistakes,
    ::testing::Values(TMistakeCase{"unknown_key", "ft232r,colour=red", "unknown key \"colour\""},
                      TMistakeCase{"unknown_chip", "ft232r;ft4232h",
                                   "device 2: \"ft4232h\" is no chip"},
                      TMistakeCase{"missing_image", "ft232r,image=/nonexistent/disk.atr",
                                   "image=/nonexistent/disk.atr cannot be read"}),
    [](const auto& info) { return std::string(info.param.Name); });

// A tty behind the chip: a pseudo-terminal with a drive on its master, set to the chip's rate.
TEST_F(UsbProgram, PseudoTerminalBehindTheChipCarriesTheDisk) {
  const testsupport::TTestImage image = testsupport::MakeTestImage("ED", 12);
  testsupport::TPtyDrive drive(image);
  const TRun run = Batch("ft232h,pty=" + drive.SlavePath());
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(ReadBytes(File("disk.atr")), image.File);
  ExpectNoFtdiError(run);
  // The last rate the chip was set to stays on the pseudo-terminal: POKEY divisor 40.
  const int fd = ::open(drive.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  uint32_t rate = 0;
  EXPECT_EQ(platform::tty::ReadLineBitRate(fd, rate), 0);
  ::close(fd);
  EXPECT_EQ(rate, 18868u);
}

}  // namespace
