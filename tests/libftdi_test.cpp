// The libftdi1 backend as far as a machine without an FTDI chip allows: an empty bus, the open
// that finds nothing, handles it never gave out, and the baud-rate request that carries a raw
// divisor code.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/Dialogs.h"
#include "platform/libftdi/LibFtdiLibrary.h"
#include "sio/Atari.h"
#include "sio/D2XX.h"
#include "tests/support/PortFixture.h"
#include "ui/Config.h"

namespace {

// Code, request value, index on single-channel BM/R chips, index on channel A of H-type and
// multi-channel chips: every divisor of a PAL POKEY from 0 to 40.
struct TRow {
  uint32_t Code;
  uint16_t Value;
  uint16_t SingleIndex;
  uint16_t MultiIndexA;
};
const TRow kRows[41] = {
    {0x14017, 0x4017, 0x0001, 0x0101}, {0x0C01B, 0xC01B, 0x0000, 0x0001},
    {0x0401E, 0x401E, 0x0000, 0x0001}, {0x1C021, 0xC021, 0x0001, 0x0101},
    {0x08025, 0x8025, 0x0000, 0x0001}, {0x14028, 0x4028, 0x0001, 0x0101},
    {0x0002C, 0x002C, 0x0000, 0x0001}, {0x1002F, 0x002F, 0x0001, 0x0101},
    {0x18032, 0x8032, 0x0001, 0x0101}, {0x0C036, 0xC036, 0x0000, 0x0001},
    {0x04039, 0x4039, 0x0000, 0x0001}, {0x1C03C, 0xC03C, 0x0001, 0x0101},
    {0x08040, 0x8040, 0x0000, 0x0001}, {0x14043, 0x4043, 0x0001, 0x0101},
    {0x00047, 0x0047, 0x0000, 0x0001}, {0x1004A, 0x004A, 0x0001, 0x0101},
    {0x1C04D, 0xC04D, 0x0001, 0x0101}, {0x08051, 0x8051, 0x0000, 0x0001},
    {0x14054, 0x4054, 0x0001, 0x0101}, {0x00058, 0x0058, 0x0000, 0x0001},
    {0x1005B, 0x005B, 0x0001, 0x0101}, {0x1805E, 0x805E, 0x0001, 0x0101},
    {0x0C062, 0xC062, 0x0000, 0x0001}, {0x04065, 0x4065, 0x0000, 0x0001},
    {0x1C068, 0xC068, 0x0001, 0x0101}, {0x0806C, 0x806C, 0x0000, 0x0001},
    {0x1406F, 0x406F, 0x0001, 0x0101}, {0x00073, 0x0073, 0x0000, 0x0001},
    {0x10076, 0x0076, 0x0001, 0x0101}, {0x18079, 0x8079, 0x0001, 0x0101},
    {0x0C07D, 0xC07D, 0x0000, 0x0001}, {0x14080, 0x4080, 0x0001, 0x0101},
    {0x00084, 0x0084, 0x0000, 0x0001}, {0x10087, 0x0087, 0x0001, 0x0101},
    {0x1808A, 0x808A, 0x0001, 0x0101}, {0x0C08E, 0xC08E, 0x0000, 0x0001},
    {0x04091, 0x4091, 0x0000, 0x0001}, {0x1C094, 0xC094, 0x0001, 0x0101},
    {0x08098, 0x8098, 0x0000, 0x0001}, {0x1409B, 0x409B, 0x0001, 0x0101},
    {0x0009F, 0x009F, 0x0000, 0x0001},
};

TEST(LibFtdiDivisor, EveryPalDivisorReachesTheChipWhole) {
  for (uint16_t d = 0; d <= 40; ++d) {
    const TRow& row = kRows[d];
    ASSERT_EQ(sio::TAtari::DivisorCode(d), row.Code) << d;
    const platform::TDivisorRequest single = platform::EncodeDivisorRequest(row.Code, false, 1);
    EXPECT_EQ(single.Value, row.Value) << d;
    EXPECT_EQ(single.Index, row.SingleIndex) << d;
    const platform::TDivisorRequest multi = platform::EncodeDivisorRequest(row.Code, true, 1);
    EXPECT_EQ(multi.Value, row.Value) << d;
    EXPECT_EQ(multi.Index, row.MultiIndexA) << d;
  }
}

TEST(LibFtdiDivisor, ChannelGoesInTheLowByteOfTheIndex) {
  EXPECT_EQ(platform::EncodeDivisorRequest(0x14017, true, 2).Index, 0x0102);
  EXPECT_EQ(platform::EncodeDivisorRequest(0x0009F, true, 4).Index, 0x0004);
  // Single-channel chips have no channel to name: the index is the code's high bits alone.
  EXPECT_EQ(platform::EncodeDivisorRequest(0x14017, false, 2).Index, 0x0001);
}

class LibFtdiTest : public testsupport::TPortTest<> {
 protected:
  void SetUp() override {
    TPortTest::SetUp();
    Library = platform::CreateLibFtdiLibrary();
    platform::SetFtdi(Library.get());
  }
  std::unique_ptr<platform::TFtdiLibrary> Library;
};

// This machine has no FTDI chip attached (and may have no USB at all).
TEST_F(LibFtdiTest, NoDeviceCountsZero) {
  uint32_t count = 99;
  EXPECT_EQ(Library->FT_ListDevices(&count, nullptr, platform::FT_LIST_NUMBER_ONLY),
            platform::FT_OK);
  EXPECT_EQ(count, 0u);
  count = 99;
  EXPECT_EQ(Library->FT_CreateDeviceInfoList(&count), platform::FT_OK);
  EXPECT_EQ(count, 0u);
  platform::FT_DEVICE_LIST_INFO_NODE node{};
  count = 1;
  EXPECT_EQ(Library->FT_GetDeviceInfoList(&node, &count), platform::FT_OK);
  EXPECT_EQ(count, 0u);
}

TEST_F(LibFtdiTest, PortWithoutADevice) {
  {
    sio::TAtari port = MakePort();
    EXPECT_EQ(port.DeviceCount(), 0u);
    EXPECT_EQ(port.LastStatus, 0u);
    EXPECT_TRUE(Dialogs.Errors.empty());
    EXPECT_FALSE(port.Open());
    EXPECT_EQ(Dialogs.Errors, std::vector<std::string>{"FT_Open - Device not found..."});
  }
}

TEST_F(LibFtdiTest, HandlesItNeverGaveOutAreInvalid) {
  platform::FT_HANDLE handle = reinterpret_cast<platform::FT_HANDLE>(0x1234);
  uint8_t bytes[4] = {};
  uint32_t count = 77;
  EXPECT_EQ(Library->FT_Read(handle, bytes, 4, &count), platform::FT_INVALID_HANDLE);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(Library->FT_Write(handle, bytes, 4, &count), platform::FT_INVALID_HANDLE);
  EXPECT_EQ(Library->FT_SetDivisor(nullptr, 159), platform::FT_INVALID_HANDLE);
  EXPECT_EQ(Library->FT_SetRts(handle), platform::FT_INVALID_HANDLE);
  EXPECT_EQ(Library->FT_Close(handle), platform::FT_INVALID_HANDLE);
  EXPECT_EQ(Library->FT_Open(0, nullptr), platform::FT_INVALID_PARAMETER);
}

}  // namespace
