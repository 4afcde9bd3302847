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
#include "platform/Signals.h"
#include "platform/System.h"
#include "sio/Atari.h"
#include "sio/Protocol.h"
#include "sio/Tenfifty.h"
#include "transfer/Write.h"
#include "ui/Config.h"

namespace app {
namespace {

// The write command reads its own of the command line's values.
using TWriteCommand = TCommandLine;

bool ParseWriteOptions(int argc, char** argv, TWriteCommand& options, std::string& error) {
  if (!ReadCommandLine(argc, argv, command_write, options, error)) return false;
  if (!options.Help && options.Image.empty()) {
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

TWriteAnswer Stopped(const transfer::TWriteResult& result, const archive::TImageData&,
                     const std::string&) {
  const std::string what = result.Outcome == transfer::write_interrupted ? "interrupted"
                           : result.Outcome == transfer::write_interface_lost
                               ? "the interface was lost"
                               : "the drive stopped answering";
  return {result.Outcome == transfer::write_interrupted ? batch_interrupted : batch_no_drive,
          what + " after " + std::to_string(result.Written) +
              " sectors written; the disk is not a whole copy"};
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
  const bool cut = image.Complete < image.Counted;
  if (cut) line += "; the image ends early, the rest of it was not written";
  if (!result.Failed.empty() || !result.Mismatched.empty()) return {batch_some_bad, line};
  return {cut ? batch_not_written : batch_all_read, line};
}

// Every outcome of transfer::TWriteOutcome, in its order.
constexpr TWriteAnswerOf kWriteAnswers[] = {
    // write_no_drive
    [](const transfer::TWriteResult&, const archive::TImageData&,
       const std::string& drive) -> TWriteAnswer {
      return {batch_no_drive, "no drive answered as " + drive + "; nothing written"};
    },
    // write_protected
    [](const transfer::TWriteResult&, const archive::TImageData&,
       const std::string& drive) -> TWriteAnswer {
      return {batch_disk_refused, "the disk in " + drive + " is write-protected; nothing written"};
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

int RunWriteCommand(const TWriteCommand& options, const archive::TImageData& image,
                    TFtdiChoice& ftdi) {
  TBatchJob job(ftdi, options);
  if (!job.Ready()) return batch_no_drive;
  TSession& session = *job.Session;
  const std::string drive = "D" + std::to_string(options.Drive);
  const TDiscovery found = job.Discover(options.Drive);
  if (found == discovery_no_interface || (options.Drive == 1 && found != discovery_found)) {
    Say(found == discovery_no_interface ? "no usable interface" : "no drive answered as D1");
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
    job.Events->KeepStatusRows();
    transfer::TWriteContext context = session.WriteContext(*job.Events, options.Write);
    const transfer::TWriteResult result = transfer::Write(context, *entry, image);
    job.Console.EndBar();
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
  return "Usage: pelmo write IMAGE.atr|IMAGE.xfd [--format] [--verify] [--speed SPEED]\n"
         "                   [--drive N] [--interface SPEC] [--config PATH] [--verbose]\n"
         "Writes an image back to the disk in a drive, without a window. Nothing is written to\n"
         "a write-protected disk, nor to a disk of another format than the image's (unless\n"
         "--format), nor after a format that failed.\n"
         "\n" +
         OptionHelp(command_write) +
         "\n"
         "The sectors are written in order, each with the drive's own check ('W'); a sector\n"
         "whose write fails gets one more try after a recovery step. The screen's lines go to\n"
         "stderr; on a terminal the last line shows the progress. An image shorter than its\n"
         "format, or whose file ends before its header says, is written as far as it goes.\n"
         "Ctrl-C, SIGTERM or SIGHUP stop the writing.\n"
         "Exit status: 0 every sector written (and verified); 1 some sectors failed to write or\n"
         "differ when read back; 2 usage error; 3 no usable interface or no drive, or the\n"
         "interface or the drive lost during the writing; 4 the image cannot be read or is not\n"
         "a valid ATR or XFD image (nothing written), or its file ends early (what it holds is\n"
         "written); 5 stopped by a signal; 6 the disk is write-protected, of another format\n"
         "than the image's without --format, or the format was refused or found bad sectors.\n";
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
  TFtdiChoice ftdi;
  if (const int status = OpenInterface(createInterface, options.Interface, ftdi); status != 0) {
    return status;
  }
  return RunWriteCommand(options, image, ftdi);
}

}  // namespace app
