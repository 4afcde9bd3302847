// The batch command: one disk into an ATR image without a window, with an exit status.
#include "app/batch.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/BatchConsole.h"
#include "app/PlatformScope.h"
#include "app/main.h"
#include "app/options.h"
#include "app/rescue.h"
#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Signals.h"
#include "platform/SoundOutput.h"
#include "platform/System.h"
#include "platform/headless/HeadlessApplication.h"
#include "platform/headless/OptionDialogs.h"
#include "sim/VirtualInterface.h"
#include "sio/atari.h"
#include "sio/tenfifty.h"
#include "ui/atariscreen.h"
#include "ui/config.h"

namespace app {
namespace {

constexpr uint8_t kDriveFound = 1;
constexpr uint8_t kKeyEnter = 13;

struct TBatchOptions {
  std::string Out;
  bool Overwrite = false;
  bool SpeedGiven = false;
  sio::TSpeedChoice Speed;
  std::string Interface{kDefaultInterface};
  TRescueFlags Rescue;
  std::string Config;
  bool Verbose = false;
  bool Help = false;
};

bool ParseBatchOptions(int argc, char** argv, TBatchOptions& options, std::string& error) {
  const auto handle = [&options](const std::string& arg, const std::string& value,
                                 std::string& message) {
    if (arg == "--interface") return ReadInterface(value, options.Interface, message);
    if (arg == "--speed") {
      options.SpeedGiven = true;
      return ReadSpeed(value, options.Speed, message);
    }
    if (bool ok = true; ReadRescueFlag(arg, value, options.Rescue, ok, message)) return ok;
    if (bool ok = true; ReadConfigOption(arg, value, options.Config, ok, message)) return ok;
    if (arg == "--verbose") {
      options.Verbose = true;
      return true;
    }
    if (arg == "--out") {
      if (value.empty()) {
        message = "--out needs a file name";
        return false;
      }
      options.Out = value;
    } else if (arg == "--overwrite") {
      return ReadOverwrite(value, options.Overwrite, message);
    } else if (arg == "--help" || arg == "-h") {
      options.Help = true;
    } else if (arg.rfind('-', 0) == 0) {
      message = "unknown option " + arg;
      return false;
    } else {
      message = "unexpected argument " + arg;
      return false;
    }
    return true;
  };
  if (!ReadOptions(argc, argv, {"--out", "--interface", "--speed", kRetriesOption, kConfigOption},
                   handle, error, {"--overwrite"})) {
    return false;
  }
  if (!options.Help && options.Out.empty()) {
    error = "rescue needs --out FILE.atr";
    return false;
  }
  return true;
}

// The rescue's progress on the console's last line.
void ShowProgress(TBatchConsole& console, const archive::TRescueProgress& progress) {
  if (progress.Finished) {
    console.EndBar();
    return;
  }
  const double elapsed = console.Elapsed();
  std::string text = "sector " + std::to_string(progress.N) + "/" + std::to_string(progress.Total) +
                     "  bad " + std::to_string(progress.Bad) + "  " + Clock(elapsed);
  if (progress.Pass > 1) {
    // A later pass reads only the bad sectors: its bar is of the disk, its time unknown.
    text.insert(
        0, "pass " + std::to_string(progress.Pass) + "/" + std::to_string(progress.Passes) + "  ");
  } else if (progress.Done > 0) {
    const double rest = elapsed / progress.Done * (progress.Total - progress.Done);
    text += "  ~" + Clock(rest) + " left";
  }
  console.Show(progress.Pass > 1 ? progress.N - 1 : progress.Done, progress.Total, text);
}

// Where the image goes, checked before any interface is opened: the name with ".atr" added
// when it has no extension, its kind from the extension, its folder there and writable, and an
// existing file only with --overwrite. 0 when it can be used; else the exit status, with its line.
int CheckOutput(std::string& out, bool overwrite) {
  namespace fs = std::filesystem;
  if (out == "-") {
    Say("--out -: the image is a file, it cannot go to standard output");
    return batch_usage;
  }
  std::error_code code;
  fs::path path = fs::absolute(platform::PathOf(out), code).lexically_normal();
  if (code || !path.has_filename() || fs::is_directory(path, code)) {
    Say("--out " + out + ": a folder, not an image file (give FOLDER/NAME.atr)");
    return batch_usage;
  }
  if (!path.has_extension()) path += ".atr";
  std::string ext = platform::TextOf(path.extension());
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext != ".atr" && ext != ".xfd") {
    Say("--out " + out + ": the image is written as .atr (ATR) or .xfd (XFD)");
    return batch_usage;
  }
  const fs::path folder = path.parent_path();
  if (!fs::is_directory(folder, code)) {
    Say(platform::TextOf(path) + " cannot be saved there: the folder " + platform::TextOf(folder) +
        " does not exist; nothing was written");
    return batch_not_written;
  }
  if (std::string reason; !platform::CanCreateIn(platform::TextOf(folder), reason)) {
    Say(platform::TextOf(path) + " cannot be saved there: " + reason + "; nothing was written");
    return batch_not_written;
  }
  if (fs::exists(fs::symlink_status(path, code)) && !overwrite) {
    Say(platform::TextOf(path) + " exists; left as it is (add --overwrite to replace it)");
    return batch_not_written;
  }
  out = platform::TextOf(path);
  return 0;
}

std::string ReadCounts(const archive::TRescueResult& result) {
  return std::to_string(result.SectorsRead) + " of " + std::to_string(result.Total) +
         " sectors read, " + std::to_string(result.BadSectors) + " bad";
}

int Finish(const archive::TRescueResult& result, const std::string& out) {
  using archive::TRescueOutcome;
  const std::string kept = result.WrittenTo.empty() ? "what was read could not be written anywhere"
                                                    : "what was read is in " + result.WrittenTo;
  switch (result.Outcome) {
    case TRescueOutcome::cancelled:
      Say(out + " cannot be saved there; nothing was written");
      return batch_not_written;
    case TRescueOutcome::declined:
      Say(result.FileName + " exists; left as it is (add --overwrite to replace it)");
      return batch_not_written;
    case TRescueOutcome::terminated_prompt:
      Say("interrupted before the reading began; nothing was written");
      return batch_interrupted;
    case TRescueOutcome::no_drive:
      Say("the drive does not answer; nothing was written");
      return batch_no_drive;
    case TRescueOutcome::speed_refused:
      Say("the interface cannot run at the speed asked for; nothing was read");
      return batch_usage;
    case TRescueOutcome::unreadable_format:
      Say("the drive reports a format that cannot be read; " + out + " was not written");
      return batch_not_written;
    case TRescueOutcome::interrupted:
      if (result.Done == 0) {
        Say("interrupted; nothing was read, " + out + " was left as it was");
        return batch_interrupted;
      }
      Say("interrupted after sector " + std::to_string(result.Done) + "; " + kept + " (" +
          ReadCounts(result) + "); " + out + " was left as it was");
      return result.WrittenTo.empty() ? batch_not_written : batch_interrupted;
    case TRescueOutcome::interface_lost:
    case TRescueOutcome::drive_silent:
      Say(std::string(result.Outcome == TRescueOutcome::interface_lost
                          ? "the interface was lost"
                          : "the drive stopped answering") +
          " after sector " + std::to_string(result.Done) + "; " +
          (result.Done == 0 ? std::string("nothing was read")
                            : kept + " (" + ReadCounts(result) + ")") +
          "; " + out + " was left as it was");
      return batch_no_drive;
    case TRescueOutcome::completed:
      break;
  }
  if (!result.ImageWritten) {
    // The reading is not lost, but the image is not where it was asked for.
    Say(ReadCounts(result) + "; " + out + " could not be written; " + kept);
    return batch_not_written;
  }
  std::string speed;
  if (result.Speed.High()) {
    speed = "; divisor " + std::to_string(result.Speed.Divisor) + ", " +
            std::to_string(result.AtStandard) + " sectors at standard speed";
  }
  std::string passes;
  if (result.Passes > 1) passes = "; " + std::to_string(result.Passes) + " passes";
  std::string beside;
  if (!result.ReportPath.empty()) beside += "; report " + result.ReportPath;
  if (!result.JsonPath.empty()) beside += "; JSON " + result.JsonPath;
  if (!result.PicturePath.empty()) beside += "; picture " + result.PicturePath;
  Say(ReadCounts(result) + "; image written to " + result.WrittenTo + speed + passes + beside);
  return result.BadSectors == 0 ? batch_all_read : batch_some_bad;
}

int RunBatch(const TBatchOptions& options, TFtdiChoice& ftdi) {
  platform::THeadlessApplication app(-1, stderr);
  platform::TDialogAnswers answers;
  answers.SaveAs = options.Out;
  answers.Overwrite = options.Overwrite;
  platform::TOptionDialogs dialogs(answers, stderr);
  const TPlatformScope scope(&app, &dialogs, nullptr, ftdi.Library.get());
  TBatchConsole console;

  std::unique_ptr<TPelmo> form;
  try {
    form = std::make_unique<TPelmo>(app, false);
  } catch (const std::exception& error) {
    Say(error.what());
    return batch_no_drive;
  }
  // The batch runs its own course: no run-loop pass may start while it processes messages.
  app.SetOnIdle(nullptr);
  if (ftdi.Virtual != nullptr) {
    ftdi.Virtual->SetCommandWiring(CommandWiring(*form->Config));
  }
  form->Atari->SetLinkTiming(ftdi.Link);
  if (options.SpeedGiven) form->SpeedChoice = options.Speed;
  options.Rescue.ApplyTo(form->RescueOptions);
  form->InterfaceKind = InterfaceKind(options.Interface);
  form->Screen->SetLogSink([&console](const std::string& line) { console.Line(line); });

  auto saveConfig = [&form] {
    if (form->Config->LeftAsItIs()) return;
    try {
      form->Config->Save();
    } catch (const std::exception& error) {
      Say(error.what());
    }
  };

  const uint8_t found = form->InitDrives();
  if (found != kDriveFound || form->Drives[1] == nullptr) {
    Say(found == 0 ? "no drive answered as D1" : "no usable interface");
    saveConfig();
    return batch_no_drive;
  }
  form->ShowStatus = true;

  int status = batch_not_written;
  const auto checkInterrupt = [&app] {
    if (platform::StopRequested()) app.Terminate();
  };
  try {
    const archive::TRescueResult result = RunRescue(
        *form, *form->Drives[1], dialogs,
        [&app, &checkInterrupt]() -> uint8_t {
          checkInterrupt();
          return app.Terminated() ? 0 : kKeyEnter;
        },
        [&console, &checkInterrupt](const archive::TRescueProgress& progress) {
          checkInterrupt();
          ShowProgress(console, progress);
        },
        FallBackToOtherFiles([&console](const std::string& line) {
          console.EndBar();
          Say(line);
        }));
    console.EndBar();
    status = Finish(result, options.Out);
  } catch (const std::exception& error) {
    console.EndBar();
    Say(error.what());
    status = batch_not_written;
  }
  saveConfig();
  form.reset();
  return status;
}

}  // namespace

std::string BatchUsage() {
  return "Usage: pelmo rescue --out FILE.atr|FILE.xfd [--overwrite] [--speed SPEED]\n"
         "                    [--retries N] [--no-report] [--report-json] [--no-picture]\n"
         "                    [--resume] [--interface SPEC] [--config PATH] [--verbose]\n"
         "Reads the disk in drive D1 into an image file, without a window.\n"
         "\n"
         "  --out FILE          the image to write: FILE.atr (ATR, the default when the name has\n"
         "                      no extension) or FILE.xfd (raw XFD, single and enhanced density\n"
         "                      only); its folder must exist and be writable\n"
         "  --overwrite [yes|no]  replace FILE when it exists (without, or no: it is left\n"
         "                      alone)\n"
         "  --speed SPEED       auto (the default; the INI's [Rescue] Speed): the fastest the\n"
         "                      drive answers at (an ultra-speed drive's divisor, or "
         "XF551-style);\n"
         "                      standard: POKEY divisor 40 only; or a divisor from 0 to 40 that\n"
         "                      the drive takes\n"
         "  --retries N         after the first pass, up to N more passes (0 to 99) over the\n"
         "                      sectors still bad, each with its recovery step (default 0; the\n"
         "                      INI's [Rescue] Retries); a good sector is never read again\n"
         "  --no-report         no report FILE.txt beside the image (INI: [Rescue] Report=0)\n"
         "  --report-json       the report also as JSON, FILE.json beside the image\n"
         "  --no-picture        no picture FILE.png of the sector map (INI: [Rescue] Picture=0)\n"
         "  --resume            keep the good sectors of FILE.partial.atr (and its report\n"
         "                      FILE.partial.txt) left by an interrupted rescue, read the rest\n"
#if defined(_WIN32)
         "  --interface SPEC    d2xx (default), virtual[:OPTIONS] or com:PORT[,OPTIONS],\n"
#else
         "  --interface SPEC    libftdi (default), d2xx, virtual[:OPTIONS] or "
         "tty:DEVICE[,OPTIONS],\n"
#endif
         "                      as for the window (see pelmo --help)\n"
         "  --config PATH       the settings file to use (default: see pelmo --help)\n"
         "  --verbose           the program's own diagnostic lines on stdout\n"
         "\n"
         "The screen's lines go to stderr; on a terminal the last line shows the progress. The\n"
         "image is written whole at the end, through a temporary file: FILE keeps its old content\n"
         "until then. Ctrl-C, SIGTERM or SIGHUP stop the reading: what was read goes to\n"
         "FILE.partial.atr (or .partial.xfd) beside FILE, which is left as it was. When FILE\n"
         "cannot be written, the image goes to FILE.partial.atr, else to the temporary folder.\n"
         "Beside the image go its report FILE.txt (what happened to every sector, the image's\n"
         "SHA-256) and the picture FILE.png of the sector map; a partial image always gets its\n"
         "report, which --resume reads.\n"
         "Exit status: 0 every sector read; 1 the image was written but some sectors stayed bad;\n"
         "2 usage error; 3 no usable interface or no drive, or the interface or the drive lost\n"
         "during the reading (what was read is in FILE.partial.atr); 4 the image file was not\n"
         "written where asked (the line says where it went, if anywhere); 5 stopped by a signal\n"
         "(what was read is in FILE.partial.atr).\n";
}

int BatchRescue(int argc, char** argv, const TInterfaceFactory& createInterface) {
  TBatchOptions options;
  std::string error;
  if (!ParseBatchOptions(argc, argv, options, error)) {
    Say(error + " (see pelmo rescue --help)");
    return batch_usage;
  }
  if (!options.Config.empty()) ui::TConfig::UsePath(options.Config);
  platform::SetDiagnostics(options.Verbose);
  if (options.Help) {
    std::fputs(BatchUsage().c_str(), stdout);
    return batch_all_read;
  }
  // The image's place first: nothing is opened for a file that could not be written anyway.
  if (const int status = CheckOutput(options.Out, options.Overwrite); status != 0) return status;
  TFtdiChoice ftdi;
  if (!createInterface(options.Interface, ftdi, error) || ftdi.Library == nullptr) {
    Say(error.empty() ? "cannot use the interface " + options.Interface : error);
    // A library that is not there is no usable interface; anything else is the command line's.
    return ftdi.Missing ? batch_no_drive : batch_usage;
  }
  return RunBatch(options, ftdi);
}

}  // namespace app
