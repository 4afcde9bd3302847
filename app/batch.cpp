// The batch command: one disk into an ATR image without a window, with an exit status.
#include "app/batch.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/BatchConsole.h"
#include "app/CommandLine.h"
#include "app/PlatformScope.h"
#include "app/main.h"
#include "app/options.h"
#include "app/rescue.h"
#include "app/series.h"
#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Input.h"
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
constexpr uint8_t kNoInterface = 255;
constexpr uint8_t kKeyEnter = 13;

// The rescue's options, and the names of a series once checked.
struct TBatchOptions : TCommandLine {
  TSeriesPattern Pattern;
};

bool ParseBatchOptions(int argc, char** argv, TBatchOptions& options, std::string& error) {
  if (!ReadCommandLine(argc, argv, command_rescue, options, error)) return false;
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

// The names of --series: the pattern, made absolute and given ".atr" when it has no extension,
// and the folder its first name would go to. 0 when it can be used; else the exit status.
int CheckSeries(TBatchOptions& options) {
  namespace fs = std::filesystem;
  std::string error;
  if (!ReadSeriesPattern(options.Out, options.Pattern, error)) {
    Say(error);
    return batch_usage;
  }
  std::error_code code;
  const fs::path absolute = fs::absolute(fs::path(options.Out), code).lexically_normal();
  if (code || !ReadSeriesPattern(absolute.string(), options.Pattern, error)) {
    Say("--out " + options.Out + ": not a file name");
    return batch_usage;
  }
  if (!fs::path(options.Pattern.Name(1)).has_extension()) options.Pattern.After += ".atr";
  // Whether the first name could be written: its folder, its kind.
  std::string first = options.Pattern.Name(1);
  return CheckOutput(first, true);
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

// ---- a series: disk after disk into the names of a pattern ----

using TDiskReader = std::function<int(const std::string& out, archive::TRescueResult& result)>;

// Waits in small steps, false as soon as a signal asks the series to end.
bool PauseUnlessStopped(uint32_t ms) {
  constexpr uint32_t kStep = 20;
  for (uint32_t waited = 0; waited < ms; waited += kStep) {
    if (platform::StopRequested()) return false;
    platform::Sleep(kStep);
  }
  return !platform::StopRequested();
}

// ENTER typed on a terminal: the next disk is in, whatever the drive says.
bool EnterTyped() {
  if (!platform::StdInIsTerminal()) return false;
  constexpr int kStdIn = 0;
  bool enter = false;
  uint8_t byte = 0;
  // Whatever was typed is taken; a line end in it is ENTER.
  for (int n = 0; n < 256 && platform::PollInput(kStdIn) == platform::TInputState::ready; ++n) {
    if (platform::ReadInputByte(kStdIn, byte) != platform::TInputState::ready) break;
    enter = enter || byte == '\n' || byte == '\r';
  }
  return enter;
}

// Until the drive's status says not ready (the disk taken out; skipped when takeOut is false)
// and then ready (the next disk in, the door closed), or ENTER on a terminal. False when a
// signal ends the series first.
bool WaitForDisk(TPelmo& form, sio::TTenfifty& drive, bool takeOut) {
  constexpr uint32_t kPollMs = 250;
  // The status is asked at the bus's standard speed, whatever the last disk was read at.
  drive.SetSpeed({});
  form.Atari->SetPokeyDivisor(sio::StandardDivisor);
  bool out = !takeOut;
  for (;;) {
    if (platform::StopRequested()) return false;
    if (EnterTyped()) return true;
    drive.GetStatus();
    const bool ready = drive.DiskReady();
    if (!out && !ready) out = true;
    if (out && ready) return true;
    if (!PauseUnlessStopped(kPollMs)) return false;
  }
}

struct TSeriesDisk {
  std::string Path;
  int Status = 0;
  archive::TRescueResult Result;
};

void SaySummary(const std::vector<TSeriesDisk>& disks) {
  Say("series: " + std::to_string(disks.size()) + (disks.size() == 1 ? " disk" : " disks"));
  for (const TSeriesDisk& disk : disks) {
    std::string line = "  " + disk.Path + ": " + ReadCounts(disk.Result);
    if (disk.Status == batch_interrupted) {
      line += ", interrupted";
    } else if (disk.Status != batch_all_read && disk.Status != batch_some_bad) {
      line += ", not written";
    }
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  std::fflush(stderr);
}

// Reads disk after disk into the pattern's names until a signal ends the series: 0 when every
// disk was read whole, else the highest status of its disks; a disk interrupted ends it as an
// interrupted rescue.
int RunSeries(const TBatchOptions& options, TPelmo& form, sio::TTenfifty& drive,
              const TDiskReader& readDisk) {
  const TSeriesPattern& pattern = options.Pattern;
  const std::string name = "D" + std::to_string(options.Drive);
  std::vector<TSeriesDisk> disks;
  int highest = batch_all_read;
  uint32_t number = 1;
  bool stopped = false;
  while (!stopped) {
    // A name taken already is passed by (unless --overwrite): a series started again goes on.
    std::string out = pattern.Name(number);
    while (!options.Overwrite && std::filesystem::exists(platform::PathOf(out)) &&
           number < UINT32_MAX) {
      out = pattern.Name(++number);
    }
    if (!WaitForDisk(form, drive, !disks.empty())) break;
    std::string line = name + ": disk " + std::to_string(disks.size() + 1);
    line += " into " + out;
    Say(line);
    TSeriesDisk disk;
    disk.Status = CheckOutput(out, options.Overwrite);
    disk.Path = out;
    if (disk.Status == 0) disk.Status = readDisk(out, disk.Result);
    highest = std::max(highest, disk.Status);
    stopped = disk.Status == batch_interrupted || platform::StopRequested() ||
              disk.Result.Outcome == archive::TRescueOutcome::interface_lost;
    disks.push_back(std::move(disk));
    ++number;
    if (!stopped) {
      Say("take the disk out of " + name + " and put the next one in" +
          (platform::StdInIsTerminal() ? " (or press ENTER)" : "") + "; Ctrl-C ends the series");
    }
  }
  SaySummary(disks);
  return highest;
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
  form->Atari->SetSerial(ftdi.Serial);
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

  // D1 is always asked first, as the window asks it; of the others only the drive to read.
  form->Sought = {};
  form->Sought[options.Drive] = true;
  const uint8_t found = form->InitDrives();
  sio::TTenfifty* drive = found == kDriveFound && form->Found[options.Drive]
                              ? form->Drives[options.Drive].get()
                              : nullptr;
  if (drive == nullptr) {
    std::string why;
    if (found == kNoInterface && !ftdi.Serial.empty()) {
      bool listed = false;
      for (uint32_t i = 0; i < form->Atari->DeviceCount(); ++i) {
        listed = listed || form->Atari->DeviceSerial(i) == ftdi.Serial;
      }
      if (!listed) why = " (no FTDI device has the serial number " + ftdi.Serial + ")";
    }
    Say(found != kNoInterface ? "no drive answered as D" + std::to_string(options.Drive)
                              : "no usable interface" + why);
    saveConfig();
    return batch_no_drive;
  }
  form->ShowStatus = true;

  const auto checkInterrupt = [&app] {
    if (platform::StopRequested()) app.Terminate();
  };
  // One disk into out: its result and the command's exit status for it.
  const auto readDisk = [&](const std::string& out, archive::TRescueResult& result) {
    platform::TDialogAnswers answers;
    answers.SaveAs = out;
    answers.Overwrite = options.Overwrite;
    platform::TOptionDialogs dialogs(answers, stderr);
    console.Restart();
    try {
      result = RunRescue(
          *form, *drive, dialogs,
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
      return Finish(result, out);
    } catch (const std::exception& error) {
      console.EndBar();
      Say(error.what());
      return static_cast<int>(batch_not_written);
    }
  };

  int status = batch_not_written;
  if (options.Series) {
    status = RunSeries(options, *form, *drive, readDisk);
  } else {
    archive::TRescueResult result;
    status = readDisk(options.Out, result);
  }
  saveConfig();
  form.reset();
  return status;
}

}  // namespace

std::string BatchUsage() {
  return "Usage: pelmo rescue --out FILE.atr|FILE.xfd [--overwrite] [--speed SPEED]\n"
         "                    [--retries N] [--no-report] [--report-json] [--no-picture]\n"
         "                    [--resume] [--drive N] [--series] [--interface SPEC]\n"
         "                    [--config PATH] [--verbose]\n"
         "Reads the disk in a drive (D1 unless --drive) into an image file, without a window.\n"
         "\n" +
         OptionHelp(command_rescue) +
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
         "(what was read is in FILE.partial.atr).\n"
         "A series ends with 0 when every disk was read whole, else with the highest status of\n"
         "its disks; Ctrl-C during a disk ends it as an interrupted rescue (5).\n";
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
  if (options.Series) {
    if (const int status = CheckSeries(options); status != 0) return status;
  } else if (const int status = CheckOutput(options.Out, options.Overwrite); status != 0) {
    return status;
  }
  TFtdiChoice ftdi;
  if (!createInterface(options.Interface, ftdi, error) || ftdi.Library == nullptr) {
    Say(error.empty() ? "cannot use the interface " + options.Interface : error);
    // A library that is not there is no usable interface; anything else is the command line's.
    return ftdi.Missing ? batch_no_drive : batch_usage;
  }
  return RunBatch(options, ftdi);
}

}  // namespace app
