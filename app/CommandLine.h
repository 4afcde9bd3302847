#pragma once
// TCommandLine and the one table of options that fills it: each row declares an option of some
// commands (name, value, help, completion, what it does); the commands' parsers, the option lists
// of their --help texts and the shell completion (packaging/mkcompletion.cpp) all come from it.
// Trap: one name in two commands is two rows, as their help differs; they must agree on the value
// and the completion (the completion's generator refuses rows that do not).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/Options.h"
#include "sio/Protocol.h"
#include "transfer/Write.h"

namespace app {

// The program (pelmo [OPTIONS], the window or the headless program) and its commands (pelmo
// COMMAND [OPTIONS]); a row's Commands is a set of them.
enum TCommandSet : uint8_t {
  command_window = 1,
  command_rescue = 2,
  command_write = 4,
  command_ls = 8,
  command_extract = 16,
  command_identify = 32,
  command_merge = 64,
  command_catalog = 128,
};

// The word that names a command on the command line; empty for the program itself.
std::string_view CommandWord(TCommandSet command);
// Every command, the program itself first.
inline constexpr TCommandSet kCommands[] = {command_window, command_rescue,  command_write,
                                            command_ls,     command_extract, command_identify,
                                            command_merge,  command_catalog};

// Everything the options of every command give; each command reads what is its own.
struct TCommandLine {
  std::string Interface{kDefaultInterface};
  bool SpeedGiven = false;
  sio::TSpeedChoice Speed;
  std::string Config;  // --config PATH
  bool Verbose = false;
  bool Quiet = false;  // the batch commands': only what went wrong and the last line
  bool Help = false;
  // The program's and the rescue's: --overwrite, and the rescue's own options.
  bool Overwrite = false;  // none or "yes": yes
  bool OverwriteGiven = false;
  TRescueFlags Rescue;
  // The program's: no window, the headless program's dialogs, --version.
  bool Headless = false;
  std::string SaveAs;  // the save dialog's answer
  std::string Open;    // the open dialog's answer
  bool Version = false;
  // The batch commands': the drive, D1 to D4.
  uint8_t Drive = 1;
  // The rescue's: the image file, or the pattern of a series.
  std::string Out;
  bool Series = false;
  // The write's: the image and how it is written.
  std::string Image;
  transfer::TWriteOptions Write;
  bool Yes = false;  // --yes: a disk that holds data is written over without the question
  // The listing's and the extraction's: the files named, the folder, the listing's form.
  std::vector<std::string> Files;
  std::string To;
  bool Long = false;
  bool ListJson = false;
  // The identification's and the merge's: the images, the lists of known dumps, the library of
  // known-good images.
  std::vector<std::string> Images;
  std::vector<std::string> Dats;
  std::string Library;
  // The catalog: where it is, whether a rescue or a write adds to it, and what it is told of
  // the disk.
  std::string Catalog;  // --catalog PATH|URL; empty: the INI's [Catalog] Database
  bool NoCatalog = false;
  std::string Label;  // may hold %d in a series
  std::string Side;   // "A", "B" or empty
  std::string Note;
  // The catalog command's: what it does (list, show, find, dupes, export), the disk's number
  // for show, what find looks for, export's form.
  std::string Action;
  std::string DiskNumber;
  std::string FindFile, FindHash, FindLabel;
  bool Csv = false;
};

// How the shell completes an option's value, or a command's argument.
enum TCompletion : uint8_t {
  complete_nothing,     // nothing to offer (a number)
  complete_image,       // an ATR or XFD file
  complete_read_image,  // an ATR, XFD or ATX file, to be read only
  complete_settings,    // an INI file
  complete_interface,   // the kinds of interface in Words, and a tty's device
  complete_words,       // one of Words
  complete_folder,      // a folder
  complete_dat,         // a DAT file (.dat or .xml) or a folder of them
};

// Does what an option given asks: false with a one-line message for a value it cannot use.
using TOptionAction = bool (*)(const std::string& value, TCommandLine& line, std::string& error);

struct TOptionRow {
  uint8_t Commands;       // the TCommandSet values that have it
  std::string_view Name;  // "--out"; a name without "-" ("IMAGE"): the command's arguments
  TValueKind Value;
  std::string_view Shown;  // its value in the help ("FILE", "[yes|no]"); empty: none
  TOptionAction Apply;
  TCompletion Completes;
  // As printed after the name, its lines apart by "\n", without the indent; empty: the help
  // does not list it.
  std::string Help;
  std::string_view Words{};  // what complete_words and complete_interface offer, apart by " "
  std::string_view Short{};  // another name that the parser takes ("-h"), shown before Name
};

// What the shell offers inside an --interface value of a kind: the keys after its ":" (a tty's
// after its device and ","), and the words of its command=.
struct TInterfaceKeys {
  std::string_view Kind;
  std::string_view Keys;      // apart by " ", each with its "="
  std::string_view Commands;  // the values of command=
};
// The kinds whose options are the program's own; the virtual interface's keys are sim's.
std::vector<TInterfaceKeys> InterfaceKeys();

// Every option of every command, each command's in the order of its help.
const std::vector<TOptionRow>& OptionRows();

// Reads argv[1] to argv[argc - 1] by ReadOptions' rules, with command's rows, into line. An
// argument that begins with "-" and is no option's name is an unknown option (a lone "-" is an
// argument for a command that takes arguments, and so is anything after "--"); false with a
// one-line message for anything the rows refuse: an option of another command names it, an
// unknown one the nearest option of this command.
bool ReadCommandLine(int argc, char** argv, TCommandSet command, TCommandLine& line,
                     std::string& error);

// Where the command's word stands in argv (options may come before it, and their values are
// passed by), with command set to it; 0 when there is none.
int CommandAt(int argc, char** argv, TCommandSet& command);

// What --version prints, of the program and of every command: name, version, settings file.
std::string VersionText();

// The option list of command's --help: each listed row's name and value, its help from column
// 22 (on the next line when the name and value reach too far), every line ended.
std::string OptionHelp(TCommandSet command);

}  // namespace app
