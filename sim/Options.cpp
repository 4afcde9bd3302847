#include "sim/Options.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <set>

namespace sim {
namespace {

constexpr std::array<std::string_view, 20> kFailableCalls = {"FT_ListDevices",
                                                             "FT_Open",
                                                             "FT_Close",
                                                             "FT_Read",
                                                             "FT_Write",
                                                             "FT_SetBaudRate",
                                                             "FT_SetDivisor",
                                                             "FT_SetDataCharacteristics",
                                                             "FT_SetFlowControl",
                                                             "FT_SetRts",
                                                             "FT_ClrRts",
                                                             "FT_SetDtr",
                                                             "FT_ClrDtr",
                                                             "FT_Purge",
                                                             "FT_Purge_RX",
                                                             "FT_Purge_TX",
                                                             "FT_SetTimeouts",
                                                             "FT_CreateDeviceInfoList",
                                                             "FT_GetDeviceInfoList",
                                                             "FT_SetBitMode"};

constexpr std::string_view kPrefix = "virtual interface: ";

template <typename T>
bool ParseNumber(std::string_view text, T& value) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

bool Fail(std::string& error, const std::string& message) {
  error = std::string(kPrefix) + message;
  return false;
}

// counts: where an item may carry ":N" (flaky=710:3), the N of each of its sectors, and plain
// for an item without (0: none put in counts); no counts: the items are plain sectors and ranges.
bool ParseSectorList(std::string_view key, std::string_view text, std::set<uint16_t>& sectors,
                     std::string& error, std::map<uint16_t, uint32_t>* counts = nullptr,
                     uint32_t plain = 1) {
  const std::string what = std::string(key) + "=" + std::string(text);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t slash = text.find('/', pos);
    if (slash == std::string_view::npos) slash = text.size();
    std::string_view item = text.substr(pos, slash - pos);
    uint32_t count = plain;
    if (const size_t colon = item.find(':'); counts != nullptr && colon != std::string_view::npos) {
      if (!ParseNumber(item.substr(colon + 1), count) || count == 0 || count > 1000) {
        return Fail(error, "\"" + what + "\": the failures after \":\" are 1 to 1000");
      }
      item = item.substr(0, colon);
    }
    const size_t dash = item.find('-');
    uint32_t first = 0;
    uint32_t last = 0;
    const bool ok =
        dash == std::string_view::npos
            ? ParseNumber(item, first) && (last = first, true)
            : ParseNumber(item.substr(0, dash), first) && ParseNumber(item.substr(dash + 1), last);
    if (!ok) return Fail(error, "\"" + what + "\" is not a sector list (like 17/400-402)");
    if (first == 0 || last == 0 || first > 65535 || last > 65535) {
      return Fail(error, "\"" + what + "\": sectors are numbered from 1 to 65535");
    }
    if (first > last) {
      return Fail(error, "\"" + what + "\": the range " + std::string(item) + " runs backwards");
    }
    for (uint32_t n = first; n <= last; ++n) {
      sectors.insert(static_cast<uint16_t>(n));
      if (counts != nullptr && count != 0) (*counts)[static_cast<uint16_t>(n)] = count;
    }
    if (slash == text.size()) break;
    pos = slash + 1;
    if (pos == text.size()) {
      return Fail(error, "\"" + what + "\" is not a sector list (like 17/400-402)");
    }
  }
  return true;
}

// What the keys read so far make of the options, with what the checks between keys need.
struct TKeyState {
  TOptions Options;
  std::set<std::string, std::less<>> Seen;  // the keys given
  std::string PercomText;                   // percom='s value, as the message repeats it
};

// One KEY=VALUE item.
struct TKeyItem {
  std::string Key;
  std::string_view Value;
  std::string Quoted;  // "KEY=VALUE" in quotes, as the messages name it
};

using TKeyParser = bool (*)(const TKeyItem& item, TKeyState& state, std::string& error);

// Whose key it is: the interface's, given once for the bus, or a drive's, given with dN. for
// D2 to D4.
enum TKeyScope : uint8_t { scope_drive, scope_interface };

bool BadValue(std::string& error, const TKeyItem& item, const std::string& rule) {
  return Fail(error, "bad value " + item.Quoted + " (" + rule + ")");
}

bool ParseImage(const TKeyItem& item, TKeyState& state, std::string& error) {
  if (item.Value.empty()) return Fail(error, "image= needs the path of an ATR file");
  state.Options.ImagePath = item.Value;
  return true;
}

bool ParseBlank(const TKeyItem& item, TKeyState& state, std::string& error) {
  TOptions& options = state.Options;
  if (item.Value == "SD") {
    options.Blank = density_single;
  } else if (item.Value == "ED") {
    options.Blank = density_enhanced;
  } else if (item.Value == "DD") {
    options.Blank = density_double;
  } else if (item.Value == "QD") {
    options.Blank = density_quad;
  } else {
    return BadValue(error, item, "blank= is SD, ED, DD or QD");
  }
  options.BlankGiven = true;
  return true;
}

bool ParseSave(const TKeyItem& item, TKeyState& state, std::string& error) {
  if (item.Value.empty()) return Fail(error, "save= needs the path of an ATR file");
  state.Options.SavePath = item.Value;
  return true;
}

bool ParseProtect(const TKeyItem& item, TKeyState& state, std::string& error) {
  const std::string_view value = item.Value;
  if (value.starts_with("1@")) {
    uint32_t n = 0;
    if (!ParseNumber(value.substr(2), n) || n == 0 || n > 65535) {
      return BadValue(error, item, "protect=1@SECTOR takes a sector from 1 to 65535");
    }
    state.Options.WriteFaults.ProtectFrom = static_cast<uint16_t>(n);
    return true;
  }
  if (value != "0" && value != "1") return BadValue(error, item, "protect= is 0, 1 or 1@SECTOR");
  state.Options.WriteFaults.Protected = value == "1";
  return true;
}

// wbad= and wcorrupt=.
bool ParseWriteFaults(const TKeyItem& item, TKeyState& state, std::string& error) {
  TWriteFaults& faults = state.Options.WriteFaults;
  return ParseSectorList(item.Key, item.Value, item.Key == "wbad" ? faults.Bad : faults.Corrupt,
                         error);
}

bool ParseDrive(const TKeyItem& item, TKeyState& state, std::string& error) {
  TOptions& options = state.Options;
  if (item.Value == "1050") {
    options.Drive = drive_1050;
  } else if (item.Value == "percom") {
    options.Drive = drive_percom;
  } else if (item.Value == "none") {
    options.Drive = drive_none;
  } else if (item.Value == "xf551") {
    options.Drive = drive_xf551;
  } else if (item.Value == "hostile") {
    options.Drive = drive_hostile;
  } else {
    return BadValue(error, item, "drive= is 1050, percom, xf551, none or hostile");
  }
  return true;
}

// bad=, flaky=, silent=, nak=, short=, crc=, rnf= and weak=: the sectors with that fault.
bool ParseFault(const TKeyItem& item, TKeyState& state, std::string& error) {
  TOptions& options = state.Options;
  const std::string& key = item.Key;
  const TFault fault = key == "bad"      ? fault_bad
                       : key == "flaky"  ? fault_flaky
                       : key == "silent" ? fault_silent
                       : key == "nak"    ? fault_nak
                       : key == "crc"    ? fault_crc
                       : key == "rnf"    ? fault_rnf
                       : key == "weak"   ? fault_weak
                                         : fault_short;
  std::set<uint16_t> sectors;
  // flaky=S fails once; crc=S, rnf=S and weak=S fail every read, S:N the first N.
  const bool disk = fault == fault_crc || fault == fault_rnf || fault == fault_weak;
  std::map<uint16_t, uint32_t>* counts = fault == fault_flaky ? &options.FlakyFailures
                                         : disk               ? &options.FailingReads
                                                              : nullptr;
  if (!ParseSectorList(key, item.Value, sectors, error, counts, disk ? 0 : 1)) return false;
  for (uint16_t n : sectors) {
    const auto [it, inserted] = options.Faults.emplace(n, fault);
    if (!inserted && it->second != fault) {
      return Fail(error, "sector " + std::to_string(n) + " is given two faults");
    }
  }
  options.FaultsGiven = true;
  return true;
}

bool ParsePace(const TKeyItem& item, TKeyState& state, std::string& error) {
  if (item.Value == "wire") {
    state.Options.Pace = pace_wire;
  } else if (item.Value == "fast") {
    state.Options.Pace = pace_fast;
  } else {
    return BadValue(error, item, "pace= is wire or fast");
  }
  return true;
}

bool ParseDevices(const TKeyItem& item, TKeyState& state, std::string& error) {
  uint32_t n = 0;
  if (!ParseNumber(item.Value, n) || n > TOptions::kMaxDevices) {
    return BadValue(error, item,
                    "devices= is a number from 0 to " + std::to_string(TOptions::kMaxDevices));
  }
  state.Options.Devices = n;
  return true;
}

bool ParseSerial(const TKeyItem& item, TKeyState& state, std::string& error) {
  if (item.Value.empty() || item.Value.size() > 16) {
    return BadValue(error, item, "serial= has 1 to 16 characters");
  }
  state.Options.Serial = item.Value;
  return true;
}

bool ParseFail(const TKeyItem& item, TKeyState& state, std::string& error) {
  const std::string_view value = item.Value;
  const size_t colon = value.rfind(':');
  TCallFailure failure;
  uint32_t status = 0;
  if (colon == std::string_view::npos || !ParseNumber(value.substr(colon + 1), status)) {
    return BadValue(error, item, "fail= is CALL:STATUS, like FT_Open:2");
  }
  failure.Call = value.substr(0, colon);
  if (!IsFailableCall(failure.Call)) {
    return Fail(error, "bad value " + item.Quoted + ": \"" + failure.Call +
                           "\" is not an FT_* call of the interface");
  }
  if (status == platform::FT_OK) {
    return Fail(error, "bad value " + item.Quoted + ": status 0 is FT_OK, not a failure");
  }
  failure.Status = status;
  state.Options.Failures.push_back(failure);
  return true;
}

bool ParsePercom(const TKeyItem& item, TKeyState& state, std::string& error) {
  const std::string_view value = item.Value;
  TPercomOverride percom;
  percom.Given = true;
  if (value == "error") {
    percom.Fail = true;
  } else {
    const size_t first = value.find('/');
    const size_t second = first == std::string_view::npos ? first : value.find('/', first + 1);
    uint32_t tracks = 0;
    uint32_t sectors = 0;
    uint32_t bytes = 0;
    if (second == std::string_view::npos || !ParseNumber(value.substr(0, first), tracks) ||
        !ParseNumber(value.substr(first + 1, second - first - 1), sectors) ||
        !ParseNumber(value.substr(second + 1), bytes) || tracks > 255 || sectors > 65535 ||
        bytes > 65535) {
      return BadValue(error, item, "percom= is error or TRACKS/SECTORS/BYTES, like 40/18/128");
    }
    percom.Tracks = static_cast<uint8_t>(tracks);
    percom.SectorsPerTrack = static_cast<uint16_t>(sectors);
    percom.BytesPerSector = static_cast<uint16_t>(bytes);
  }
  state.Options.Percom = percom;
  state.PercomText = value;
  return true;
}

// statusfail= and percomfail=: N requests go unanswered, from the FROM-th on (the first when
// "@FROM" is left out).
bool ParseRequestFaults(const TKeyItem& item, TKeyState& state, std::string& error) {
  const std::string_view value = item.Value;
  const size_t at = value.find('@');
  uint32_t n = 0;
  uint32_t from = 1;
  if (!ParseNumber(value.substr(0, at), n) || n > 1000000 ||
      (at != std::string_view::npos &&
       (!ParseNumber(value.substr(at + 1), from) || from == 0 || from > 1000000))) {
    return BadValue(error, item, item.Key + "=N or N@FROM: N requests from the FROM-th on");
  }
  TDriveFaults& faults = state.Options.DriveFaults;
  TRequestFaults& requests = item.Key == "statusfail" ? faults.Status : faults.Percom;
  requests.Count = n;
  requests.From = from;
  return true;
}

bool ParseSpeed(const TKeyItem& item, TKeyState& state, std::string& error) {
  const std::string_view value = item.Value;
  TOptions& options = state.Options;
  if (value == "standard") {
    options.Speed = {};
  } else if (value == "xf551") {
    options.Speed = {sio::TSpeed::speed_xf551, sio::kXf551Divisor};
  } else if (value == "garbage") {
    options.GarbageHighSpeed = true;
  } else if (uint32_t d = 0; value.rfind("ultra:", 0) == 0 && ParseNumber(value.substr(6), d) &&
                             d < sio::kStandardDivisor) {
    options.Speed = {sio::TSpeed::speed_ultra, static_cast<uint16_t>(d)};
  } else {
    return BadValue(error, item, "speed= is standard, ultra:DIVISOR below 40, xf551 or garbage");
  }
  return true;
}

bool ParseMaxRate(const TKeyItem& item, TKeyState& state, std::string& error) {
  if (!ParseNumber(item.Value, state.Options.MaxRate) || state.Options.MaxRate == 0) {
    return BadValue(error, item, "maxrate= is the fastest bit rate, in bit/s");
  }
  return true;
}

bool ParseHighSpeedBad(const TKeyItem& item, TKeyState& state, std::string& error) {
  return ParseSectorList(item.Key, item.Value, state.Options.HighSpeedBad, error);
}

bool ParsePercomSides(const TKeyItem& item, TKeyState& state, std::string& error) {
  if (item.Value != "1") return BadValue(error, item, "percomsides= is 1");
  state.Options.PercomOneSide = true;
  return true;
}

bool ParseReports(const TKeyItem& item, TKeyState& state, std::string& error) {
  if (item.Value != "sd") return BadValue(error, item, "reports= is sd");
  state.Options.ReportsSingle = true;
  return true;
}

bool ParseSeed(const TKeyItem& item, TKeyState& state, std::string& error) {
  if (!ParseNumber(item.Value, state.Options.Seed))
    return BadValue(error, item, "seed= is a number");
  return true;
}

bool ParseLatency(const TKeyItem& item, TKeyState& state, std::string& error) {
  uint32_t n = 0;
  if (!ParseNumber(item.Value, n) || n > 60000) {
    return BadValue(error, item, "latency= is milliseconds, up to 60000");
  }
  state.Options.LatencyMs = n;
  return true;
}

// off= and unplug=: a sector.
bool ParseSectorKey(const TKeyItem& item, TKeyState& state, std::string& error) {
  uint32_t n = 0;
  if (!ParseNumber(item.Value, n) || n == 0 || n > 65535) {
    return BadValue(error, item, item.Key + "= is a sector from 1 to 65535");
  }
  TOptions& options = state.Options;
  (item.Key == "off" ? options.DriveFaults.OffFrom : options.UnplugSector) =
      static_cast<uint16_t>(n);
  return true;
}

// Seconds from 0 to an hour; false for anything else.
bool ParseSeconds(std::string_view value, double& seconds) {
  const std::string text(value);
  char* end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !(number >= 0) || number > 3600) {
    return false;
  }
  seconds = number;
  return true;
}

bool ParseReplug(const TKeyItem& item, TKeyState& state, std::string& error) {
  if (!ParseSeconds(item.Value, state.Options.ReplugSeconds)) {
    return BadValue(error, item, "replug= is seconds after the unplug");
  }
  return true;
}

bool ParseTrace(const TKeyItem& item, TKeyState& state, std::string& error) {
  if (item.Value.empty()) return Fail(error, "trace= needs a file path");
  state.Options.TracePath = item.Value;
  return true;
}

// disks=A+B+C: the paths of the disks, in the order they are put in.
bool ParseDisks(const TKeyItem& item, TKeyState& state, std::string& error) {
  const std::string_view value = item.Value;
  std::vector<std::string> paths;
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t plus = value.find('+', pos);
    if (plus == std::string_view::npos) plus = value.size();
    const std::string_view path = value.substr(pos, plus - pos);
    if (path.empty()) {
      return Fail(error, "\"disks=" + std::string(value) +
                             "\" is not a list of ATR files joined by + (like a.atr+b.atr)");
    }
    paths.emplace_back(path);
    pos = plus + 1;
  }
  TOptions& options = state.Options;
  options.ImagePath = paths.front();
  options.NextDisks.assign(paths.begin() + 1, paths.end());
  options.DisksGiven = true;
  return true;
}

bool ParseChange(const TKeyItem& item, TKeyState& state, std::string& error) {
  if (!ParseSeconds(item.Value, state.Options.ChangeSeconds)) {
    return BadValue(error, item, "change= is the seconds the door is open");
  }
  return true;
}

// A key of the options: whose it is, how its value is read, and how the help names it
// (KEY=Value, then the note; a group's first key starts the group's part of the help).
struct TKey {
  std::string_view Name;
  TKeyScope Scope;
  TKeyParser Parse;
  std::string_view Value;    // what the value is, as the help writes it ("ATR", "SECONDS")
  std::string_view Note{};   // a word about the key, or the keys before it, in parentheses
  std::string_view Group{};  // the words that open a group of keys in the help ("for writes:")
  bool Repeats = false;      // may be given more than once; every other key only once
};

// Every key, in the order of the help. Constant, so that it is there before any constructor runs
// (a library preloaded in front of the program may parse options in its own).
constexpr TKey kKeys[] = {
    {"image", scope_drive, ParseImage, "ATR|ATX",
     "(an ATX disk turns at pace=wire only, write-protected: its copies, statuses and weak "
     "bytes as recorded)"},
    {"drive", scope_drive, ParseDrive, "1050|percom|xf551|none|hostile"},
    {"percom", scope_drive, ParsePercom, "ok|error|T/S/B"},
    {"percomsides", scope_drive, ParsePercomSides, "1", "(PERCOM says one side whatever the disk)"},
    {"reports", scope_drive, ParseReports, "sd", "(the status says SD whatever the disk)"},
    {"bad", scope_drive, ParseFault, ""},
    {"flaky", scope_drive, ParseFault, ""},
    {"silent", scope_drive, ParseFault, ""},
    {"nak", scope_drive, ParseFault, ""},
    {"short", scope_drive, ParseFault, "",
     "(sectors as 17/400-402; flaky=SECTOR:N fails N reads first)"},
    {"crc", scope_drive, ParseFault, ""},
    {"rnf", scope_drive, ParseFault, ""},
    {"weak", scope_drive, ParseFault, "",
     "(a drive's 'E' and a good frame: CRC error, not found, bytes that change; SECTOR:N: the "
     "first N reads only)"},
    {"statusfail", scope_drive, ParseRequestFaults, "N[@FROM]"},
    {"percomfail", scope_drive, ParseRequestFaults, "N[@FROM]"},
    {"off", scope_drive, ParseSectorKey, "SECTOR"},
    {"unplug", scope_interface, ParseSectorKey, "SECTOR"},
    {"replug", scope_interface, ParseReplug, "SECONDS"},
    {"latency", scope_interface, ParseLatency, "MS"},
    {"seed", scope_drive, ParseSeed, "N"},
    {"pace", scope_interface, ParsePace, "wire|fast"},
    {"speed", scope_drive, ParseSpeed, "standard|ultra:D|xf551|garbage"},
    {"hsbad", scope_drive, ParseHighSpeedBad, ""},
    {"maxrate", scope_interface, ParseMaxRate, "BPS"},
    {"devices", scope_interface, ParseDevices, "N"},
    {"serial", scope_interface, ParseSerial, "TEXT"},
    {"fail", scope_interface, ParseFail, "CALL:STATUS", "", "", true},
    {"trace", scope_interface, ParseTrace, "PATH"},
    {"blank", scope_drive, ParseBlank, "SD|ED|DD|QD", "(a disk never formatted)", "for writes:"},
    {"save", scope_drive, ParseSave, "PATH", "(the disk as an ATR file at the end)"},
    {"protect", scope_drive, ParseProtect, "1[@SECTOR]",
     "(the disk write-protected; from the write of SECTOR on)"},
    {"wbad", scope_drive, ParseWriteFaults, ""},
    {"wcorrupt", scope_drive, ParseWriteFaults, "",
     "(sectors whose writes fail, or are stored with a wrong byte)"},
    {"disks", scope_drive, ParseDisks, "A.atr+B.atr+C.atr",
     "(put in one after another once the last sector was read)", "a disk change:"},
    {"change", scope_drive, ParseChange, "SECONDS", "(the door open between two, default 1)"},
};

const TKey* FindKey(std::string_view name) {
  for (const TKey& key : kKeys) {
    if (key.Name == name) return &key;
  }
  return nullptr;
}

// Takes the items with a drive's prefix ("d2.image=b.atr") out of text: those of D1 ("d1.")
// and those without a prefix go to own, the others, without their prefix, to their drive's.
bool SplitDriveKeys(std::string_view text, std::string& own, std::map<uint8_t, std::string>& drives,
                    std::string& error) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = text.substr(pos, comma - pos);
    pos = comma + 1;
    if (item.empty()) continue;
    const size_t dot = item.find('.');
    const size_t eq = item.find('=');
    uint32_t number = 0;
    const bool prefixed = item.front() == 'd' && dot != std::string_view::npos &&
                          (eq == std::string_view::npos || dot < eq) &&
                          ParseNumber(item.substr(1, dot - 1), number);
    std::string* keys = &own;
    if (prefixed) {
      const std::string name(item.substr(0, dot + 1));
      if (number == 0 || number > kMaxDriveNumber) {
        return Fail(error, "\"" + std::string(item) + "\": the drives are d1. to d" +
                               std::to_string(kMaxDriveNumber) + ".");
      }
      item.remove_prefix(dot + 1);
      const std::string_view key = item.substr(0, item.find('='));
      if (const TKey* known = FindKey(key); known != nullptr && known->Scope == scope_interface) {
        std::string message = name + std::string(key);
        message += "= is a key of the interface, not of a drive (give it without ";
        message += name + ")";
        return Fail(error, message);
      }
      if (number != 1) keys = &drives[static_cast<uint8_t>(number)];
    }
    if (!keys->empty()) *keys += ',';
    *keys += item;
  }
  return true;
}

// What one key cannot do without another, or with it.
bool CheckTogether(const TKeyState& state, std::string& error) {
  const TOptions& result = state.Options;
  const auto given = [&state](const char* key) { return state.Seen.count(key) != 0; };
  if (result.DriveFaults.Percom.Count != 0 && result.Drive != drive_percom &&
      result.Drive != drive_xf551) {
    return Fail(error, "percomfail= needs drive=percom (a 1050 refuses PERCOM anyway)");
  }
  if (result.ReplugSeconds >= 0 && result.UnplugSector == 0) {
    return Fail(error, "replug= needs unplug=SECTOR");
  }
  if (result.Percom.Given && result.Drive != drive_percom && result.Drive != drive_xf551) {
    return Fail(
        error, "percom=" + state.PercomText + " needs drive=percom (a 1050 refuses PERCOM anyway)");
  }
  if (result.PercomOneSide && result.Drive != drive_percom && result.Drive != drive_xf551) {
    return Fail(error, "percomsides=1 needs drive=percom or drive=xf551 (a 1050 has no PERCOM)");
  }
  if (result.Drive == drive_xf551 && given("speed") &&
      result.Speed.Kind != sio::TSpeed::speed_xf551) {
    return Fail(error, "drive=xf551 has the XF551's own speed: speed= is for another drive");
  }
  if (given("disks") && given("image")) {
    return Fail(error, "image= and disks= cannot go together (disks= names the first disk too)");
  }
  if (given("change") && !result.DisksGiven) {
    return Fail(error, "change= needs disks= (the disks put in one after another)");
  }
  if (!result.SavePath.empty() && result.DisksGiven) {
    return Fail(error, "save= and disks= cannot go together (which of the disks would be saved?)");
  }
  if (result.BlankGiven && result.DisksGiven) {
    return Fail(error, "blank= and disks= both give the disk: one of them");
  }
  if (result.BlankGiven && !result.ImagePath.empty()) {
    return Fail(error, "blank= and image= both give the disk: one of them");
  }
  return true;
}

bool ParseKeys(std::string_view text, TOptions& options, std::string& error) {
  TKeyState state;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view item = text.substr(pos, comma - pos);
    pos = comma + 1;
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      return Fail(error, "\"" + std::string(item) + "\" is not KEY=VALUE");
    }
    const TKeyItem parsed{std::string(item.substr(0, eq)), item.substr(eq + 1),
                          "\"" + std::string(item) + "\""};
    const TKey* key = FindKey(parsed.Key);
    if ((key == nullptr || !key->Repeats) && !state.Seen.insert(parsed.Key).second) {
      return Fail(error, parsed.Key + "= is given twice");
    }
    if (key == nullptr) {
      return Fail(error, "unknown key \"" + parsed.Key + "\" in " + parsed.Quoted);
    }
    if (!key->Parse(parsed, state, error)) return false;
  }
  if (!CheckTogether(state, error)) return false;
  TOptions& result = state.Options;
  if (result.ImagePath.empty() && !result.BlankGiven && !result.FaultsGiven) {
    result.Faults = {{TOptions::kDemoFlakySector, fault_flaky},
                     {TOptions::kDemoBadSector, fault_bad}};
  }
  options = std::move(result);
  return true;
}

// Words in lines of at most width characters (a longer word has a line of its own).
std::string Wrapped(const std::string& text, size_t width) {
  std::string lines;
  size_t lineStart = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t space = text.find(' ', pos);
    if (space == std::string::npos) space = text.size();
    const std::string_view word = std::string_view(text).substr(pos, space - pos);
    pos = space + 1;
    if (word.empty()) continue;
    if (lines.size() > lineStart && lines.size() - lineStart + 1 + word.size() > width) {
      lines += '\n';
      lineStart = lines.size();
    } else if (lines.size() > lineStart) {
      lines += ' ';
    }
    lines += word;
  }
  return lines;
}

}  // namespace

bool IsFailableCall(std::string_view call) {
  for (std::string_view name : kFailableCalls) {
    if (name == call) return true;
  }
  return false;
}

bool ParseOptions(std::string_view text, TOptions& options, std::string& error) {
  std::string own;
  std::map<uint8_t, std::string> drives;
  if (!SplitDriveKeys(text, own, drives, error)) return false;
  TOptions result;
  if (!ParseKeys(own, result, error)) return false;
  for (const auto& [number, keys] : drives) {
    TOptions drive;
    if (!ParseKeys(keys, drive, error)) {
      // The drive's keys were given with its prefix: the message names it so.
      error.insert(std::min(error.size(), kPrefix.size()), "D" + std::to_string(number) + ": ");
      return false;
    }
    drive.DriveNumber = number;
    result.MoreDrives.push_back(std::move(drive));
  }
  options = std::move(result);
  return true;
}

std::vector<TKeyCompletion> KeyCompletions() {
  std::vector<TKeyCompletion> keys;
  for (const TKey& key : kKeys) {
    TKeyCompletion& completion = keys.emplace_back();
    completion.Name = key.Name;
    // A disk's file (an ATR, or an ATX) or any path: completed as a file name.
    completion.File = key.Value == "ATR" || key.Value == "ATR|ATX" || key.Value == "PATH";
    // A value given as choices ("wire|fast"): the words among them, not the placeholders.
    if (completion.File || key.Value.find('|') == std::string_view::npos) continue;
    size_t pos = 0;
    while (pos <= key.Value.size()) {
      const size_t bar = std::min(key.Value.find('|', pos), key.Value.size());
      const std::string_view word = key.Value.substr(pos, bar - pos);
      const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      });
      if (plain) completion.Words += (completion.Words.empty() ? "" : " ") + std::string(word);
      pos = bar + 1;
    }
  }
  return keys;
}

std::string OptionsHelp(size_t width) {
  std::string text = "a drive in software; OPTIONS are KEY=VALUE pairs separated by commas:";
  const char* separator = " ";
  for (const TKey& key : kKeys) {
    if (!key.Group.empty()) {
      text += "; ";
      text += key.Group;
      text += ' ';
    } else {
      text += separator;
    }
    text += std::string(key.Name) + "=" + std::string(key.Value);
    if (!key.Note.empty()) text += " " + std::string(key.Note);
    separator = ", ";
  }
  text += "; drives D2 to D" + std::to_string(kMaxDriveNumber) +
          ": a drive's keys after dN. (d2.image=b.atr,d2.drive=percom; no prefix: D1)";
  return Wrapped(text, width);
}

std::string DeviceSerial(const std::string& base, uint32_t i) {
  if (i == 0) return base;
  size_t digits = base.size();
  while (digits > 0 && base[digits - 1] >= '0' && base[digits - 1] <= '9') --digits;
  const size_t width = base.size() - digits;
  if (width > 0 && width <= 9) {
    uint64_t n = 0;
    ParseNumber(std::string_view(base).substr(digits), n);
    std::string number = std::to_string(n + i);
    if (number.size() <= width) {
      return base.substr(0, digits) + std::string(width - number.size(), '0') + number;
    }
  }
  const std::string suffix = "-" + std::to_string(i + 1);
  return base.substr(0, 16 - suffix.size()) + suffix;
}

}  // namespace sim
