#include "ui/Config.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <utility>
#include <variant>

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
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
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

// The kinds of setting, each with the member it fills and the default it has.
struct TColour {  // a colour number, 0 to 255
  uint8_t TConfig::*Member;
  uint8_t Default;
};
struct TCount {  // a number from 0 to Max
  uint8_t TConfig::*Member;
  uint8_t Default;
  uint8_t Max;
};
struct TFlag {  // 0 or 1 (a value that begins with 1 is true)
  bool TConfig::*Member;
  bool Default;
  // A value that begins with neither 0 nor 1 ("yes", "true", "2") gives the default; else it is
  // false, as the described flags read it.
  bool OtherIsDefault = false;
};
struct TText {  // taken as it is written
  std::string TConfig::*Member;
  const char* Default;
};
struct TLine {  // the modem line of COMMAND, RTS or DTR in any case
  TModemLine TConfig::*Member;
  TModemLine Default;
};
struct THex {  // bytes as pairs of hexadecimal digits; none by default
  std::vector<uint8_t> TConfig::*Member;
};
struct TBlank {};  // a key the file has always held and the program no longer reads: written empty

struct TSetting {
  const char* Section;
  const char* Key;
  std::variant<TColour, TCount, TFlag, TText, TLine, THex, TBlank> Value;
  // A value that cannot be used stays in the file as the user wrote it; the described keys are
  // written back as they were read (their defaults in place of what could not be used).
  bool KeepRefused = false;
};

// Every key of the INI file, in the order a new file holds them and the warnings come; constant,
// so that it is there before any constructor runs.
constexpr TSetting kSettings[] = {
    {"General", "Custom", THex{&TConfig::CustomData}},
    {"General", "DefaultSN", TBlank{}},
    {"Screen", "FontColor", TColour{&TConfig::FontColor, 159}},
    {"Screen", "BgColor", TColour{&TConfig::BgColor, 148}},
    {"Overlay", "FontColor", TColour{&TConfig::OverlayFontColor, 191}},
    {"Overlay", "BgColor", TColour{&TConfig::OverlayBgColor, 212}},
    {"DiskMap", "NotInitializedColor", TColour{&TConfig::NotInitializedColor, 10}},
    {"DiskMap", "OkColor", TColour{&TConfig::OkColor, 183}},
    {"DiskMap", "BadColor", TColour{&TConfig::BadColor, 16}},
    {"DiskMap", "EmptyColor", TColour{&TConfig::EmptyColor, 187}},
    {"DiskMap", "BgColor", TColour{&TConfig::MapBgColor, 12}},
    {"DiskMap", "InUse", TColour{&TConfig::InUseColor, 5}},
    {"Comm", "Command", TLine{&TConfig::CommandLine, RTS}},
    {"Comm", "CommandInverted", TFlag{&TConfig::CommandInverted, false}},
    {"Rescue", "Speed", TText{&TConfig::Speed, "auto"}, true},
    {"Rescue", "Retries", TCount{&TConfig::Retries, 0, TConfig::kMaxRetries}, true},
    {"Rescue", "Report", TFlag{&TConfig::Report, true, true}, true},
    {"Rescue", "Picture", TFlag{&TConfig::Picture, true, true}, true},
    {"Rescue", "Geometry", TText{&TConfig::Geometry, ""}, true},
    {"Catalog", "Enabled", TFlag{&TConfig::CatalogEnabled, true, true}, true},
    {"Catalog", "Database", TText{&TConfig::CatalogDatabase, ""}, true},
    {"Catalog", "Dats", TText{&TConfig::Dats, ""}, true},
    // A darker green than OkColor's: a sector good only on a later pass.
    {"MapShades", "RecoveredColor", TColour{&TConfig::RecoveredColor, 179}, true},
    // An orange apart from the states' colours: copy protection an ATX image keeps.
    {"MapShades", "ProtectedColor", TColour{&TConfig::ProtectedColor, 38}, true},
};

template <class... T>
struct TOverloaded : T... {
  using T::operator()...;
};
template <class... T>
TOverloaded(T...) -> TOverloaded<T...>;

const char* LineName(TModemLine line) { return line == DTR ? "DTR" : "RTS"; }

// Sets the member of one setting from ini, or its default. A value the file holds that cannot be
// used gives why (what is wrong with it) and used (the default taken instead).
void ReadSetting(const TIniFile& ini, const TSetting& setting, TConfig& config, std::string& why,
                 std::string& used) {
  const char* section = setting.Section;
  const char* key = setting.Key;
  const std::string text = ini.ReadString(section, key, "");
  const int32_t number = ini.ReadInteger(section, key, -1);
  std::visit(
      TOverloaded{
          [&](const TColour& colour) {
            if (!text.empty() && (number < 0 || number > 255)) {
              why = "is no colour (0 to 255)";
              used = std::to_string(colour.Default);
            }
            config.*colour.Member = TConfig::ReadColor(ini, section, key, colour.Default);
          },
          [&](const TCount& count) {
            const bool usable = number >= 0 && number <= count.Max;
            if (!text.empty() && !usable) {
              why = "is not 0 to " + std::to_string(count.Max);
              used = std::to_string(count.Default);
            }
            config.*count.Member = usable ? static_cast<uint8_t>(number) : count.Default;
          },
          [&](const TFlag& flag) {
            const bool other = !text.empty() && text.front() != '0' && text.front() != '1';
            config.*flag.Member = other && flag.OtherIsDefault
                                      ? flag.Default
                                      : ini.ReadBool(section, key, flag.Default);
            if (other) {
              why = "is neither 0 nor 1";
              used = config.*flag.Member ? "1" : "0";
            }
          },
          [&](const TText& value) {
            config.*value.Member = ini.ReadString(section, key, value.Default);
          },
          [&](const TLine& line) {
            const bool dtr = SameTextAscii(text, "DTR");
            if (!text.empty() && !dtr && !SameTextAscii(text, "RTS")) {
              why = "is neither RTS nor DTR";
              used = LineName(line.Default);
            }
            config.*line.Member = dtr ? DTR : SameTextAscii(text, "RTS") ? RTS : line.Default;
          },
          [&](const THex& hex) { config.*hex.Member = HexToBytes(text); },
          [](const TBlank&) {},
      },
      setting.Value);
}

void WriteSetting(TIniFile& ini, const TSetting& setting, const TConfig& config) {
  const char* section = setting.Section;
  const char* key = setting.Key;
  std::visit(
      TOverloaded{
          [&](const TColour& colour) { ini.WriteInteger(section, key, config.*colour.Member); },
          [&](const TCount& count) { ini.WriteInteger(section, key, config.*count.Member); },
          [&](const TFlag& flag) { ini.WriteBool(section, key, config.*flag.Member); },
          [&](const TText& value) { ini.WriteString(section, key, config.*value.Member); },
          [&](const TLine& line) { ini.WriteString(section, key, LineName(config.*line.Member)); },
          [&](const THex& hex) { ini.WriteString(section, key, BytesToHex(config.*hex.Member)); },
          [&](const TBlank&) { ini.WriteString(section, key, ""); },
      },
      setting.Value);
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

  for (size_t i = 0; i < std::size(kSettings); ++i) {
    const TSetting& setting = kSettings[i];
    // A value the file holds but the program cannot use is said once, with the value used.
    std::string why;
    std::string used;
    ReadSetting(ini, setting, *this, why, used);
    if (why.empty()) continue;
    if (setting.KeepRefused) KeptAsWritten.push_back(i);
    std::string line = "Settings file \"" + IniPath + "\": [";
    line += setting.Section;
    line += "] ";
    line += setting.Key;
    line += "=" + Shown(ini.ReadString(setting.Section, setting.Key, ""));
    line += " " + why;
    line += "; " + used;
    line += " is used for this run, and the file is left as it is";
    WarningLines.push_back(std::move(line));
    Refused = true;
  }
  CustomSize = static_cast<int32_t>(CustomData.size());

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
  // Beside the program when it is there or can be made there: a portable copy keeps its own. An
  // installed program keeps the user's in the user's folder, whoever may write its own (root
  // may write /usr/bin, but a file there would be every user's and no package's).
  std::filesystem::path beside = platform::PathOf(platform::ExecutablePath());
  beside.replace_extension(".ini");
  const bool installed = platform::InstalledProgram();
  if (!installed && (platform::FileExists(platform::TextOf(beside)) ||
                     platform::WritableDir(platform::TextOf(beside.parent_path())))) {
    return platform::TextOf(beside);
  }
  const std::string settings = platform::UserSettingsDir();
  if (!settings.empty()) return platform::TextOf(platform::PathOf(settings) / "pelmo.ini");
  // No folder of the user's (no home at all): an installed program's settings then live in
  // memory only, with one warning that they cannot be saved; never beside it.
  if (installed) return {};
  return platform::TextOf(beside);
}

std::string TConfig::Shown(const std::string& value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string shown;
  for (const char c : value) {
    const auto byte = static_cast<uint8_t>(c);
    if (byte < 0x20 || byte == 0x7F) {
      shown += "\\x";
      shown += kDigits[byte >> 4];
      shown += kDigits[byte & 0x0F];
    } else {
      shown += c;
    }
  }
  return shown;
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
  for (size_t i = 0; i < std::size(kSettings); ++i) {
    if (std::find(KeptAsWritten.begin(), KeptAsWritten.end(), i) != KeptAsWritten.end()) continue;
    WriteSetting(ini, kSettings[i], *this);
  }
  std::string error;
  if (!ini.SaveToFile(IniPath, error)) throw platform::EFCreateError(NotSaved(IniPath, error));
}

}  // namespace ui
