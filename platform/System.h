#pragma once
// General facilities: the clock and sleeping, the program's diagnostic lines on stdout, the
// executable's path, the user's settings folder, the command line as UTF-8, the terminal.
// Every path here is UTF-8 text (Windows' wide names are converted at the system's calls).
// Trap: the clock can be a test's virtual one, where sleeping only moves time on; code that waits
// for the bus asks this clock, never std::chrono directly.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using TClockPoint = std::chrono::steady_clock::time_point;

// Where the time comes from; the default is the machine's steady clock.
class TClockSource {
 public:
  virtual ~TClockSource() = default;
  virtual TClockPoint Now() = 0;
  virtual void SleepUntil(TClockPoint t) = 0;
};

// Installs a clock (nullptr: the machine's again); the caller keeps it alive.
void SetClock(TClockSource* clock);
TClockPoint Now();
void SleepUntil(TClockPoint t);
void Sleep(uint32_t milliseconds);

// One line to the process's standard output, when DiagnosticsOn(). A failed write is ignored.
void StdOutLine(std::string_view line);

// Whether the program's own lines (the diagnostics, not the screen's) reach stdout; on unless
// the command line turned them off.
void SetDiagnostics(bool on);
bool DiagnosticsOn();

// Full path of the running executable.
std::string ExecutablePath();

// The folder the user's settings live in: $XDG_CONFIG_HOME, else ~/.config (from $HOME, else the
// user's entry in the password database); on Windows the roaming application data folder
// (%APPDATA%). Empty when none can be found.
std::string UserConfigDir();

// The program's own folder inside UserConfigDir(): pelmo on Linux, Pelmo on Windows (as each
// system's programs name theirs). Empty when UserConfigDir() is.
std::string UserSettingsDir();

// The folder the user's data live in: $XDG_DATA_HOME, else ~/.local/share; on Windows the local
// application data folder (%LOCALAPPDATA%). Empty when none can be found.
std::string UserDataDir();

// The folder exists and this process may create files in it.
bool WritableDir(const std::string& path);

// The program is an installed one: its folder is a system folder (InSystemFolder), or, on
// Windows, the folder the installer registered as the value of Software\Pelmo\Pelmo. It then
// keeps its settings in UserSettingsDir(), also where its folder happens to be writable (root's
// /usr/bin, say): a file there is no user's to write.
bool InstalledProgram();
// Whether folder is, or lies under, a folder the system's packages own: /usr (with /usr/local),
// /opt, /bin, /sbin and /lib on POSIX; the Program Files folders on Windows. The path is taken
// as written, made lexically normal ("/usr/../home" is /home), never looked up.
bool InSystemFolder(const std::string& folder);

// The process's current directory.
std::string CurrentDir();

bool FileExists(const std::string& path);

// Opens /dev/null (NUL on Windows) on whichever of descriptors 0, 1 and 2 is closed, so that no
// file the program opens later takes the place of its standard input or output. On Windows the
// console is also set to show UTF-8, the program's text.
void EnsureStandardDescriptors();

// The process's arguments as UTF-8: argv as given on POSIX; on Windows the wide command line,
// converted (the narrow argv there is in the machine's code page, which cannot hold every name).
class TArguments {
 public:
  TArguments(int argc, char** argv);
  int Count() const { return static_cast<int>(Pointers.size()) - 1; }
  // Count() strings and a null pointer after them, valid while this object lives.
  char** Values() { return Pointers.data(); }

 private:
  std::vector<std::string> Texts;
  std::vector<char*> Pointers;
};

// Whether stderr is a terminal that takes the progress bar's escape sequences, and its width in
// columns (80 when it does not say).
bool StdErrIsTerminal();
int StdErrColumns();
// Whether stdin is a terminal (a console): someone there may press ENTER.
bool StdInIsTerminal();

}  // namespace platform
