// The command line's options, read the same way by the program and by its commands.
#include "app/Options.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace app {
namespace {

// The system's serial ports: ttys on POSIX, COM ports on Windows (libftdi1 is not built there).
#if defined(_WIN32)
constexpr std::string_view kPortKind = "com";
constexpr const char* kInterfaceList = "d2xx[:OPTIONS], virtual[:OPTIONS] or com:PORT[,OPTIONS]";
#else
constexpr std::string_view kPortKind = "tty";
constexpr const char* kInterfaceList =
    "libftdi[:OPTIONS], d2xx[:OPTIONS], virtual[:OPTIONS] or tty:DEVICE[,OPTIONS]";
#endif

bool IsKnownInterface(const std::string& spec) {
  if (spec == "d2xx" || spec == "virtual") return true;
  for (const char* kind : {"virtual:", "d2xx:"}) {
    if (spec.rfind(kind, 0) == 0) return true;
  }
#if !defined(_WIN32)
  if (spec == "libftdi" || spec.rfind("libftdi:", 0) == 0) return true;
#endif
  const std::string port = std::string(kPortKind) + ":";
  return spec.rfind(port, 0) == 0 && spec.size() > port.size();
}

constexpr uint32_t kMaxAckTimeoutMs = 10000;

}  // namespace

bool ReadOptions(int argc, char** argv, const TValueOf& valueOf, const TOptionHandler& handle,
                 std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool hasValue = false;
    if (arg == "--") {
      for (++i; i < argc; ++i) {
        if (!handle(argv[i], "", true, error)) return false;
      }
      return true;
    }
    if (arg.rfind("--", 0) == 0) {
      const auto equals = arg.find('=');
      if (equals != std::string::npos) {
        value = arg.substr(equals + 1);
        arg.resize(equals);
        hasValue = true;
      }
    }
    const TValueKind kind = valueOf(arg);
    if (kind == value_unknown) {
      if (!handle(arg, value, false, error)) return false;
      continue;
    }
    if (kind == value_yes_or_no) {
      if (!hasValue && i + 1 < argc &&
          (std::string_view(argv[i + 1]) == "yes" || std::string_view(argv[i + 1]) == "no")) {
        value = argv[++i];
      }
      if (!handle(arg, value, false, error)) return false;
      continue;
    }
    const bool needsValue = kind == value_required;
    if (needsValue && !hasValue) {
      if (i + 1 >= argc) {
        error = arg + " needs a value";
        return false;
      }
      value = argv[++i];
      hasValue = true;
    }
    if (!needsValue && hasValue) {
      error = arg + " takes no value";
      return false;
    }
    if (!handle(arg, value, false, error)) return false;
  }
  return true;
}

bool ReadOverwrite(const std::string& value, bool& overwrite, std::string& error) {
  if (value.empty() || value == "yes" || value == "no") {
    overwrite = value != "no";
    return true;
  }
  error = "bad value \"" + value + "\" for --overwrite (yes or no, or none for yes)";
  return false;
}

bool ReadGeometry(const std::string& value, sio::TDiskGeometry& geometry, std::string& error) {
  geometry = sio::DensityGeometry(value);
  if (geometry.Tracks != 0) return true;
  uint32_t numbers[4] = {0, 0, 0, 1};
  size_t count = 0;
  size_t pos = 0;
  bool ok = !value.empty();
  while (ok && pos <= value.size() && count < 4) {
    const size_t slash = std::min(value.find('/', pos), value.size());
    const auto [end, ec] =
        std::from_chars(value.data() + pos, value.data() + slash, numbers[count]);
    ok = ec == std::errc() && end == value.data() + slash && slash > pos;
    ++count;
    pos = slash + 1;
  }
  const uint32_t tracks = numbers[0];
  const uint32_t sectors = numbers[1];
  const uint32_t bytes = numbers[2];
  const uint32_t sides = numbers[3];
  ok = ok && pos > value.size() && (count == 3 || count == 4) && tracks >= 1 && tracks <= 255 &&
       sectors >= 1 && sectors <= 65535 && (bytes == 128 || bytes == 256) &&
       (sides == 1 || sides == 2) && tracks * sectors * sides <= 65535;
  if (!ok) {
    error = "bad geometry \"" + value +
            "\" (SD, ED, DD, QD, or TRACKS/SECTORS/BYTES[/SIDES] like 40/18/256/2, sectors of "
            "128 or 256 bytes, one side or two)";
    return false;
  }
  geometry = sio::TDiskGeometry::Of(static_cast<uint8_t>(tracks), static_cast<uint16_t>(sectors),
                                    static_cast<uint16_t>(bytes), static_cast<uint8_t>(sides));
  return true;
}

bool ReadSpeed(const std::string& value, sio::TSpeedChoice& choice, std::string& error) {
  if (value == "auto") {
    choice = {sio::TSpeedChoice::choose_auto, sio::kStandardDivisor};
    return true;
  }
  if (value == "standard") {
    choice = {sio::TSpeedChoice::choose_standard, sio::kStandardDivisor};
    return true;
  }
  uint32_t divisor = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), divisor);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() ||
      divisor > sio::kStandardDivisor) {
    error = "bad speed \"" + value + "\" (auto, standard, or a POKEY divisor from 0 to 40)";
    return false;
  }
  choice = {sio::TSpeedChoice::choose_divisor, static_cast<uint16_t>(divisor)};
  return true;
}

bool TakeLinkOptions(std::string& spec, sio::TLinkTiming& link, std::string& error) {
  // The options follow the kind's ":" (for a serial port, the port and then ",").
  const size_t colon = spec.find(':');
  if (colon == std::string::npos) return true;
  const bool tty = spec.compare(0, colon, kPortKind) == 0;
  size_t start = colon + 1;
  if (tty) {
    const size_t comma = spec.find(',', start);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
  std::vector<std::string> kept;
  size_t pos = start;
  while (pos <= spec.size()) {
    size_t comma = spec.find(',', pos);
    if (comma == std::string::npos) comma = spec.size();
    const std::string item = spec.substr(pos, comma - pos);
    pos = comma + 1;
    if (item.rfind("acktimeout=", 0) != 0) {
      if (!item.empty()) kept.push_back(item);
      continue;
    }
    const std::string value = item.substr(11);
    uint32_t ms = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || ms == 0 ||
        ms > kMaxAckTimeoutMs) {
      error = "bad value \"" + item + "\" in --interface (acktimeout= is 1 to " +
              std::to_string(kMaxAckTimeoutMs) + " milliseconds)";
      return false;
    }
    link.AckTimeoutMs = ms;
  }
  std::string rest = spec.substr(0, tty ? start - 1 : colon);
  for (size_t i = 0; i < kept.size(); ++i) rest += (i == 0 && !tty ? ":" : ",") + kept[i];
  spec = rest;
  return true;
}

bool TakeSerialOption(std::string& spec, std::string& serial, std::string& error) {
  const size_t colon = spec.find(':');
  if (colon == std::string::npos) return true;
  const std::string kind = spec.substr(0, colon);
  if (kind != "libftdi" && kind != "d2xx") return true;
  std::string rest = kind;
  bool first = true;
  size_t pos = colon + 1;
  while (pos <= spec.size()) {
    size_t comma = spec.find(',', pos);
    if (comma == std::string::npos) comma = spec.size();
    const std::string item = spec.substr(pos, comma - pos);
    pos = comma + 1;
    if (item.rfind("serial=", 0) != 0) {
      if (item.empty()) continue;
      rest += first ? ":" : ",";
      rest += item;
      first = false;
      continue;
    }
    const std::string value = item.substr(7);
    // The device list holds up to 16 characters of a serial number.
    const bool printable =
        std::all_of(value.begin(), value.end(), [](char c) { return c > 0x20 && c < 0x7F; });
    if (value.empty() || value.size() > 16 || !printable) {
      error = "bad value \"" + item +
              "\" in --interface (serial= is the device's serial number as the list of FTDI "
              "devices shows it, 1 to 16 characters)";
      return false;
    }
    serial = value;
  }
  spec = rest;
  return true;
}

bool TakeCommandOption(std::string& spec, TCommandChoice& command, std::string& error) {
  const size_t colon = spec.find(':');
  if (colon == std::string::npos) return true;
  const std::string kind = spec.substr(0, colon);
  if (kind != "libftdi" && kind != "d2xx") return true;
  std::string rest = kind;
  bool first = true;
  size_t pos = colon + 1;
  while (pos <= spec.size()) {
    size_t comma = spec.find(',', pos);
    if (comma == std::string::npos) comma = spec.size();
    const std::string item = spec.substr(pos, comma - pos);
    pos = comma + 1;
    if (item.rfind("command=", 0) != 0) {
      if (item.empty()) continue;
      rest += first ? ":" : ",";
      rest += item;
      first = false;
      continue;
    }
    const std::string value = item.substr(8);
    if (value != "rts" && value != "dtr") {
      error = "bad value \"" + item +
              "\" in --interface (command= is rts or dtr: the modem line the interface puts "
              "COMMAND on)";
      return false;
    }
    command = value == "dtr" ? command_on_dtr : command_on_rts;
  }
  spec = rest;
  return true;
}

bool ReadInterface(const std::string& value, std::string& spec, std::string& error) {
  if (!IsKnownInterface(value)) {
    error = "bad value \"" + value + "\" for --interface (" + kInterfaceList + ")";
    return false;
  }
  spec = value;
  return true;
}

std::string InterfaceKind(const std::string& spec) { return spec.substr(0, spec.find(':')); }

void TRescueFlags::ApplyTo(transfer::TRescueOptions& options) const {
  if (Retries >= 0) options.Retries = static_cast<uint8_t>(Retries);
  if (NoReport) options.Report = false;
  if (Json) options.Json = true;
  if (NoPicture) options.Picture = false;
  if (Resume) options.Resume = true;
  if (DiscardPartial) options.DiscardPartial = true;
  if (Geometry.Tracks != 0) options.Geometry = Geometry;
  if (AtxTurns >= 0) options.AtxTurns = static_cast<uint16_t>(AtxTurns);
}

}  // namespace app
