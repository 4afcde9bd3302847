// Pelmo's entry point: the command line, the platform chosen (the window over Qt, or over Win32 on
// Windows, or the headless program), the FTDI library, the form and the message loop.
// Exit status: 0 after the message loop, 1 when the form could not be created (the error is
// reported), 2 for a command line that cannot be used (one line on stderr naming what is wrong),
// 3 when the interface's library is not on this machine.
// A build without the window (PELMO_WINDOW unset) has the batch command and --headless.
#if PELMO_WINDOW && !defined(_WIN32)
#define PELMO_WINDOW_QT 1
#include <QApplication>
#endif
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/BatchCommands.h"
#include "app/CommandLine.h"
#include "app/Options.h"
#include "app/Pelmo.h"
#include "app/PlatformScope.h"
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
#if PELMO_WINDOW_QT
#include "platform/qt/QtApplication.h"
#include "platform/qt/QtDialogs.h"
#include "platform/qt/QtSoundOutput.h"
#elif PELMO_WINDOW
#include "platform/win32/Win32Application.h"
#include "platform/win32/Win32Dialogs.h"
#include "platform/win32/Win32SoundOutput.h"
#endif
#if defined(_WIN32)
#include "platform/win32/ComLibrary.h"
#else
#include "platform/libftdi/LibFtdiLibrary.h"
#include "platform/tty/TtyLibrary.h"
#endif
#include "sim/VirtualInterface.h"
#include "sio/Atari.h"
#include "ui/AtariScreen.h"
#include "ui/Config.h"

namespace {

constexpr int kExitFormFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoInterface = 3;

using app::TCommandLine;
using app::TFtdiChoice;

void PrintHelp() {
  const std::string text =
      "Usage: pelmo [OPTIONS]\n"
      "       pelmo rescue --out FILE.atr [OPTIONS]   one disk, no window (pelmo rescue --help)\n"
      "       pelmo write IMAGE [OPTIONS]   an image back to a disk, no window (pelmo write "
      "--help)\n"
      "       pelmo ls IMAGE [--long] [--json]   the files of an image (pelmo ls --help)\n"
      "       pelmo extract IMAGE [FILE...] [--to DIR]   files copied out of an image\n"
      "       pelmo identify IMAGE... [--dat FILE]... [--library DIR]   known dump or new find\n"
      "       pelmo merge IMAGE... --out FILE [--library DIR]   one image from several reads\n"
      "       pelmo catalog list|show N|find|dupes|export   the disks of the collection\n"
      "Reads an Atari 8-bit floppy disk in drive D1 to D4, attached through a USB-to-SIO\n"
      "interface with an FTDI chip, into an ATR image (or an XFD image, for a file name ending\n"
      "in .xfd): the drive menu lists the drives found, keys 1 to 4 read that drive's disk; W\n"
      "writes an ATR or XFD image back to the disk in D1.\n"
      "\n"
      "Options:\n" +
      app::OptionHelp(app::command_window) +
      "\n"
      "Ctrl-C, SIGTERM or SIGHUP end the program as two Escapes do; a disk being read keeps\n"
      "what was read in NAME.partial.atr beside the image chosen, which is left as it was.\n";
  std::fputs(text.c_str(), stdout);
}

void UsageError(const std::string& message) {
  std::fprintf(stderr, "pelmo: %s\n", message.c_str());
}

// Reads the options; false with a one-line message when one cannot be used.
bool ParseOptions(int argc, char** argv, TCommandLine& options, std::string& error) {
  if (!app::ReadCommandLine(argc, argv, app::command_window, options, error)) return false;
  if (!options.Headless &&
      (!options.SaveAs.empty() || options.OverwriteGiven || !options.Open.empty())) {
    error = std::string(!options.SaveAs.empty()  ? "--save-as"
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
  if (!app::TakeCommandOption(spec, choice.Command, error)) return false;
  if (spec.rfind("libftdi:", 0) == 0 || spec.rfind("d2xx:", 0) == 0) {
    error = "unknown option \"" + spec.substr(spec.find(':') + 1) + "\" in --interface " + given +
            " (known: serial=, command=, acktimeout=)";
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
int RunForm(platform::TApplication& app, TFtdiChoice& ftdi, const TCommandLine& options) {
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
  app::TSession& session = form->Session();
  session.UseInterface(ftdi, options.Interface);
  form->SetUnattended(headless);
  if (options.SpeedGiven) session.SpeedChoice = options.Speed;
  options.Rescue.ApplyTo(session.RescueOptions);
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

int RunHeadless(const TCommandLine& options, TFtdiChoice& ftdi) {
  platform::THeadlessApplication app(0, stderr);
  platform::TOptionDialogs dialogs({options.SaveAs, options.Overwrite}, stderr);
  dialogs.AnswerOpen(options.Open);
  const app::TPlatformScope scope(&app, &dialogs, nullptr, ftdi.Library.get());
  return RunForm(app, ftdi, options);
}

int RunWindowed(int& argc, char** argv, const TCommandLine& options, TFtdiChoice& ftdi) {
#if !PELMO_WINDOW
  (void)argc;
  (void)argv;
  (void)options;
  (void)ftdi;
  UsageError("this build has no window: use --headless, or pelmo rescue --out FILE.atr");
  return kExitFormFailed;
#elif !PELMO_WINDOW_QT
  (void)argc;
  (void)argv;
  platform::ReleaseOwnConsole();
  platform::TWin32Application app;
  platform::TWin32Dialogs dialogs;
  const std::unique_ptr<platform::TSoundOutput> sound = platform::CreateWin32SoundOutput();
  const app::TPlatformScope scope(&app, &dialogs, sound.get(), ftdi.Library.get());
  return RunForm(app, ftdi, options);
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
  TCommandLine options;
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
    std::fputs(app::VersionText().c_str(), stdout);
    return 0;
  }
  // The program's own lines are for whoever asked for them; the headless program has always
  // had them on stdout.
  platform::SetDiagnostics(options.Verbose || options.Headless);
  TFtdiChoice ftdi;
  if (!CreateFtdiLibrary(options.Interface, ftdi, error)) {
    UsageError(error);
#if PELMO_WINDOW && !PELMO_WINDOW_QT
    // Started from the Start menu, the window program's line would go with its console.
    if (!options.Headless) platform::ShowStartupError("pelmo: " + error);
#endif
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
  // Commands ("pelmo COMMAND ...") are dispatched here, before the options of the program; the
  // options before the command's word are the command's, as if they followed it.
  app::TCommandSet command = app::command_window;
  const int at = app::CommandAt(argc, argv, command);
  if (at > 0) {
    std::vector<char*> args{argv[at]};
    for (int i = 1; i < argc; ++i) {
      if (i != at) args.push_back(argv[i]);
    }
    args.push_back(nullptr);
    const int count = argc - 1;
    char** values = args.data();
    switch (command) {
      case app::command_rescue:
        return app::RescueCommand(count, values, CreateFtdiLibrary);
      case app::command_write:
        return app::WriteCommand(count, values, CreateFtdiLibrary);
      case app::command_ls:
        return app::LsCommand(count, values);
      case app::command_extract:
        return app::ExtractCommand(count, values);
      case app::command_identify:
        return app::IdentifyCommand(count, values);
      case app::command_merge:
        return app::MergeCommand(count, values);
      case app::command_catalog:
        return app::CatalogCommand(count, values);
      case app::command_window:
        break;
    }
  }
  return RunProgram(argc, argv);
}
