// The tty backend over pseudo-terminals: the bit rate of divisor codes, the interface string's
// options, the port's identity from the device tree, the line set-up read back from the kernel,
// reads and purges, open failures, a port that vanishes, and the whole drive protocol against a
// drive of our own on the far end.
#include <asm/termbits.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Dialogs.h"
#include "platform/FtdiLibrary.h"
#include "platform/tty/TtyLibrary.h"
#include "sio/Atari.h"
#include "sio/D2XX.h"
#include "sio/Tenfifty.h"
#include "tests/support/PortFixture.h"
#include "tests/support/PtyDrive.h"
#include "ui/Config.h"

namespace {

namespace fs = std::filesystem;
using platform::FT_HANDLE;
using platform::FT_STATUS;

using testsupport::TempPath;

TEST(TtyBitRate, DivisorCodesStandForTheirExactRate) {
  struct TCase {
    uint32_t Code;
    uint32_t Rate;
  };
  // Every sub-integer code once (the PAL table's entries), the standard code and the chip's
  // special divisors 0 and 1.
  const TCase cases[] = {
      {0x9F, 18868},    {0xA2, 18519},    {0x2C, 68182},     {0x401E, 98361},  {0x8025, 80537},
      {0xC01B, 110599}, {0x1002F, 63325}, {0x14017, 126984}, {0x18032, 59113}, {0x1C021, 88561},
      {0, 3000000},     {1, 2000000},     {2, 1500000},      {0x3FFF, 183},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(platform::tty::DivisorCodeBitRate(c.Code), c.Rate) << std::hex << c.Code;
  }
}

TEST(TtySpec, OptionsAreCheckedWhenTheLibraryIsMade) {
  struct TCase {
    const char* Spec;
    const char* ErrorPart;  // nullptr: accepted
  };
  const TCase cases[] = {
      {"/dev/ttyUSB0", nullptr},
      {"ttyUSB0", nullptr},
      {"/dev/ttyUSB0,command=none", nullptr},
      {"/dev/ttyUSB0,command=modem", nullptr},
      {"/dev/ttyUSB0,command=none,command=modem", nullptr},
      {"", "needs a device"},
      {",command=none", "needs a device"},
      {"/dev/ttyUSB0,command=rts", "\"rts\""},
      {"/dev/ttyUSB0,command", "\"command\""},
      {"/dev/ttyUSB0,speed=19200", "\"speed=19200\""},
      {"/dev/ttyUSB0,", "unknown tty option \"\""},
      {"/dev/ttyUSB0,command=none,", "unknown tty option \"\""},
  };
  for (const TCase& c : cases) {
    std::string error;
    const auto library = platform::CreateTtyLibrary(c.Spec, error);
    if (c.ErrorPart == nullptr) {
      EXPECT_NE(library, nullptr) << c.Spec << ": " << error;
      EXPECT_EQ(error, "") << c.Spec;
    } else {
      EXPECT_EQ(library, nullptr) << c.Spec;
      EXPECT_NE(error.find(c.ErrorPart), std::string::npos) << c.Spec << ": " << error;
      EXPECT_EQ(error.find('\n'), std::string::npos) << c.Spec;
    }
  }
}

// A device tree of our own: a USB-serial port (the tty two levels below the USB device), an ACM
// port (one level), a chip without a serial number, and a port on the mainboard.
class TtyIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    Root = TempPath("_sys");
    fs::remove_all(Root);
    const fs::path usb = Root / "devices/pci0000:00/usb1";
    Device(usb / "1-1", {{"idVendor", "0403"},
                         {"idProduct", "6001"},
                         {"serial", "A10KXYZ9"},
                         {"product", "FT232R USB UART"}});
    Tty("ttyUSB0", usb / "1-1/1-1:1.0/ttyUSB0");
    Device(usb / "1-2", {{"idVendor", "2341"},
                         {"idProduct", "0043"},
                         {"serial", "85734323"},
                         {"product", "SIO2USB"}});
    Tty("ttyACM0", usb / "1-2/1-2:1.0");
    Device(usb / "1-3", {{"idVendor", "1a86"}, {"idProduct", "7523"}, {"product", "USB Serial"}});
    Tty("ttyUSB1", usb / "1-3/1-3:1.0/ttyUSB1");
    fs::create_directories(Root / "devices/platform/serial8250/tty/ttyS0");
    Tty("ttyS0", Root / "devices/platform/serial8250");
    fs::create_directories(Root / "dev/serial/by-id");
    Target = (Root / "dev/ttyUSB1").string();
    std::ofstream(Target) << "";
    Target = fs::canonical(Target).string();
    Link = (Root / "dev/serial/by-id/usb-1a86_USB_Serial-if00-port0").string();
    fs::create_symlink("../../ttyUSB1", Link);
  }
  void TearDown() override { fs::remove_all(Root); }

  void Device(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& files) {
    fs::create_directories(dir);
    for (const auto& [name, text] : files) std::ofstream(dir / name) << text << "\n";
  }
  void Tty(const std::string& name, const fs::path& device) {
    fs::create_directories(device);
    fs::create_directories(Root / "class/tty" / name);
    fs::create_directory_symlink(fs::relative(device, Root / "class/tty" / name),
                                 Root / "class/tty" / name / "device");
  }

  fs::path Root;
  std::string Target;
  std::string Link;
};

TEST_F(TtyIdentity, UsbPortsNameTheirDeviceAndOthersTheirPath) {
  struct TCase {
    const char* Path;
    const char* Serial;
    const char* Description;
    uint32_t Id;
  };
  const TCase cases[] = {
      {"/dev/ttyUSB0", "A10KXYZ9", "FT232R USB UART", 0x04036001},
      {"/dev/ttyACM0", "85734323", "SIO2USB", 0x23410043},
      {"/dev/ttyUSB1", "/dev/ttyUSB1", "USB Serial", 0x1A867523},
      {"/dev/ttyS0", "/dev/ttyS0", "/dev/ttyS0", 0},
      {"/dev/pts/7", "/dev/pts/7", "/dev/pts/7", 0},
      // A link names the port through its target; the serial falls back to the target's path.
      {Link.c_str(), Target.c_str(), "USB Serial", 0x1A867523},
  };
  for (const TCase& c : cases) {
    const platform::tty::TPortIdentity identity = platform::tty::DescribePort(c.Path, Root);
    EXPECT_EQ(identity.Serial, c.Serial) << c.Path;
    EXPECT_EQ(identity.Description, c.Description) << c.Path;
    EXPECT_EQ(identity.Id, c.Id) << c.Path;
  }
}

// The program's side: the backend installed, the D2XX module and a bus port over it.
class TtyTest : public testsupport::TPortTest<> {
 protected:
  void TearDown() override {
    if (Library != nullptr && Ftdi != nullptr && Ftdi->DeviceHandle != nullptr)
      Library->FT_Close(Ftdi->DeviceHandle);
    if (Observer >= 0) close(Observer);
    TPortTest::TearDown();
  }

  void Install(const std::string& spec) {
    std::string error;
    Ftdi.reset();
    Library = platform::CreateTtyLibrary(spec, error);
    ASSERT_NE(Library, nullptr) << error;
    platform::SetFtdi(Library.get());
  }

  // A second descriptor on the port, taken before the backend's exclusive open, to read the
  // line settings back from the kernel.
  void Observe(const std::string& path) {
    Observer = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(Observer, 0);
  }
  termios2 Line() const {
    termios2 line{};
    EXPECT_EQ(ioctl(Observer, TCGETS2, &line), 0);
    return line;
  }

  std::unique_ptr<platform::TFtdiLibrary> Library;
  int Observer = -1;
};

TEST_F(TtyTest, OpenFailuresSayOnceWhatIsWrong) {
  testsupport::TPtyPair pty;
  const fs::path plainFile = TempPath(".txt");
  std::ofstream(plainFile) << "not a port\n";
  struct TCase {
    std::string Spec;
    FT_STATUS Status;
    std::string Message;
  };
  const TCase cases[] = {
      {"/nonexistent/ttyX", platform::FT_DEVICE_NOT_FOUND,
       "Cannot open the port /nonexistent/ttyX: No such file or directory"},
      {"ttyPelmoMissing", platform::FT_DEVICE_NOT_FOUND,
       "Cannot open the port /dev/ttyPelmoMissing: No such file or directory"},
      {plainFile.string(), platform::FT_DEVICE_NOT_OPENED,
       "The port " + plainFile.string() + " is not a serial port"},
      {pty.SlavePath(), platform::FT_DEVICE_NOT_OPENED,
       "The port " + pty.SlavePath() +
           " has no modem lines; use --interface tty:" + pty.SlavePath() + ",command=none"},
  };
  for (const TCase& c : cases) {
    Dialogs.Errors.clear();
    Install(c.Spec);
    EXPECT_EQ(D2XX().Open(), c.Status) << c.Spec;
    EXPECT_EQ(Dialogs.Errors, std::vector<std::string>{c.Message}) << c.Spec;
    EXPECT_EQ(D2XX().DeviceHandle, nullptr) << c.Spec;
  }
  fs::remove(plainFile);
}

TEST_F(TtyTest, PortIsListedAndRunsRawAtTheRateOfTheDivisor) {
  testsupport::TPtyPair pty;
  Install(pty.SlavePath() + ",command=none");
  Observe(pty.SlavePath());
  sio::TAtari port = MakePort();
  ASSERT_EQ(port.DeviceCount(), 1u);
  EXPECT_EQ(port.DeviceSerial(0), pty.SlavePath().substr(0, 16));
  EXPECT_EQ(port.DeviceDescription(0), pty.SlavePath());
  EXPECT_EQ(port.DeviceId(0), "0");
  EXPECT_EQ(port.LastStatus, 0u);

  ASSERT_TRUE(port.Open());
  EXPECT_EQ(Dialogs.Errors, std::vector<std::string>{});
  termios2 line = Line();
  EXPECT_EQ(line.c_cflag & CBAUD, static_cast<tcflag_t>(BOTHER));
  EXPECT_EQ(line.c_ospeed, 19200u);
  EXPECT_EQ(line.c_ispeed, 19200u);
  EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(line.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_NE(line.c_cflag & CLOCAL, 0u);
  EXPECT_NE(line.c_cflag & CREAD, 0u);
  EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(line.c_oflag & OPOST, 0u);
  EXPECT_EQ(line.c_iflag & (IXON | IXOFF | ICRNL | INLCR | ISTRIP), 0u);

  ASSERT_TRUE(port.SetPokeyDivisor(40));
  EXPECT_EQ(Line().c_ospeed, 18868u);
  EXPECT_EQ(Line().c_ispeed, 18868u);
  ASSERT_TRUE(port.SetPokeyDivisor(0));
  EXPECT_EQ(Line().c_ospeed, 126984u);

  // Without modem lines COMMAND goes nowhere, and says so by succeeding.
  EXPECT_TRUE(port.AssertCommand());
  EXPECT_TRUE(port.ReleaseCommand());
  EXPECT_TRUE(port.Close());
  EXPECT_EQ(Dialogs.Errors, std::vector<std::string>{});
}

TEST_F(TtyTest, DataCharacteristicsAndFlowControlMapToTermios) {
  testsupport::TPtyPair pty;
  Install(pty.SlavePath() + ",command=none");
  Observe(pty.SlavePath());
  FT_HANDLE handle = nullptr;
  ASSERT_EQ(Library->FT_Open(0, &handle), platform::FT_OK);
  // A pseudo-terminal always runs 8 bits without parity (its driver clears CSIZE and PARENB),
  // so what can be seen of a mapping here is the stop bits and the kind of parity.
  struct TCase {
    uint8_t Bits, Stop, Parity;
    FT_STATUS Status;
    tcflag_t Flags;  // of CSTOPB | PARODD | CMSPAR, when accepted
  };
  const TCase cases[] = {
      {8, 0, 0, platform::FT_OK, 0},
      {7, 2, 2, platform::FT_OK, CSTOPB},
      {7, 0, 1, platform::FT_OK, PARODD},
      {5, 0, 0, platform::FT_OK, 0},
      {8, 0, 4, platform::FT_OK, CMSPAR},
      {8, 2, 3, platform::FT_OK, CSTOPB | PARODD | CMSPAR},
      // Refused settings leave the line as it was.
      {8, 1, 0, platform::FT_INVALID_PARAMETER, 0},  // one and a half stop bits
      {9, 0, 0, platform::FT_INVALID_PARAMETER, 0},
      {4, 0, 0, platform::FT_INVALID_PARAMETER, 0},
      {8, 0, 5, platform::FT_INVALID_PARAMETER, 0},
      {8, 0, 0, platform::FT_OK, 0},
  };
  const tcflag_t mask = CSTOPB | PARODD | CMSPAR;
  for (const TCase& c : cases) {
    const tcflag_t before = Line().c_cflag & mask;
    EXPECT_EQ(Library->FT_SetDataCharacteristics(handle, c.Bits, c.Stop, c.Parity), c.Status)
        << int{c.Bits} << int{c.Stop} << int{c.Parity};
    EXPECT_EQ(Line().c_cflag & mask, c.Status == platform::FT_OK ? c.Flags : before)
        << int{c.Bits} << int{c.Stop} << int{c.Parity};
  }

  EXPECT_EQ(Library->FT_SetFlowControl(handle, 0x0100, 0x11, 0x13), platform::FT_OK);
  EXPECT_NE(Line().c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(Library->FT_SetFlowControl(handle, 0x0400, 0x21, 0x23), platform::FT_OK);
  EXPECT_EQ(Line().c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(Line().c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
  EXPECT_EQ(Line().c_cc[VSTART], 0x21);
  EXPECT_EQ(Line().c_cc[VSTOP], 0x23);
  EXPECT_EQ(Library->FT_SetFlowControl(handle, 0x0200, 0x11, 0x13), platform::FT_NOT_SUPPORTED);
  EXPECT_EQ(Library->FT_SetFlowControl(handle, 0, 0x11, 0x13), platform::FT_OK);
  EXPECT_EQ(Line().c_iflag & (IXON | IXOFF), 0u);
  // The rate survives every other change.
  EXPECT_EQ(Line().c_ospeed, 19200u);
  EXPECT_EQ(Library->FT_SetBitMode(handle, 0x80, platform::FT_BITMODE_CBUS_BITBANG),
            platform::FT_OK);
  EXPECT_EQ(Library->FT_SetBaudRate(handle, 0), platform::FT_INVALID_BAUD_RATE);
  EXPECT_EQ(Library->FT_SetBaudRate(nullptr, 19200), platform::FT_INVALID_HANDLE);
  EXPECT_EQ(Library->FT_Close(handle), platform::FT_OK);
  EXPECT_EQ(Library->FT_Close(handle), platform::FT_INVALID_HANDLE);
}

TEST_F(TtyTest, TransfersWaitForTheirBytesOrTheTimeout) {
  using Clock = std::chrono::steady_clock;
  testsupport::TPtyPair pty;
  Install(pty.SlavePath() + ",command=none");
  FT_HANDLE handle = nullptr;
  ASSERT_EQ(Library->FT_Open(0, &handle), platform::FT_OK);
  ASSERT_EQ(Library->FT_SetTimeouts(handle, 50, 50), platform::FT_OK);
  uint8_t buffer[8] = {};
  uint32_t count = 99;

  // Nothing on the line: FT_OK, no byte, after the read timeout.
  auto began = Clock::now();
  EXPECT_EQ(Library->FT_Read(handle, buffer, 1, &count), platform::FT_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(50));
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(2));

  // Two bytes of four: they come back at the timeout.
  pty.Send({0x41, 0x43});
  EXPECT_EQ(Library->FT_Read(handle, buffer, 4, &count), platform::FT_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(buffer[0], 0x41);
  EXPECT_EQ(buffer[1], 0x43);

  // All bytes there: no waiting for the timeout.
  ASSERT_EQ(Library->FT_SetTimeouts(handle, 10000, 10000), platform::FT_OK);
  began = Clock::now();
  pty.Send({1, 2, 3});
  EXPECT_EQ(Library->FT_Read(handle, buffer, 3, &count), platform::FT_OK);
  EXPECT_EQ(count, 3u);
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(5));

  // What waits in the receive queue is gone after a receive purge.
  ASSERT_EQ(Library->FT_SetTimeouts(handle, 50, 50), platform::FT_OK);
  pty.Send({7, 7, 7});
  usleep(20000);
  EXPECT_EQ(Library->FT_Purge(handle, platform::FT_PURGE_RX), platform::FT_OK);
  EXPECT_EQ(Library->FT_Read(handle, buffer, 3, &count), platform::FT_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(Library->FT_Purge(handle, platform::FT_PURGE_TX), platform::FT_OK);

  // A written frame reaches the far end whole and unchanged (no CR or LF translation).
  const uint8_t frame[] = {0x31, 0x0A, 0x0D, 0x00, 0x48};
  EXPECT_EQ(Library->FT_Write(handle, frame, 5, &count), platform::FT_OK);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(pty.Receive(6, 200), std::vector<uint8_t>(frame, frame + 5));
  EXPECT_EQ(Dialogs.Errors, std::vector<std::string>{});
}

class TtyDriveTest : public TtyTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(TtyDriveTest, ReadsEveryPlaceOfTheDiskByteForByte) {
  const testsupport::TTestImage image = testsupport::MakeTestImage(GetParam(), 40);
  testsupport::TPtyDrive drive(image);
  Install(drive.SlavePath() + ",command=none");
  sio::TAtari port = MakePort();
  ASSERT_TRUE(port.Open());
  ASSERT_TRUE(port.SetPokeyDivisor(40));
  sio::TTenfifty d1(port, 0x31);
  ASSERT_TRUE(d1.GetStatus());
  EXPECT_EQ(d1.DensityText(), image.Density);
  EXPECT_EQ(d1.StatusLine(), "D1:" + image.Density + " u");
  ASSERT_TRUE(d1.GetPercom());
  EXPECT_EQ(d1.Tracks(), 40);
  EXPECT_EQ(d1.SectorsPerTrack(), image.Density == "ED" ? 26 : 18);
  EXPECT_EQ(d1.BytesPerSector(), image.SectorSize);

  uint32_t mismatched = 0;
  sio::TAnswer last;
  for (uint16_t n = 1; n <= image.SectorCount; ++n) {
    last = d1.ReadSector(n);
    ASSERT_TRUE(last) << "sector " << n;
    if (last.Data != image.Sector(n)) {
      ADD_FAILURE() << "sector " << n << " differs" << (++mismatched, "");
    }
    if (mismatched > 3) break;
  }
  EXPECT_TRUE(sio::TTenfifty::IsSectorEmpty(last));  // the last sector is one of the empty ones
  EXPECT_EQ(drive.FramesTaken(), 2u + image.SectorCount);
  EXPECT_TRUE(port.Close());
  EXPECT_EQ(Dialogs.Errors, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Densities, TtyDriveTest, ::testing::Values("SD", "ED", "DD"));

TEST_F(TtyTest, VanishedPortFailsItsCallsWithoutACrash) {
  const testsupport::TTestImage image = testsupport::MakeTestImage("SD", 7);
  testsupport::TPtyDrive drive(image);
  const std::string path = drive.SlavePath();
  drive.VanishAt(5);
  Install(path + ",command=none");
  sio::TAtari port = MakePort();
  ASSERT_TRUE(port.Open());
  ASSERT_TRUE(port.SetPokeyDivisor(40));
  sio::TTenfifty d1(port, 0x31);
  ASSERT_TRUE(d1.GetStatus());
  ASSERT_TRUE(d1.GetPercom());
  for (uint16_t n = 1; n < 5; ++n) ASSERT_TRUE(d1.ReadSector(n));
  ASSERT_EQ(Dialogs.Errors, std::vector<std::string>{});

  EXPECT_FALSE(d1.ReadSector(5));
  EXPECT_TRUE(drive.Vanished());
  EXPECT_FALSE(d1.ReadSector(6));
  const sio::TAnswer status = d1.GetStatus();
  EXPECT_FALSE(status);
  // The whole loss is one box, its first failure's; the drive's commands then fail at once.
  EXPECT_EQ(Dialogs.Errors, std::vector<std::string>{"FT_Read - General IO error..."});
  EXPECT_TRUE(port.DeviceLost());
  EXPECT_EQ(status.Failure, sio::fail_lost);

  // Closing still works; the port is not there to be opened again: one line says why.
  Dialogs.Errors.clear();
  EXPECT_TRUE(port.Close());
  EXPECT_EQ(Dialogs.Errors, std::vector<std::string>{});
  // Another test's pseudo-terminal may take the number as soon as this one is gone: the port is
  // opened again only while its name is free.
  if (fs::exists(path)) return;
  EXPECT_FALSE(port.Open());
  EXPECT_EQ(port.LastStatus, platform::FT_DEVICE_NOT_FOUND);
  EXPECT_EQ(Dialogs.Errors, std::vector<std::string>{"Cannot open the port " + path +
                                                     ": No such file or directory"});
}

// Runs the program with args, its output into logPath; its exit status, or -1 when it had to be
// stopped after a minute.
int RunPelmo(const std::vector<std::string>& args, const fs::path& logPath) {
  std::vector<char*> argv;
  std::string binary = PELMO_BINARY;
  argv.push_back(binary.data());
  std::vector<std::string> copies = args;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TtyRescueTest : public ::testing::TestWithParam<const char*> {};

TEST_P(TtyRescueTest, BatchRescueWritesTheDiskAsItIs) {
  const testsupport::TTestImage image = testsupport::MakeTestImage(GetParam(), 11);
  testsupport::TPtyDrive drive(image);
  const fs::path out = TempPath(".atr");
  const fs::path log = TempPath(".log");
  fs::remove(out);
  const int exitStatus = RunPelmo({"rescue", "--out", out.string(), "--interface",
                                   "tty:" + drive.SlavePath() + ",command=none"},
                                  log);
  EXPECT_EQ(exitStatus, 0) << FileText(log);
  const std::string written = FileText(out);
  EXPECT_EQ(written.size(), image.File.size());
  EXPECT_TRUE(written == std::string(image.File.begin(), image.File.end())) << FileText(log);
  fs::remove(out);
  fs::remove(log);
}

INSTANTIATE_TEST_SUITE_P(Densities, TtyRescueTest, ::testing::Values("SD", "ED", "DD"));

TEST(TtyRescue, PortWithoutModemLinesIsNamedOnce) {
  testsupport::TPtyPair pty;
  const fs::path out = TempPath(".atr");
  const fs::path log = TempPath(".log");
  const int exitStatus =
      RunPelmo({"rescue", "--out", out.string(), "--interface", "tty:" + pty.SlavePath()}, log);
  EXPECT_EQ(exitStatus, 3);
  const std::string text = FileText(log);
  const std::string message = "The port " + pty.SlavePath() +
                              " has no modem lines; use --interface tty:" + pty.SlavePath() +
                              ",command=none";
  const size_t first = text.find(message);
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(message, first + 1), std::string::npos) << text;
  EXPECT_EQ(text.find("FT_Open - "), std::string::npos) << text;
  fs::remove(out);
  fs::remove(log);
}

}  // namespace
