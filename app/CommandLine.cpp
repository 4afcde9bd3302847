// The options of the program and its commands, declared once: the rows, the parser that reads
// by them and the option lists of the --help texts.
#include "app/CommandLine.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "platform/Version.h"
#include "transfer/AtxTrack.h"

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

bool SetQuiet(const std::string&, TCommandLine& line, std::string&) {
  line.Quiet = true;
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

bool SetAtxTurns(const std::string& value, TCommandLine& line, std::string& error) {
  uint32_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || n < 5 ||
      n > 1000) {
    error = "bad value \"" + value + "\" for --atx-turns (5 to 1000 turns of the disk a track)";
    return false;
  }
  line.Rescue.AtxTurns = static_cast<int>(n);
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

bool SetDiscardPartial(const std::string&, TCommandLine& line, std::string&) {
  line.Rescue.DiscardPartial = true;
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

bool SetCatalog(const std::string& value, TCommandLine& line, std::string& error) {
  if (value.empty()) {
    error = "--catalog needs the path of an SQLite file or a postgresql:// URL";
    return false;
  }
  line.Catalog = value;
  return true;
}

bool SetNoCatalog(const std::string&, TCommandLine& line, std::string&) {
  line.NoCatalog = true;
  return true;
}

bool SetLabel(const std::string& value, TCommandLine& line, std::string&) {
  line.Label = value;
  return true;
}

bool SetSide(const std::string& value, TCommandLine& line, std::string& error) {
  if (value != "A" && value != "B" && value != "a" && value != "b") {
    error = "bad value \"" + value + "\" for --side (A or B)";
    return false;
  }
  line.Side = value == "a" ? "A" : value == "b" ? "B" : value;
  return true;
}

bool SetNote(const std::string& value, TCommandLine& line, std::string&) {
  line.Note = value;
  return true;
}

// The action first, then show's disk number.
bool SetCatalogArgument(const std::string& value, TCommandLine& line, std::string& error) {
  if (line.Action.empty()) {
    if (value != "list" && value != "show" && value != "find" && value != "dupes" &&
        value != "export") {
      error = "unknown catalog action " + value + " (list, show, find, dupes or export)";
      return false;
    }
    line.Action = value;
    return true;
  }
  if (line.Action == "show" && line.DiskNumber.empty()) {
    line.DiskNumber = value;
    return true;
  }
  error = "unexpected argument " + value;
  return false;
}

bool SetFindFile(const std::string& value, TCommandLine& line, std::string& error) {
  if (value.empty()) {
    error = "--file needs a name (a pattern with * and ?)";
    return false;
  }
  line.FindFile = value;
  return true;
}

bool SetFindHash(const std::string& value, TCommandLine& line, std::string& error) {
  const bool hex =
      !value.empty() && value.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
  if (!hex) {
    error = "bad value \"" + value + "\" for --hash (a CRC-32, MD5, SHA-1 or SHA-256 in hex)";
    return false;
  }
  line.FindHash = value;
  return true;
}

bool SetFindLabel(const std::string& value, TCommandLine& line, std::string& error) {
  if (value.empty()) {
    error = "--label needs a text (a pattern with * and ?)";
    return false;
  }
  line.FindLabel = value;
  return true;
}

bool SetCsv(const std::string&, TCommandLine& line, std::string&) {
  line.Csv = true;
  return true;
}

bool SetImages(const std::string& value, TCommandLine& line, std::string& error) {
  if (value.empty()) {
    error = "an empty image name";
    return false;
  }
  line.Images.push_back(value);
  return true;
}

bool SetDat(const std::string& value, TCommandLine& line, std::string& error) {
  if (value.empty()) {
    error = "--dat needs a DAT file or a folder of them";
    return false;
  }
  line.Dats.push_back(value);
  return true;
}

bool SetLibrary(const std::string& value, TCommandLine& line, std::string& error) {
  if (value.empty()) {
    error = "--library needs a folder of images";
    return false;
  }
  line.Library = value;
  return true;
}

bool SetYes(const std::string&, TCommandLine& line, std::string&) {
  line.Yes = true;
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
    "         as the list of FTDI devices shows it; command=rts|dtr the\n"
    "         line COMMAND goes on (default: the INI's [Comm] Command)\n";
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
    "         the list of FTDI devices shows it; command=rts|dtr the line\n"
    "         COMMAND goes on (default: the INI's [Comm] Command)\n"
    "d2xx     the first FTDI interface, through the vendor's D2XX\n"
    "         library; d2xx:serial=TEXT and command= as for libftdi\n";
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
constexpr std::string_view kInterfaceWords = "libftdi libftdi: d2xx d2xx: virtual virtual: tty:";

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

// The table of every option: data, however long.
std::vector<TOptionRow> MakeRows() {  // NOLINT(readability-function-size)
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
      {command_window, "--discard-partial", value_none, "", SetDiscardPartial, complete_nothing,
       "read the disk anew although NAME.partial.atr lies beside the image\n"
       "chosen (without it or --resume, the headless program reads nothing\n"
       "then); the partial image goes only once an image holds every\n"
       "sector it holds good"},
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
       "folder is writable and no system folder (/usr, /opt), else\n"
       "~/.config/pelmo/pelmo.ini (or $XDG_CONFIG_HOME/pelmo/pelmo.ini);\n"
       "--version names the one used"},
      {command_window, "--verbose", value_none, "", SetVerbose, complete_nothing,
       "the program's own diagnostic lines on stdout (the headless\n"
       "program always has them)"},
      {command_window, "--help", value_none, "", SetHelp, complete_nothing,
       "show this text and exit", "", "-h"},
      {command_window, "--version", value_none, "", SetVersion, complete_nothing,
       "show the program's name and version and exit", "", "-V"},

      // pelmo rescue: one disk into an image, or a series of them.
      {command_rescue, "--out", value_required, "FILE", SetOut, complete_image,
       "the image to write: FILE.atr (ATR, the default when the name has\n"
       "no extension), FILE.xfd (raw XFD, single and enhanced density\n"
       "only) or FILE.atx (ATX: a copy-protected disk's tracks as they\n"
       "are, for emulators); its folder must exist and be writable",
       "", "-o"},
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
       "alone, and so is a file that appears there during the reading:\n"
       "the image then goes beside it, FILE-2.atr)",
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
      {command_rescue, "--atx-turns", value_required, "N", SetAtxTurns, complete_nothing,
       "an ATX image (FILE.atx): spend at most N turns of the disk (5 to\n"
       "1000) on each track finding its sectors' copies, places and weak\n"
       "bytes (default " +
           std::to_string(transfer::kDefaultAtxTurns) + ")"},
      {command_rescue, "--no-report", value_none, "", SetNoReport, complete_nothing,
       "no report FILE.txt beside the image (INI: [Rescue] Report=0)"},
      {command_rescue, "--report-json", value_none, "", SetJson, complete_nothing,
       "the report also as JSON, FILE.json beside the image"},
      {command_rescue, "--no-picture", value_none, "", SetNoPicture, complete_nothing,
       "no picture FILE.png of the sector map (INI: [Rescue] Picture=0)"},
      {command_rescue, "--resume", value_none, "", SetResume, complete_nothing,
       "keep the good sectors of FILE.partial.atr (and its report\n"
       "FILE.partial.txt) left by an interrupted rescue, read the rest;\n"
       "the disk must be the one it was read from"},
      {command_rescue, "--discard-partial", value_none, "", SetDiscardPartial, complete_nothing,
       "read the disk anew although FILE.partial.atr is there (without it\n"
       "or --resume, nothing is read while a partial image is there); the\n"
       "partial image goes only once an image holds every sector it holds\n"
       "good"},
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
      {command_write, "--yes", value_none, "", SetYes, complete_nothing,
       "write over a disk that holds data without asking (without it the\n"
       "question is asked on a terminal, and refused where there is none)"},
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

      // pelmo identify: images told apart as known dumps or new finds.
      {command_identify, "IMAGE", value_none, "", SetImages, complete_image,
       "the images to identify (ATR, or XFD for a name ending in .xfd);\n"
       "a report NAME.txt beside one tells its bad sectors"},
      {command_identify, "--dat", value_required, "FILE", SetDat, complete_dat,
       "a list of known dumps (a Logiqx XML DAT, as TOSEC's), or a folder\n"
       "of them (read with its subfolders); may be given again; without\n"
       "it, the folder of the INI's [Catalog] Dats"},
      {command_identify, "--library", value_required, "DIR", SetLibrary, complete_folder,
       "a folder of known-good ATR and XFD images (with its subfolders):\n"
       "those that agree with every good sector of an image are named"},
      {command_identify, "--config", value_required, "PATH", SetConfig, complete_settings,
       "the settings file whose [Catalog] Dats is read (default: see\n"
       "pelmo --help)"},

      // pelmo merge: one image from several reads of one disk.
      {command_merge, "IMAGE", value_none, "", SetImages, complete_image,
       "two or more reads of one disk (ATR or XFD), each with its report\n"
       "NAME.txt beside it, which tells its good sectors"},
      {command_merge, "--out", value_required, "FILE", SetOut, complete_image,
       "the merged image: FILE.atr, or FILE.xfd; its report FILE.txt\n"
       "beside it"},
      {command_merge, "--library", value_required, "DIR", SetLibrary, complete_folder,
       "a folder of known-good images: the sectors no read got are taken\n"
       "from one that agrees with every sector that was read"},
      {command_merge, "--overwrite", value_yes_or_no, "[yes|no]", SetOverwrite, complete_words,
       "replace FILE when it exists (without, or no: it is left alone)", "yes no"},

      // The catalog, for the rescue and the write.
      {kBatch | command_merge, "--catalog", value_required, "PATH|URL", SetCatalog,
       complete_nothing,
       "the catalog the disk is added to: an SQLite file, or a PostgreSQL\n"
       "server's postgresql://USER@HOST/DB URL (default: the INI's\n"
       "[Catalog] Database, else ~/.local/share/pelmo/catalog.db)"},
      {kBatch | command_merge, "--no-catalog", value_none, "", SetNoCatalog, complete_nothing,
       "the disk is not added to the catalog (INI: [Catalog] Enabled=0)"},
      {kBatch | command_merge, "--label", value_required, "TEXT", SetLabel, complete_nothing,
       "the disk's label, as written on it, for the catalog; in a series\n"
       "a %d (%3d, %03d) in it is the disk's number, as in FILE"},
      {kBatch | command_merge, "--side", value_required, "A|B", SetSide, complete_words,
       "the side of the disk, for the catalog", "A B"},
      {kBatch | command_merge, "--note", value_required, "TEXT", SetNote, complete_nothing,
       "a note on the disk, for the catalog"},

      // pelmo catalog: the disks of the collection.
      {command_catalog, "ACTION", value_none, "", SetCatalogArgument, complete_words,
       "list: every disk; show N: disk N with its files; find: the disks\n"
       "with a file, a hash or a label; dupes: disks with the same data and\n"
       "files on several disks; export: every disk with its files",
       "list show find dupes export"},
      {command_catalog, "--file", value_required, "PATTERN", SetFindFile, complete_nothing,
       "find: the disks with a file of that name (* any text, ? one\n"
       "character, in any case; with a \"/\" the whole path is matched)"},
      {command_catalog, "--hash", value_required, "HEX", SetFindHash, complete_nothing,
       "find: the disks whose image, data or a file has that CRC-32, MD5,\n"
       "SHA-1 or SHA-256"},
      {command_catalog, "--label", value_required, "PATTERN", SetFindLabel, complete_nothing,
       "find: the disks whose label matches (* and ?, in any case)"},
      {command_catalog, "--csv", value_none, "", SetCsv, complete_nothing,
       "export: one line a disk, comma-separated, with a header line"},
      {command_catalog, "--json", value_none, "", SetListJson, complete_nothing,
       "export: every disk with its files as JSON (the default)"},
      {command_catalog, "--catalog", value_required, "PATH|URL", SetCatalog, complete_nothing,
       "the catalog to read: an SQLite file or a postgresql:// URL\n"
       "(default: the INI's [Catalog] Database, else\n"
       "~/.local/share/pelmo/catalog.db)"},
      {command_catalog, "--config", value_required, "PATH", SetConfig, complete_settings,
       "the settings file to use (default: see pelmo --help)"},

      {command_ls | command_extract | command_identify | command_merge | command_catalog, "--help",
       value_none, "", SetHelp, complete_nothing, "show this text and exit", "", "-h"},
      {command_ls | command_extract | command_identify | command_merge | command_catalog,
       "--version", value_none, "", SetVersion, complete_nothing,
       "show the program's name and version and exit", "", "-V"},

      // Both commands'.
      {kBatch, "--config", value_required, "PATH", SetConfig, complete_settings,
       "the settings file to use (default: see pelmo --help)"},
      {kBatch, "--verbose", value_none, "", SetVerbose, complete_nothing,
       "the program's own diagnostic lines on stdout"},
      {kBatch, "--quiet", value_none, "", SetQuiet, complete_nothing,
       "only what went wrong and the last line on stderr: no screen\n"
       "lines, no progress bar"},
      {kBatch, "--help", value_none, "", SetHelp, complete_nothing, "show this text and exit", "",
       "-h"},
      {kBatch, "--version", value_none, "", SetVersion, complete_nothing,
       "show the program's name and version and exit", "", "-V"},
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

// The edits that make one name the other (a letter added, dropped, changed or two swapped).
size_t Distance(std::string_view a, std::string_view b) {
  std::vector<size_t> before(b.size() + 1);
  std::vector<size_t> last(b.size() + 1);
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) last[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t change = last[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      row[j] = std::min({last[j] + 1, row[j - 1] + 1, change});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        row[j] = std::min(row[j], before[j - 2] + 1);
      }
    }
    before.swap(last);
    last.swap(row);
  }
  return last[b.size()];
}

// The option of command that name was most likely meant for: the only one it begins, or the
// nearest by a few edits; empty when none is near.
std::string_view NearestOption(TCommandSet command, std::string_view name) {
  std::string_view prefixed;
  size_t prefixes = 0;
  std::string_view nearest;
  size_t best = SIZE_MAX;
  for (const TOptionRow& row : OptionRows()) {
    if ((row.Commands & command) == 0 || !IsOptionName(row.Name)) continue;
    if (name.size() > 3 && row.Name.rfind(name, 0) == 0 && row.Name != prefixed) {
      prefixed = row.Name;
      ++prefixes;
    }
    const size_t distance = Distance(name, row.Name);
    // A third of the name may be wrong ("--retry" for "--retries"), at least one letter.
    const size_t allowed = std::max<size_t>(1, row.Name.size() / 3);
    if (distance <= allowed && distance < best) {
      best = distance;
      nearest = row.Name;
    }
  }
  return prefixes == 1 ? prefixed : nearest;
}

// What is said of a name that is no option of command: whose option it is, or the one it was
// probably meant to be.
std::string UnknownOption(TCommandSet command, const std::string& name) {
  std::string owners;
  for (const TCommandSet other : kCommands) {
    if (other == command || FindRow(other, name) == nullptr) continue;
    const std::string word(CommandWord(other));
    owners += (owners.empty() ? "" : " and ") +
              (word.empty() ? std::string("pelmo itself") : "pelmo " + word);
  }
  if (!owners.empty()) return name + " belongs to " + owners;
  const std::string_view nearest = NearestOption(command, name);
  if (!nearest.empty())
    return "unknown option " + name + ": did you mean " + std::string(nearest) + "?";
  return "unknown option " + name;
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
    case command_catalog:
      return "catalog";
    case command_identify:
      return "identify";
    case command_merge:
      return "merge";
    case command_window:
      break;
  }
  return "";
}

std::vector<TInterfaceKeys> InterfaceKeys() {
  return {{"libftdi", "serial= command= acktimeout=", "rts dtr"},
          {"d2xx", "serial= command= acktimeout=", "rts dtr"},
          {"tty", "command= acktimeout=", "modem none"}};
}

const std::vector<TOptionRow>& OptionRows() {
  static const std::vector<TOptionRow> rows = MakeRows();
  return rows;
}

bool ReadCommandLine(int argc, char** argv, TCommandSet command, TCommandLine& line,
                     std::string& error) {
  const TOptionRow* argument = ArgumentRow(command);
  const auto valueOf = [command, argument](std::string_view name) {
    if (const TOptionRow* row = FindRow(command, name)) return row->Value;
    const bool option = IsOptionName(name) && (name.size() > 1 || argument == nullptr);
    return option ? value_unknown : value_none;
  };
  const auto handle = [&](const std::string& arg, const std::string& value, bool plain,
                          std::string& message) {
    if (!plain) {
      if (const TOptionRow* row = FindRow(command, arg)) return row->Apply(value, line, message);
      if (IsOptionName(arg) && (arg.size() > 1 || argument == nullptr)) {
        message = UnknownOption(command, arg);
        return false;
      }
    }
    if (argument == nullptr) {
      message = "unexpected argument " + arg;
      return false;
    }
    return argument->Apply(arg, line, message);
  };
  return ReadOptions(argc, argv, valueOf, handle, error);
}

int CommandAt(int argc, char** argv, TCommandSet& command) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--" || !IsOptionName(arg)) {
      for (const TCommandSet each : kCommands) {
        if (each != command_window && arg == CommandWord(each)) {
          command = each;
          return i;
        }
      }
      return 0;
    }
    if (arg.find('=') != std::string_view::npos) continue;
    // The value an option takes is passed by, whichever command's option it is.
    for (const TOptionRow& row : OptionRows()) {
      if (!IsOptionName(row.Name) || (row.Name != arg && row.Short != arg)) continue;
      const bool next = i + 1 < argc;
      if (row.Value == value_required ||
          (row.Value == value_yes_or_no && next &&
           (std::string_view(argv[i + 1]) == "yes" || std::string_view(argv[i + 1]) == "no"))) {
        ++i;
      }
      break;
    }
  }
  return 0;
}

std::string VersionText() {
  return std::string(platform::kProductName) + " " + platform::kFileVersion +
         "\nsettings: " + ui::TConfig::DefaultPath() + "\n";
}

std::string OptionHelp(TCommandSet command) {
  constexpr size_t kHelpColumn = 22;
  // A name and value this wide or wider puts its help on the next line.
  constexpr size_t kLongHead = 30;
  std::string text;
  for (const TOptionRow& row : OptionRows()) {
    if ((row.Commands & command) == 0 || row.Help.empty()) continue;
    std::string head = "  ";
    if (!row.Short.empty()) head += std::string(row.Short) + ", ";
    head += std::string(row.Name);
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
