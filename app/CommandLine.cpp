// The options of the program and its commands, declared once: the rows, the parser that reads
// by them and the option lists of the --help texts.
#include "app/CommandLine.h"

#include <charconv>

#include "sim/Options.h"
#include "ui/Config.h"

namespace app {
namespace {

constexpr uint8_t kBatch = command_rescue | command_write;
constexpr char kLastDrive = '4';

// ---- what the options do ----

bool SetInterface(const std::string& value, TCommandLine& line, std::string& error) {
  return ReadInterface(value, line.Interface, error);
}

bool SetSpeed(const std::string& value, TCommandLine& line, std::string& error) {
  line.SpeedGiven = true;
  return ReadSpeed(value, line.Speed, error);
}

bool SetConfig(const std::string& value, TCommandLine& line, std::string& error) {
  if (value.empty()) {
    error = "--config needs the path of an INI file";
    return false;
  }
  line.Config = value;
  return true;
}

bool SetVerbose(const std::string&, TCommandLine& line, std::string&) {
  line.Verbose = true;
  return true;
}

bool SetHelp(const std::string&, TCommandLine& line, std::string&) {
  line.Help = true;
  return true;
}

bool SetVersion(const std::string&, TCommandLine& line, std::string&) {
  line.Version = true;
  return true;
}

bool SetOverwrite(const std::string& value, TCommandLine& line, std::string& error) {
  line.OverwriteGiven = true;
  return ReadOverwrite(value, line.Overwrite, error);
}

bool SetRetries(const std::string& value, TCommandLine& line, std::string& error) {
  uint32_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() ||
      n > ui::TConfig::kMaxRetries) {
    error = "bad value \"" + value + "\" for --retries (0 to " +
            std::to_string(ui::TConfig::kMaxRetries) + " more passes)";
    return false;
  }
  line.Rescue.Retries = static_cast<int>(n);
  return true;
}

bool SetGeometry(const std::string& value, TCommandLine& line, std::string& error) {
  return ReadGeometry(value, line.Rescue.Geometry, error);
}

bool SetNoReport(const std::string&, TCommandLine& line, std::string&) {
  line.Rescue.NoReport = true;
  return true;
}

bool SetJson(const std::string&, TCommandLine& line, std::string&) {
  line.Rescue.Json = true;
  return true;
}

bool SetNoPicture(const std::string&, TCommandLine& line, std::string&) {
  line.Rescue.NoPicture = true;
  return true;
}

bool SetResume(const std::string&, TCommandLine& line, std::string&) {
  line.Rescue.Resume = true;
  return true;
}

bool SetHeadless(const std::string&, TCommandLine& line, std::string&) {
  line.Headless = true;
  return true;
}

bool SetSaveAs(const std::string& value, TCommandLine& line, std::string& error) {
  if (value.empty()) {
    error = "--save-as needs a file name";
    return false;
  }
  line.SaveAs = value;
  return true;
}

bool SetOpen(const std::string& value, TCommandLine& line, std::string& error) {
  if (value.empty()) {
    error = "--open needs a file name";
    return false;
  }
  line.Open = value;
  return true;
}

bool SetOut(const std::string& value, TCommandLine& line, std::string& error) {
  if (value.empty()) {
    error = "--out needs a file name";
    return false;
  }
  line.Out = value;
  return true;
}

bool IsDrive(const std::string& value) {
  return value.size() == 1 && value[0] >= '1' && value[0] <= kLastDrive;
}

bool SetRescueDrive(const std::string& value, TCommandLine& line, std::string& error) {
  if (!IsDrive(value)) {
    error = "bad value \"" + value + "\" for --drive (1 to 4: D1 to D4)";
    return false;
  }
  line.Drive = static_cast<uint8_t>(value[0] - '0');
  return true;
}

bool SetWriteDrive(const std::string& value, TCommandLine& line, std::string& error) {
  if (!IsDrive(value)) {
    error = "--drive " + value + ": the drive is 1 to " + std::string(1, kLastDrive);
    return false;
  }
  line.Drive = static_cast<uint8_t>(value[0] - '0');
  return true;
}

bool SetSeries(const std::string&, TCommandLine& line, std::string&) {
  line.Series = true;
  return true;
}

bool SetImage(const std::string& value, TCommandLine& line, std::string& error) {
  if (!line.Image.empty() || value.empty()) {
    error = "unexpected argument " + value + " (one image at a time)";
    return false;
  }
  line.Image = value;
  return true;
}

bool SetListImage(const std::string& value, TCommandLine& line, std::string& error) {
  if (!line.Image.empty() || value.empty()) {
    error = "unexpected argument " + value + " (one image at a time)";
    return false;
  }
  line.Image = value;
  return true;
}

// The image first, then the files to take out of it.
bool SetExtractArgument(const std::string& value, TCommandLine& line, std::string& error) {
  if (value.empty()) {
    error = "an empty name";
    return false;
  }
  (line.Image.empty() ? line.Image : line.Files.emplace_back()) = value;
  return true;
}

bool SetTo(const std::string& value, TCommandLine& line, std::string& error) {
  if (value.empty()) {
    error = "--to needs a folder";
    return false;
  }
  line.To = value;
  return true;
}

bool SetLong(const std::string&, TCommandLine& line, std::string&) {
  line.Long = true;
  return true;
}

bool SetListJson(const std::string&, TCommandLine& line, std::string&) {
  line.ListJson = true;
  return true;
}

bool SetFormat(const std::string&, TCommandLine& line, std::string&) {
  line.Write.Format = true;
  return true;
}

bool SetVerify(const std::string&, TCommandLine& line, std::string&) {
  line.Write.Verify = true;
  return true;
}

// ---- the help of --interface ----

// The interfaces this build has: libftdi1 and ttys on POSIX, COM ports on Windows; the virtual
// drive on both. The window lists them with what each takes; the commands name them.
#if defined(_WIN32)
constexpr std::string_view kWindowInterfaces = "d2xx|virtual[:OPTIONS]|com:PORT[,OPTIONS]";
constexpr const char* kInterfaceKinds =
    "the interface to use (default d2xx):\n"
    "d2xx     the first FTDI interface, through the vendor's D2XX\n"
    "         library; d2xx:serial=TEXT the one with that serial number,\n"
    "         as the list of FTDI devices shows it\n";
constexpr const char* kInterfacePorts =
    "com      a serial port of the system, as com:COM3; OPTIONS:\n"
    "         command=modem (COMMAND on RTS or DTR, the default) or\n"
    "         command=none\n"
    "every kind also takes acktimeout=MS (after \":\", or after the\n"
    "port and \",\"): how long an acknowledge may take, for a slow\n"
    "link (default 50)";
constexpr const char* kCommandInterfaces =
    "d2xx (default), virtual[:OPTIONS] or com:PORT[,OPTIONS],\n"
    "as for the window (see pelmo --help)";
#else
constexpr std::string_view kWindowInterfaces =
    "libftdi|d2xx|virtual[:OPTIONS]|tty:DEVICE[,OPTIONS]";
constexpr const char* kInterfaceKinds =
    "the interface to use (default libftdi):\n"
    "libftdi  the first FTDI interface, through libftdi1;\n"
    "         libftdi:serial=TEXT the one with that serial number, as\n"
    "         the list of FTDI devices shows it\n"
    "d2xx     the first FTDI interface, through the vendor's D2XX\n"
    "         library; d2xx:serial=TEXT as for libftdi\n";
constexpr const char* kInterfacePorts =
    "tty      a serial port of the system (a bare name means /dev/NAME);\n"
    "         OPTIONS: command=modem (COMMAND on RTS or DTR, the default)\n"
    "         or command=none\n"
    "every kind also takes acktimeout=MS (after \":\", or after the\n"
    "tty's device and \",\"): how long an acknowledge may take, for a slow\n"
    "link (default 50)";
constexpr const char* kCommandInterfaces =
    "libftdi (default), d2xx, virtual[:OPTIONS] or tty:DEVICE[,OPTIONS],\n"
    "as for the window (see pelmo --help)";
#endif
// What the shell offers for --interface (a build with completion is a POSIX one).
constexpr std::string_view kInterfaceWords =
    "libftdi libftdi:serial= d2xx d2xx:serial= virtual virtual: tty:";

// The virtual interface among the kinds: the help of its keys comes from their table in sim/.
std::string WindowInterfaceHelp() {
  constexpr size_t kKindColumn = 9;  // after "virtual  "
  constexpr size_t kWidth = 58;      // the kinds' lines end at column 89
  std::string virtualKind = "virtual  ";
  for (const char c : sim::OptionsHelp(kWidth)) {
    virtualKind += c;
    if (c == '\n') virtualKind.append(kKindColumn, ' ');
  }
  return kInterfaceKinds + virtualKind + "\n" + kInterfacePorts;
}

// ---- the rows ----

std::vector<TOptionRow> MakeRows() {
  const std::string commandInterfaces = kCommandInterfaces;
  return {
      // pelmo [OPTIONS]: the window, or the headless program.
      {command_window, "--interface", value_required, kWindowInterfaces, SetInterface,
       complete_interface, WindowInterfaceHelp(), kInterfaceWords},
      {command_window, "--speed", value_required, "SPEED", SetSpeed, complete_words,
       "the speed a disk is read at: auto (the default; the INI's [Rescue]\n"
       "Speed), the fastest the drive answers at; standard (POKEY divisor\n"
       "40); or a divisor from 0 to 40 that the drive takes",
       "auto standard"},
      {command_window, "--retries", value_required, "N", SetRetries, complete_nothing,
       "after the first pass, up to N more passes (0 to 99) over the\n"
       "sectors still bad, each with its recovery step (default 0, the\n"
       "INI's [Rescue] Retries); a good sector is never read again"},
      {command_window, "--no-report", value_none, "", SetNoReport, complete_nothing,
       "no report NAME.txt beside the image (the INI's [Rescue] Report=0)"},
      {command_window, "--report-json", value_none, "", SetJson, complete_nothing,
       "the report also as JSON, NAME.json beside the image"},
      {command_window, "--no-picture", value_none, "", SetNoPicture, complete_nothing,
       "no picture NAME.png of the sector map beside the image (the INI's\n"
       "[Rescue] Picture=0)"},
      {command_window, "--resume", value_none, "", SetResume, complete_nothing,
       "when NAME.partial.atr and its report lie beside the image chosen,\n"
       "keep their good sectors and read only the rest (the window asks)"},
      {command_window, "--headless", value_none, "", SetHeadless, complete_nothing,
       "no window: keys come from stdin, one byte per key the program waits\n"
       "for (a line end is ENTER, end of input closes the program); the\n"
       "screen's lines go to stderr"},
      {command_window, "--save-as", value_required, "PATH", SetSaveAs, complete_image,
       "with --headless: the file the save dialog answers (none: cancelled)"},
      {command_window, "--open", value_required, "PATH", SetOpen, complete_image,
       "with --headless: the file the open dialog answers (W in the menu\n"
       "writes it to the disk; none: cancelled)"},
      {command_window, "--overwrite", value_yes_or_no, "[yes|no]", SetOverwrite, complete_words,
       "with --headless: the answer to the overwrite question, and to\n"
       "the question before a disk is written (none: yes; without the\n"
       "option: no)",
       "yes no"},
      {command_window, "--config", value_required, "PATH", SetConfig, complete_settings,
       "the settings file (INI) to use instead of the default one: the INI\n"
       "beside the program (same name, .ini) when it is there or its\n"
       "folder is writable, else ~/.config/pelmo/pelmo.ini (or\n"
       "$XDG_CONFIG_HOME/pelmo/pelmo.ini); --version names the one used"},
      {command_window, "--verbose", value_none, "", SetVerbose, complete_nothing,
       "the program's own diagnostic lines on stdout (the headless\n"
       "program always has them)"},
      {command_window, "--help", value_none, "", SetHelp, complete_nothing,
       "show this text and exit", "", "-h"},
      {command_window, "--version", value_none, "", SetVersion, complete_nothing,
       "show the program's name and version and exit"},

      // pelmo rescue: one disk into an image, or a series of them.
      {command_rescue, "--out", value_required, "FILE", SetOut, complete_image,
       "the image to write: FILE.atr (ATR, the default when the name has\n"
       "no extension) or FILE.xfd (raw XFD, single and enhanced density\n"
       "only); its folder must exist and be writable"},
      {command_rescue, "--drive", value_required, "N", SetRescueDrive, complete_words,
       "the drive to read, 1 to 4 (default 1: D1)", "1 2 3 4"},
      {command_rescue, "--series", value_none, "", SetSeries, complete_nothing,
       "disk after disk: FILE is a pattern with one number, as printf's\n"
       "%d, %3d or %03d writes it ('disks/disk-%03d.atr'); after each disk\n"
       "the command waits for the next one (the drive not ready, then\n"
       "ready again: the disk taken out, a new one in and the door\n"
       "closed; or ENTER on a terminal), names taken already are passed\n"
       "by (unless --overwrite); Ctrl-C between two disks ends the series\n"
       "with a summary of every file and its counts"},
      {command_rescue, "--overwrite", value_yes_or_no, "[yes|no]", SetOverwrite, complete_words,
       "replace FILE when it exists (without, or no: it is left\n"
       "alone)",
       "yes no"},
      {command_rescue, "--speed", value_required, "SPEED", SetSpeed, complete_words,
       "auto (the default; the INI's [Rescue] Speed): the fastest the\n"
       "drive answers at (an ultra-speed drive's divisor, or XF551-style);\n"
       "standard: POKEY divisor 40 only; or a divisor from 0 to 40 that\n"
       "the drive takes",
       "auto standard"},
      {command_rescue, "--retries", value_required, "N", SetRetries, complete_nothing,
       "after the first pass, up to N more passes (0 to 99) over the\n"
       "sectors still bad, each with its recovery step (default 0; the\n"
       "INI's [Rescue] Retries); a good sector is never read again"},
      {command_rescue, "--geometry", value_required, "GEOMETRY", SetGeometry, complete_words,
       "read the disk in this geometry whatever the drive reports: SD,\n"
       "ED, DD, QD (two sides of DD), or TRACKS/SECTORS/BYTES[/SIDES] like\n"
       "40/18/256/2 (default: the drive's; the INI's [Rescue] Geometry)",
       "SD ED DD QD"},
      {command_rescue, "--no-report", value_none, "", SetNoReport, complete_nothing,
       "no report FILE.txt beside the image (INI: [Rescue] Report=0)"},
      {command_rescue, "--report-json", value_none, "", SetJson, complete_nothing,
       "the report also as JSON, FILE.json beside the image"},
      {command_rescue, "--no-picture", value_none, "", SetNoPicture, complete_nothing,
       "no picture FILE.png of the sector map (INI: [Rescue] Picture=0)"},
      {command_rescue, "--resume", value_none, "", SetResume, complete_nothing,
       "keep the good sectors of FILE.partial.atr (and its report\n"
       "FILE.partial.txt) left by an interrupted rescue, read the rest"},
      {command_rescue, "--interface", value_required, "SPEC", SetInterface, complete_interface,
       commandInterfaces + "; with serial=TEXT\n"
                           "(d2xx:serial=TEXT, libftdi:serial=TEXT) the interface with that\n"
                           "serial number, so that commands on two interfaces can run at\n"
                           "the same time",
       kInterfaceWords},

      // pelmo write: an image back to a disk.
      {command_write, "IMAGE", value_none, "", SetImage, complete_image,
       "an ATR image, or a raw XFD image for a name ending in .xfd; its\n"
       "format (SD, ED, DD or QD) is the smallest that holds its sectors\n"
       "(an ATX image is refused: a stock drive cannot write its\n"
       "duplicate or weak sectors)"},
      {command_write, "--format", value_none, "", SetFormat, complete_nothing,
       "format the disk to the image's format first (the drive's PERCOM\n"
       "block set to it where the drive has one; a 1050 formats ED with\n"
       "its enhanced-density format); bad sectors found end the command"},
      {command_write, "--verify", value_none, "", SetVerify, complete_nothing,
       "read every written sector back and compare it with the image"},
      {command_write, "--speed", value_required, "SPEED", SetSpeed, complete_words,
       "auto (the default; the INI's [Rescue] Speed), standard, or a\n"
       "POKEY divisor from 0 to 40, as for pelmo rescue",
       "auto standard"},
      {command_write, "--drive", value_required, "N", SetWriteDrive, complete_words,
       "the drive to write to, 1 to 4 (default 1)", "1 2 3 4"},
      {command_write, "--interface", value_required, "SPEC", SetInterface, complete_interface,
       commandInterfaces, kInterfaceWords},

      // pelmo ls: the files of an image.
      {command_ls, "IMAGE", value_none, "", SetListImage, complete_read_image,
       "an ATR image, a raw XFD image for a name ending in .xfd, or an\n"
       "ATX image (a file over a sector no copy of which reads clean is\n"
       "damaged)"},
      {command_ls, "--long", value_none, "", SetLong, complete_nothing,
       "each file's sectors and, for a damaged one, why; the DOS and its\n"
       "free sectors first"},
      {command_ls, "--json", value_none, "", SetListJson, complete_nothing,
       "the listing as JSON on stdout"},

      // pelmo extract: files copied out of an image.
      {command_extract, "IMAGE", value_none, "", SetExtractArgument, complete_read_image,
       "the image (ATR, XFD for a name ending in .xfd, or ATX), then the files\n"
       "to copy (their names or paths as pelmo ls shows them, in any\n"
       "letter case; without any: every file)"},
      {command_extract, "--to", value_required, "DIR", SetTo, complete_folder,
       "the folder to copy into (default: the current one; made when it\n"
       "is missing); a subdirectory of the disk becomes a folder in it"},
      {command_ls | command_extract, "--help", value_none, "", SetHelp, complete_nothing, "", "",
       "-h"},

      // Both commands'.
      {kBatch, "--config", value_required, "PATH", SetConfig, complete_settings,
       "the settings file to use (default: see pelmo --help)"},
      {kBatch, "--verbose", value_none, "", SetVerbose, complete_nothing,
       "the program's own diagnostic lines on stdout"},
      {kBatch, "--help", value_none, "", SetHelp, complete_nothing, "", "", "-h"},
  };
}

bool IsOptionName(std::string_view name) { return !name.empty() && name.front() == '-'; }

// The row of command that a name on the command line stands for, or none.
const TOptionRow* FindRow(TCommandSet command, std::string_view name) {
  for (const TOptionRow& row : OptionRows()) {
    if ((row.Commands & command) != 0 && IsOptionName(row.Name) &&
        (row.Name == name || (!row.Short.empty() && row.Short == name))) {
      return &row;
    }
  }
  return nullptr;
}

// The row of command's arguments, or none when it takes none.
const TOptionRow* ArgumentRow(TCommandSet command) {
  for (const TOptionRow& row : OptionRows()) {
    if ((row.Commands & command) != 0 && !IsOptionName(row.Name)) return &row;
  }
  return nullptr;
}

}  // namespace

std::string_view CommandWord(TCommandSet command) {
  switch (command) {
    case command_rescue:
      return "rescue";
    case command_write:
      return "write";
    case command_ls:
      return "ls";
    case command_extract:
      return "extract";
    case command_window:
      break;
  }
  return "";
}

const std::vector<TOptionRow>& OptionRows() {
  static const std::vector<TOptionRow> rows = MakeRows();
  return rows;
}

bool ReadCommandLine(int argc, char** argv, TCommandSet command, TCommandLine& line,
                     std::string& error) {
  const TOptionRow* argument = ArgumentRow(command);
  const auto valueOf = [command](std::string_view name) {
    const TOptionRow* row = FindRow(command, name);
    return row != nullptr ? row->Value : value_none;
  };
  const auto handle = [&](const std::string& arg, const std::string& value, std::string& message) {
    if (const TOptionRow* row = FindRow(command, arg)) return row->Apply(value, line, message);
    if (IsOptionName(arg) && (arg.size() > 1 || argument == nullptr)) {
      message = "unknown option " + arg;
      return false;
    }
    if (argument == nullptr) {
      message = "unexpected argument " + arg;
      return false;
    }
    return argument->Apply(arg, line, message);
  };
  return ReadOptions(argc, argv, valueOf, handle, error);
}

std::string OptionHelp(TCommandSet command) {
  constexpr size_t kHelpColumn = 22;
  // A name and value this wide or wider puts its help on the next line.
  constexpr size_t kLongHead = 30;
  std::string text;
  for (const TOptionRow& row : OptionRows()) {
    if ((row.Commands & command) == 0 || row.Help.empty()) continue;
    std::string head = "  " + std::string(row.Name);
    if (!row.Shown.empty()) head += " " + std::string(row.Shown);
    if (head.size() + 2 <= kHelpColumn) {
      head.resize(kHelpColumn, ' ');
    } else if (head.size() < kLongHead) {
      head += "  ";
    } else {
      head += "\n" + std::string(kHelpColumn, ' ');
    }
    text += head;
    for (const char c : row.Help) {
      text += c;
      if (c == '\n') text.append(kHelpColumn, ' ');
    }
    text += '\n';
  }
  return text;
}

}  // namespace app
