// The Windows pieces of the platform: files under names no code page holds, the checks before a
// write, the settings folder, the COM port backend's spec and its refusals, PNG files through
// WIC, and the headless program's input from a pipe.
#include <gtest/gtest.h>
#include <windows.h>
// windows.h names its own ReplaceFile so (ReplaceFileW): gone before ours is declared.
#undef ReplaceFile
// windows.h first: io.h and fcntl.h need its types.
#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "platform/BitRate.h"
#include "platform/Files.h"
#include "platform/Input.h"
#include "platform/Png.h"
#include "platform/System.h"
#include "platform/win32/ComLibrary.h"
#include "tests/support/TempDir.h"
#include "ui/Config.h"

namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<uint8_t>;

// Déjà vu, Ελλάδα and диск: letters of three scripts that no one code page holds.
const std::string kFolderName =
    "D\xC3\xA9j\xC3\xA0 vu \xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1";
const std::string kFileName = "\xD0\xB4\xD0\xB8\xD1\x81\xD0\xBA.atr";

Bytes FileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

class Win32Files : public ::testing::Test {
 protected:
  void SetUp() override {
    Folder = Dir.Path() / platform::PathOf(kFolderName);
    ASSERT_TRUE(fs::create_directory(Folder));
    File = platform::TextOf(Folder / platform::PathOf(kFileName));
  }
  testsupport::TTempDir Dir{"pelmo-win32"};
  fs::path Folder;
  std::string File;  // UTF-8, as the program keeps paths
};

TEST_F(Win32Files, Utf8NamesReachTheSystemAsTheirLetters) {
  // The wide name on the disk is the UTF-8 text's, letter for letter.
  EXPECT_EQ(platform::PathOf(kFolderName).wstring(),
            L"D\u00e9j\u00e0 vu \u0395\u03bb\u03bb\u03ac\u03b4\u03b1");
  EXPECT_EQ(platform::TextOf(platform::PathOf(File)), File);

  const Bytes first = {1, 2, 3};
  const Bytes second(5000, 0x5A);
  std::string error;
  ASSERT_TRUE(platform::ReplaceFile(File, first, error)) << error;
  ASSERT_TRUE(platform::ReplaceFile(File, second, error)) << error;
  EXPECT_EQ(FileBytes(platform::PathOf(File)), second);
  Bytes read;
  ASSERT_EQ(platform::ReadRegularFile(File, 1 << 20, read, error), platform::read_ok) << error;
  EXPECT_EQ(read, second);
  // Only the file itself is left: no temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(Folder), fs::directory_iterator()), 1);

  EXPECT_FALSE(platform::CreateNewFile(File, first, error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(FileBytes(platform::PathOf(File)), second);
  EXPECT_TRUE(platform::FileExists(File));
  EXPECT_FALSE(platform::FileExists(platform::TextOf(Folder)));
}

TEST_F(Win32Files, WhatIsNoFileIsNeitherReadNorReplaced) {
  std::string error;
  Bytes read;
  const std::string folder = platform::TextOf(Folder);
  EXPECT_FALSE(platform::ReplaceFile(folder, Bytes{1}, error));
  EXPECT_EQ(error, "it is a folder");
  EXPECT_TRUE(fs::is_directory(Folder));

  struct TCase {
    const char* Name;
    std::string Path;
    size_t Max;
    platform::TReadResult Result;
    const char* Reason;  // part of the error; nullptr: no error text
  };
  ASSERT_TRUE(platform::ReplaceFile(File, Bytes(100, 7), error)) << error;
  const TCase cases[] = {
      {"missing", platform::TextOf(Folder / "none.ini"), 1000, platform::read_missing, nullptr},
      {"missing folder", platform::TextOf(Folder / "none" / "x.ini"), 1000, platform::read_missing,
       nullptr},
      {"a folder", folder, 1000, platform::read_failed, "it is a folder"},
      {"a device", "NUL", 1000, platform::read_failed, "not a regular file"},
      {"too large", File, 99, platform::read_failed, "larger than 99 bytes"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(platform::ReadRegularFile(c.Path, c.Max, read, error), c.Result);
    if (c.Reason == nullptr) {
      EXPECT_TRUE(error.empty()) << error;
    } else {
      EXPECT_NE(error.find(c.Reason), std::string::npos) << error;
    }
    EXPECT_TRUE(read.empty());
  }
}

TEST_F(Win32Files, ChecksBeforeAWriteGiveTheirReason) {
  std::string error;
  EXPECT_TRUE(platform::CanCreateIn(platform::TextOf(Folder), error)) << error;
  // The check leaves nothing behind.
  EXPECT_TRUE(fs::is_empty(Folder));
  EXPECT_TRUE(platform::WritableDir(platform::TextOf(Folder)));

  EXPECT_FALSE(platform::CanCreateIn(platform::TextOf(Folder / "none"), error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  ASSERT_TRUE(platform::ReplaceFile(File, Bytes{1}, error)) << error;
  EXPECT_FALSE(platform::CanCreateIn(File, error));
  EXPECT_EQ(error, "it is not a folder");

  EXPECT_TRUE(platform::MayReplace(File, error));
  EXPECT_TRUE(platform::MayReplace(platform::TextOf(Folder / "none.ini"), error));
  const std::wstring wide = platform::PathOf(File).wstring();
  ASSERT_NE(::SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_READONLY), 0);
  EXPECT_FALSE(platform::MayReplace(File, error));
  EXPECT_EQ(error, "the file is read-only");
  ::SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(Win32System, SettingsLiveBesideTheProgramOrInTheRoamingFolder) {
  const std::string program = platform::ExecutablePath();
  EXPECT_EQ(platform::PathOf(program).filename(), "win32_test.exe");
  EXPECT_TRUE(platform::FileExists(program));
  const std::string user = platform::UserConfigDir();
  ASSERT_FALSE(user.empty());
  EXPECT_TRUE(platform::PathOf(user).is_absolute()) << user;
  EXPECT_EQ(platform::UserSettingsDir(), platform::TextOf(platform::PathOf(user) / "Pelmo"));
  // The test's folder is writable: the INI goes beside the program, named after it.
  fs::path beside = platform::PathOf(program);
  beside.replace_extension(".ini");
  EXPECT_FALSE(platform::InstalledProgram());
  EXPECT_EQ(ui::TConfig::DefaultPath(), platform::TextOf(beside));

  // Once an installer has registered the program's folder (here the user's own install, written
  // as the system may hand it back: another case, a trailing backslash), the settings are the
  // user's, though the folder is writable; another folder registered changes nothing.
  const auto registerFolder = [](const std::wstring& folder) {
    return ::RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Pelmo\\Pelmo", nullptr, REG_SZ,
                             folder.c_str(),
                             static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t)));
  };
  std::wstring folder = platform::PathOf(program).parent_path().wstring() + L"\\";
  for (wchar_t& c : folder) c = static_cast<wchar_t>(::towupper(c));
  ASSERT_EQ(registerFolder(folder), ERROR_SUCCESS);
  EXPECT_TRUE(platform::InstalledProgram());
  EXPECT_EQ(ui::TConfig::DefaultPath(),
            platform::TextOf(platform::PathOf(user) / "Pelmo" / "pelmo.ini"));
  ASSERT_EQ(registerFolder(platform::PathOf(user).wstring()), ERROR_SUCCESS);
  EXPECT_FALSE(platform::InstalledProgram());
  EXPECT_EQ(ui::TConfig::DefaultPath(), platform::TextOf(beside));
  ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Pelmo");
}

TEST(Win32System, ArgumentsAreTheWideCommandLineInUtf8) {
  char name[] = "ignored";
  char* argv[] = {name, nullptr};
  platform::TArguments arguments(1, argv);
  ASSERT_GE(arguments.Count(), 1);
  EXPECT_EQ(arguments.Values()[arguments.Count()], nullptr);
  // The first argument is how the program was started: its own name, whatever argv says.
  EXPECT_NE(std::string(arguments.Values()[0]).find("win32_test"), std::string::npos)
      << arguments.Values()[0];
}

TEST(Win32Com, DevicePathReachesEveryPort) {
  EXPECT_EQ(platform::com::DevicePath("COM3"), "\\\\.\\COM3");
  EXPECT_EQ(platform::com::DevicePath("COM12"), "\\\\.\\COM12");
  EXPECT_EQ(platform::com::DevicePath("\\\\.\\COM7"), "\\\\.\\COM7");
}

// The rate a port of the classic rates alone is given in place of the one asked.
TEST(Win32Com, NearestClassicRateIsTheOneClosest) {
  const std::pair<uint32_t, uint32_t> cases[] = {
      {18868, 19200}, {19040, 19200}, {19200, 19200},    {127842, 128000},
      {68838, 57600}, {100, 110},     {5000000, 921600}, {38400, 38400},
  };
  for (const auto& [asked, nearest] : cases) {
    EXPECT_EQ(platform::NearestStandardBitRate(asked), nearest) << asked;
  }
}

TEST(Win32Com, SpecsThatCannotBeUsedSayWhy) {
  struct TCase {
    const char* Spec;
    const char* Reason;  // nullptr: accepted
  };
  const TCase cases[] = {
      {"COM3", nullptr},
      {"COM3,command=none", nullptr},
      {"COM3,command=modem", nullptr},
      {"", "needs a port"},
      {",command=none", "needs a port"},
      {"COM3,command=rts", "bad value \"rts\""},
      {"COM3,speed=9600", "unknown com option \"speed=9600\""},
      {"COM3,command", "unknown com option \"command\""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Spec);
    std::string error;
    const auto library = platform::CreateComLibrary(c.Spec, error);
    if (c.Reason == nullptr) {
      EXPECT_NE(library, nullptr) << error;
    } else {
      EXPECT_EQ(library, nullptr);
      EXPECT_NE(error.find(c.Reason), std::string::npos) << error;
    }
  }
}

TEST(Win32Com, MissingPortIsNotFoundAndNamed) {
  std::string error;
  const auto library = platform::CreateComLibrary("COM231", error);
  ASSERT_NE(library, nullptr) << error;
  uint32_t count = 0;
  ASSERT_EQ(library->FT_CreateDeviceInfoList(&count), platform::FT_OK);
  ASSERT_EQ(count, 1u);
  platform::FT_DEVICE_LIST_INFO_NODE node{};
  ASSERT_EQ(library->FT_GetDeviceInfoList(&node, &count), platform::FT_OK);
  EXPECT_EQ(std::string(node.SerialNumber, 6), "COM231");
  EXPECT_EQ(node.Flags, 0u);

  platform::FT_HANDLE handle = nullptr;
  EXPECT_EQ(library->FT_Open(0, &handle), platform::FT_DEVICE_NOT_FOUND);
  EXPECT_EQ(handle, nullptr);
  const std::string text = library->TakeErrorText();
  EXPECT_NE(text.find("COM231"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  EXPECT_TRUE(library->TakeErrorText().empty());
  // Nothing open: every call on a handle refuses it.
  uint32_t done = 0;
  uint8_t byte = 0;
  EXPECT_EQ(library->FT_Read(handle, &byte, 1, &done), platform::FT_INVALID_HANDLE);
  EXPECT_EQ(library->FT_Write(handle, &byte, 1, &done), platform::FT_INVALID_HANDLE);
  EXPECT_EQ(library->FT_SetRts(handle), platform::FT_INVALID_HANDLE);
  EXPECT_EQ(library->FT_SetDivisor(handle, 40), platform::FT_INVALID_HANDLE);
  EXPECT_EQ(library->FT_Close(handle), platform::FT_INVALID_HANDLE);
}

TEST(Win32Png, WicWritesWhatItReadsBackAndRefusesDamage) {
  testsupport::TTempDir dir("pelmo-png");
  const int width = 7;
  const int height = 3;
  std::vector<uint32_t> picture;
  for (int i = 0; i < width * height; ++i) {
    // B, G, R in memory, alpha 255.
    picture.push_back(0xFF000000u | static_cast<uint32_t>(i * 11) << 16 |
                      static_cast<uint32_t>(255 - i) << 8 | static_cast<uint32_t>(i * 3));
  }
  const std::string path = platform::TextOf(dir.Path() / platform::PathOf(kFileName + ".png"));
  std::string error;
  ASSERT_TRUE(platform::WritePng(path, width, height, picture, error)) << error;
  int w = 0;
  int h = 0;
  std::vector<uint32_t> pixels;
  ASSERT_TRUE(platform::ReadPng(path, w, h, pixels, error)) << error;
  EXPECT_EQ(w, width);
  EXPECT_EQ(h, height);
  EXPECT_EQ(pixels, picture);

  const Bytes good = FileBytes(platform::PathOf(path));
  Bytes flipped = good;
  flipped[good.size() / 2] ^= 0xFF;
  struct TCase {
    const char* Name;
    Bytes File;
    const char* Reason;
  };
  const TCase cases[] = {
      {"empty", {}, "empty"},
      {"garbage", Bytes(300, 0xA5), "not a PNG"},
      {"signature only", Bytes(good.begin(), good.begin() + 8), "ends inside a chunk"},
      {"half", Bytes(good.begin(), good.begin() + good.size() / 2), "ends inside a chunk"},
      {"flipped", flipped, "checksum"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path file = dir.Path() / (std::string(c.Name) + ".png");
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(c.File.data()),
               static_cast<std::streamsize>(c.File.size()));
    EXPECT_FALSE(platform::ReadPng(platform::TextOf(file), w, h, pixels, error));
    EXPECT_NE(error.find(c.Reason), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(w, 0);
    EXPECT_TRUE(pixels.empty());
  }
  EXPECT_FALSE(platform::WritePng(path, 2, 2, picture, error));
  EXPECT_EQ(FileBytes(platform::PathOf(path)), good);
}

TEST(Win32Input, APipeIsReadByteByByteUntilItsWriterGoes) {
  HANDLE reader = nullptr;
  HANDLE writer = nullptr;
  ASSERT_NE(::CreatePipe(&reader, &writer, nullptr, 0), 0);
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(reader), _O_RDONLY | _O_BINARY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(platform::PollInput(fd), platform::input_waiting);
  DWORD written = 0;
  ASSERT_NE(::WriteFile(writer, "ab", 2, &written, nullptr), 0);
  EXPECT_EQ(platform::PollInput(fd), platform::input_ready);
  uint8_t byte = 0;
  EXPECT_EQ(platform::ReadInputByte(fd, byte), platform::input_ready);
  EXPECT_EQ(byte, 'a');
  EXPECT_EQ(platform::ReadInputByte(fd, byte), platform::input_ready);
  EXPECT_EQ(byte, 'b');
  EXPECT_EQ(platform::PollInput(fd), platform::input_waiting);
  ::CloseHandle(writer);
  EXPECT_EQ(platform::PollInput(fd), platform::input_closed);
  ::_close(fd);
  EXPECT_EQ(platform::PollInput(fd), platform::input_closed);
}

}  // namespace
