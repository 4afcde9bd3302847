// The write command: an image back to the disk in a drive, without a window, with an exit status.
#include <cstdio>
#include <exception>
#include <iterator>
#include <memory>
#include <string>

#include "app/BatchCommands.h"
#include "app/BatchConsole.h"
#include "app/BatchJob.h"
#include "app/CommandLine.h"
#include "app/ConsoleEvents.h"
#include "app/Options.h"
#include "app/Session.h"
#include "archive/ImageReader.h"
#include "platform/Input.h"
#include "platform/Signals.h"
#include "platform/System.h"
#include "sio/Atari.h"
#include "sio/Protocol.h"
#include "sio/Tenfifty.h"
#include "transfer/DiskHeld.h"
#include "transfer/Write.h"
#include "ui/Config.h"

namespace app {
namespace {

// The write command reads its own of the command line's values.
using TWriteCommand = TCommandLine;

bool ParseWriteOptions(int argc, char** argv, TWriteCommand& options, std::string& error) {
  if (!ReadCommandLine(argc, argv, command_write, options, error)) return false;
  if (!options.Help && !options.Version && options.Image.empty()) {
    error = "write needs the image to write: pelmo write IMAGE.atr";
    return false;
  }
  return true;
}

std::string Listed(const std::vector<uint16_t>& sectors) {
  std::string text;
  for (size_t i = 0; i < sectors.size(); ++i) {
    if (i > 0) text += ",";
    text += std::to_string(sectors[i]);
  }
  return text;
}

// What the command answers for a write's outcome: its exit status and its last line.
struct TWriteAnswer {
  int Exit;
  std::string Line;
};
using TWriteAnswerOf = TWriteAnswer (*)(const transfer::TWriteResult& result,
                                        const archive::TImageData& image, const std::string& drive);

// "; sectors 301 to 720 not written", or nothing when the writing went to the end.
std::string NotWritten(const transfer::TWriteResult& result) {
  if (result.StoppedAt == 0) return {};
  return result.StoppedAt == result.Total
             ? "; sector " + std::to_string(result.Total) + " not written"
             : "; sectors " + std::to_string(result.StoppedAt) + " to " +
                   std::to_string(result.Total) + " not written";
}

std::string FailedPart(const transfer::TWriteResult& result) {
  if (result.Failed.empty()) return {};
  return ", " + std::to_string(result.Failed.size()) + " failed: " + Listed(result.Failed);
}

TWriteAnswer Stopped(const transfer::TWriteResult& result, const archive::TImageData&,
                     const std::string& drive) {
  const std::string what = result.Outcome == transfer::write_interrupted ? "interrupted"
                           : result.Outcome == transfer::write_interface_lost
                               ? "the interface was lost"
                               : "the drive stopped answering";
  const int exit =
      result.Outcome == transfer::write_interrupted ? batch_interrupted : batch_no_drive;
  if (result.FormatInterrupted) {
    return {exit, what + " while formatting: the disk in " + drive +
                      " is formatted (what it held is gone); no sector of the image written"};
  }
  if (result.StoppedVerifying) {
    std::string line = what + " while verifying: " + std::to_string(result.Written) + " of " +
                       std::to_string(result.Total) + " sectors written" + FailedPart(result) +
                       ", " + std::to_string(result.Verified) + " verified";
    if (!result.Mismatched.empty()) {
      line +=
          ", " + std::to_string(result.Mismatched.size()) + " differ: " + Listed(result.Mismatched);
    }
    const std::string rest =
        result.StoppedAt != 0 ? " from sector " + std::to_string(result.StoppedAt) + " on" : "";
    line += result.Failed.empty() && result.Mismatched.empty()
                ? "; the copy is whole but not verified" + rest
                : "; the disk is not a whole copy, and not verified" + rest;
    return {exit, line};
  }
  const std::string at =
      result.StoppedAt != 0 ? " at sector " + std::to_string(result.StoppedAt) : "";
  return {exit, what + at + " after " + std::to_string(result.Written) + " sectors written" +
                    FailedPart(result) + NotWritten(result) + "; the disk is not a whole copy"};
}

TWriteAnswer Completed(const transfer::TWriteResult& result, const archive::TImageData& image,
                       const std::string& drive) {
  std::string line = std::to_string(result.Written) + " of " + std::to_string(result.Total) +
                     " sectors written to " + drive;
  if (result.Formatted) line += " (formatted " + std::string(sio::DensityName(image.Format)) + ")";
  if (!result.Failed.empty()) {
    line += ", " + std::to_string(result.Failed.size()) + " failed: " + Listed(result.Failed);
  }
  if (result.Verified > 0 || !result.Mismatched.empty()) {
    line += "; " + std::to_string(result.Verified) + " verified";
    if (!result.Mismatched.empty()) {
      line +=
          ", " + std::to_string(result.Mismatched.size()) + " differ: " + Listed(result.Mismatched);
    }
  }
  if (!result.Failed.empty() || !result.Mismatched.empty()) return {batch_some_bad, line};
  return {batch_all_read, line};
}

// Every outcome of transfer::TWriteOutcome, in its order.
constexpr TWriteAnswerOf kWriteAnswers[] = {
    // write_no_drive
    [](const transfer::TWriteResult&, const archive::TImageData&,
       const std::string& drive) -> TWriteAnswer {
      return {batch_no_drive, "no drive answered as " + drive + "; nothing written"};
    },
    // write_protected
    [](const transfer::TWriteResult& result, const archive::TImageData&,
       const std::string& drive) -> TWriteAnswer {
      if (result.ProtectedAt == 0) {
        return {batch_disk_refused,
                "the disk in " + drive + " is write-protected; nothing written"};
      }
      return {batch_disk_refused, "the disk in " + drive + " became write-protected at sector " +
                                      std::to_string(result.ProtectedAt) + " after " +
                                      std::to_string(result.Written) + " sectors written" +
                                      FailedPart(result) + NotWritten(result) +
                                      "; the disk is not a whole copy"};
    },
    // write_format_mismatch
    [](const transfer::TWriteResult& result, const archive::TImageData& image,
       const std::string& drive) -> TWriteAnswer {
      return {batch_disk_refused,
              "the disk in " + drive + " is " + archive::FormatText(result.DiskFormat) +
                  ", the image " + archive::FormatText(image.Format) +
                  "; nothing written (add --format to format the disk to the image's format)"};
    },
    // write_format_failed
    [](const transfer::TWriteResult&, const archive::TImageData& image,
       const std::string& drive) -> TWriteAnswer {
      return {batch_disk_refused, "the disk in " + drive + " was not formatted to " +
                                      archive::FormatText(image.Format) + "; nothing written"};
    },
    // write_speed_refused
    [](const transfer::TWriteResult&, const archive::TImageData&,
       const std::string&) -> TWriteAnswer {
      return {batch_usage, "the interface cannot run at the speed asked for; nothing written"};
    },
    Stopped,  // write_interrupted
    Stopped,  // write_interface_lost
    Stopped,  // write_drive_silent
    // write_given_up
    [](const transfer::TWriteResult& result, const archive::TImageData&,
       const std::string&) -> TWriteAnswer {
      if (result.TooManyFailed) {
        return {batch_some_bad, "gave up: " + std::to_string(result.Failed.size()) + " of " +
                                    std::to_string(result.Written + result.Failed.size()) +
                                    " sectors failed to write (" + Listed(result.Failed) + ")" +
                                    NotWritten(result) + "; the drive or the disk is failing"};
      }
      return {batch_some_bad, "gave up after " + std::to_string(result.Failed.size()) +
                                  " sectors failed to write (" + std::to_string(result.Written) +
                                  " sectors written); the disk may need formatting (--format)"};
    },
    Completed,  // write_completed
};
static_assert(std::size(kWriteAnswers) == transfer::write_completed + 1);

int Finish(const transfer::TWriteResult& result, const archive::TImageData& image,
           const std::string& drive) {
  const TWriteAnswer answer = kWriteAnswers[result.Outcome](result, image, drive);
  Say(answer.Line);
  return answer.Exit;
}

// The answer typed on the terminal, up to its line end: true for one that begins with y or Y.
// False at the end of input; stopped when the application ends first.
bool AnswerIsYes(platform::TApplication& app, bool& stopped) {
  constexpr int kStdIn = 0;
  constexpr uint32_t kPollMs = 20;
  constexpr size_t kLongest = 256;  // what a line may hold before the rest is not looked at
  std::string answer;
  for (;;) {
    app.ProcessMessages();
    if (app.Terminated() || platform::StopRequested()) {
      stopped = true;
      return false;
    }
    const platform::TInputState state = platform::PollInput(kStdIn);
    if (state == platform::input_closed) return false;
    if (state == platform::input_waiting) {
      platform::Sleep(kPollMs);
      continue;
    }
    uint8_t byte = 0;
    const platform::TInputState read = platform::ReadInputByte(kStdIn, byte);
    if (read == platform::input_closed) return false;
    if (read != platform::input_ready) continue;
    if (byte == '\n' || byte == '\r') break;
    if (answer.size() < kLongest) answer += static_cast<char>(byte);
  }
  const size_t first = answer.find_first_not_of(" \t");
  return first != std::string::npos && (answer[first] == 'y' || answer[first] == 'Y');
}

// Before a disk that holds data is written over, the question: on a terminal it is asked,
// without one it is refused unless --yes. -1 to go on, else the exit status, its line said.
// A disk the writing refuses anyway (no answer, write-protected, another format without
// --format) is left to the writing, which says why.
int AskBeforeWriting(TBatchJob& job, sio::TTenfifty& drive, const archive::TImageData& image,
                     const TWriteCommand& options, const std::string& name) {
  if (options.Yes) return -1;
  sio::TDiskGeometry disk;
  bool hasPercom = false;
  if (!transfer::AskDiskFormat(drive, disk, hasPercom) || transfer::IsWriteProtected(drive) ||
      (!options.Write.Format && !archive::ImageFits(disk, image))) {
    return -1;
  }
  const transfer::TDiskHeld held = transfer::LookAtDisk(job.App, drive);
  if (held.Stopped) {
    Say("interrupted while looking at the disk in " + name + "; nothing written");
    return batch_interrupted;
  }
  if (!held.Data) return -1;
  const std::string holds = "The disk in " + name + " holds data (" + held.What + ")";
  if (!platform::StdInIsTerminal()) {
    Say(holds + "; nothing written (no terminal to ask: --yes writes over it)");
    return batch_disk_refused;
  }
  job.Console.EndBar();
  std::fputs(("pelmo: " + holds + ": overwrite it? [y/N] ").c_str(), stderr);
  std::fflush(stderr);
  bool stopped = false;
  const bool yes = AnswerIsYes(job.App, stopped);
  if (stopped) {
    std::fputs("\n", stderr);
    Say("interrupted at the question; nothing written");
    return batch_interrupted;
  }
  if (!yes) {
    Say("the disk in " + name + " is kept as it is; nothing written");
    return batch_disk_refused;
  }
  return -1;
}

int RunWriteCommand(const TWriteCommand& options, const archive::TImageData& image,
                    TFtdiChoice& ftdi) {
  TBatchJob job(ftdi, options);
  if (!job.Ready()) return batch_no_drive;
  TSession& session = *job.Session;
  const std::string drive = "D" + std::to_string(options.Drive);
  const TDiscovery found = job.Discover(options.Drive);
  if (found == discovery_no_interface || (options.Drive == 1 && found != discovery_found)) {
    Say(found == discovery_no_interface ? "no usable interface" : "no drive answered as D1");
    if (found != discovery_no_interface) Say(session.NoDriveHint(1));
    session.SaveConfig();
    return batch_no_drive;
  }
  // A drive discovery did not find is still addressed by its number.
  auto& entry = session.Drive(options.Drive);
  if (entry == nullptr) {
    entry = std::make_unique<sio::TTenfifty>(
        session.Port(), static_cast<uint8_t>(sio::kDeviceD1 + options.Drive - 1));
  }

  int status = batch_not_written;
  try {
    if (const int asked = AskBeforeWriting(job, *entry, image, options, drive); asked >= 0) {
      session.SaveConfig();
      return asked;
    }
    job.Events->KeepStatusRows();
    transfer::TWriteContext context = session.WriteContext(*job.Events, options.Write);
    const transfer::TWriteResult result = transfer::Write(context, *entry, image);
    job.Console.EndBar();
    // Before the last line, which stays the write's answer.
    if (result.Outcome == transfer::write_completed) {
      session.Catalogue.Override(options.Catalog, options.NoCatalog);
      TDiskFacts facts = session.WriteFacts(options.Image, result, options.Drive);
      facts.Label = options.Label;
      facts.Side = options.Side;
      facts.Note = options.Note;
      session.Catalogue.Add(facts, Say);
    }
    status = Finish(result, image, drive);
  } catch (const std::exception& error) {
    job.Console.EndBar();
    Say(error.what());
    status = batch_no_drive;
  }
  session.SaveConfig();
  return status;
}

}  // namespace

std::string WriteUsage() {
  return "Usage: pelmo write IMAGE.atr|IMAGE.xfd [--format] [--verify] [--yes] [--speed SPEED]\n"
         "                   [--drive N] [--interface SPEC] [--catalog PATH|URL] [--no-catalog]\n"
         "                   [--label TEXT] [--side A|B] [--note TEXT] [--config PATH]\n"
         "                   [--verbose] [--quiet]\n"
         "       pelmo write --help | --version\n"
         "Writes an image back to the disk in a drive, without a window. Nothing is written to\n"
         "a write-protected disk, nor to a disk of another format than the image's (unless\n"
         "--format), nor after a format that failed. A disk that holds data (its boot sector,\n"
         "its directory or ten sectors spread over it read first) is written over only after a\n"
         "yes on the terminal, or with --yes; a blank disk or one never formatted is not asked\n"
         "about.\n"
         "\n" +
         OptionHelp(command_write) +
         "\n"
         "The sectors are written in order, each with the drive's own check ('W'); a sector\n"
         "whose write fails gets one more try after a recovery step. The screen's lines go to\n"
         "stderr; on a terminal the last line shows the progress. An image shorter than its\n"
         "format is written as far as it goes; one whose file ends before its header says\n"
         "(or, for an XFD, inside a sector) is refused before the disk is touched.\n"
         "Ctrl-C, SIGTERM or SIGHUP stop the writing.\n"
         "Every disk written is added to the catalog (see pelmo catalog --help).\n"
         "Exit status: 0 every sector written (and verified); 1 some sectors failed to write or\n"
         "differ when read back; 2 usage error; 3 no usable interface or no drive, or the\n"
         "interface or the drive lost during the writing; 4 the image cannot be read, is not\n"
         "a valid ATR or XFD image, or its file ends early (nothing written); 5 stopped by a\n"
         "signal; 6 the disk is write-protected (or found so mid-disk), of another format than\n"
         "the image's without --format, holds data and the question was not answered yes (or\n"
         "there was no terminal and no --yes), or the format was refused or found bad sectors.\n";
}

int WriteCommand(int argc, char** argv, const TInterfaceFactory& createInterface) {
  TWriteCommand options;
  std::string error;
  if (!ParseWriteOptions(argc, argv, options, error)) {
    Say(error + " (see pelmo write --help)");
    return batch_usage;
  }
  if (!options.Config.empty()) ui::TConfig::UsePath(options.Config);
  platform::SetDiagnostics(options.Verbose);
  if (options.Help) {
    std::fputs(WriteUsage().c_str(), stdout);
    return batch_all_read;
  }
  if (options.Version) {
    std::fputs(VersionText().c_str(), stdout);
    return batch_all_read;
  }
  // The image first: no interface is opened for a file that cannot be written anyway.
  archive::TImageData image;
  if (!archive::ReadImageFile(options.Image, image, error)) {
    Say(error + "; nothing written");
    return batch_not_written;
  }
  if (image.Kind == archive::image_atx) {
    Say(archive::AtxWriteRefusal(options.Image));
    return batch_not_written;
  }
  // A file cut short is refused whole: nothing of it reaches the disk, not even a format.
  if (!archive::ImageWhole(image, error)) {
    Say(options.Image + ": " + error + "; nothing written");
    return batch_not_written;
  }
  TFtdiChoice ftdi;
  if (const int status = OpenInterface(createInterface, options.Interface, ftdi); status != 0) {
    return status;
  }
  return RunWriteCommand(options, image, ftdi);
}

}  // namespace app
