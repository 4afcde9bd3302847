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
};

// The word that names a command on the command line; empty for the program itself.
std::string_view CommandWord(TCommandSet command);
// Every command, the program itself first.
inline constexpr TCommandSet kCommands[] = {command_window, command_rescue, command_write,
                                            command_ls, command_extract};

// Everything the options of every command give; each command reads what is its own.
struct TCommandLine {
  std::string Interface{kDefaultInterface};
  bool SpeedGiven = false;
  sio::TSpeedChoice Speed;
  std::string Config;  // --config PATH
  bool Verbose = false;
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
  // The listing's and the extraction's: the files named, the folder, the listing's form.
  std::vector<std::string> Files;
  std::string To;
  bool Long = false;
  bool ListJson = false;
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
  std::string_view Short{};  // another name that the parser takes ("-h"); the help shows none
};

// Every option of every command, each command's in the order of its help.
const std::vector<TOptionRow>& OptionRows();

// Reads argv[1] to argv[argc - 1] by ReadOptions' rules, with command's rows, into line. An
// argument that begins with "-" and is no option's name is an unknown option (a lone "-" is an
// argument for a command that takes arguments); false with a one-line message for anything the
// rows refuse.
bool ReadCommandLine(int argc, char** argv, TCommandSet command, TCommandLine& line,
                     std::string& error);

// The option list of command's --help: each listed row's name and value, its help from column
// 22 (on the next line when the name and value reach too far), every line ended.
std::string OptionHelp(TCommandSet command);

}  // namespace app
