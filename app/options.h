#pragma once
// The command line as the program and its commands read it: "--name value" or "--name=value",
// the --interface values they accept, and the FTDI library such a value stands for.
// Trap: only the names a caller lists as taking a value may carry one; "--name=value" for any
// other is an error, and no argument is ever taken as the value of such a name.
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "platform/FtdiLibrary.h"
#include "sio/protocol.h"
#include "transfer/Rescue.h"

namespace sim {
class TVirtualInterface;
}

namespace app {

// Gets each argument in turn: an option's name with its value (empty when it takes none), or an
// argument that is no option with an empty value. False, with a one-line message, stops reading.
using TOptionHandler =
    std::function<bool(const std::string& arg, const std::string& value, std::string& error)>;

// Reads argv[1] to argv[argc - 1]. A name in takesValue gets the text after "=" or else the next
// argument; a name in yesOrNo gets the text after "=", or the next argument when it is "yes" or
// "no", or else an empty value. False with a one-line message when the line cannot be used.
bool ReadOptions(int argc, char** argv, std::initializer_list<std::string_view> takesValue,
                 const TOptionHandler& handle, std::string& error,
                 std::initializer_list<std::string_view> yesOrNo = {});

// --overwrite's value: none or "yes" is yes, "no" is no; false with a one-line message else.
bool ReadOverwrite(const std::string& value, bool& overwrite, std::string& error);

// --config PATH: true when arg is it; ok false (with a one-line message) for an empty path.
inline constexpr std::string_view kConfigOption = "--config";
bool ReadConfigOption(const std::string& arg, const std::string& value, std::string& path, bool& ok,
                      std::string& error);

// The interface used without --interface: the FTDI library every user of the system has (libftdi1
// on Linux, the vendor's D2XX driver on Windows).
#if defined(_WIN32)
inline constexpr std::string_view kDefaultInterface = "d2xx";
#else
inline constexpr std::string_view kDefaultInterface = "libftdi";
#endif

// Stores an --interface value in spec; false with a one-line message for one it does not know.
bool ReadInterface(const std::string& value, std::string& spec, std::string& error);

// The FTDI library of an --interface value; Virtual is set when it is the virtual interface.
// Link holds what the value says of the link itself (acktimeout=MS).
struct TFtdiChoice {
  std::unique_ptr<platform::TFtdiLibrary> Library;
  sim::TVirtualInterface* Virtual = nullptr;
  sio::TLinkTiming Link;
  bool Missing = false;  // the library asked for is not on this machine (no usable interface)
  std::string Serial;    // serial=TEXT of libftdi and d2xx: the device to open; empty: the first
};

// Takes serial=TEXT out of a libftdi: or d2xx: value (spec becomes the value without it).
// False with a one-line message for an empty or unprintable serial number.
bool TakeSerialOption(std::string& spec, std::string& serial, std::string& error);

// Reads a speed as --speed and the INI's [Rescue] Speed give it: auto, standard, or a POKEY
// divisor from 0 to 40. False with a one-line message for anything else.
bool ReadSpeed(const std::string& value, sio::TSpeedChoice& choice, std::string& error);

// Takes the link's own options (acktimeout=MS, for every kind of interface) out of an
// --interface value: spec becomes the value without them. False with a one-line message for a
// bad value.
bool TakeLinkOptions(std::string& spec, sio::TLinkTiming& link, std::string& error);

// The kind of an --interface value, without its options: "virtual:pace=fast" gives "virtual".
std::string InterfaceKind(const std::string& spec);

// What the command line asks of a rescue beyond the INI's [Rescue] section: --retries N,
// --no-report, --report-json, --no-picture, --resume.
struct TRescueFlags {
  int Retries = -1;  // below 0: the INI's
  bool NoReport = false;
  bool Json = false;
  bool NoPicture = false;
  bool Resume = false;

  // The options after the INI's: what the command line gives replaces it.
  void ApplyTo(transfer::TRescueOptions& options) const;
};

// The names of TRescueFlags that take a value.
inline constexpr std::string_view kRetriesOption = "--retries";

// True when arg is one of TRescueFlags' names; ok false (with a one-line message) for a bad
// value.
bool ReadRescueFlag(const std::string& arg, const std::string& value, TRescueFlags& flags, bool& ok,
                    std::string& error);

}  // namespace app
