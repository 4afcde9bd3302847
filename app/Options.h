#pragma once
// The command line as the program and its commands read it: "--name value" or "--name=value",
// the --interface values they accept, and the FTDI library such a value stands for.
// Trap: only the names the caller says take a value may carry one; "--name=value" for any other
// (an unknown name too) is an error, and no argument is ever taken as the value of such a name.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/FtdiLibrary.h"
#include "sio/Geometry.h"
#include "sio/Protocol.h"
#include "transfer/Rescue.h"

namespace sim {
class TVirtualInterface;
}

namespace app {

// Gets each argument in turn: an option's name with its value (empty when it takes none), or an
// argument that is no option with an empty value; argument is true for what follows "--", which
// is never an option whatever it begins with. False, with a one-line message, stops reading.
using TOptionHandler = std::function<bool(const std::string& arg, const std::string& value,
                                          bool argument, std::string& error)>;

// How an option's name takes its value.
enum TValueKind : uint8_t {
  value_none,       // none: "--name=value" is an error
  value_required,   // the text after "=", or else the next argument
  value_yes_or_no,  // the text after "=", or the next argument when it is "yes" or "no", or none
  value_unknown,    // no option of the command: handed over as it is, with what followed "="
};
// The value kind of a name; value_none for a name that is no option.
using TValueOf = std::function<TValueKind(std::string_view name)>;

// Reads argv[1] to argv[argc - 1], each name's value as valueOf says it takes one; "--" ends the
// options. False with a one-line message when the line cannot be used.
bool ReadOptions(int argc, char** argv, const TValueOf& valueOf, const TOptionHandler& handle,
                 std::string& error);

// --overwrite's value: none or "yes" is yes, "no" is no; false with a one-line message else.
bool ReadOverwrite(const std::string& value, bool& overwrite, std::string& error);

// The interface used without --interface: the FTDI library every user of the system has (libftdi1
// on Linux, the vendor's D2XX driver on Windows).
#if defined(_WIN32)
inline constexpr std::string_view kDefaultInterface = "d2xx";
#else
inline constexpr std::string_view kDefaultInterface = "libftdi";
#endif

// Stores an --interface value in spec; false with a one-line message for one it does not know.
bool ReadInterface(const std::string& value, std::string& spec, std::string& error);

// command=rts|dtr after libftdi: or d2xx:, the modem line that carries COMMAND for this run in
// place of the INI's [Comm] Command (its CommandInverted still holds).
enum TCommandChoice : uint8_t { command_as_settings, command_on_rts, command_on_dtr };

// The FTDI library of an --interface value; Virtual is set when it is the virtual interface.
// Link holds what the value says of the link itself (acktimeout=MS).
struct TFtdiChoice {
  std::unique_ptr<platform::TFtdiLibrary> Library;
  sim::TVirtualInterface* Virtual = nullptr;
  sio::TLinkTiming Link;
  bool Missing = false;  // the library asked for is not on this machine (no usable interface)
  std::string Serial;    // serial=TEXT of libftdi and d2xx: the device to open; empty: the first
  TCommandChoice Command = command_as_settings;
};

// Takes serial=TEXT out of a libftdi: or d2xx: value (spec becomes the value without it).
// False with a one-line message for an empty or unprintable serial number.
bool TakeSerialOption(std::string& spec, std::string& serial, std::string& error);

// Takes command=rts|dtr out of a libftdi: or d2xx: value (spec becomes the value without it).
// False with a one-line message for another value.
bool TakeCommandOption(std::string& spec, TCommandChoice& command, std::string& error);

// Reads a speed as --speed and the INI's [Rescue] Speed give it: auto, standard, or a POKEY
// divisor from 0 to 40. False with a one-line message for anything else.
bool ReadSpeed(const std::string& value, sio::TSpeedChoice& choice, std::string& error);

// Reads a geometry as --geometry and the INI's [Rescue] Geometry give it: SD, ED, DD, QD, or
// TRACKS/SECTORS/BYTES[/SIDES] (sectors of 128 or 256 bytes, one side or two). False with a
// one-line message for anything else.
bool ReadGeometry(const std::string& value, sio::TDiskGeometry& geometry, std::string& error);

// Takes the link's own options (acktimeout=MS, for every kind of interface) out of an
// --interface value: spec becomes the value without them. False with a one-line message for a
// bad value.
bool TakeLinkOptions(std::string& spec, sio::TLinkTiming& link, std::string& error);

// The kind of an --interface value, without its options: "virtual:pace=fast" gives "virtual".
std::string InterfaceKind(const std::string& spec);

// What the command line asks of a rescue beyond the INI's [Rescue] section: --retries N,
// --no-report, --report-json, --no-picture, --resume, --geometry, --atx-turns.
struct TRescueFlags {
  int Retries = -1;  // below 0: the INI's
  bool NoReport = false;
  bool Json = false;
  bool NoPicture = false;
  bool Resume = false;
  bool DiscardPartial = false;
  sio::TDiskGeometry Geometry;  // --geometry; Tracks 0: the INI's
  int AtxTurns = -1;            // --atx-turns; below 0: the default

  // The options after the INI's: what the command line gives replaces it.
  void ApplyTo(transfer::TRescueOptions& options) const;
};

}  // namespace app
