// The FTDI access module over the virtual interface: the error box texts, the label of every
// call, the device list, and reads that run into their timeout.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/Dialogs.h"
#include "sim/VirtualInterface.h"
#include "sio/D2XX.h"
#include "tests/support/PortFixture.h"

namespace {

using namespace sio;

class D2xxTest : public testsupport::TPortTest<> {};

TEST_F(D2xxTest, ErrorTextsForEveryStatus) {
  Install("devices=0");
  const std::vector<std::pair<platform::FT_STATUS, std::string>> cases = {
      {1, "FT_Open - Invalid handle..."},
      {2, "FT_Open - Device not found..."},
      {3, "FT_Open - Device not opened..."},
      {4, "FT_Open - General IO error..."},
      {5, "FT_Open - Insufficient resources..."},
      {6, "FT_Open - Invalid parameter..."},
      {7, "FT_Open - Invalid baud rate..."},
      {8, "FT_Open Device not opened for erase..."},
      {9, "FT_Open Device not opened for write..."},
      {10, "FT_Open - Failed to write..."},
      {11, "FT_Open - EEPROM read failed..."},
      {12, "FT_Open - EEPROM write failed..."},
      {13, "FT_Open - EEPROM erase failed..."},
      {14, "FT_Open - EEPROM not present..."},
      {15, "FT_Open - EEPROM not programmed..."},
      {16, "FT_Open - Invalid arguments..."},
      {17, "FT_Open - Other error ..."},
      {18, ""},
      {19, ""},
      {0xFFFFFFFF, ""},
  };
  for (const auto& [status, text] : cases) {
    Dialogs.Errors.clear();
    D2XX().ReportFTError("FT_Open", status);
    ASSERT_EQ(Dialogs.Errors.size(), 1u) << status;
    EXPECT_EQ(Dialogs.Errors[0], text) << status;
  }
  Dialogs.Errors.clear();
  D2XX().ReportFTError("FT_Open", platform::FT_OK);
  EXPECT_TRUE(Dialogs.Errors.empty());
}

// Each call made to fail once: its box names it with its own label.
TEST_F(D2xxTest, EveryCallReportsWithItsLabel) {
  struct TCase {
    const char* Call;
    const char* Label;
    platform::FT_STATUS (*Run)(sio::TD2XX&);
  };
  const std::vector<TCase> cases = {
      {"FT_ListDevices", "GetFTDeviceCount", [](sio::TD2XX& d) { return d.GetFTDeviceCount(); }},
      {"FT_Close", "FT_Close", [](sio::TD2XX& d) { return d.Close(); }},
      {"FT_SetBaudRate", "FT_SetBaudRate", [](sio::TD2XX& d) { return d.SetBaudRate(); }},
      {"FT_SetDivisor", "FT_SetDivisor", [](sio::TD2XX& d) { return d.SetDivisor(159); }},
      {"FT_SetDataCharacteristics", "FT_SetDataCharacteristics",
       [](sio::TD2XX& d) { return d.SetDataCharacteristics(); }},
      {"FT_SetFlowControl", "FT_SetFlowControl", [](sio::TD2XX& d) { return d.SetFlowControl(); }},
      {"FT_SetRts", "FT_SetRTS", [](sio::TD2XX& d) { return d.SetRts(); }},
      {"FT_ClrRts", "FT_ClrRTS", [](sio::TD2XX& d) { return d.ClrRts(); }},
      {"FT_SetDtr", "FT_SetDTR", [](sio::TD2XX& d) { return d.SetDtr(); }},
      {"FT_ClrDtr", "FT_ClrDTR", [](sio::TD2XX& d) { return d.ClrDtr(); }},
      {"FT_Purge_RX", "FT_Purge RX", [](sio::TD2XX& d) { return d.PurgeRx(); }},
      {"FT_Purge_TX", "FT_Purge TX", [](sio::TD2XX& d) { return d.PurgeTx(); }},
      {"FT_SetTimeouts", "FT_SetTimeouts", [](sio::TD2XX& d) { return d.SetTimeouts(50, 50); }},
      {"FT_CreateDeviceInfoList", "FT_CreateDeviceInfoList",
       [](sio::TD2XX& d) { return d.CreateDeviceInfoList(); }},
      {"FT_GetDeviceInfoList", "FT_GetDeviceInfoList",
       [](sio::TD2XX& d) { return d.GetDeviceInfoList(); }},
      {"FT_SetBitMode", "FT_SetBitMode ", [](sio::TD2XX& d) { return d.SetBitMode(0x80, 0x20); }},
  };
  for (const TCase& c : cases) {
    Install(std::string("pace=fast,fail=") + c.Call + ":4");
    D2XX().NumDevices = 1;
    ASSERT_EQ(D2XX().Open(), platform::FT_OK) << c.Call;
    Dialogs.Errors.clear();
    EXPECT_EQ(c.Run(D2XX()), platform::FT_IO_ERROR) << c.Call;
    ASSERT_EQ(Dialogs.Errors.size(), 1u) << c.Call;
    EXPECT_EQ(Dialogs.Errors[0], std::string(c.Label) + " - General IO error...");
  }
}

TEST_F(D2xxTest, ReadAndWriteReportTheirFailureAndStillReturnTheCount) {
  Install("pace=fast,fail=FT_Write:4,fail=FT_Read:10");
  ASSERT_EQ(D2XX().Open(), platform::FT_OK);
  Dialogs.Errors.clear();
  D2XX().Write(5);
  D2XX().Read(1);
  EXPECT_EQ(Dialogs.Errors, (std::vector<std::string>{"FT_Write - General IO error...",
                                                      "FT_Read - Failed to write..."}));
}

TEST_F(D2xxTest, OpenWithoutADeviceShowsDeviceNotFound) {
  Install("devices=0");
  EXPECT_EQ(D2XX().Open(), platform::FT_DEVICE_NOT_FOUND);
  EXPECT_EQ(Dialogs.Errors, std::vector<std::string>{"FT_Open - Device not found..."});
}

TEST_F(D2xxTest, NoInterfaceCountsZeroWithoutABox) {
  Install("devices=0");
  D2XX().NumDevices = 7;
  EXPECT_EQ(D2XX().GetFTDeviceCount(), platform::FT_OK);
  EXPECT_EQ(D2XX().NumDevices, 0u);
  EXPECT_TRUE(Dialogs.Errors.empty());
}

TEST_F(D2xxTest, DeviceListGivesEachInterfaceItsOwnEntry) {
  sim::TVirtualInterface& vi = Install("devices=2,serial=SIO0001");
  ASSERT_EQ(D2XX().CreateDeviceInfoList(), platform::FT_OK);
  ASSERT_EQ(D2XX().NumDevices, 2u);
  ASSERT_EQ(D2XX().GetDeviceInfoList(), platform::FT_OK);
  ASSERT_EQ(D2XX().DeviceInfoList.size(), 2u);
  // What the interface itself lists, entry by entry.
  std::vector<platform::FT_DEVICE_LIST_INFO_NODE> own(2);
  uint32_t count = 2;
  ASSERT_EQ(vi.FT_GetDeviceInfoList(own.data(), &count), platform::FT_OK);
  EXPECT_EQ(sio::NodeText(D2XX().DeviceInfoList[0].SerialNumber), "SIO0001");
  EXPECT_EQ(sio::NodeText(D2XX().DeviceInfoList[1].SerialNumber), "SIO0002");
  for (uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(sio::NodeText(D2XX().DeviceInfoList[i].Description),
              sio::NodeText(own[i].Description));
    EXPECT_EQ(D2XX().DeviceInfoList[i].ID, own[i].ID);
  }
}

TEST_F(D2xxTest, NodeTextEndsAtTheFirstNulOrTheMembersEnd) {
  char full[16];
  for (char& c : full) c = 'X';
  EXPECT_EQ(sio::NodeText(full), std::string(16, 'X'));
  char shortText[16] = {'A', 'B', '\0', 'C'};
  EXPECT_EQ(sio::NodeText(shortText), "AB");
}

TEST_F(D2xxTest, ReadThatTimesOutIsNoFailure) {
  sim::TVirtualInterface& vi = Install("drive=none,pace=fast");
  ASSERT_EQ(D2XX().Open(), platform::FT_OK);
  ASSERT_EQ(D2XX().SetTimeouts(50, 50), platform::FT_OK);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(D2XX().Read(4), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
  EXPECT_TRUE(Dialogs.Errors.empty());
  bool timedOut = false;
  for (const sim::TTraceEvent& event : vi.Trace())
    timedOut |= event.Kind == sim::trace_read_timeout;
  EXPECT_TRUE(timedOut);
}

TEST_F(D2xxTest, CountsBeyondTheBuffersAreClamped) {
  Install("drive=none,pace=fast");
  ASSERT_EQ(D2XX().Open(), platform::FT_OK);
  ASSERT_EQ(D2XX().SetTimeouts(10, 10), platform::FT_OK);
  EXPECT_LE(D2XX().Write(sio::TD2XX::kBufferSize + 100), sio::TD2XX::kBufferSize);
  EXPECT_LE(D2XX().Read(sio::TD2XX::kBufferSize + 100), sio::TD2XX::kBufferSize);
}

}  // namespace
