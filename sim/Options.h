#pragma once
// TOptions: what `--interface virtual:OPTIONS` asks of the virtual interface, parsed from
// KEY=VALUE pairs separated by commas, each key a row of one table (Options.cpp) that the parser
// and the help share. Sector lists use "/" between numbers and "-" for ranges.
// Trap: without image= (or blank=) and without any fault key the demo disk gets its demo faults
// (a flaky and a bad sector); an explicit image= has none unless asked.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FtdiLibrary.h"
#include "sim/VirtualDrive.h"

namespace sim {

enum TPace : uint8_t { pace_wire, pace_fast };

// fail=CALL:STATUS: an FT_* call of the virtual interface that returns STATUS instead of FT_OK
// (sio::TFailure is another thing: how a drive's command went).
struct TCallFailure {
  std::string Call;  // an FT_* name, or FT_Purge_RX / FT_Purge_TX
  platform::FT_STATUS Status = platform::FT_OTHER_ERROR;
};

struct TOptions {
  static constexpr uint16_t kDemoFlakySector = 6;
  static constexpr uint16_t kDemoBadSector = 400;
  static constexpr uint32_t kMaxDevices = 16;

  std::string ImagePath;    // empty: the built-in demo disk, or the blank disk of blank=
  bool BlankGiven = false;  // blank=SD|ED|DD|QD: a disk never formatted, of that density
  TDensity Blank = density_single;
  std::string SavePath;      // save=PATH: the disk as an ATR file there when the interface closes
  TWriteFaults WriteFaults;  // protect=1, wbad=, wcorrupt=
  TDriveKind Drive = drive_1050;
  std::map<uint16_t, TFault> Faults;
  std::map<uint16_t, uint32_t> FlakyFailures;  // flaky=SECTOR:N: reads that fail before a good one
  std::map<uint16_t, uint32_t> FailingReads;   // crc=, rnf=, weak= SECTOR:N: the reads that fail
  bool FaultsGiven = false;                    // some fault key appeared, even with an empty list
  TPace Pace = pace_wire;
  uint32_t Devices = 1;
  std::string Serial = "VIRT0001";
  std::vector<TCallFailure> Failures;
  std::string TracePath;
  TPercomOverride Percom;      // percom=error or percom=TRACKS/SECTORS/BYTES
  bool PercomOneSide = false;  // percomsides=1
  bool ReportsSingle = false;  // reports=sd
  TDriveFaults DriveFaults;    // statusfail=, percomfail=, off=
  uint16_t UnplugSector = 0;   // unplug=SECTOR: the interface is pulled when asked for it; 0: never
  double ReplugSeconds = -1;   // replug=SECONDS after the unplug; below 0: never
  uint32_t LatencyMs = 0;      // latency=MS: every answer that late on the link
  uint32_t Seed = 1;           // seed=N: the random answers of drive=hostile, weak sectors' bytes
  sio::TSpeed Speed;           // speed=standard|ultra:DIVISOR|xf551: the drive's own
  std::set<uint16_t> HighSpeedBad;  // hsbad=LIST: sectors whose high-speed reads fail
  bool GarbageHighSpeed = false;    // speed=garbage: $3F is answered with a broken frame
  uint32_t MaxRate = 0;             // maxrate=BPS: the interface cannot run faster; 0: no limit

  // disks=A+B+C: the disks put in one after another (the first is ImagePath); change=SECONDS:
  // how long the door stays open between two of them.
  std::vector<std::string> NextDisks;
  bool DisksGiven = false;
  double ChangeSeconds = 1.0;

  // The drive's number on the bus (1 for D1), and the drives D2 to D4 that dN.KEY= keys give,
  // each with the drive's own keys.
  uint8_t DriveNumber = 1;
  std::vector<TOptions> MoreDrives;
};

// The FT_* names fail= accepts.
bool IsFailableCall(std::string_view call);

// The drives of a bus are D1 to D4; "dN." in front of a drive's key names the drive (none: D1).
inline constexpr uint8_t kMaxDriveNumber = 4;

// False and a one-line message naming the bad key or value.
bool ParseOptions(std::string_view text, TOptions& options, std::string& error);

// What the virtual interface is and every key it takes, as one paragraph for --help in lines of
// at most width characters, joined by "\n" (no indent, no line end after the last).
std::string OptionsHelp(size_t width);

// How a shell completes a key's value: the words it may be, or a file's name.
struct TKeyCompletion {
  std::string_view Name;
  std::string Words;  // apart by " "; empty: none to offer
  bool File = false;  // the value is a file's path
};
// Every key, in the order of the help.
std::vector<TKeyCompletion> KeyCompletions();

// The serial number of device entry i: entry 0 has base itself; later entries count up its
// trailing number at the same width ("VIRT0001", "VIRT0002"), or append "-2", "-3", ...
std::string DeviceSerial(const std::string& base, uint32_t i);

}  // namespace sim
