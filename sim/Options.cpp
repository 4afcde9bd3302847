#include "sim/Options.h"

#include <array>
#include <charconv>
#include <cstdlib>
#include <set>

namespace sim {
namespace {

constexpr std::array<std::string_view, 20> failable_calls = {"FT_ListDevices",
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

constexpr std::string_view prefix = "virtual interface: ";

template <typename T>
bool ParseNumber(std::string_view text, T& value) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

bool Fail(std::string& error, const std::string& message) {
  error = std::string(prefix) + message;
  return false;
}

// counts: where an item may carry ":N" (flaky=710:3), the N of each of its sectors; none: the
// items are plain sectors and ranges.
bool ParseSectorList(std::string_view key, std::string_view text, std::set<uint16_t>& sectors,
                     std::string& error, std::map<uint16_t, uint32_t>* counts = nullptr) {
  const std::string what = std::string(key) + "=" + std::string(text);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t slash = text.find('/', pos);
    if (slash == std::string_view::npos) slash = text.size();
    std::string_view item = text.substr(pos, slash - pos);
    uint32_t count = 1;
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
      if (counts != nullptr) (*counts)[static_cast<uint16_t>(n)] = count;
    }
    if (slash == text.size()) break;
    pos = slash + 1;
    if (pos == text.size()) {
      return Fail(error, "\"" + what + "\" is not a sector list (like 17/400-402)");
    }
  }
  return true;
}

// The keys that belong to the interface as a whole, not to one of its drives.
bool InterfaceKey(std::string_view key) {
  return key == "pace" || key == "devices" || key == "serial" || key == "fail" || key == "trace" ||
         key == "unplug" || key == "replug" || key == "latency" || key == "maxrate";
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
      if (number == 0 || number > max_drive_number) {
        return Fail(error, "\"" + std::string(item) + "\": the drives are d1. to d" +
                               std::to_string(max_drive_number) + ".");
      }
      item.remove_prefix(dot + 1);
      const std::string_view key = item.substr(0, item.find('='));
      if (InterfaceKey(key)) {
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

// disks=A+B+C: the paths of the disks, in the order they are put in.
bool ParseDisks(std::string_view value, TOptions& options, std::string& error) {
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
  options.ImagePath = paths.front();
  options.NextDisks.assign(paths.begin() + 1, paths.end());
  options.DisksGiven = true;
  return true;
}

bool ParseKeys(std::string_view text, TOptions& options, std::string& error);

}  // namespace

bool IsFailableCall(std::string_view call) {
  for (std::string_view name : failable_calls) {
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
      error.insert(std::min(error.size(), prefix.size()), "D" + std::to_string(number) + ": ");
      return false;
    }
    drive.DriveNumber = number;
    result.MoreDrives.push_back(std::move(drive));
  }
  options = std::move(result);
  return true;
}

namespace {

bool ParseKeys(std::string_view text, TOptions& options, std::string& error) {
  TOptions result;
  std::set<std::string, std::less<>> seen;
  std::string percomText;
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
    const std::string key(item.substr(0, eq));
    const std::string_view value = item.substr(eq + 1);
    const std::string quoted = "\"" + std::string(item) + "\"";
    if (key != "fail" && !seen.insert(key).second) {
      return Fail(error, key + "= is given twice");
    }

    if (key == "image") {
      if (value.empty()) return Fail(error, "image= needs the path of an ATR file");
      result.ImagePath = value;
    } else if (key == "blank") {
      if (value == "SD") {
        result.Blank = density_single;
      } else if (value == "ED") {
        result.Blank = density_enhanced;
      } else if (value == "DD") {
        result.Blank = density_double;
      } else {
        return Fail(error, "bad value " + quoted + " (blank= is SD, ED or DD)");
      }
      result.BlankGiven = true;
    } else if (key == "save") {
      if (value.empty()) return Fail(error, "save= needs the path of an ATR file");
      result.SavePath = value;
    } else if (key == "protect") {
      if (value != "0" && value != "1") {
        return Fail(error, "bad value " + quoted + " (protect= is 0 or 1)");
      }
      result.WriteFaults.Protected = value == "1";
    } else if (key == "wbad" || key == "wcorrupt") {
      if (!ParseSectorList(key, value,
                           key == "wbad" ? result.WriteFaults.Bad : result.WriteFaults.Corrupt,
                           error)) {
        return false;
      }
    } else if (key == "drive") {
      if (value == "1050") {
        result.Drive = drive_1050;
      } else if (value == "percom") {
        result.Drive = drive_percom;
      } else if (value == "none") {
        result.Drive = drive_none;
      } else if (value == "hostile") {
        result.Drive = drive_hostile;
      } else {
        return Fail(error, "bad value " + quoted + " (drive= is 1050, percom, none or hostile)");
      }
    } else if (key == "bad" || key == "flaky" || key == "silent" || key == "nak" ||
               key == "short") {
      const TFault fault = key == "bad"      ? fault_bad
                           : key == "flaky"  ? fault_flaky
                           : key == "silent" ? fault_silent
                           : key == "nak"    ? fault_nak
                                             : fault_short;
      std::set<uint16_t> sectors;
      if (!ParseSectorList(key, value, sectors, error,
                           fault == fault_flaky ? &result.FlakyFailures : nullptr)) {
        return false;
      }
      for (uint16_t n : sectors) {
        const auto [it, inserted] = result.Faults.emplace(n, fault);
        if (!inserted && it->second != fault) {
          return Fail(error, "sector " + std::to_string(n) + " is given two faults");
        }
      }
      result.FaultsGiven = true;
    } else if (key == "pace") {
      if (value == "wire") {
        result.Pace = pace_wire;
      } else if (value == "fast") {
        result.Pace = pace_fast;
      } else {
        return Fail(error, "bad value " + quoted + " (pace= is wire or fast)");
      }
    } else if (key == "devices") {
      uint32_t n = 0;
      if (!ParseNumber(value, n) || n > TOptions::max_devices) {
        return Fail(error, "bad value " + quoted + " (devices= is a number from 0 to " +
                               std::to_string(TOptions::max_devices) + ")");
      }
      result.Devices = n;
    } else if (key == "serial") {
      if (value.empty() || value.size() > 16) {
        return Fail(error, "bad value " + quoted + " (serial= has 1 to 16 characters)");
      }
      result.Serial = value;
    } else if (key == "fail") {
      const size_t colon = value.rfind(':');
      TCallFailure failure;
      uint32_t status = 0;
      if (colon == std::string_view::npos || !ParseNumber(value.substr(colon + 1), status)) {
        return Fail(error, "bad value " + quoted + " (fail= is CALL:STATUS, like FT_Open:2)");
      }
      failure.Call = value.substr(0, colon);
      if (!IsFailableCall(failure.Call)) {
        return Fail(error, "bad value " + quoted + ": \"" + failure.Call +
                               "\" is not an FT_* call of the interface");
      }
      if (status == platform::FT_OK) {
        return Fail(error, "bad value " + quoted + ": status 0 is FT_OK, not a failure");
      }
      failure.Status = status;
      result.Failures.push_back(failure);
    } else if (key == "percom") {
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
          return Fail(error, "bad value " + quoted +
                                 " (percom= is error or TRACKS/SECTORS/BYTES, like 40/18/128)");
        }
        percom.Tracks = static_cast<uint8_t>(tracks);
        percom.SectorsPerTrack = static_cast<uint16_t>(sectors);
        percom.BytesPerSector = static_cast<uint16_t>(bytes);
      }
      result.Percom = percom;
      percomText = value;
    } else if (key == "statusfail" || key == "percomfail") {
      // N requests go unanswered, from the FROM-th on (the first when "@FROM" is left out).
      const size_t at = value.find('@');
      uint32_t n = 0;
      uint32_t from = 1;
      if (!ParseNumber(value.substr(0, at), n) || n > 1000000 ||
          (at != std::string_view::npos &&
           (!ParseNumber(value.substr(at + 1), from) || from == 0 || from > 1000000))) {
        std::string message = "bad value " + quoted;
        message += " (" + key + "=N or N@FROM: N requests from the FROM-th on)";
        return Fail(error, message);
      }
      TRequestFaults& faults =
          key == "statusfail" ? result.DriveFaults.Status : result.DriveFaults.Percom;
      faults.Count = n;
      faults.From = from;
    } else if (key == "speed") {
      if (value == "standard") {
        result.Speed = {};
      } else if (value == "xf551") {
        result.Speed = {sio::TSpeed::speed_xf551, sio::Xf551Divisor};
      } else if (value == "garbage") {
        result.GarbageHighSpeed = true;
      } else if (uint32_t d = 0; value.rfind("ultra:", 0) == 0 && ParseNumber(value.substr(6), d) &&
                                 d < sio::StandardDivisor) {
        result.Speed = {sio::TSpeed::speed_ultra, static_cast<uint16_t>(d)};
      } else {
        return Fail(error, "bad value " + quoted +
                               " (speed= is standard, ultra:DIVISOR below 40, xf551 or garbage)");
      }
    } else if (key == "maxrate") {
      if (!ParseNumber(value, result.MaxRate) || result.MaxRate == 0) {
        return Fail(error, "bad value " + quoted + " (maxrate= is the fastest bit rate, in bit/s)");
      }
    } else if (key == "hsbad") {
      if (!ParseSectorList(key, value, result.HighSpeedBad, error)) return false;
    } else if (key == "seed") {
      if (!ParseNumber(value, result.Seed)) {
        return Fail(error, "bad value " + quoted + " (seed= is a number)");
      }
    } else if (key == "latency") {
      uint32_t n = 0;
      if (!ParseNumber(value, n) || n > 60000) {
        return Fail(error, "bad value " + quoted + " (latency= is milliseconds, up to 60000)");
      }
      result.LatencyMs = n;
    } else if (key == "off" || key == "unplug") {
      uint32_t n = 0;
      if (!ParseNumber(value, n) || n == 0 || n > 65535) {
        std::string message = "bad value " + quoted;
        message += " (" + key + "= is a sector from 1 to 65535)";
        return Fail(error, message);
      }
      (key == "off" ? result.DriveFaults.OffFrom : result.UnplugSector) = static_cast<uint16_t>(n);
    } else if (key == "replug") {
      double seconds = -1;
      const std::string text(value);
      char* end = nullptr;
      seconds = std::strtod(text.c_str(), &end);
      if (text.empty() || end != text.c_str() + text.size() || !(seconds >= 0) || seconds > 3600) {
        return Fail(error, "bad value " + quoted + " (replug= is seconds after the unplug)");
      }
      result.ReplugSeconds = seconds;
    } else if (key == "trace") {
      if (value.empty()) return Fail(error, "trace= needs a file path");
      result.TracePath = value;
    } else if (key == "disks") {
      if (!ParseDisks(value, result, error)) return false;
    } else if (key == "change") {
      const std::string number(value);
      char* end = nullptr;
      const double seconds = std::strtod(number.c_str(), &end);
      if (number.empty() || end != number.c_str() + number.size() || !(seconds >= 0) ||
          seconds > 3600) {
        return Fail(error, "bad value " + quoted + " (change= is the seconds the door is open)");
      }
      result.ChangeSeconds = seconds;
    } else {
      std::string message = "unknown key \"" + key;
      message += "\" in ";
      message += quoted;
      return Fail(error, message);
    }
  }
  if (result.DriveFaults.Percom.Count != 0 && result.Drive != drive_percom) {
    return Fail(error, "percomfail= needs drive=percom (a 1050 refuses PERCOM anyway)");
  }
  if (result.ReplugSeconds >= 0 && result.UnplugSector == 0) {
    return Fail(error, "replug= needs unplug=SECTOR");
  }
  if (result.Percom.Given && result.Drive != drive_percom) {
    return Fail(error,
                "percom=" + percomText + " needs drive=percom (a 1050 refuses PERCOM anyway)");
  }
  if (seen.count("disks") != 0 && seen.count("image") != 0) {
    return Fail(error, "image= and disks= cannot go together (disks= names the first disk too)");
  }
  if (seen.count("change") != 0 && !result.DisksGiven) {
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
  if (result.ImagePath.empty() && !result.BlankGiven && !result.FaultsGiven) {
    result.Faults = {{TOptions::demo_flaky_sector, fault_flaky},
                     {TOptions::demo_bad_sector, fault_bad}};
  }
  options = std::move(result);
  return true;
}

}  // namespace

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
