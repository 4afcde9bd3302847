#include "ui/config.h"

#include <filesystem>
#include <utility>

#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/System.h"
#include "ui/IniFile.h"

namespace ui {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Pairs of hexadecimal digits; the data ends before the first pair that is not one, and a
// trailing odd character is ignored.
std::vector<uint8_t> HexToBytes(const std::string& text) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int high = HexDigit(text[i]);
    const int low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) break;
    bytes.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return bytes;
}

std::string BytesToHex(const std::vector<uint8_t>& bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 0x0F];
  }
  return text;
}

bool SameTextAscii(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    char c = a[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != b[i]) return false;
  }
  return i == a.size() && b[i] == '\0';
}

std::string NotSaved(const std::string& path, const std::string& why) {
  return "Settings not saved to \"" + path + "\": " + why;
}

// A file that exists but cannot be read must not be replaced by one made of defaults.
TIniFile LoadForSave(const std::string& path) {
  TIniFile ini;
  std::string error;
  if (ini.LoadFromFile(path, error) == platform::read_failed) {
    throw platform::EFCreateError(NotSaved(path, error + "; what cannot be read is not replaced"));
  }
  return ini;
}

}  // namespace

TConfig::TConfig(std::string path) : IniPath(std::move(path)) {
  TIniFile ini;
  std::string error;
  const platform::TReadResult read = ini.LoadFromFile(IniPath, error);
  NotRead = read == platform::read_failed || !error.empty();
  if (read == platform::read_failed) {
    WarningLines.push_back("Settings file \"" + IniPath + "\" not read: " + error +
                           "; the defaults are used, and it is left as it is");
  } else if (!error.empty()) {
    // A link to nothing: its target is not made at the start, only by a later Save.
    WarningLines.push_back("Settings file \"" + IniPath + "\" not read: " + error +
                           "; the defaults are used");
  }

  CustomData = HexToBytes(ini.ReadString("General", "Custom", ""));
  CustomSize = static_cast<int32_t>(CustomData.size());

  // A value the file holds but the program cannot use is said once, with the default used.
  const auto unusable = [this, &ini](const char* section, const char* key, const std::string& why,
                                     const std::string& used) {
    WarningLines.push_back("Settings file \"" + IniPath + "\": [" + section + "] " + key + "=" +
                           ini.ReadString(section, key, "") + " " + why + "; " + used + " is used");
  };
  const auto colour = [&](const char* section, const char* key, uint8_t def) {
    const int32_t value = ini.ReadInteger(section, key, -1);
    if (!ini.ReadString(section, key, "").empty() && (value < 0 || value > 255)) {
      unusable(section, key, "is no colour (0 to 255)", std::to_string(def));
    }
    return ReadColor(ini, section, key, def);
  };
  const auto flag = [&](const char* section, const char* key, bool def) {
    const std::string text = ini.ReadString(section, key, "");
    if (!text.empty() && text.front() != '0' && text.front() != '1') {
      unusable(section, key, "is neither 0 nor 1", def ? "1" : "0");
    }
    return ini.ReadBool(section, key, def);
  };
  FontColor = colour("Screen", "FontColor", 159);
  BgColor = colour("Screen", "BgColor", 148);
  OverlayFontColor = colour("Overlay", "FontColor", 191);
  OverlayBgColor = colour("Overlay", "BgColor", 212);
  NotInitializedColor = colour("DiskMap", "NotInitializedColor", 10);
  OkColor = colour("DiskMap", "OkColor", 183);
  BadColor = colour("DiskMap", "BadColor", 16);
  EmptyColor = colour("DiskMap", "EmptyColor", 187);
  MapBgColor = colour("DiskMap", "BgColor", 12);
  InUseColor = colour("DiskMap", "InUse", 5);

  const std::string command = ini.ReadString("Comm", "Command", "RTS");
  CommandLine = SameTextAscii(command, "DTR") ? DTR : RTS;
  if (!command.empty() && !SameTextAscii(command, "DTR") && !SameTextAscii(command, "RTS")) {
    unusable("Comm", "Command", "is neither RTS nor DTR", "RTS");
  }
  CommandInverted = flag("Comm", "CommandInverted", false);
  Speed = ini.ReadString("Rescue", "Speed", "auto");
  const std::string retriesText = ini.ReadString("Rescue", "Retries", "");
  const int32_t retries = ini.ReadInteger("Rescue", "Retries", -1);
  if (retries >= 0 && retries <= MaxRetries) {
    Retries = static_cast<uint8_t>(retries);
  } else if (!retriesText.empty()) {
    unusable("Rescue", "Retries", "is not 0 to " + std::to_string(MaxRetries), "0");
  }
  Report = flag("Rescue", "Report", true);
  Picture = flag("Rescue", "Picture", true);

  if (read == platform::read_missing && error.empty()) {
    // A settings file that cannot be made never stops the program: this run keeps its settings
    // in memory, and says so once.
    try {
      Save();
    } catch (const platform::EPlatformError& failure) {
      WarningLines.push_back(std::string(failure.what()) +
                             "; the settings of this run are kept in memory only");
      NotRead = true;
    }
  }
}

TConfig::~TConfig() = default;

namespace {
std::string gConfigPath;  // --config PATH; empty: the default place
}  // namespace

void TConfig::UsePath(std::string path) { gConfigPath = std::move(path); }

std::string TConfig::DefaultPath() {
  if (!gConfigPath.empty()) return gConfigPath;
  // Beside the program when it is there or can be made there: a portable copy keeps its own.
  std::filesystem::path beside = platform::PathOf(platform::ExecutablePath());
  beside.replace_extension(".ini");
  if (platform::FileExists(platform::TextOf(beside)) ||
      platform::WritableDir(platform::TextOf(beside.parent_path()))) {
    return platform::TextOf(beside);
  }
  const std::string settings = platform::UserSettingsDir();
  if (settings.empty()) return platform::TextOf(beside);
  return platform::TextOf(platform::PathOf(settings) / "pelmo.ini");
}

uint8_t TConfig::ReadColor(const TIniFile& ini, const std::string& section, const std::string& key,
                           uint8_t def) {
  const int32_t value = ini.ReadInteger(section, key, def);
  // Exactly the low eight bits: negative values have higher bits set and give the default too.
  if ((static_cast<uint32_t>(value) & ~uint32_t{0xFF}) != 0) return def;
  return static_cast<uint8_t>(value);
}

uint8_t TConfig::ReadColor(const std::string& section, const std::string& key, uint8_t def) const {
  TIniFile ini;
  std::string error;
  ini.LoadFromFile(IniPath, error);
  return ReadColor(ini, section, key, def);
}

void TConfig::Save() {
  // The user's settings folder is made at the first save (~/.config as well); any other folder
  // must be there, or the save fails naming the file.
  const std::filesystem::path folder = platform::PathOf(IniPath).parent_path();
  const std::string settings = platform::UserSettingsDir();
  if (std::error_code code; !settings.empty() && folder == platform::PathOf(settings) &&
                            !std::filesystem::exists(folder, code)) {
    std::filesystem::create_directories(folder, code);
  }
  TIniFile ini = LoadForSave(IniPath);
  ini.WriteString("General", "Custom", BytesToHex(CustomData));
  ini.WriteString("General", "DefaultSN", "");
  ini.WriteInteger("Screen", "FontColor", FontColor);
  ini.WriteInteger("Screen", "BgColor", BgColor);
  ini.WriteInteger("Overlay", "FontColor", OverlayFontColor);
  ini.WriteInteger("Overlay", "BgColor", OverlayBgColor);
  ini.WriteInteger("DiskMap", "NotInitializedColor", NotInitializedColor);
  ini.WriteInteger("DiskMap", "OkColor", OkColor);
  ini.WriteInteger("DiskMap", "BadColor", BadColor);
  ini.WriteInteger("DiskMap", "EmptyColor", EmptyColor);
  ini.WriteInteger("DiskMap", "BgColor", MapBgColor);
  ini.WriteInteger("DiskMap", "InUse", InUseColor);
  ini.WriteString("Comm", "Command", CommandLine == DTR ? "DTR" : "RTS");
  ini.WriteBool("Comm", "CommandInverted", CommandInverted);
  ini.WriteString("Rescue", "Speed", Speed);
  ini.WriteInteger("Rescue", "Retries", Retries);
  ini.WriteBool("Rescue", "Report", Report);
  ini.WriteBool("Rescue", "Picture", Picture);
  std::string error;
  if (!ini.SaveToFile(IniPath, error)) throw platform::EFCreateError(NotSaved(IniPath, error));
}

}  // namespace ui
