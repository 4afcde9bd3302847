// The batch command: one disk into an ATR image without a window, with an exit status.
#include "app/BatchCommands.h"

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
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "app/BatchConsole.h"
#include "app/BatchJob.h"
#include "app/CommandLine.h"
#include "app/ConsoleEvents.h"
#include "app/Options.h"
#include "app/RescueQuestions.h"
#include "app/SaveFallback.h"
#include "app/SeriesPattern.h"
#include "app/Session.h"
#include "archive/Contents.h"
#include "archive/Report.h"
#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Input.h"
#include "platform/Signals.h"
#include "platform/System.h"
#include "platform/headless/HeadlessApplication.h"
#include "platform/headless/OptionDialogs.h"
#include "sio/Atari.h"
#include "sio/Tenfifty.h"
#include "transfer/Rescue.h"
#include "ui/Config.h"

namespace app {
namespace {

constexpr uint8_t kKeyEnter = 13;

// The rescue's options, and the names of a series once checked.
struct TBatchOptions : TCommandLine {
  TSeriesPattern Pattern;
  // --label with its %d, in a series; none: the label as it is.
  bool LabelNumbered = false;
  TSeriesPattern LabelPattern;
};

bool ParseBatchOptions(int argc, char** argv, TBatchOptions& options, std::string& error) {
  if (!ReadCommandLine(argc, argv, command_rescue, options, error)) return false;
  if (!options.Help && !options.Version && options.Out.empty()) {
    error = "rescue needs --out FILE.atr";
    return false;
  }
  if (options.Rescue.Resume && options.Rescue.DiscardPartial) {
    error = "--resume takes the partial image's sectors, --discard-partial reads anew: give one";
    return false;
  }
  return true;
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
  if (ext != ".atr" && ext != ".xfd" && ext != ".atx") {
    Say("--out " + out + ": the image is written as .atr (ATR), .xfd (XFD) or .atx (ATX)");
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
  if (!overwrite) {
    // The image, and the report, JSON and picture that would go beside it.
    for (const char* beside : {"", ".txt", ".json", ".png"}) {
      const std::string file = *beside == 0 ? platform::TextOf(path)
                                            : archive::BesideImage(platform::TextOf(path), beside);
      if (fs::exists(fs::symlink_status(platform::PathOf(file), code))) {
        Say(file + " exists; left as it is (add --overwrite to replace it)");
        return batch_not_written;
      }
    }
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
  if (options.Label.find('%') != std::string::npos) {
    if (!ReadSeriesPattern(options.Label, options.LabelPattern, error)) {
      Say("--label: " + error);
      return batch_usage;
    }
    options.LabelNumbered = true;
  }
  // Whether the first name could be written: its folder, its kind.
  std::string first = options.Pattern.Name(1);
  return CheckOutput(first, true);
}

std::string ReadCounts(const transfer::TRescueResult& result) {
  std::string counts = std::to_string(result.SectorsRead) + " of " + std::to_string(result.Total) +
                       " sectors read, " + std::to_string(result.BadSectors) + " bad";
  if (result.BytesKept > 0) {
    counts += " (" + std::to_string(result.BytesKept) + " with the drive's bytes kept)";
  }
  return counts;
}

// What the command answers for a rescue's outcome: its exit status and its last line.
struct TBatchAnswer {
  int Exit;
  std::string Line;
};
using TAnswerOf = TBatchAnswer (*)(const transfer::TRescueResult& result, const std::string& out);

// A path as the shell takes it back: in single quotes unless it needs none.
std::string ShellWord(const std::string& path) {
  const bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || std::strchr("/._-+,:=@%", c) != nullptr;
  });
  if (plain) return path;
  std::string quoted = "'";
  for (const char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The command that reads the rest of a partial image into out: only where --resume finds it,
// beside out (not in a folder it fell back to).
std::string ResumeHint(const transfer::TRescueResult& result, const std::string& out) {
  std::filesystem::path partial = platform::PathOf(out);
  const std::filesystem::path ext = partial.extension();
  partial.replace_extension(".partial" + platform::TextOf(ext));
  if (result.WrittenTo.empty() || platform::PathOf(result.WrittenTo) != partial) return "";
  return "; pelmo rescue --resume --out " + ShellWord(out) + " reads the rest";
}

std::string Kept(const transfer::TRescueResult& result) {
  return result.WrittenTo.empty() ? "what was read could not be written anywhere"
                                  : "what was read is in " + result.WrittenTo;
}

TBatchAnswer Stopped(const transfer::TRescueResult& result, const std::string& out) {
  const std::string what = result.Outcome == transfer::rescue_interface_lost
                               ? "the interface was lost"
                               : "the drive stopped answering";
  return {batch_no_drive, what + " after sector " + std::to_string(result.Done) + "; " +
                              (result.Done == 0 ? std::string("nothing was read")
                                                : Kept(result) + " (" + ReadCounts(result) + ")") +
                              "; " + out + " was left as it was" +
                              (result.Done == 0 ? "" : ResumeHint(result, out))};
}

TBatchAnswer Completed(const transfer::TRescueResult& result, const std::string& out) {
  if (!result.ImageWritten) {
    // The reading is not lost, but the image is not where it was asked for.
    return {batch_not_written,
            ReadCounts(result) + "; " + out + " could not be written; " + Kept(result)};
  }
  std::string line = ReadCounts(result) + "; image written to " + result.WrittenTo;
  if (result.Speed.High()) {
    line += "; divisor " + std::to_string(result.Speed.Divisor) + ", " +
            std::to_string(result.AtStandard) + " sectors at standard speed";
  }
  if (result.Passes > 1) line += "; " + std::to_string(result.Passes) + " passes";
  if (!result.ReportPath.empty()) line += "; report " + result.ReportPath;
  if (!result.JsonPath.empty()) line += "; JSON " + result.JsonPath;
  if (!result.PicturePath.empty()) line += "; picture " + result.PicturePath;
  for (const std::string& file : result.NotWritten) line += "; " + file + " not written";
  return {result.BadSectors == 0 ? batch_all_read : batch_some_bad, line};
}

// Every outcome of transfer::TRescueOutcome, in its order.
constexpr TAnswerOf kRescueAnswers[] = {
    // rescue_cancelled
    [](const transfer::TRescueResult&, const std::string& out) -> TBatchAnswer {
      return {batch_not_written, out + " cannot be saved there; nothing was written"};
    },
    // rescue_declined
    [](const transfer::TRescueResult& result, const std::string&) -> TBatchAnswer {
      return {batch_not_written,
              result.FileName + " exists; left as it is (add --overwrite to replace it)"};
    },
    // rescue_terminated_prompt
    [](const transfer::TRescueResult&, const std::string&) -> TBatchAnswer {
      return {batch_interrupted, "interrupted before the reading began; nothing was written"};
    },
    // rescue_no_drive
    [](const transfer::TRescueResult&, const std::string&) -> TBatchAnswer {
      return {batch_no_drive, "the drive does not answer; nothing was written"};
    },
    // rescue_unreadable_format
    [](const transfer::TRescueResult&, const std::string& out) -> TBatchAnswer {
      return {batch_not_written,
              "the drive reports a format that cannot be read; " + out + " was not written"};
    },
    // rescue_speed_refused
    [](const transfer::TRescueResult&, const std::string&) -> TBatchAnswer {
      return {batch_usage, "the interface cannot run at the speed asked for; nothing was read"};
    },
    // rescue_interrupted
    [](const transfer::TRescueResult& result, const std::string& out) -> TBatchAnswer {
      if (result.Done == 0) {
        return {batch_interrupted, "interrupted; nothing was read, " + out + " was left as it was"};
      }
      return {result.WrittenTo.empty() ? batch_not_written : batch_interrupted,
              "interrupted after sector " + std::to_string(result.Done) + "; " + Kept(result) +
                  " (" + ReadCounts(result) + "); " + out + " was left as it was" +
                  ResumeHint(result, out)};
    },
    Stopped,  // rescue_interface_lost
    Stopped,  // rescue_drive_silent
    // rescue_partial_kept
    [](const transfer::TRescueResult&, const std::string& out) -> TBatchAnswer {
      return {batch_not_written, "nothing was read; " + transfer::PartialPath(out) +
                                     " was left as it is (add --resume or --discard-partial)"};
    },
    // rescue_other_disk
    [](const transfer::TRescueResult&, const std::string& out) -> TBatchAnswer {
      return {batch_not_written, "another disk than the one of " + transfer::PartialPath(out) +
                                     "; nothing was changed"};
    },
    Completed,  // rescue_completed
};
static_assert(std::size(kRescueAnswers) == transfer::rescue_completed + 1);

int Finish(const transfer::TRescueResult& result, const std::string& out) {
  const TBatchAnswer answer = kRescueAnswers[result.Outcome](result, out);
  Say(answer.Line);
  return answer.Exit;
}

// ---- a series: disk after disk into the names of a pattern ----

struct TSeriesDisk {
  std::string Path;
  int Status = 0;
  transfer::TRescueResult Result;
};

// Reads the number-th disk of a series into out; previous is the last disk's (null for the
// first).
using TDiskReader =
    std::function<int(const std::string& out, uint32_t number, transfer::TRescueResult& result,
                      const TSeriesDisk* previous)>;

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
  for (int n = 0; n < 256 && platform::PollInput(kStdIn) == platform::input_ready; ++n) {
    if (platform::ReadInputByte(kStdIn, byte) != platform::input_ready) break;
    enter = enter || byte == '\n' || byte == '\r';
  }
  return enter;
}

// Until the drive's status says not ready (the disk taken out; skipped when takeOut is false)
// and then ready (the next disk in, the door closed), or ENTER on a terminal. False when a
// signal ends the series first.
bool WaitForDisk(TSession& session, sio::TTenfifty& drive, bool takeOut) {
  constexpr uint32_t kPollMs = 250;
  // What was typed while the last disk was read is no answer to this wait.
  (void)EnterTyped();
  // The status is asked at the bus's standard speed, whatever the last disk was read at.
  drive.SetSpeed({});
  session.Port().SetPokeyDivisor(sio::kStandardDivisor);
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

void SaySummary(const std::vector<TSeriesDisk>& disks) {
  Say("series: " + std::to_string(disks.size()) + (disks.size() == 1 ? " disk" : " disks"));
  for (const TSeriesDisk& disk : disks) {
    std::string line = "  " + disk.Path + ": " + ReadCounts(disk.Result);
    if (disk.Status == batch_interrupted) {
      line += ", interrupted";
    } else if (disk.Status != batch_all_read && disk.Status != batch_some_bad) {
      line += ", not written";
    }
    if (disk.Result.SameAsPrevious) line += ", the same data as the disk before";
    for (const std::string& file : disk.Result.NotWritten) line += "; " + file + " not written";
    // What the bad sectors cost, as the disk's DOS tells.
    for (const std::string& cost : archive::ContentsLines(disk.Result.Contents)) {
      line += "; " + cost;
    }
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  std::fflush(stderr);
}

// Reads disk after disk into the pattern's names until a signal ends the series: 0 when every
// disk was read whole, else the highest status of its disks; a disk interrupted ends it as an
// interrupted rescue.
int RunSeries(const TBatchOptions& options, TSession& session, sio::TTenfifty& drive,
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
    if (!WaitForDisk(session, drive, !disks.empty())) break;
    std::string line = name + ": disk " + std::to_string(disks.size() + 1);
    line += " into " + out;
    Say(line);
    TSeriesDisk disk;
    disk.Status = CheckOutput(out, options.Overwrite);
    disk.Path = out;
    if (disk.Status == 0) {
      disk.Status = readDisk(out, number, disk.Result, disks.empty() ? nullptr : &disks.back());
    }
    if (disk.Result.SameAsPrevious) disk.Path = disk.Result.WrittenTo;
    highest = std::max(highest, disk.Status);
    stopped = disk.Status == batch_interrupted || platform::StopRequested() ||
              disk.Result.Outcome == transfer::rescue_interface_lost;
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

// One disk into out, the questions answered from the command line: the file is out, the
// overwrite question --overwrite's answer, ENTER typed at once; resuming only with --resume.
transfer::TRescueResult RescueOne(platform::TApplication& app, TSession& session,
                                  sio::TTenfifty& drive, TConsoleEvents& events,
                                  const std::string& out, const TBatchOptions& options,
                                  std::function<void(const std::string&)> say,
                                  const std::string& sameAsSha256, const std::string& sameAsName) {
  platform::TDialogAnswers answers;
  answers.SaveAs = out;
  answers.Overwrite = options.Overwrite;
  platform::TOptionDialogs dialogs(answers, stderr);
  if (options.Quiet) dialogs.AnswerQuietly();
  platform::TSaveDialogOptions saveDialog;
  TRescueQuestions questions{app,
                             dialogs,
                             saveDialog,
                             events,
                             [&app]() -> uint8_t {
                               if (platform::StopRequested()) app.Terminate();
                               return app.Terminated() ? 0 : kKeyEnter;
                             },
                             false,
                             session.RescueOptions.Resume,
                             session.RescueOptions.DiscardPartial};
  transfer::TRescueJob job;
  transfer::TRescueResult result;
  result.Outcome = AskForRescue(questions, job);
  result.FileName = job.FileName;
  if (result.Outcome != transfer::rescue_completed) return result;
  job.SameAsSha256 = sameAsSha256;
  job.SameAsName = sameAsName;
  transfer::TRescueContext context =
      session.RescueContext(events, FallBackToOtherFiles(std::move(say)));
  return transfer::Rescue(context, drive, job);
}

int RunBatch(const TBatchOptions& options, TFtdiChoice& ftdi) {
  TBatchJob job(ftdi, options);
  if (!job.Ready()) return batch_no_drive;
  TSession& session = *job.Session;
  TConsoleEvents& events = *job.Events;
  TBatchConsole& console = job.Console;
  options.Rescue.ApplyTo(session.RescueOptions);
  session.Catalogue.Override(options.Catalog, options.NoCatalog);
  const TDiscovery found = job.Discover(options.Drive);
  sio::TTenfifty* drive =
      session.Found(options.Drive) ? session.Drive(options.Drive).get() : nullptr;
  if (drive == nullptr) {
    std::string why;
    if (found == discovery_no_interface && !ftdi.Serial.empty()) {
      bool listed = false;
      for (uint32_t i = 0; i < session.Port().DeviceCount(); ++i) {
        listed = listed || session.Port().DeviceSerial(i) == ftdi.Serial;
      }
      if (!listed) why = " (no FTDI device has the serial number " + ftdi.Serial + ")";
    }
    Say(found != discovery_no_interface ? "no drive answered as D" + std::to_string(options.Drive)
                                        : "no usable interface" + why);
    if (found != discovery_no_interface) Say(session.NoDriveHint(options.Drive));
    session.SaveConfig();
    return batch_no_drive;
  }

  // One disk into out: its result and the command's exit status for it.
  const auto readDisk = [&](const std::string& out, uint32_t number,
                            transfer::TRescueResult& result, const TSeriesDisk* previous) {
    console.Restart();
    // The previous disk's name as the user sees it: "disk-002".
    const std::string previousName =
        previous == nullptr ? "" : platform::TextOf(platform::PathOf(previous->Path).stem());
    try {
      result = RescueOne(
          job.App, session, *drive, events, out, options,
          [&console](const std::string& line) {
            console.EndBar();
            Say(line);
          },
          previous == nullptr ? "" : previous->Result.Sha256, previousName);
      console.EndBar();
      // Before the last line, which stays the rescue's answer.
      if (result.Outcome == transfer::rescue_completed && result.ImageWritten) {
        TDiskFacts facts = session.RescueFacts(result, options.Drive);
        facts.Label = options.LabelNumbered ? options.LabelPattern.Name(number) : options.Label;
        facts.Side = options.Side;
        facts.Note = options.Note;
        session.Catalogue.Add(facts, Say);
      }
      return Finish(result, out);
    } catch (const std::exception& error) {
      console.EndBar();
      Say(error.what());
      return static_cast<int>(batch_not_written);
    }
  };

  int status = batch_not_written;
  if (options.Series) {
    status = RunSeries(options, session, *drive, readDisk);
  } else {
    transfer::TRescueResult result;
    status = readDisk(options.Out, 1, result, nullptr);
  }
  session.SaveConfig();
  return status;
}

}  // namespace

std::string RescueUsage() {
  return "Usage: pelmo rescue --out FILE.atr|FILE.xfd|FILE.atx [--overwrite]\n"
         "                    [--speed SPEED] [--retries N] [--geometry GEOMETRY]\n"
         "                    [--atx-turns N] [--no-report]\n"
         "                    [--report-json] [--no-picture] [--resume | --discard-partial]\n"
         "                    [--drive N] [--series]\n"
         "                    [--interface SPEC] [--catalog PATH|URL] [--no-catalog]\n"
         "                    [--label TEXT] [--side A|B] [--note TEXT] [--config PATH]\n"
         "                    [--verbose] [--quiet]\n"
         "       pelmo rescue --help | --version\n"
         "Reads the disk in a drive (D1 unless --drive) into an image file, without a window.\n"
         "\n" +
         OptionHelp(command_rescue) +
         "\n"
         "The screen's lines go to stderr; on a terminal the last line shows the progress. The\n"
         "image is written whole at the end, through a temporary file: FILE keeps its old content\n"
         "until then. Ctrl-C, SIGTERM or SIGHUP stop the reading: what was read goes to\n"
         "FILE.partial.atr (or .partial.xfd) beside FILE, which is left as it was. When FILE\n"
         "cannot be written, the image goes to FILE.partial.atr, else to the temporary folder.\n"
         "Beside the image go its report FILE.txt (what happened to every sector, the digests\n"
         "of the image and of its sector data, each file's SHA-1) and the picture FILE.png of\n"
         "the sector map; a partial image always gets its report, which --resume reads; while\n"
         "FILE.partial.atr is there, the command reads nothing without --resume or\n"
         "--discard-partial, and an image that lacks any of its good sectors never removes it.\n"
         "FILE.atx keeps a copy-protected disk as an ATX image, which emulators run: the disk is\n"
         "read track by track at the standard speed, every copy of a duplicated sector kept with\n"
         "its data and status, bytes that change from read to read marked weak, missing sectors\n"
         "kept missing, and each sector's place on its track worked out from the drive's answer\n"
         "times (relative to the track's other sectors; the report gives each track's time and\n"
         "how well the places fit). A partial ATX image holds whole tracks only.\n"
         "Every image written is added to the catalog (see pelmo catalog --help) with its\n"
         "hashes, its DOS and files, and the label, side and note given; a catalog that cannot\n"
         "be opened is one warning, and the disk is read all the same.\n"
         "Exit status: 0 every sector read; 1 the image was written but some sectors stayed bad;\n"
         "2 usage error; 3 no usable interface or no drive, or the interface or the drive lost\n"
         "during the reading (what was read is in FILE.partial.atr); 4 the image file was not\n"
         "written where asked (the line says where it went, if anywhere); 5 stopped by a signal\n"
         "(what was read is in FILE.partial.atr).\n"
         "A series ends with 0 when every disk was read whole, else with the highest status of\n"
         "its disks; Ctrl-C during a disk ends it as an interrupted rescue (5).\n";
}

int RescueCommand(int argc, char** argv, const TInterfaceFactory& createInterface) {
  TBatchOptions options;
  std::string error;
  if (!ParseBatchOptions(argc, argv, options, error)) {
    Say(error + " (see pelmo rescue --help)");
    return batch_usage;
  }
  if (!options.Config.empty()) ui::TConfig::UsePath(options.Config);
  platform::SetDiagnostics(options.Verbose);
  if (options.Help) {
    std::fputs(RescueUsage().c_str(), stdout);
    return batch_all_read;
  }
  if (options.Version) {
    std::fputs(VersionText().c_str(), stdout);
    return batch_all_read;
  }
  // The image's place first: nothing is opened for a file that could not be written anyway.
  if (options.Series) {
    if (const int status = CheckSeries(options); status != 0) return status;
  } else if (const int status = CheckOutput(options.Out, options.Overwrite); status != 0) {
    return status;
  }
  TFtdiChoice ftdi;
  if (const int status = OpenInterface(createInterface, options.Interface, ftdi); status != 0) {
    return status;
  }
  return RunBatch(options, ftdi);
}

}  // namespace app
