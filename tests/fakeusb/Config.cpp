#include "tests/fakeusb/Config.h"

#include <charconv>
#include <cstdlib>
#include <set>

#include "sim/Options.h"

namespace fakeusb {
namespace {

template <typename T>
bool ParseNumber(std::string_view text, T& value) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

bool ParseSeconds(std::string_view text, double& seconds) {
  const std::string copy(text);
  char* end = nullptr;
  seconds = std::strtod(copy.c_str(), &end);
  return !copy.empty() && end == copy.c_str() + copy.size() && seconds >= 0 && seconds <= 3600;
}

// MS@N: the N-th transfer, MS milliseconds late.
bool ParseLate(std::string_view text, TLateTransfer& late) {
  const size_t at = text.find('@');
  return at != std::string_view::npos && ParseNumber(text.substr(0, at), late.Ms) &&
         late.Ms <= 600000 && ParseNumber(text.substr(at + 1), late.Nth) && late.Nth != 0;
}

bool Printable(std::string_view text, size_t max) {
  if (text.empty() || text.size() > max) return false;
  for (char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// The keys of the virtual interface that mean nothing behind a USB chip.
bool InterfaceOnlyKey(std::string_view key) { return key == "devices" || key == "fail"; }

std::string DefaultSerial(TChipKind chip, size_t i) {
  std::string number = std::to_string(i + 1);
  number.insert(0, 5 - number.size(), '0');
  switch (chip) {
    case chip_ft232h:
      return "FTH" + number;
    case chip_ft2232h:
      return "FTD" + number;
    case chip_ft232r:
      break;
  }
  return "A60" + number;
}

bool ParseDevice(std::string_view text, size_t i, TDeviceConfig& device, std::string& error) {
  const std::string where = "FAKEUSB device " + std::to_string(i + 1);
  const auto fail = [&error, &where](const std::string& message) {
    error = where + ": " + message;
    return false;
  };
  size_t comma = text.find(',');
  const std::string_view chip = text.substr(0, comma);
  if (!ChipByName(chip, device.Chip)) {
    return fail("\"" + std::string(chip) + "\" is no chip (ft232r, ft232h or ft2232h)");
  }
  device.Serial = DefaultSerial(device.Chip, i);
  device.Description = Model(device.Chip).Description;
  std::set<std::string, std::less<>> seen;
  bool virtualKeys = false;
  std::string virtualOptions;
  while (comma != std::string_view::npos) {
    const size_t start = comma + 1;
    comma = text.find(',', start);
    const std::string_view item = text.substr(start, comma - start);
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) return fail("\"" + std::string(item) + "\" is not KEY=VALUE");
    const std::string key(item.substr(0, eq));
    const std::string_view value = item.substr(eq + 1);
    // A bad value, and the rule it breaks.
    const auto refuse = [&fail, item](const std::string& rule) {
      std::string message = "bad value \"";
      message += item;
      message += "\" (";
      message += rule;
      message += ")";
      return fail(message);
    };
    if (!seen.insert(key).second) return fail(key + "= is given twice");
    if (key == "serial") {
      if (!Printable(value, 32)) return refuse("serial= has 1 to 32 characters");
      device.Serial = value;
    } else if (key == "description") {
      if (!Printable(value, 64)) return refuse("description= has 1 to 64 characters");
      device.Description = value;
    } else if (key == "manufacturer") {
      if (!Printable(value, 64)) return refuse("manufacturer= has 1 to 64 characters");
      device.Manufacturer = value;
    } else if (key == "pty") {
      if (value.empty()) return fail("pty= needs the path of a tty");
      device.PtyPath = value;
    } else if (key == "command") {
      if (value == "rts" || value == "rts-inverted") {
        device.Wiring.Line = sio::TCommandWiring::line_rts;
      } else if (value == "dtr" || value == "dtr-inverted") {
        device.Wiring.Line = sio::TCommandWiring::line_dtr;
      } else {
        return refuse("command= is rts, dtr, rts-inverted or dtr-inverted");
      }
      device.Wiring.Inverted = value.ends_with("-inverted");
      virtualKeys = true;
    } else if (key == "unplug") {
      if (!ParseNumber(value, device.UnplugSector) || device.UnplugSector == 0) {
        return refuse("unplug= is a sector from 1 to 65535");
      }
      // The virtual drive pulls the interface itself, at its own moment; the USB side follows.
      virtualOptions += ",unplug=" + std::string(value) + ",replug=0";
      virtualKeys = true;
    } else if (key == "unplugbytes") {
      if (!ParseNumber(value, device.UnplugBytes) || device.UnplugBytes == 0) {
        return refuse("unplugbytes= is a number of bytes from 1");
      }
    } else if (key == "unplugat" || key == "replug") {
      double seconds = 0;
      if (!ParseSeconds(value, seconds)) return refuse(key + "= is 0 to 3600 seconds");
      (key == "replug" ? device.ReplugSeconds : device.UnplugSeconds) = seconds;
    } else if (key == "latein" || key == "lateout") {
      if (!ParseLate(value, key == "latein" ? device.LateIn : device.LateOut)) {
        return refuse(key + "=MS@N: the N-th transfer with data, MS ms late");
      }
    } else if (key == "shortin" || key == "shortout") {
      uint32_t& nth = key == "shortin" ? device.ShortIn : device.ShortOut;
      if (!ParseNumber(value, nth) || nth == 0) {
        return refuse(key + "=N: the N-th transfer with data, from 1");
      }
    } else if (key == "detach") {
      if (value != "fail") return refuse("detach= is fail");
      device.DetachFails = true;
    } else if (key == "log") {
      if (value.empty()) return fail("log= needs a file path");
      device.LogPath = value;
    } else if (InterfaceOnlyKey(key)) {
      return fail(key + "= is a key of the virtual interface, not of a drive behind a USB chip");
    } else {
      // Whatever else is the virtual drive's to judge.
      virtualOptions += "," + std::string(item);
      virtualKeys = true;
    }
  }
  if (device.ReplugSeconds >= 0 && device.UnplugSector == 0 && device.UnplugBytes == 0 &&
      device.UnplugSeconds < 0) {
    return fail("replug= needs unplug=, unplugbytes= or unplugat=");
  }
  if (!device.PtyPath.empty()) {
    if (virtualKeys) {
      return fail(
          "pty= is the serial side; the virtual drive's keys (and command=, unplug=) "
          "cannot go with it");
    }
    return true;
  }
  if (!virtualOptions.empty()) virtualOptions.erase(0, 1);
  sim::TOptions options;
  std::string why;
  if (!sim::ParseOptions(virtualOptions, options, why)) return fail(why);
  device.VirtualOptions = virtualOptions;
  return true;
}

}  // namespace

bool ParseFakeUsb(std::string_view text, std::vector<TDeviceConfig>& devices, std::string& error) {
  std::vector<TDeviceConfig> result;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t semicolon = text.find(';', pos);
    if (semicolon == std::string_view::npos) semicolon = text.size();
    const std::string_view item = text.substr(pos, semicolon - pos);
    pos = semicolon + 1;
    if (item.empty()) continue;
    TDeviceConfig device;
    if (!ParseDevice(item, result.size(), device, error)) return false;
    result.push_back(std::move(device));
  }
  devices = std::move(result);
  return true;
}

}  // namespace fakeusb
