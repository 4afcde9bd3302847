#pragma once
// TConfig: the few settings of Pelmo, read once from the INI file (see DefaultPath), created with
// the defaults when missing, written back whole by Save.
// Trap: the bus port, the screen and every sector map hold a TConfigRef, a pointer to the
// form's Config field (not to the object), and read the settings through it at each use.
#include <cstdint>
#include <string>
#include <vector>

namespace ui {

class TIniFile;

enum TModemLine : uint32_t { RTS = 0, DTR = 1 };

class TConfig {
 public:
  // Reads the INI file at path (default: DefaultPath()); saves it at once when nothing is there.
  // A file that cannot be made is a line in Warnings(), and the settings live in memory. What
  // is there but cannot be read (a folder, a FIFO, a device, a file over 1 MiB), or a link to
  // nothing, gives the defaults and a line in Warnings(), and is left as it is.
  explicit TConfig(std::string path = DefaultPath());
  virtual ~TConfig();
  TConfig(const TConfig&) = delete;
  TConfig& operator=(const TConfig&) = delete;

  // Writes every setting to the INI file, keeping what the program does not know in place; the
  // file is replaced whole through a temporary file, and a link to it stays a link. Raises
  // platform::EFCreateError with a one-line message naming the file when it cannot be written
  // (disk full, folder gone), or when it exists but cannot be read (rewriting it would lose its
  // content); the file is then left as it was.
  void Save();

  // The key of the INI file as a colour number: def unless it is an integer in 0..255.
  uint8_t ReadColor(const std::string& section, const std::string& key, uint8_t def) const;
  static uint8_t ReadColor(const TIniFile& ini, const std::string& section, const std::string& key,
                           uint8_t def);

  // The settings file: the one UsePath named (--config); else the INI beside the executable
  // (same base name, ".ini") when it exists or its folder is writable, so that a portable copy
  // keeps its own, unless the program is an installed one (platform::InstalledProgram: in a
  // system folder, or where its installer put it); else pelmo/pelmo.ini in the user's settings
  // folder (~/.config, %APPDATA%\Pelmo), for root too.
  static std::string DefaultPath();
  static void UsePath(std::string path);
  // A value of the file as a warning line shows it: control bytes (a NUL, a tab) as \xNN, so
  // that the line is whole on any terminal.
  static std::string Shown(const std::string& value);
  const std::string& Path() const { return IniPath; }
  // What went wrong reading the INI file, one self-contained line each, for the application to
  // show; empty on a normal start.
  const std::vector<std::string>& Warnings() const { return WarningLines; }
  // The INI file could not be read, or holds a value the program refused, and is left as it
  // is: the settings of this run live only in memory, and the program does not save them
  // (rewriting the file would replace what the user wrote with the defaults used).
  bool LeftAsItIs() const { return NotRead || Refused; }
  // A value the program refused after reading: the file is left as it is too.
  void RefuseValue() { Refused = true; }

  // The settings, each from its key of the INI file: the keys and their defaults are the table
  // in config.cpp that reading, the warnings and Save go through.
  // [General] Custom, and its size.
  std::vector<uint8_t> CustomData;
  int32_t CustomSize = 0;
  // [Screen] and [Overlay] FontColor and BgColor; [DiskMap] NotInitializedColor, OkColor,
  // BadColor, EmptyColor, BgColor and InUse.
  uint8_t FontColor{};
  uint8_t BgColor{};
  uint8_t OverlayFontColor{};
  uint8_t OverlayBgColor{};
  uint8_t NotInitializedColor{};
  uint8_t OkColor{};
  uint8_t BadColor{};
  uint8_t EmptyColor{};
  uint8_t MapBgColor{};
  uint8_t InUseColor{};
  // [MapShades] RecoveredColor: a sector read good only on a later pass than the first.
  uint8_t RecoveredColor{};
  // [MapShades] ProtectedColor: duplicated or weak sectors, which an ATX image keeps.
  uint8_t ProtectedColor{};
  // [Comm] Command and CommandInverted.
  TModemLine CommandLine = RTS;
  bool CommandInverted = false;
  // [Rescue] Speed: "auto", "standard" or a POKEY divisor, as the application reads it.
  std::string Speed;
  // [Rescue] Geometry: the geometry a disk is read in whatever the drive says; empty: the
  // drive's. The application reads it as --geometry does.
  std::string Geometry;
  // [Rescue] Retries: more passes over the sectors still bad after the first (0 to MaxRetries).
  uint8_t Retries = 0;
  // [Rescue] Report and Picture: NAME.txt and NAME.png beside each image.
  bool Report = false;
  bool Picture = false;
  // [Catalog] Enabled: every rescue and write adds the disk to the catalog; Database: where the
  // catalog is (an SQLite file, or a postgresql:// URL); empty: the user's data folder's.
  bool CatalogEnabled = true;
  std::string CatalogDatabase;

  // [Catalog] Dats: a folder of lists of known dumps (Logiqx DAT files), which a finished rescue
  // is looked up in; empty: none.
  std::string Dats;

  static constexpr uint8_t kMaxRetries = 99;

 private:
  std::string IniPath;
  std::vector<std::string> WarningLines;
  bool Refused = false;
  bool NotRead = false;
  std::vector<size_t> KeptAsWritten;  // the settings whose file value stays as the user wrote it
};

// A reference to the form's Config field.
using TConfigRef = TConfig* const*;

}  // namespace ui
