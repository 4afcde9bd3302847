// Pelmo's entry point: the command line, the platform chosen (the window over Qt or the headless
// program), the FTDI library, the form and the message loop.
// Exit status: 0 after the message loop, 1 when the form could not be created (the error is
// reported), 2 for a command line that cannot be used (one line on stderr naming what is wrong),
// 3 when the interface's library is not on this machine.
// A build without the window (PELMO_WINDOW unset: no Qt) has the batch command and --headless.
#if PELMO_WINDOW
#include <QApplication>
#endif
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "app/PlatformScope.h"
#include "app/batch.h"
#include "app/main.h"
#include "app/options.h"
#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "platform/FtdiLibrary.h"
#include "platform/Signals.h"
#include "platform/SoundOutput.h"
#include "platform/System.h"
#include "platform/Version.h"
#include "platform/d2xx/D2xxLibrary.h"
#include "platform/headless/HeadlessApplication.h"
#include "platform/headless/OptionDialogs.h"
#if PELMO_WINDOW
#include "platform/qt/QtApplication.h"
#include "platform/qt/QtDialogs.h"
#include "platform/qt/QtSoundOutput.h"
#endif
#if defined(_WIN32)
#include "platform/win32/ComLibrary.h"
#else
#include "platform/libftdi/LibFtdiLibrary.h"
#include "platform/tty/TtyLibrary.h"
#endif
#include "sim/Options.h"
#include "sim/VirtualInterface.h"
#include "sio/atari.h"
#include "ui/atariscreen.h"
#include "ui/config.h"

namespace {

constexpr int kExitFormFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoInterface = 3;

struct TProgramOptions {
  std::string Interface{app::kDefaultInterface};
  bool Headless = false;
  bool SaveAsGiven = false;
  bool OverwriteGiven = false;
  platform::TDialogAnswers Answers;
  std::string Open;  // --open PATH: the open dialog's answer
  bool SpeedGiven = false;
  sio::TSpeedChoice Speed;
  app::TRescueFlags Rescue;
  std::string Config;    // --config PATH
  bool Verbose = false;  // the program's own lines on stdout
  bool Help = false;
  bool Version = false;
};

using app::TFtdiChoice;

// The interfaces this build has: libftdi1 and ttys on POSIX, COM ports on Windows; the virtual
// drive on both.
#if defined(_WIN32)
constexpr const char* kInterfaceKinds =
    "  --interface d2xx|virtual[:OPTIONS]|com:PORT[,OPTIONS]\n"
    "                      the interface to use (default d2xx):\n"
    "                      d2xx     the first FTDI interface, through the vendor's D2XX\n"
    "                               library; d2xx:serial=TEXT the one with that serial number,\n"
    "                               as the list of FTDI devices shows it\n";
constexpr const char* kInterfacePorts =
    "                      com      a serial port of the system, as com:COM3; OPTIONS:\n"
    "                               command=modem (COMMAND on RTS or DTR, the default) or\n"
    "                               command=none\n"
    "                      every kind also takes acktimeout=MS (after \":\", or after the\n"
    "                      port and \",\"): how long an acknowledge may take, for a "
    "slow\n"
    "                      link (default 50)\n";
#else
constexpr const char* kInterfaceKinds =
    "  --interface libftdi|d2xx|virtual[:OPTIONS]|tty:DEVICE[,OPTIONS]\n"
    "                      the interface to use (default libftdi):\n"
    "                      libftdi  the first FTDI interface, through libftdi1;\n"
    "                               libftdi:serial=TEXT the one with that serial number, as\n"
    "                               the list of FTDI devices shows it\n"
    "                      d2xx     the first FTDI interface, through the vendor's D2XX\n"
    "                               library; d2xx:serial=TEXT as for libftdi\n";
constexpr const char* kInterfacePorts =
    "                      tty      a serial port of the system (a bare name means /dev/NAME);\n"
    "                               OPTIONS: command=modem (COMMAND on RTS or DTR, the default)\n"
    "                               or command=none\n"
    "                      every kind also takes acktimeout=MS (after \":\", or after the\n"
    "                      tty's device and \",\"): how long an acknowledge may take, for a "
    "slow\n"
    "                      link (default 50)\n";
#endif

// The virtual interface in the list of kinds: its keys' help comes from their table in sim/.
std::string VirtualHelp() {
  constexpr size_t kTextColumn = 31;  // after "virtual  " in the list of kinds
  constexpr size_t kWidth = 58;       // the list's lines end at column 89
  std::string text = "                      virtual  ";
  for (const char c : sim::OptionsHelp(kWidth)) {
    text += c;
    if (c == '\n') text.append(kTextColumn, ' ');
  }
  return text + "\n";
}

std::string InterfaceHelp() {
  return std::string(kInterfaceKinds) + VirtualHelp() + kInterfacePorts;
}

void PrintHelp() {
  std::printf(
      "Usage: pelmo [OPTIONS]\n"
      "       pelmo rescue --out FILE.atr [OPTIONS]   one disk, no window (pelmo rescue --help)\n"
      "       pelmo write IMAGE [OPTIONS]   an image back to a disk, no window (pelmo write "
      "--help)\n"
      "Reads an Atari 8-bit floppy disk in drive D1 to D4, attached through a USB-to-SIO\n"
      "interface with an FTDI chip, into an ATR image (or an XFD image, for a file name ending\n"
      "in .xfd): the drive menu lists the drives found, keys 1 to 4 read that drive's disk; W\n"
      "writes an ATR or XFD image back to the disk in D1.\n"
      "\n"
      "Options:\n"
      "%s"
      "  --speed SPEED       the speed a disk is read at: auto (the default; the INI's [Rescue]\n"
      "                      Speed), the fastest the drive answers at; standard (POKEY divisor\n"
      "                      40); or a divisor from 0 to 40 that the drive takes\n"
      "  --retries N         after the first pass, up to N more passes (0 to 99) over the\n"
      "                      sectors still bad, each with its recovery step (default 0, the\n"
      "                      INI's [Rescue] Retries); a good sector is never read again\n"
      "  --no-report         no report NAME.txt beside the image (the INI's [Rescue] Report=0)\n"
      "  --report-json       the report also as JSON, NAME.json beside the image\n"
      "  --no-picture        no picture NAME.png of the sector map beside the image (the INI's\n"
      "                      [Rescue] Picture=0)\n"
      "  --resume            when NAME.partial.atr and its report lie beside the image chosen,\n"
      "                      keep their good sectors and read only the rest (the window asks)\n"
      "  --headless          no window: keys come from stdin, one byte per key the program waits\n"
      "                      for (a line end is ENTER, end of input closes the program); the\n"
      "                      screen's lines go to stderr\n"
      "  --save-as PATH      with --headless: the file the save dialog answers (none: cancelled)\n"
      "  --open PATH         with --headless: the file the open dialog answers (W in the menu\n"
      "                      writes it to the disk; none: cancelled)\n"
      "  --overwrite [yes|no]  with --headless: the answer to the overwrite question, and to\n"
      "                      the question before a disk is written (none: yes; without the\n"
      "                      option: no)\n"
      "  --config PATH       the settings file (INI) to use instead of the default one: the INI\n"
      "                      beside the program (same name, .ini) when it is there or its\n"
      "                      folder is writable, else ~/.config/pelmo/pelmo.ini (or\n"
      "                      $XDG_CONFIG_HOME/pelmo/pelmo.ini); --version names the one used\n"
      "  --verbose           the program's own diagnostic lines on stdout (the headless\n"
      "                      program always has them)\n"
      "  --help              show this text and exit\n"
      "  --version           show the program's name and version and exit\n"
      "\n"
      "Ctrl-C, SIGTERM or SIGHUP end the program as two Escapes do; a disk being read keeps\n"
      "what was read in NAME.partial.atr beside the image chosen, which is left as it was.\n",
      InterfaceHelp().c_str());
}

void UsageError(const std::string& message) {
  std::fprintf(stderr, "pelmo: %s\n", message.c_str());
}

// Reads the options; false with a one-line message when one cannot be used.
bool ParseOptions(int argc, char** argv, TProgramOptions& options, std::string& error) {
  const auto handle = [&options](const std::string& arg, const std::string& value,
                                 std::string& message) {
    if (arg == "--interface") return app::ReadInterface(value, options.Interface, message);
    if (arg == "--speed") {
      options.SpeedGiven = true;
      return app::ReadSpeed(value, options.Speed, message);
    }
    if (bool ok = true; app::ReadRescueFlag(arg, value, options.Rescue, ok, message)) return ok;
    if (bool ok = true; app::ReadConfigOption(arg, value, options.Config, ok, message)) return ok;
    if (arg == "--verbose") {
      options.Verbose = true;
      return true;
    }
    if (arg == "--save-as") {
      if (value.empty()) {
        message = "--save-as needs a file name";
        return false;
      }
      options.Answers.SaveAs = value;
      options.SaveAsGiven = true;
    } else if (arg == "--open") {
      if (value.empty()) {
        message = "--open needs a file name";
        return false;
      }
      options.Open = value;
    } else if (arg == "--overwrite") {
      if (!app::ReadOverwrite(value, options.Answers.Overwrite, message)) return false;
      options.OverwriteGiven = true;
    } else if (arg == "--headless") {
      options.Headless = true;
    } else if (arg == "--help" || arg == "-h") {
      options.Help = true;
    } else if (arg == "--version") {
      options.Version = true;
    } else if (arg.rfind('-', 0) == 0) {
      message = "unknown option " + arg;
      return false;
    } else {
      message = "unexpected argument " + arg;
      return false;
    }
    return true;
  };
  if (!app::ReadOptions(argc, argv,
                        {"--interface", "--save-as", "--open", "--speed", app::kRetriesOption,
                         app::kConfigOption},
                        handle, error, {"--overwrite"})) {
    return false;
  }
  if (!options.Headless &&
      (options.SaveAsGiven || options.OverwriteGiven || !options.Open.empty())) {
    error = std::string(options.SaveAsGiven      ? "--save-as"
                        : options.OverwriteGiven ? "--overwrite"
                                                 : "--open") +
            " answers the headless program's dialogs: add --headless";
    return false;
  }
  return true;
}

// The FTDI library of --interface; false with a one-line message when it cannot be had.
bool CreateFtdiLibrary(const std::string& given, TFtdiChoice& choice, std::string& error) {
  std::string spec = given;
  if (!app::TakeLinkOptions(spec, choice.Link, error)) return false;
  if (!app::TakeSerialOption(spec, choice.Serial, error)) return false;
  if (spec.rfind("libftdi:", 0) == 0 || spec.rfind("d2xx:", 0) == 0) {
    error = "unknown option \"" + spec.substr(spec.find(':') + 1) + "\" in --interface " + given;
    return false;
  }
#if defined(_WIN32)
  if (spec.rfind("com:", 0) == 0) {
    choice.Library = platform::CreateComLibrary(std::string_view(spec).substr(4), error);
  } else if (spec == "d2xx") {
#else
  if (spec == "libftdi") {
    choice.Library = platform::CreateLibFtdiLibrary();
  } else if (spec.rfind("tty:", 0) == 0) {
    choice.Library = platform::CreateTtyLibrary(std::string_view(spec).substr(4), error);
  } else if (spec == "d2xx") {
#endif
    choice.Library = platform::LoadD2xxLibrary("", error);
    choice.Missing = choice.Library == nullptr;
  } else if (spec == "virtual" || spec.rfind("virtual:", 0) == 0) {
    const std::string_view options =
        spec.size() > 7 ? std::string_view(spec).substr(8) : std::string_view();
    auto virtualInterface = sim::CreateVirtualInterface(options, error);
    choice.Virtual = virtualInterface.get();
    choice.Library = std::move(virtualInterface);
  }
  if (choice.Library == nullptr && error.empty()) error = "cannot use the interface " + given;
  return choice.Library != nullptr;
}

// Creates the form, wires the virtual interface from its configuration and runs the loop.
int RunForm(platform::TApplication& app, TFtdiChoice& ftdi, const TProgramOptions& options) {
  const bool headless = options.Headless;
  std::unique_ptr<app::TPelmo> form;
  try {
    form = std::make_unique<app::TPelmo>(app, !headless);
  } catch (const std::exception& error) {
    app.ReportError(error.what());
    return kExitFormFailed;
  } catch (...) {
    app.ReportError("Unknown error");
    return kExitFormFailed;
  }
  if (ftdi.Virtual != nullptr) {
    ftdi.Virtual->SetCommandWiring(app::CommandWiring(*form->Config));
  }
  form->Unattended = headless;
  form->Atari->SetLinkTiming(ftdi.Link);
  form->Atari->SetSerial(ftdi.Serial);
  if (options.SpeedGiven) form->SpeedChoice = options.Speed;
  options.Rescue.ApplyTo(form->RescueOptions);
  form->InterfaceKind = app::InterfaceKind(options.Interface);
  if (headless) {
    form->Screen->SetLogSink([](const std::string& line) {
      std::fprintf(stderr, "%s\n", line.c_str());
      std::fflush(stderr);
    });
  }
  const int status = app.Run();
  form.reset();
  return status;
}

int RunHeadless(const TProgramOptions& options, TFtdiChoice& ftdi) {
  platform::THeadlessApplication app(0, stderr);
  platform::TOptionDialogs dialogs(options.Answers, stderr);
  dialogs.AnswerOpen(options.Open);
  const app::TPlatformScope scope(&app, &dialogs, nullptr, ftdi.Library.get());
  return RunForm(app, ftdi, options);
}

int RunWindowed(int& argc, char** argv, const TProgramOptions& options, TFtdiChoice& ftdi) {
#if !PELMO_WINDOW
  (void)argc;
  (void)argv;
  (void)options;
  (void)ftdi;
  UsageError("this build has no window: use --headless, or pelmo rescue --out FILE.atr");
  return kExitFormFailed;
#else
#if defined(__linux__)
  // Without a display Qt would abort; say what to do instead.
  const auto unset = [](const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr || *value == '\0';
  };
  if (unset("QT_QPA_PLATFORM") && unset("DISPLAY") && unset("WAYLAND_DISPLAY")) {
    UsageError("no display to open the window on (use --headless)");
    return kExitFormFailed;
  }
#endif
  QApplication qtApp(argc, argv);
  QApplication::setApplicationName(QString::fromUtf8(platform::kProductName));
  QApplication::setApplicationVersion(QString::fromUtf8(platform::kFileVersion));
  platform::TQtApplication app;
  platform::TQtDialogs dialogs;
  const std::unique_ptr<platform::TSoundOutput> sound = platform::CreateQtSoundOutput();
  const app::TPlatformScope scope(&app, &dialogs, sound.get(), ftdi.Library.get());
  return RunForm(app, ftdi, options);
#endif
}

int RunProgram(int& argc, char** argv) {
  TProgramOptions options;
  std::string error;
  if (!ParseOptions(argc, argv, options, error)) {
    UsageError(error + " (see pelmo --help)");
    return kExitUsage;
  }
  if (!options.Config.empty()) ui::TConfig::UsePath(options.Config);
  if (options.Help) {
    PrintHelp();
    return 0;
  }
  if (options.Version) {
    std::printf("%s %s\nsettings: %s\n", platform::kProductName, platform::kFileVersion,
                ui::TConfig::DefaultPath().c_str());
    return 0;
  }
  // The program's own lines are for whoever asked for them; the headless program has always
  // had them on stdout.
  platform::SetDiagnostics(options.Verbose || options.Headless);
  TFtdiChoice ftdi;
  if (!CreateFtdiLibrary(options.Interface, ftdi, error)) {
    UsageError(error);
    return ftdi.Missing ? kExitNoInterface : kExitUsage;
  }
  return options.Headless ? RunHeadless(options, ftdi) : RunWindowed(argc, argv, options, ftdi);
}

}  // namespace

int main(int argc, char** argv) {
  platform::EnsureStandardDescriptors();
  platform::InstallSignalHandlers();
  platform::TArguments arguments(argc, argv);
  argc = arguments.Count();
  argv = arguments.Values();
  // Commands ("pelmo COMMAND ...") are dispatched here, before the options of the program.
  if (argc > 1 && std::string_view(argv[1]) == "rescue") {
    return app::BatchRescue(argc - 1, argv + 1, CreateFtdiLibrary);
  }
  if (argc > 1 && std::string_view(argv[1]) == "write") {
    return app::BatchWrite(argc - 1, argv + 1, CreateFtdiLibrary);
  }
  return RunProgram(argc, argv);
}
