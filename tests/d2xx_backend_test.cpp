// Loading the vendor's D2XX library at run time: what happens when it is missing or
// incomplete, and, through a stand-in that hands its calls to the virtual interface, the
// device-list conversion and the divisor codes that do not fit the vendor's 16 bits. The drive
// exchanges through this backend run in tenfifty_test.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstring>
#include <string>
#include <vector>

#include "platform/d2xx/D2xxLibrary.h"
#include "sim/VirtualInterface.h"

namespace {

#if defined(_WIN32)
// An absolute path into a directory that should not exist keeps the loader from searching its
// usual places and finding an installed copy.
constexpr const char* kMissing = "C:\\nonexistent\\FTD2XX.DLL";
constexpr const char* kDefaultName = "FTD2XX.DLL";
constexpr const char* kOtherLibrary = "kernel32.dll";
// These three wrappers give both platforms the same signatures with a plain void* as module
// handle, so the fixture needs no conditional code of its own.
void* OpenModule(const char* path) { return ::LoadLibraryA(path); }
void* ModuleSymbol(void* module, const char* name) {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(module), name));
}
void CloseModule(void* module) { ::FreeLibrary(static_cast<HMODULE>(module)); }
#else
constexpr const char* kMissing = "/nonexistent/libftd2xx.so";
constexpr const char* kDefaultName = "libftd2xx.so";
constexpr const char* kOtherLibrary = "libm.so.6";
// RTLD_NOW binds every symbol during the load, so an unresolved one shows up here as a null handle
// and not later at the first call.
void* OpenModule(const char* path) { return dlopen(path, RTLD_NOW); }
void* ModuleSymbol(void* module, const char* name) { return dlsym(module, name); }
void CloseModule(void* module) { dlclose(module); }
#endif

TEST(D2xxLoad, MissingLibraryGivesOneLine) {
  std::string error;
  EXPECT_EQ(platform::LoadD2xxLibrary(kMissing, error), nullptr);
  EXPECT_NE(error.find(kMissing), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos);
}

TEST(D2xxLoad, DefaultNameIsThePlatformsOwn) {
  EXPECT_EQ(platform::DefaultD2xxLibraryName(), kDefaultName);
  // Not installed here: the default load fails the same way, naming the library.
  std::string error;
  // Where the library is installed the load can succeed, and then there is no message to check.
  if (platform::LoadD2xxLibrary("", error) == nullptr) {
    EXPECT_NE(error.find(kDefaultName), std::string::npos) << error;
  }
}

// The library named here is a system one that loads but exports no D2XX calls, so the failure
// comes from the symbol lookup and not from opening the file.
TEST(D2xxLoad, LibraryWithoutTheCallsIsRefused) {
  std::string error;
  EXPECT_EQ(platform::LoadD2xxLibrary(kOtherLibrary, error), nullptr);
  EXPECT_NE(error.find("has no FT_ListDevices"), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos);
}

class D2xxBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    Interface = sim::CreateVirtualInterface("devices=2,serial=D2X0001,pace=fast", error);
    ASSERT_NE(Interface, nullptr) << error;
    Library = platform::LoadD2xxLibrary(FAKE_FTD2XX_PATH, error);
    ASSERT_NE(Library, nullptr) << error;
    EXPECT_TRUE(error.empty());
    // Opening the same path again yields the module that is already loaded, with one more
    // reference. The pointer set through Attach is therefore the one that Library's calls see.
    Module = OpenModule(FAKE_FTD2XX_PATH);
    Attach = reinterpret_cast<void (*)(platform::TFtdiLibrary*)>(
        ModuleSymbol(Module, "FakeFtd2xxAttach"));
    ASSERT_NE(Attach, nullptr);
    Attach(Interface.get());
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, hence the null checks. Detaching comes
    // first because Attach points into the module, and because Interface is destroyed only after
    // this function returns.
    if (Attach != nullptr) Attach(nullptr);
    if (Module != nullptr) CloseModule(Module);
  }

  // Members are destroyed in reverse order, so Library goes before the Interface its calls end in.
  std::unique_ptr<sim::TVirtualInterface> Interface;
  std::unique_ptr<platform::TFtdiLibrary> Library;
  void* Module = nullptr;
  void (*Attach)(platform::TFtdiLibrary*) = nullptr;
};

TEST_F(D2xxBackendTest, DeviceListComesThroughEntryByEntry) {
  uint32_t count = 0;
  ASSERT_EQ(Library->FT_ListDevices(&count, nullptr, platform::FT_LIST_NUMBER_ONLY),
            platform::FT_OK);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(Library->FT_CreateDeviceInfoList(&count), platform::FT_OK);
  ASSERT_EQ(count, 2u);
  // Both vectors start zeroed, so bytes that neither call writes still compare equal below.
  std::vector<platform::FT_DEVICE_LIST_INFO_NODE> through(2), own(2);
  uint32_t n = 2;
  ASSERT_EQ(Library->FT_GetDeviceInfoList(through.data(), &n), platform::FT_OK);
  EXPECT_EQ(n, 2u);
  uint32_t m = 2;
  ASSERT_EQ(Interface->FT_GetDeviceInfoList(own.data(), &m), platform::FT_OK);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(through[i].ID, own[i].ID);
    EXPECT_EQ(through[i].Type, own[i].Type);
    EXPECT_EQ(through[i].LocId, own[i].LocId);
    // The full 16 and 64 bytes are compared, including what follows the terminator, so leftover
    // bytes in the converted entry would fail too.
    EXPECT_EQ(std::string(through[i].SerialNumber, 16), std::string(own[i].SerialNumber, 16));
    EXPECT_EQ(std::string(through[i].Description, 64), std::string(own[i].Description, 64));
  }
}

TEST_F(D2xxBackendTest, DivisorCodesReachTheChipAtTheirRate) {
  platform::FT_HANDLE handle = nullptr;
  ASSERT_EQ(Library->FT_Open(0, &handle), platform::FT_OK);
  // The low 14 bits of a code hold the whole part and bits 14 to 16 select the eighths. 0x14017
  // has 0x17 = 23 below and selector 5, which is 5/8, giving 23.625.
  struct TCase {
    uint32_t Code;
    double Divisor;
  };
  // Bit 16 set: 23 5/8, 50 3/4, 148 7/8; then codes that fit 16 bits.
  const std::vector<TCase> cases = {
      {0x14017, 23.625}, {0x18032, 50.75}, {0x1C094, 148.875}, {0x9F, 159}, {0xC01B, 27.125}};
  for (const TCase& c : cases) {
    ASSERT_EQ(Library->FT_SetDivisor(handle, c.Code), platform::FT_OK) << c.Code;
    // The tolerance is relative, about 1.3 baud at 126984. Losing bit 16 of 0x14017 would leave
    // 0x4017, or 23.5, and a rate near 127660, far outside it.
    EXPECT_NEAR(Interface->Line(0).BitRate, 3000000.0 / c.Divisor, 3000000.0 / c.Divisor * 1e-5)
        << c.Code;
  }
  // Bit 17 lies beyond the 17 bits a divisor code uses, so the call must be refused.
  EXPECT_EQ(Library->FT_SetDivisor(handle, 0x20000), platform::FT_INVALID_PARAMETER);
  EXPECT_EQ(Library->FT_Close(handle), platform::FT_OK);
}

// d2xx:serial=: the entry with that serial number is opened, wherever it stands in the list.
TEST_F(D2xxBackendTest, OpenBySerialNumberOpensThatEntry) {
  uint32_t count = 0;
  ASSERT_EQ(Library->FT_CreateDeviceInfoList(&count), platform::FT_OK);
  std::vector<platform::FT_DEVICE_LIST_INFO_NODE> list(count);
  ASSERT_EQ(count, 2u);
  ASSERT_EQ(Library->FT_GetDeviceInfoList(list.data(), &count), platform::FT_OK);
  // The length is bounded by the field size, so a serial number that fills all 16 bytes without a
  // terminator is not read past its end.
  std::string second(list[1].SerialNumber, strnlen(list[1].SerialNumber, 16));
  platform::FT_HANDLE handle = nullptr;
  ASSERT_EQ(Library->FT_OpenEx(second.data(), platform::FT_OPEN_BY_SERIAL_NUMBER, &handle),
            platform::FT_OK)
      << second;
  const double before = Interface->Line(0).BitRate;
  ASSERT_EQ(Library->FT_SetDivisor(handle, 0x9F), platform::FT_OK);
  EXPECT_NEAR(Interface->Line(1).BitRate, 3000000.0 / 159, 1e-3);
  EXPECT_EQ(Interface->Line(0).BitRate, before);
  EXPECT_EQ(Library->FT_Close(handle), platform::FT_OK);
  std::string none = "NOSUCH1";
  EXPECT_EQ(Library->FT_OpenEx(none.data(), platform::FT_OPEN_BY_SERIAL_NUMBER, &handle),
            platform::FT_DEVICE_NOT_FOUND);
}

}  // namespace
